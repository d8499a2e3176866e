// The on-access agent's directory lists: splitting an escaped ":"-separated
// setting into absolute directories, the system exclusions, the test that a
// path lies in a directory, and the escaper and group-name check that pair
// with them. The lists own their strings (freed with free()); nothing here
// touches a file but through realpath.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cbuffer_template.h"
#include "dac.h"
#include "log/log.h"
#include "misc/format.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/list.h"

dac_setup setup;

const mask_int_def dac_event_mask_defs[] = {
    {"open", DAC_EVENT_OPEN}, {"close", DAC_EVENT_CLOSE}, {"create", DAC_EVENT_CLOSE}, {"exec", DAC_EVENT_EXEC},
    {nullptr, 0},
};

namespace {

int cmp_string(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

[[noreturn]] void out_of_memory() { xalloc_die(); }

}  // namespace

char* escapeget(char** cursor, char separator, char escape) {
  if (!cursor || !*cursor) return nullptr;
  char* item = *cursor;
  char* in = item;
  char* out = item;
  for (;;) {
    if (*in == 0) {
      *cursor = nullptr;
      break;
    }
    if (*in == escape) {
      char next = in[1];
      if (next == 0) {  // a lone escape at the very end is dropped
        *cursor = nullptr;
        break;
      }
      if (next == 'n') {
        *out++ = '\n';
      } else if (next == separator || next == escape) {
        *out++ = next;
      } else {
        *out++ = escape;
        *out++ = next;
      }
      in += 2;
      continue;
    }
    if (*in == separator) {
      *cursor = in[1] ? in + 1 : nullptr;
      break;
    }
    *out++ = *in++;
  }
  *out = 0;
  return item;
}

int escapeput(CBufferTemplate<char>* buffer, const char* text, char separator, char escape) {
  for (const char* p = text ? text : ""; *p; p++) {
    char pair[2] = {escape, *p};
    long rc;
    if (*p == '\n') {
      pair[1] = 'n';
      rc = buffer->AddToBuffer(pair, 2);
    } else if (*p == separator || *p == escape) {
      rc = buffer->AddToBuffer(pair, 2);
    } else {
      rc = buffer->AddToBuffer(p, 1);
    }
    if (rc < 0) return -1;
  }
  return buffer->AddToBuffer(&separator, 1) < 0 ? -1 : 0;
}

struct_list* split_directory_list(char* text, const char* list_name, int canonicalise) {
  struct_list* list = ListInit(list_name, free);
  if (!list) out_of_memory();
  char* cursor = text;
  while (char* item = escapeget(&cursor, ':', '\\')) {
    if (!*item) continue;
    if (item[0] != '/') {
      do_log(2, LOG_CLASS_WARNING, "warning",
             getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), list_name);
      continue;
    }
    char* dir = nullptr;
    if (canonicalise) {
      // Silent for a missing or unreadable directory, warned otherwise; the
      // directory then stays as written.
      dir = getcanonpath(item, 1);
      if (!dir) dir = xstrdup(item);
    } else {
      dir = xstrdup(item);
    }
    if (ListAppendCheck(list, dir, cmp_string) != 0) out_of_memory();
  }
  return list;
}

int add_sysexclude(struct_list* list, int pattern) {
  for (const char* dir : {"/proc", "/sys"}) {
    char* item = pattern ? xstrjoin(dir, "/*.*") : xstrdup(dir);
    if (ListAppend(list, item) != 0) {
      free(item);
      return 1;
    }
  }
  return 0;
}

int cmp_subdir(const void* directory, const void* path) {
  if (!path) return -1;
  if (!directory) return 1;
  const char* dir = (const char*)directory;
  const char* p = (const char*)path;
  const size_t n = strlen(dir);
  int rc = strncmp(dir, p, n);
  if (rc != 0) return rc;
  if (p[n] == 0 || p[n] == '/' || (n > 0 && dir[n - 1] == '/')) return 0;
  return 1;
}

int check_group(const char* name) {
  static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  if (!name) return 0;
  return name[strspn(name, kAllowed)] == 0 ? 1 : 0;
}
