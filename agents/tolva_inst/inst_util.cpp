// Script-building tools of the integrator (see inst_util.h). The program is
// single-threaded; comsubst's child still does nothing but set up its
// descriptors and exec the shell. Commands are built whole: a value from
// outside is never cut to fit a buffer, since a cut command does something
// else than the one meant.
#include "tolva_inst/inst_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/str.h"
#include "tolva_inst/sysquery.h"

int inst_hide_commands = 0;

// ---- quoting ---------------------------------------------------------------

std::string sh_inner(std::string_view value) {
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so "it's" turns into it'\''s.
  // The result carries no outer quotes and is only right inside a single-quoted string that the
  // caller opens and closes.
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

// An empty value still gives a word, '', so an argument is not lost from the command line.
std::string sh_word(std::string_view value) {
  std::string out(1, '\'');
  out += sh_inner(value);
  out += '\'';
  return out;
}

// For text that goes into a single-quoted printf format: the shell undoes the quote escape first,
// then printf undoes %% and \\. The value a\b 5% is written as a\\b 5%% and printed as it was.
// Used for a plain argument, the doubled characters would stay.
std::string sh_printf_inner(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// Leaves a value bare when it holds nothing but the listed characters; one other character, such
// as a blank or $, has the whole value quoted. Empty is handled first because a bare empty word
// would vanish from the command.
std::string sh_word_min(std::string_view value) {
  if (value.empty()) return "''";
  for (char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       strchr("@%+=:,./_-", c);
    if (!plain) return sh_word(value);
  }
  return std::string(value);
}

// Measures and allocates through xvasprintf, so the result has no length limit. The arguments are
// those of printf: a std::string must be passed as c_str().
std::string strf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  xvasprintf(&text, format, ap);
  va_end(ap);
  std::string out(text);
  free(text);
  return out;
}

// ---- comsubst ----------------------------------------------------------------

namespace {

// Removes one newline at most, where the shell's $(...) strips them all: "a\n\n" becomes "a\n".
void cut_final_lf(buffer* b) {
  const size_t n = BufferLen(b);
  if (n && b->data[b->offset + n - 1] == '\n') BufferStripLen(b, n - 1);
}

// Consumes the buffer: the text is copied out, the buffer freed, and the caller frees the copy.
// The live bytes start at offset, not at data, and an empty buffer's data is not touched.
char* take_text(buffer* b) {
  char* text = xstrndup(BufferLen(b) ? b->data + b->offset : "", BufferLen(b));
  BufferFree(b);
  return text;
}

buffer* new_buffer() {
  buffer* b = BufferInit(4096);
  if (!b) xalloc_die();
  return b;
}

}  // namespace

// Runs the command through /bin/sh and returns 0 only if it exits with status 0; a death by signal
// counts as failure. With out given, *out receives standard output on success and standard error
// on failure, or a message when the pipes or the fork fail, so the caller has a string to free on
// every return. With out null both texts are dropped.
int comsubst(const char* command, char** out) {
  int pout[2], perr[2];
  if (pipe2(pout, O_CLOEXEC) != 0) {
    if (out) xasprintf(out, getstring("IDBA_ERROR_PIPE|Cannot create pipe: %s"), tolva_strerror(errno));
    return 1;
  }
  if (pipe2(perr, O_CLOEXEC) != 0) {
    // Kept before the closes, which may overwrite errno.
    const int e = errno;
    close(pout[0]);
    close(pout[1]);
    if (out) xasprintf(out, getstring("IDBA_ERROR_PIPE|Cannot create pipe: %s"), tolva_strerror(e));
    return 1;
  }
  // Texts the child may need, looked up before it exists.
  const char* exec_text = getstring("IDBA_ERROR_EXEC|Cannot execute %s: %s");
  // Output still buffered in stdio would be copied into the child by the fork; flushing first
  // leaves nothing there to be written twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {pout[0], pout[1], perr[0], perr[1]}) close(fd);
    if (out) xasprintf(out, getstring("IDBA_ERROR_FORK|Cannot fork: %s"), tolva_strerror(e));
    return 1;
  }
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    // With 0 just closed, open takes the lowest free descriptor, normally 0 itself; the branch
    // below moves it there otherwise. The command thus reads end of file at once instead of the
    // installer's input.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd > 0) {
      dup2(null_fd, 0);
      close(null_fd);
    }
    // The copies made by dup2 do not inherit O_CLOEXEC, so 1 and 2 survive the exec while the pipe
    // descriptors themselves do not.
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    for (int fd : {pout[0], pout[1], perr[0], perr[1]}) close(fd);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    char line[1024];
    const int n = snprintf(line, sizeof line, exec_text, "/bin/sh", strerror(errno));
    if (n > 0) {
      // snprintf returns the length it wanted, which may exceed the buffer; the write is then held
      // to the 1023 characters really stored. The message goes to the error pipe and so reaches
      // the caller as the command's error text.
      ssize_t w = write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
      (void)w;
    }
    // _exit, not exit: the parent's exit handlers and stdio buffers must not run in the child.
    _exit(1);
  }
  // The parent must drop its own write ends, or the reads below would never see end of file.
  close(pout[1]);
  close(perr[1]);
  buffer* bufs[2] = {new_buffer(), new_buffer()};
  int fds[2] = {pout[0], perr[0]};
  char chunk[4096];
  // Both pipes are drained together: reading one to its end first could hang, with the child
  // blocked on the other, full one. The loop ends when every holder of the write ends has closed
  // them, so a background process that keeps them open delays the return.
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll, not select: a pipe may get a descriptor beyond what an fd_set holds.
    pollfd pf[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // a negative one is skipped
    if (poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      do_log(3, 1, "error", getstring("IDBA_ERROR_SELECT|Cannot wait for I/O: %s"), tolva_strerror(errno));
      _exit(71);
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN once the writer is gone; the read is still needed, as its
      // 0 is what closes the descriptor and ends the loop.
      if (fds[i] < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i], chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        do_log(3, 1, "error", getstring("IDBA_ERROR_PIPE_READ|Cannot read from pipe: %s"), tolva_strerror(errno));
        _exit(74);
      }
      if (n == 0) {
        close(fds[i]);
        fds[i] = -1;
      } else if (!BufferCat(bufs[i], chunk, static_cast<size_t>(n))) {
        xalloc_die();
      }
    }
  }
  cut_final_lf(bufs[0]);
  cut_final_lf(bufs[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    do_log(3, 1, "error", getstring("IDBA_ERROR_WAIT|Cannot wait for child process: %s"), tolva_strerror(errno));
    _exit(71);
  }
  const int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  char* text_out = take_text(bufs[0]);
  char* text_err = take_text(bufs[1]);
  if (out) {
    *out = ok ? text_out : text_err;
    free(ok ? text_err : text_out);
  } else {
    free(text_out);
    free(text_err);
  }
  return ok ? 0 : 1;
}

