// tolva_quar: the quarantine utility. Imports files into the daemon's
// quarantine, lists its objects and restores, sends for analysis or deletes
// those that match the rules of the command line, all over one daemon
// connection with the caller's name "quar". It fetches no settings, sends no
// event-log records and logs only to standard error. A restore writes only
// into a file it has just created in the given folder, named by the record's
// id and the base name of its object name; it never passes a path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agentparse.h"
#include "agent/commands.h"
#include "agent/loopsocket.h"
#include "agent/mailfilter.h"
#include "log/log.h"
#include "misc/cmdline.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "quar.h"

namespace {

// The caller's name in every request.
constexpr char kClient[] = "quar";

// The actions that send one request per matching record.
constexpr uint32_t QUAR_PER_RECORD = QUAR_OP_RESTORE | QUAR_OP_SUBMIT | QUAR_OP_DELETE;

// Option codes of the long-only rows (beyond every short letter).
enum : int32_t {
  OPT_ALIAS = 0x100,
  OPT_ID,
  OPT_SIZE_MIN,
  OPT_SIZE_MAX,
  OPT_DATE_MIN,
  OPT_DATE_MAX,
  OPT_OBJECT_NAME,
  OPT_COUNT_MIN,
  OPT_COUNT_MAX,
  OPT_LIST_FMT,
};

struct quar_state {
  uint32_t actions;
  char* restore_dir;  // ends in '/'
  char* list_fmt;     // null: the default format
  char* alias;
  struct_list* fs_objects;
  quar_rules rules;
  AgentParse parse;  // help, version and the parser's errors
};

[[noreturn]] void usage_error(const char* format, const char* word) {
  do_log(3, 1, "error", format, word);
  _exit(64);
}

void replace(char** slot, const char* value) {
  free(*slot);
  *slot = xstrdup(value);
}

void take_date(const char* word, const char* text, bool* has, time_t* out) {
  if (!quar_parse_date(text, out))
    usage_error(getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), word);
  *has = true;
}

void quar_option(int code, const cmdl_option*, const char* text, void* data) {
  quar_state* st = static_cast<quar_state*>(data);
  quar_rules* r = &st->rules;
  switch (code) {
    case 'i':
      if (st->actions & (QUAR_OP_IMPORT | QUAR_PER_RECORD))
        usage_error("%s", getstring("IDBA_ILLEGAL_COMBINATION_OF_ACTIONS|Illegal combination of actions"));
      st->actions |= QUAR_OP_IMPORT;
      break;
    case 'r':
    case 's':
    case 'd':
      if (st->actions & QUAR_OP_IMPORT)
        usage_error("%s", getstring("IDBA_ILLEGAL_COMBINATION_OF_ACTIONS|Illegal combination of actions"));
      if (code == 'r') {
        free(st->restore_dir);
        const size_t n = strlen(text);
        if (n && text[n - 1] == '/')
          st->restore_dir = xstrdup(text);
        else
          xasprintf(&st->restore_dir, "%s/", text);
      }
      st->actions |= code == 'r' ? QUAR_OP_RESTORE : code == 's' ? QUAR_OP_SUBMIT : QUAR_OP_DELETE;
      break;
    case 'l':
      st->actions |= QUAR_OP_LIST;
      break;
    case OPT_ALIAS:
      replace(&st->alias, text);
      break;
    case OPT_ID:
      r->id = strtoull(text, nullptr, 10), r->has_id = true;
      break;
    case OPT_SIZE_MIN:
      r->size_min = strtoll(text, nullptr, 10), r->has_size_min = true;
      break;
    case OPT_SIZE_MAX:
      r->size_max = strtoll(text, nullptr, 10), r->has_size_max = true;
      break;
    case OPT_DATE_MIN:
      take_date("date-min", text, &r->has_date_min, &r->date_min);
      break;
    case OPT_DATE_MAX:
      take_date("date-max", text, &r->has_date_max, &r->date_max);
      break;
    case OPT_OBJECT_NAME:
      replace(&r->object_name, text);
      break;
    case OPT_COUNT_MIN:
      r->count_min = static_cast<uint32_t>(strtoul(text, nullptr, 10)), r->has_count_min = true;
      break;
    case OPT_COUNT_MAX:
      r->count_max = static_cast<uint32_t>(strtoul(text, nullptr, 10)), r->has_count_max = true;
      break;
    case OPT_LIST_FMT:
      replace(&st->list_fmt, text);
      break;
    case CMDL_ARGUMENT:
      // A path that cannot be resolved is warned about and used as given.
      ListAppend(st->fs_objects, getcanonpath(text, 0));
      break;
    default:
      AgentParseDefault(code, text, &st->parse);
  }
}

