// The message catalogue: a per-literal cache of final texts over gettext
// (text domain "tolva"), the product name, the adopted language, the plural
// rules and the language table. The cache is a red-black tree under one
// read-write lock; a cache that is emptied is retired, never freed, so every
// text getstring ever returned stays valid for the life of the process.
// Never logs (logging formats its messages through getstring) and never
// holds its lock while taking another.
#include "platform/catalogue.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <libintl.h>
#include <pthread.h>

#include "platform/btree.h"
#include "platform/str.h"

namespace {

constexpr const char* k_domain = "tolva";
constexpr const char* k_token = "${ProductName}";

struct entry {
  const char* literal;  // the caller's constant, not copied
  char* text;           // points into the same allocation
};

pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
btree* g_cache = nullptr;        // guarded by g_lock
unsigned g_generation = 0;       // guarded by g_lock; bumped when emptied
char g_language[64] = "";        // guarded by g_lock
char* g_locale_dir = nullptr;    // guarded by g_lock; last directory bound
std::atomic<const char*> g_product_name{"PRODUCT"};
std::atomic<int> g_rule{1};
std::atomic<void (*)()> g_reload_hook{nullptr};

// Emptied caches, kept reachable for the life of the process.
struct retired_cache {
  btree* tree;
  retired_cache* next;
};
retired_cache* g_retired = nullptr;  // guarded by g_lock

void rdlock() {
  if (pthread_rwlock_rdlock(&g_lock) != 0) abort();
}
void wrlock() {
  if (pthread_rwlock_wrlock(&g_lock) != 0) abort();
}
void unlock() {
  if (pthread_rwlock_unlock(&g_lock) != 0) abort();
}

int cmp_entries(const void* a, const void* b) {
  return strcmp(static_cast<const entry*>(a)->literal, static_cast<const entry*>(b)->literal);
}
int cmp_entry_literal(const void* node_value, const void* key) {
  return strcmp(static_cast<const entry*>(node_value)->literal, static_cast<const char*>(key));
}

// Under the write lock.
void retire_cache() {
  if (g_cache) {
    auto* r = static_cast<retired_cache*>(malloc(sizeof(retired_cache)));
    // Without memory for the record the tree is simply left behind: its
    // texts must stay valid either way.
    if (r) {
      r->tree = g_cache;
      r->next = g_retired;
      g_retired = r;
    }
    g_cache = nullptr;
  }
  g_generation++;
}

// The final text of a literal: translation or default, with every
// "${ProductName}" replaced. Called under the read lock, so that neither
// LANGUAGE nor the binding changes meanwhile. Null when memory runs out.
entry* build_entry(const char* literal, const char* bar) {
  const char* deftext = bar + 1;
  char* id = strndup(literal, (size_t)(bar - literal));
  if (!id) return nullptr;
  const char* tr = dgettext(k_domain, id);
  const char* src = (tr == id || strcmp(tr, id) == 0) ? deftext : tr;

  const char* name = g_product_name.load();
  size_t name_len = strlen(name), token_len = strlen(k_token);
  size_t count = 0;
  for (const char* p = strstr(src, k_token); p; p = strstr(p + token_len, k_token)) count++;
  size_t src_len = strlen(src);
  size_t len = src_len - count * token_len + count * name_len;
  auto* e = static_cast<entry*>(malloc(sizeof(entry) + len + 1));
  if (e) {
    e->literal = literal;
    e->text = reinterpret_cast<char*>(e + 1);
    // One pass, continuing after each inserted name: a display name that
    // itself contained the token must not make the replacement endless.
    char* out = e->text;
    const char* p = src;
    for (const char* hit = strstr(p, k_token); hit; hit = strstr(p, k_token)) {
      memcpy(out, p, (size_t)(hit - p));
      out += hit - p;
      memcpy(out, name, name_len);
      out += name_len;
      p = hit + token_len;
    }
    strcpy(out, p);
  }
  free(id);
  return e;
}

using rule_fn = int (*)(uint64_t);
constexpr rule_fn k_rules[] = {
    [](uint64_t) { return 0; },
    [](uint64_t n) { return n != 1 ? 1 : 0; },
    [](uint64_t n) { return n > 1 ? 1 : 0; },
    [](uint64_t n) { return n % 10 == 1 && n % 100 != 11 ? 0 : n != 0 ? 1 : 2; },
    [](uint64_t n) { return n == 1 ? 0 : n == 2 ? 1 : 2; },
    [](uint64_t n) { return n == 1 ? 0 : (n == 0 || (n % 100 > 0 && n % 100 < 20)) ? 1 : 2; },
    [](uint64_t n) {
      return n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && (n % 100 < 10 || n % 100 >= 20) ? 1 : 2;
    },
    [](uint64_t n) {
      return n % 10 == 1 && n % 100 != 11                                    ? 0
             : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20) ? 1
                                                                               : 2;
    },
    [](uint64_t n) { return n == 1 ? 0 : n >= 2 && n <= 4 ? 1 : 2; },
    [](uint64_t n) { return n == 1 ? 0 : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20) ? 1 : 2; },
    [](uint64_t n) { return n % 100 == 1 ? 0 : n % 100 == 2 ? 1 : n % 100 == 3 || n % 100 == 4 ? 2 : 3; },
};
static_assert(std::size(k_rules) == 11);