// ---- script pieces ------------------------------------------------------------

char* tolva_backup_list(const char* const* paths, size_t count) {
  const char* cfg = nullptr;
  if (sysquerypool_query(SQ_TOLVA_CFG, &cfg) != 0) abort();
  char archive[256];
  const time_t now = time(nullptr);
  struct tm tm_now;
  if (!localtime_r(&now, &tm_now) ||
      strftime(archive, sizeof archive, "$HOME/tolva_backup-%Y%m%d-%H%M%S.tar", &tm_now) == 0)
    strcpy(archive, "$HOME/backup.tar");
  // The archive is created afresh, never through a name that already
  // exists (a link planted there, or the archive of an earlier run in the
  // same second): when the name is taken, mktemp makes a unique one beside
  // it. It is readable by root only, as it holds the daemon's settings. The
  // name is the shell's to expand ($HOME), so it stands in double quotes; it
  // holds nothing else the shell would change.
  std::string base = archive;
  // The X's must end the mktemp template, so the suffix goes: for $HOME/backup.tar the fallback is
  // $HOME/backup.XXXXXX.
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tar") == 0) base.resize(base.size() - 4);
  // The umask is set inside $(...), a subshell, so later commands keep theirs. Under set -C the
  // redirection fails on an existing file, and that failure is what leads to mktemp. Whichever
  // branch wins prints the name that b receives.
  std::string text = strf(
      "b=$(umask 077; (set -C; : > \"%s\") 2>/dev/null && echo \"%s\" || mktemp \"%s.XXXXXX\") && tar cf \"$b\"",
      archive, archive, base.c_str());
  auto add = [&text](const char* p) {
    if (p[0] != '/') {
      do_log(3, 1, "error", getstring("IDBA_NOT_ABS_PATH|Not an absolute path: %s"), p);
      _exit(1);
    }
    // The leading slash is cut and -C / makes up for it: /etc/x is stored as etc/x, so the archive
    // can be unpacked below any directory.
    text += " -C / " + sh_word(p + 1);
  };
  add(cfg);
  for (size_t i = 0; i < count; ++i) add(paths[i]);
  text += " && ";
  return xstrdup(text.c_str());
}