// Imports every object path; returns the OR of the results.
int quar_import(quar_state* st, SLoopSocket* link) {
  if (ListSize(st->fs_objects) == 0)
    usage_error(getstring("IDBA_CMDL_OPT_REQ_ARG|`%s' option requires argument"), "--import");
  const char* reason = getstring("IDBA_ADDED_BY_USER|added by user");
  int status = 0;
  for (list_item* it = ListFirst(st->fs_objects); it; it = ListIteratorNext(it)) {
    const char* path = static_cast<const char*>(ListIteratorValue(it));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), path, tolva_strerror(errno));
      // A file that was not imported is a failure of the run.
      status |= 1;
      continue;
    }
    buffer* data = nullptr;
    uint32_t result_flags;
    status |= AgentCommandQUAR(link, kClient, QUAR_OP_IMPORT, 0, st->alias ? st->alias : path, reason, nullptr,
                               &result_flags, &data, fd);
    BufferFree(data);
    close(fd);
  }
  return status;
}

// Restore, send and delete of one record in one request. -1: the target
// could not be created (the run ends with 1); else the request's result.
int quar_act(quar_state* st, SLoopSocket* link, const quar_record* rec) {
  int fd = -1;
  if (st->actions & QUAR_OP_RESTORE) {
    bool refused;
    char* target = quar_restore_target(st->restore_dir, rec, &refused);
    if (refused)
      errno = EINVAL;
    else
      fd = open(target, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_FILE_CREATE|Cannot create file %s: %s"), target,
             tolva_strerror(errno));
      free(target);
      return -1;
    }
    free(target);
  }
  buffer* data = nullptr;
  uint32_t result_flags;
  int result = AgentCommandQUAR(link, kClient, st->actions & QUAR_PER_RECORD, static_cast<int64_t>(rec->id), nullptr,
                                nullptr, nullptr, &result_flags, &data, fd);
  BufferFree(data);
  if (fd >= 0) close(fd);
  return result;
}

