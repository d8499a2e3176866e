// tolva_quar's pure record work: judging listing records against the rules,
// printing them through the %name% template and naming the restore target.
// It owns no state; a name from the daemon never leaves the folder.
#include "quar.h"

#include <cstdlib>
#include <cstring>

#include "misc/format.h"
#include "misc/xalloc.h"

const char quar_default_list_fmt[] =
    "id=\"%id%\", date=\"%date%\", name=\"%name%\", size=\"%size%\", reason=\"%reason%\", count=\"%count%\"\n";

bool quar_rules_match(const quar_rules* r, const quar_record* rec) {
  if (r->has_id && rec->id != r->id) return false;
  if (r->has_size_min && rec->size < r->size_min) return false;
  if (r->has_size_max && rec->size > r->size_max) return false;
  if (r->has_date_min && rec->date < static_cast<int64_t>(r->date_min)) return false;
  if (r->has_date_max && rec->date > static_cast<int64_t>(r->date_max)) return false;
  // The record's name must lie within the given text: the full name
  // matches, and so does any text that contains it.
  if (r->object_name && !strstr(r->object_name, rec->name)) return false;
  if (r->has_count_min && rec->count < r->count_min) return false;
  if (r->has_count_max && rec->count > r->count_max) return false;
  return true;
}

void quar_rules_free(quar_rules* r) {
  free(r->object_name);
  r->object_name = nullptr;
}

bool quar_parse_date(const char* text, time_t* out) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* end = strptime(text, "%d.%m.%Y %H:%M:%S", &tm);
  if (!end || *end) return false;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}

buffer* quar_format_record(buffer* buf, const char* tmpl, const quar_record* rec) {
  char date[64];
  char* pos = date;
  size_t left = sizeof date;
  date[0] = 0;
  my_strftime(&pos, &left, "%d.%m.%Y %H:%M:%S", static_cast<time_t>(rec->date));
  formatter_def_t vars[8];
  memset(vars, 0, sizeof vars);
  vars[0].name = "id", vars[0].kind = FORMATTER_ULONG, vars[0].value.ul = rec->id;
  vars[1].name = "size", vars[1].kind = FORMATTER_LONG, vars[1].value.l = rec->size;
  vars[2].name = "date", vars[2].kind = FORMATTER_STRING, vars[2].value.s = date;
  vars[3].name = "count", vars[3].kind = FORMATTER_UINT, vars[3].value.u = rec->count;
  vars[4].name = "name", vars[4].kind = FORMATTER_STRING, vars[4].value.s = rec->name;
  vars[5].name = "user", vars[5].kind = FORMATTER_STRING, vars[5].value.s = rec->user;
  vars[6].name = "reason", vars[6].kind = FORMATTER_STRING, vars[6].value.s = rec->reason;
  return formatter(buf, tmpl, vars);
}

char* quar_restore_target(const char* folder, const quar_record* rec, bool* refused) {
  const char* base;
  dir_base_split(rec->name, &base);
  *refused = !*base || !strcmp(base, ".") || !strcmp(base, "..");
  char* target;
  xasprintf(&target, "%s%li.%s", folder, static_cast<long>(rec->id), base);
  return target;
}