constexpr _qvn_locale_t_ k_locales[] = {
    {"BGR", 1026, "bg", 1},
    {"CHS", 2052, "zh_CN", 0},
    {"CHT", 1028, "zh_TW", 0},
    {"CSY", 1029, "cs", 8},
    {"DAN", 1030, "da", 1},
    {"DEU", 1031, "de", 1},
    {"ENU", 1033, "en", 1},
    {"ESN", 3082, "es", 1},
    {"ESL", 13322, "es_419", 1},
    {"ESL", 13322, "es_AR", 1},
    {"ESL", 13322, "es_BO", 1},
    {"ESL", 13322, "es_CO", 1},
    {"ESL", 13322, "es_CL", 1},
    {"ESL", 13322, "es_CR", 1},
    {"ESL", 13322, "es_DO", 1},
    {"ESL", 13322, "es_EC", 1},
    {"ESL", 13322, "es_SV", 1},
    {"ESL", 13322, "es_GT", 1},
    {"ESL", 13322, "es_HN", 1},
    {"ESL", 13322, "es_MX", 1},
    {"ESL", 13322, "es_NI", 1},
    {"ESL", 13322, "es_PA", 1},
    {"ESL", 13322, "es_PY", 1},
    {"ESL", 13322, "es_PE", 1},
    {"ESL", 13322, "es_PR", 1},
    {"ESL", 13322, "es_US", 1},
    {"ESL", 13322, "es_UY", 1},
    {"ESL", 13322, "es_VE", 1},
    {"ETI", 1061, "et", 1},
    {"FIN", 1035, "fi", 1},
    {"FRA", 1036, "fr", 2},
    {"FRC", 3084, "fr_CA", 2},
    {"HRV", 1050, "hr", 7},
    {"HUN", 1038, "hu", 1},
    {"ITA", 1040, "it", 1},
    {"JPN", 1041, "ja", 0},
    {"KKZ", 1087, "kk", 0},
    {"KOR", 1042, "ko", 0},
    {"NLD", 1043, "nl", 1},
    {"NOR", 1044, "nb", 1},
    {"PLK", 1045, "pl", 9},
    {"PTB", 1046, "pt", 2},
    {"PTG", 2070, "pt_PT", 1},
    {"ROM", 1048, "ro", 5},
    {"RUS", 1049, "ru", 7},
    {"SKY", 1051, "sk", 8},
    {"SLV", 1060, "sl", 10},
    {"SRL", 2074, "sr@latin", 7},
    {"SVE", 1053, "sv", 1},
    {"THA", 1054, "th", 0},
    {"TRK", 1055, "tr", 0},
    {"UKR", 1058, "uk", 7},
};
static_assert(std::size(k_locales) == 52);
static_assert(sizeof(_qvn_locale_t_) == 24);

// The reload when start-up has installed none: bind the last directory
// again and take the plural rule of the new catalogue language.
void default_reload() {
  rdlock();
  char* dir = g_locale_dir ? strdup(g_locale_dir) : nullptr;
  unlock();
  getstring_init(dir, nullptr);
  free(dir);
  ngetstring_init((int)qvn_locale_get_plural(qvn_locale()));
}

}  // namespace

const char* getstring(const char* literal) {
  for (;;) {
    rdlock();
    if (g_cache) {
      if (auto* e = static_cast<const entry*>(BtreeFind(g_cache, literal, cmp_entry_literal))) {
        const char* text = e->text;
        unlock();
        return text;
      }
    }
    const char* bar = strchr(literal, '|');
    if (!bar) abort();  // every catalogue literal is "ID|default"
    unsigned generation = g_generation;
    entry* e = build_entry(literal, bar);
    unlock();
    if (!e) return bar + 1;

    wrlock();
    if (generation != g_generation) {
      // The cache was emptied (a new language or binding) while the text
      // was built: it may be in the old language, so build it again.
      unlock();
      free(e);
      continue;
    }
    if (!g_cache) g_cache = BtreeInit(nullptr, cmp_entries, free);
    if (!g_cache) {
      unlock();
      free(e);
      return bar + 1;
    }
    const char* text;
    switch (BtreeInsert(g_cache, e, 0)) {
      case 0:
        text = e->text;
        break;
      case 1:  // another thread was first; the tree has freed ours
        text = static_cast<const entry*>(BtreeFind(g_cache, literal, cmp_entry_literal))->text;
        break;
      default:
        free(e);
        text = bar + 1;
        break;
    }
    unlock();
    return text;
  }
}

