// Shared pieces of the query functions: completing a record from a
// std::string, yes/no answers, the settings-tool step and the "Select %s
// install/uninstall:" prompt. Private to the integrator.
#pragma once

#include <initializer_list>
#include <string>

#include "misc/xalloc.h"
#include "tolva_inst/inst_util.h"
#include "tolva_inst/sysquery.h"

inline sq_token sq_ret(_sysquery_t_* q, const std::string& text) { return sysquerypool_ret(q, xstrdup(text.c_str())); }
inline sq_token sq_eret(_sysquery_t_* q, const std::string& text) {
  return sysquerypool_eret(q, xstrdup(text.c_str()));
}
// Takes over a heap string from comsubst or a search.
inline sq_token sq_ret_take(_sysquery_t_* q, char* text) { return sysquerypool_ret(q, text); }
inline sq_token sq_eret_take(_sysquery_t_* q, char* text) { return sysquerypool_eret(q, text); }
// A search's or command's result: done with the text when r is 0, else failed.
inline sq_token found_or_failed(_sysquery_t_* q, int r, char* text) {
  return r == 0 ? sq_ret_take(q, text) : sq_eret_take(q, text);
}

// The backup command over the daemon's configuration file and paths.
std::string backup_cmd(std::initializer_list<const char*> paths);
// "<tool> --section <section> '<line>'": the settings tool changes one
// value of the daemon's configuration (a bare key removes it).
std::string set_step(const char* tool, const char* section, const std::string& line);
// Appends text as one line to file (printf, not echo: some shells' echo
// turns backslashes into other characters).
// A command that ends the file with a line feed when it has bytes and its
// last one is none, so that what is appended next starts a line of its own
// and never continues the file's last setting.
std::string final_newline(const char* file);
// Appends text and a line feed to file, after final_newline.
std::string append_line(const std::string& text, const char* file);
// The menu prompt for what (cut to limit - 1 characters).
std::string install_prompt(const char* what, size_t limit);
// The kernel name, or null when it cannot be had (never: a broken invariant).
const char* kernel_name();
// SQ_MTAINST's mail-server menu uses these per server.
int a2mtaid(const char* name);
const char* mtaid2a(int id);