// The arguments must end with a null char pointer. At most 64 paths are taken; one more aborts
// rather than leaving a file out of the backup.
char* tolva_backup(const char* path, ...) {
  const char* list[64];
  size_t n = 0;
  va_list ap;
  va_start(ap, path);
  for (const char* p = path; p; p = va_arg(ap, const char*)) {
    if (n == sizeof list / sizeof list[0]) abort();
    list[n++] = p;
  }
  va_end(ap);
  return tolva_backup_list(list, n);
}

// Builds an ed address from the start line to the last line of its section that is neither blank
// nor a comment. If start matches the 10th line, the last setting is the 13th and end matches the
// 15th, awk prints 3 and the result is /start/;+3. The semicolon makes ed count from the line
// found. Both patterns are regular expressions, and start is put into the result unquoted for the
// shell. Null means start was not found or awk failed.
char* ed_range(const char* file, const char* start, const char* end) {
  const std::string command = strf(
      "awk '/%s/ { s = e = NR; inside = 1; next; } /%s/ { inside = 0; next; } /^[ \\t\\v]*#/ { next; } "
      "/^[ \\t\\v]*$/ { next; } { if (inside) e = NR; } END { if (s) print e - s; }' %s",
      sh_inner(start).c_str(), sh_inner(end).c_str(), sh_word(file).c_str());
  char* distance = nullptr;
  // A start that never matches leaves s unset and awk prints nothing, yet exits with 0; hence the
  // test for empty text.
  if (comsubst(command.c_str(), &distance) != 0 || !*distance) {
    free(distance);
    return nullptr;
  }
  char* range = nullptr;
  xasprintf(&range, "/%s/;+%s", start, distance);
  free(distance);
  return range;
}

// printf_text lands inside a single-quoted printf format, so outside values in it need
// sh_printf_inner, and it must contain ed's own w command, since none is added here.
std::string ed_step(const char* file, std::string_view printf_text) {
  // ed writes its buffer back even after a failed command and rewrites the
  // file in place; working on a copy keeps the file whole until every
  // command has succeeded, and the rename replaces it in one step.
  const std::string f = sh_word(file);
  // The copy is made beside the file, which keeps mv within one file system and thus a rename. cp
  // -p then gives it the mode and times of the file in place of mktemp's.
  const std::string tmpl = sh_word(std::string(file) + ".XXXXXX");
  return "t=$(mktemp " + tmpl + ") && { cp -p " + f + " \"$t\" && printf '" + std::string(printf_text) +
         "' | ed -s \"$t\" && mv -f \"$t\" " + f + " || { rm -f \"$t\"; false; }; }";
}

