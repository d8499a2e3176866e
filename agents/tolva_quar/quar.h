// tolva_quar's own records: the chosen actions and the rules a quarantined
// object must meet, with the pure helpers that judge, print and name listing
// records. Nothing here talks to the daemon or touches a file; the rules hold
// copies of the command line's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "agent/quarlog.h"

struct buffer;

// Every rule is optional; a record matches when all given rules hold.
struct quar_rules {
  bool has_id, has_size_min, has_size_max, has_date_min, has_date_max, has_count_min, has_count_max;
  uint64_t id;
  int64_t size_min, size_max;
  time_t date_min, date_max;
  uint32_t count_min, count_max;
  char* object_name;  // owned copy, or null
};

// The default list format.
extern const char quar_default_list_fmt[];

bool quar_rules_match(const quar_rules* rules, const quar_record* rec);
void quar_rules_free(quar_rules* rules);

// Local time "%d.%m.%Y %H:%M:%S" into Unix seconds; false when the text does
// not parse as a whole or does not convert.
bool quar_parse_date(const char* text, time_t* out);

// Appends the record printed with the template to buf (made when null).
buffer* quar_format_record(buffer* buf, const char* tmpl, const quar_record* rec);

// The restore target "<folder><id>.<base name>" (folder ends in '/'), newly
// allocated. Only the base name of the daemon's object name is used; one that
// is empty, "." or ".." names no file of its own, and *refused is set.
char* quar_restore_target(const char* folder, const quar_record* rec, bool* refused);