void getstring_init(const char* locale_dir, const char* product_name) {
  wrlock();
  if (locale_dir) {
    bindtextdomain(k_domain, locale_dir);
    if (locale_dir != g_locale_dir) {
      char* copy = strdup(locale_dir);
      if (copy) {
        free(g_locale_dir);
        g_locale_dir = copy;
      }
    }
  }
  // glibc keeps translations it has found per message id until its catalogue
  // counter moves; rebinding the same directory does not move it, setting
  // the text domain does. Set the current one again, changing nothing else.
  textdomain(textdomain(nullptr));
  if (product_name) g_product_name.store(product_name);
  // set_language runs in worker threads while others read the environment
  // (TMPDIR, TZ inside localtime). Adding a name grows the environment array
  // and frees the old one under those readers; replacing a value does not.
  // So the name is made here, at start-up, before any thread exists; an
  // empty LANGUAGE is no preference to gettext.
  if (!getenv("LANGUAGE")) setenv("LANGUAGE", "", 0);
  retire_cache();
  unlock();
}

void set_language(const char* code, int reload) {
  if (!code || !*code) return;
  char cut[sizeof g_language];
  strcpy_m(cut, sizeof cut, code);
  // Compared and switched under the write lock: worker threads run
  // getstring (and so read LANGUAGE inside gettext) all the while.
  wrlock();
  bool changed = strcmp(cut, g_language) != 0;
  if (changed) {
    strcpy_m(g_language, sizeof g_language, cut);
    setenv("LANGUAGE", g_language, 1);
  }
  unlock();
  if (!changed || !reload) return;
  void (*hook)() = g_reload_hook.load();
  (hook ? hook : default_reload)();
}

const char* get_language() {
  // The buffer is written only under the write lock; a copy per thread keeps
  // the result stable for its caller.
  thread_local char copy[sizeof g_language];
  rdlock();
  strcpy_m(copy, sizeof copy, g_language);
  unlock();
  return copy;
}

const char* getstring_product_name() { return g_product_name.load(); }

void set_language_reload_hook(void (*reload)()) { g_reload_hook.store(reload); }

void ngetstring_init(int rule) {
  if (rule >= 0 && rule < (int)std::size(k_rules)) g_rule.store(rule);
}

int ngetstring_rule() { return g_rule.load(); }

int plural_form(int rule, uint64_t n) {
  if (rule < 0 || rule >= (int)std::size(k_rules)) return -1;
  return k_rules[rule](n);
}

char* ngetstring(const char* literal, unsigned long n, char* out, unsigned long size) {
  const char* form = getstring(literal);
  int k = plural_form(g_rule.load(), n);
  for (const char* bar; k > 0 && (bar = strchr(form, '|')); k--) form = bar + 1;
  char local[256];
  if (const char* bar = strchr(form, '|')) {
    size_t len = (size_t)(bar - form);
    if (len > sizeof local - 1) len = sizeof local - 1;
    memcpy(local, form, len);
    local[len] = 0;
    form = local;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  sprintf_m(out, size, form, n);
#pragma GCC diagnostic pop
  return out;
}

const _qvn_locale_t_* qvn_locale() {
  const _qvn_locale_t_* row = qvn_locale_by_lang(getstring("IDBA_LANG|en"));
  return row ? row : qvn_locale_by_lang("en");
}

const _qvn_locale_t_* qvn_locale_by_winid(int lcid) {
  for (const auto& row : k_locales)
    if (row.winid == (uint32_t)lcid) return &row;
  return nullptr;
}

const _qvn_locale_t_* qvn_locale_by_winlang(const char* abbreviation) {
  if (!abbreviation) return nullptr;
  for (const auto& row : k_locales)
    if (strcmp(row.winlang, abbreviation) == 0) return &row;
  return nullptr;
}

const _qvn_locale_t_* qvn_locale_by_lang(const char* tag) {
  if (!tag) return nullptr;
  for (const auto& row : k_locales)
    if (strcmp(row.lang, tag) == 0) return &row;
  return nullptr;
}

uint32_t qvn_locale_get_winid(const _qvn_locale_t_* row) { return row->winid; }
const char* qvn_locale_get_winlang(const _qvn_locale_t_* row) { return row->winlang; }
const char* qvn_locale_get_lang(const _qvn_locale_t_* row) { return row->lang; }
uint32_t qvn_locale_get_plural(const _qvn_locale_t_* row) { return row->plural; }

const _qvn_locale_t_* qvn_locale_table(unsigned* count) {
  if (count) *count = (unsigned)std::size(k_locales);
  return k_locales;
}