// Lists and acts on the matching records; returns the run's status.
int quar_records(quar_state* st, SLoopSocket* link, int status) {
  buffer* listing = nullptr;
  uint32_t result_flags;
  if (AgentCommandQUAR(link, kClient, QUAR_OP_LIST, 0, nullptr, nullptr, nullptr, &result_flags, &listing, -1) != 0)
    return 69;
  const char* pos = listing ? listing->data + listing->offset : nullptr;
  size_t left = listing ? BufferLen(listing) : 0;
  const char* fmt = st->list_fmt ? st->list_fmt : quar_default_list_fmt;
  buffer* line = BufferInit(256);
  unsigned long matched = 0;
  bool stopped = false;
  quar_record rec;
  int got;
  while ((got = NextQuarLog(&pos, &left, &rec)) == 1) {
    if (!quar_rules_match(&st->rules, &rec)) continue;
    ++matched;
    if (st->actions & QUAR_OP_LIST) {
      BufferClear(line);
      quar_format_record(line, fmt, &rec);
      BufferFWrite(stdout, line);
    }
    if (st->actions & QUAR_PER_RECORD) {
      int r = quar_act(st, link, &rec);
      if (r < 0) {
        stopped = true;
        break;
      }
      status |= r;
    }
  }
  if (got < 0) do_log(3, 1, "error", getstring("IDBA_INVALID_RESPONSE|Invalid response: %s"), "QUARLOG");
  BufferFree(line);
  BufferFree(listing);
  if (stopped) return 1;
  if (!matched) fprintf(stderr, "%s\n", getstring("IDBA_NO_QUAR_OBJS_FOUND|No (matching) quarantined objects found"));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, the daemon connection or a
  // restore target would take its number and receive the listing or the
  // error lines.
  mail_filter_sane_fds(false);
  tolva_init(argv[0], 1, 1);

  quar_state st;
  memset(&st, 0, sizeof st);
  st.fs_objects = ListInit("fs_objects", free);

  const char* value = getstring("IDBA_CMDL_VALUE|VALUE");
  const cmdl_option options[] = {
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMANDS|Commands:")},
      {'i', "import", nullptr, getstring("IDBA_CMDL_IMPORT_FILE_QUAR|import file to Quarantine")},
      {OPT_ALIAS | CMDL_HIDDEN, "alias", "NAME", nullptr},
      {'r', "restore", getstring("IDBA_CMDL_DIR|FOLDER"), getstring("IDBA_CMDL_RESTORE|restore objects to specified FOLDER")},
      {'l', "list", nullptr, getstring("IDBA_CMDL_LIST_QUAR_OBJS|list quarantined objects")},
      {'s', "send", nullptr,
       getstring("IDBA_CMDL_SEND_QUAR_OBJS|send quarantined objects to Vemora's lab for analysis")},
      {'d', "delete", nullptr, getstring("IDBA_DELETE_OBJS_FROM_QUARANTINE|delete objects from Quarantine")},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_RULES|Rules:")},
      {OPT_ID, "id", value, getstring("IDBA_CMDL_OBJID|object identification number")},
      {OPT_SIZE_MIN, "size-min", value, getstring("IDBA_CMDL_OBJSIZE_MIN|minimum object size")},
      {OPT_SIZE_MAX, "size-max", value, getstring("IDBA_CMDL_OBJSIZE_MAX|maximum object size")},
      {OPT_DATE_MIN, "date-min", value, getstring("IDBA_CMDL_OBJDATE_MIN|minimum object date")},
      {OPT_DATE_MAX, "date-max", value, getstring("IDBA_CMDL_OBJDATE_MAX|maximum object date")},
      {OPT_OBJECT_NAME, "object-name", getstring("IDBA_CMDL_NAME|NAME"),
       getstring("IDBA_CMDL_QUAROBJ_NAME|quarantined object name")},
      {OPT_COUNT_MIN, "count-min", value, getstring("IDBA_CMDL_ENTCOUNT_MIN|minimum number of entries")},
      {OPT_COUNT_MAX, "count-max", value, getstring("IDBA_CMDL_ENTCOUNT_MAX|maximum number of entries")},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_OPTIONS|Options:")},
      {OPT_LIST_FMT, "list-fmt", getstring("IDBA_CMDL_FMT|FORMAT"),
       getstring("IDBA_CMDL_LISTFMT|use FORMAT as the format string for listing")},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  st.parse.argc = argc;
  st.parse.argv = argv;
  st.parse.options = options;
  st.parse.usage = getstring("IDBA_QUAR_USAGE|Usage: tolva_quar ACTIONS [RULES] [OBJECTS..]");
  st.parse.description = getstring("IDBA_QUAR_DESC|TOLVA quarantine management utility");
  cmdl_parse(argc, argv, options, quar_option, &st);

  int status = 0;
  // One connection carries every request of the run.
  SLoopSocket* link = AgentCONNECT(3);
  if (!link) {
    status = 69;
  } else {
    if (st.actions & QUAR_OP_IMPORT) status |= quar_import(&st, link);
    if (st.actions & (QUAR_OP_LIST | QUAR_PER_RECORD)) status = quar_records(&st, link, status);
    link->Release();
  }

  // A listing that never reached its reader is not a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("stdout");
    if (status == 0) status = 1;
  }
  quar_rules_free(&st.rules);
  free(st.restore_dir);
  free(st.list_fmt);
  free(st.alias);
  ListFree(st.fs_objects);
  return status;
}