// Returns the length of the first word and points *rest at the last blank before the arguments:
// "ls  -l" gives 2 and " -l". The kept blank lets rest be appended directly to a replacement
// command. Without arguments, rest is the empty end of the line.
size_t cmd_args(const char* cmdline, const char** rest) {
  const char* p = cmdline;
  while (*p && *p != ' ' && *p != '\t') ++p;
  const size_t first = static_cast<size_t>(p - cmdline);
  const char* q = p;
  while (*q == ' ' || *q == '\t') ++q;
  if (rest) *rest = *q ? q - 1 : q;
  return first;
}

// ---- searches -----------------------------------------------------------------

bool file_exists(const char* path) {
  // stat follows links, so a dangling link counts as absent, as does a path that cannot be
  // reached; a directory counts as present.
  struct stat st;
  return stat(path, &st) == 0;
}

// Takes the first match in list order and hands out its canonical path, links resolved, so the
// last part may differ from name. Mere existence decides, not the execute permission. On failure
// *out holds a message instead; the caller frees either.
int find_file_in_dirs(const char* name, const char* dirs, char** out) {
  const char* list = dirs ? dirs : "/bin";
  const char* p = list;
  for (;;) {
    const char* colon = strchr(p, ':');
    // An empty entry, as in "/bin::/sbin", stands for the current directory, as in PATH; the name
    // is then looked up without a prefix.
    const size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
    char path[4096];
    const int n = len ? snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(len), p, name)
                      : snprintf(path, sizeof path, "%s", name);
    // A path that does not fit is not looked at: a cut one names another file.
    if (n > 0 && static_cast<size_t>(n) < sizeof path) {
      char canon[PATH_MAX];
      if (realpath(path, canon)) {
        if (out) *out = xstrdup(canon);
        return 0;
      }
    }
    if (!colon) break;
    p = colon + 1;
  }
  if (out) xasprintf(out, getstring("IDBA_NO_SUCH_FILE_IN|No file %s in %s"), name, list);
  return 1;
}

int find_file_in_same_dir(const char* name, const char* other, char** out) {
  const char* slash = strrchr(other, '/');
  // For "/x" the slash itself is the directory and must be kept; a name without any slash means
  // the current directory.
  std::string dir = slash ? std::string(other, slash == other ? 1 : static_cast<size_t>(slash - other)) : ".";
  return find_file_in_dirs(name, dir.c_str(), out);
}

std::string path_list(const char* prefix, const char* fallback, const char* suffix) {
  const char* env = getenv("PATH");
  return std::string(prefix) + (env && *env ? env : fallback) + suffix;
}

