// Message catalogue: turns "ID|default" literals into the text to show
// (the translation of the ID in the text domain "tolva", else the default
// text), with "${ProductName}" replaced by the edition's display name.
// Returned texts live as long as the process; callers never free them.
// Also the plural rules for texts with several forms and the table of the
// languages the product knows. A literal without '|' aborts.
#pragma once

#include <cstdint>

const char* getstring(const char* literal);
// Binds the text domain to locale_dir and sets the product name (each when
// not null) and empties the cache; earlier texts stay valid.
void getstring_init(const char* locale_dir, const char* product_name);
// Adopts a language code (cut to 63 characters) through LANGUAGE; with
// reload set, binds the catalogue again, empties the cache and selects the
// plural rule of the new catalogue language. A null, empty or unchanged
// code changes nothing.
void set_language(const char* code, int reload);
// The code last adopted by set_language ("" before the first).
const char* get_language();
// The product name in force ("PRODUCT" until getstring_init sets one).
const char* getstring_product_name();
// Start-up installs its own reload (which also finds the install layout's
// locale directory) here; without one, set_language rebinds the directory
// last given to getstring_init.
void set_language_reload_hook(void (*reload)());

// Selects plural rule 0 to 10; other values leave the rule unchanged.
void ngetstring_init(int rule);
// The plural rule in force.
int ngetstring_rule();
// Form index of rule for n; -1 for a rule outside 0 to 10.
int plural_form(int rule, uint64_t n);
// Picks the '|'-separated form of the literal's text for n and prints it
// with n (a format taking an unsigned long) into out, bounded by size.
char* ngetstring(const char* literal, unsigned long n, char* out, unsigned long size);

// One row of the language table.
struct _qvn_locale_t_ {
  char winlang[4];   // Windows three-letter abbreviation
  uint32_t winid;    // Windows language id (LCID)
  char lang[12];     // tag of the catalogue directory
  uint32_t plural;   // plural rule 0 to 10
};

// The row of the catalogue language in force (the translation of
// "IDBA_LANG|en"); English for a tag not in the table.
const _qvn_locale_t_* qvn_locale();
const _qvn_locale_t_* qvn_locale_by_winid(int lcid);
const _qvn_locale_t_* qvn_locale_by_winlang(const char* abbreviation);
const _qvn_locale_t_* qvn_locale_by_lang(const char* tag);
uint32_t qvn_locale_get_winid(const _qvn_locale_t_* row);
const char* qvn_locale_get_winlang(const _qvn_locale_t_* row);
const char* qvn_locale_get_lang(const _qvn_locale_t_* row);
uint32_t qvn_locale_get_plural(const _qvn_locale_t_* row);
// The whole table and its row count.
const _qvn_locale_t_* qvn_locale_table(unsigned* count);