int find_cmd(const char* name, char** out) {
  static const char kStd[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  const char* env = getenv("PATH");
  // The standard directories come after PATH, so PATH's choice wins and they only help when it is
  // short or unset.
  const std::string dirs = env && *env ? std::string(env) + ":" + kStd : std::string(kStd);
  return find_file_in_dirs(name, dirs.c_str(), out);
}

// ---- menus ----------------------------------------------------------------------

opt* new_opt(const char* label, const char* value) {
  opt* o = static_cast<opt*>(xmalloc(sizeof(opt)));
  o->label = xstrdup(label);
  o->value = xstrdup(value);
  return o;
}

// Takes void* because the list calls it for its elements; new_opts registers it there.
void free_opt(void* option) {
  opt* o = static_cast<opt*>(option);
  if (!o) return;
  free(o->label);
  free(o->value);
  free(o);
}

struct_list* new_opts() {
  struct_list* l = ListInit("opts", free_opt);
  if (!l) xalloc_die();
  return l;
}

void add_opt(struct_list* opts, const char* label, const char* value) {
  opt* o = new_opt(label, value);
  // The list owns the option only once the append has succeeded; until then it is freed here.
  if (ListAppend(opts, o) != 0) {
    free_opt(o);
    xalloc_die();
  }
}

// Returns a copy of the chosen value for the caller to free and always consumes opts. Empty text
// stands for no choice: an empty list, quit, end of input or an answer that is no number. A single
// option is taken without asking unless ask is set; hide shows labels without values.
char* opt_select_io(FILE* in, FILE* out, const char* prompt, struct_list* opts, int ask, int hide) {
  const int n = static_cast<int>(ListSize(opts));
  char* choice = nullptr;
  if (n == 0) {
    choice = xstrdup("");
  } else if (n == 1 && !ask) {
    choice = xstrdup(static_cast<opt*>(ListIteratorValue(ListFirst(opts)))->value);
  }
  const int width = n > 9 ? 2 : 1;
  while (!choice) {
    fprintf(out, "%s\n", prompt);
    int i = 1;
    for (list_item* it = ListFirst(opts); it; it = ListIteratorNext(it), ++i) {
      const opt* o = static_cast<const opt*>(ListIteratorValue(it));
      if (hide)
        fprintf(out, "%*i) %s\n", width, i, o->label);
      else
        fprintf(out, "%*i) %s: %s\n", width, i, o->label, o->value);
    }
    fprintf(out, "%*i) %s\n", width, n + 1, getstring("IDBA_QUIT|quit"));
    fprintf(out, getstring("IDBA_INST_YOUR_SELECTION|Your selection (%i-%i): "), 1, n + 1);
    fflush(out);
    char line[256];
    if (!fgets(line, sizeof line, in)) {
      choice = xstrdup("");
      break;
    }
    char* lf = strchr(line, '\n');
    if (lf) {
      *lf = 0;
    } else {
      // The rest of an overlong line is no answer to the next question.
      int c;
      while ((c = fgetc(in)) != EOF && c != '\n') {
      }
    }
    uint32_t number = 0;
    // Quit is numbered after the last option: with 3 options, 4 quits, while 0 or 5 reports an
    // unknown selection and asks again.
    if (_tcsintparse_base(line, &number, 0) != 0 || static_cast<int>(number) == n + 1) {
      choice = xstrdup("");
      break;
    }
    const int k = static_cast<int>(number);
    if (k >= 1 && k <= n) {
      list_item* it = ListFirst(opts);
      for (int j = 1; j < k; ++j) it = ListIteratorNext(it);
      choice = xstrdup(static_cast<opt*>(ListIteratorValue(it))->value);
      break;
    }
    fprintf(out, getstring("IDBA_UNKNOWN_SELECTION|Unknown selection: %i"), k);
    fputc('\n', out);
  }
  ListFree(opts);
  return choice;
}

char* opt_select(const char* prompt, struct_list* opts, int ask, int hide) {
  return opt_select_io(stdin, stdout, prompt, opts, ask, hide);
}

// ---- dump ---------------------------------------------------------------------------

char* dumpcfg_update(const char* dump, const char* section, const char* key) {
  // Finds the first "section:key:value" line matching both names in full and returns a copy of its
  // value. Only the first two colons divide, so a:b:c:d yields c:d for section a and key b. Null
  // means no such line; a present but empty value gives an empty string.
  const size_t slen = strlen(section), klen = strlen(key);
  for (const char* line = dump; *line;) {
    const char* eol = strchr(line, '\n');
    const char* end = eol ? eol : line + strlen(line);
    const char* c1 = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
    const char* c2 = c1 ? static_cast<const char*>(memchr(c1 + 1, ':', static_cast<size_t>(end - c1 - 1))) : nullptr;
    // Every line up to the match must have two colons, even a blank one in the middle; a newline
    // at the very end is fine, as the loop stops there.
    if (!c2) abort();
    if (static_cast<size_t>(c1 - line) == slen && memcmp(line, section, slen) == 0 &&
        static_cast<size_t>(c2 - c1 - 1) == klen && memcmp(c1 + 1, key, klen) == 0)
      return xstrndup(c2 + 1, static_cast<size_t>(end - c2 - 1));
    if (!eol) break;
    line = eol + 1;
  }
  return nullptr;
}
