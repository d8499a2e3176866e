// The message catalogue over real gettext catalogues compiled with msgfmt
// into a temporary locale directory: translation, product-name replacement,
// language changes while texts stay valid, concurrent first lookups, plural
// forms and the language table.
#include "platform/catalogue.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* k_hello = "IDBA_TEST_HELLO|Hello from ${ProductName}";
constexpr const char* k_product = "Vemora Shield";

// Catalogues: German and French translate; "xx" names a language tag the
// table does not know; "ru" translates plural forms.
struct catalogue_def {
  const char* lang;
  const char* po;
};
const catalogue_def k_catalogues[] = {
    {"de",
     "msgid \"IDBA_LANG\"\nmsgstr \"de\"\n"
     "msgid \"IDBA_TEST_HELLO\"\nmsgstr \"Hallo von ${ProductName} und ${ProductName}\"\n"
     "msgid \"IDBA_TEST_EARLY\"\nmsgstr \"Fruh\"\n"},
    {"fr",
     "msgid \"IDBA_LANG\"\nmsgstr \"fr\"\n"
     "msgid \"IDBA_TEST_HELLO\"\nmsgstr \"Bonjour de ${ProductName}\"\n"
     "msgid \"IDBA_TEST_EARLY\"\nmsgstr \"Tot\"\n"},
    {"xx", "msgid \"IDBA_LANG\"\nmsgstr \"xx_NOWHERE\"\n"},
    {"pl",
     "msgid \"IDBA_LANG\"\nmsgstr \"pl\"\n"
     "msgid \"IDBA_TEST_FILES\"\nmsgstr \"%lu plik|%lu pliki|%lu plikow\"\n"},
};

std::string g_dir;

// Compiles the catalogues on first use, so that death-test children that
// need none make none; the environment removes the directory at the end.
void make_catalogues() {
  if (!g_dir.empty()) return;
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr) << "the C.UTF-8 locale is needed";
  char tmpl[] = "/tmp/tolva-catalogue-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_dir = tmpl;
  for (const auto& c : k_catalogues) {
    fs::path dir = fs::path(g_dir) / c.lang / "LC_MESSAGES";
    fs::create_directories(dir);
    fs::path po = dir / "tolva.po";
    std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n" << c.po;
    std::string cmd = "msgfmt -o '" + (dir / "tolva.mo").string() + "' '" + po.string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
}

class CatalogueEnv : public testing::Environment {
 public:
  void TearDown() override {
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
};
const auto* g_env = testing::AddGlobalTestEnvironment(new CatalogueEnv);

// Each test starts bound to the test directory in English.
class Catalogue : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_catalogues());
    set_language("en", 1);
    getstring_init(g_dir.c_str(), k_product);
  }
};

}  // namespace

TEST(CatalogueDeathTest, StartsWithPlaceholderProductAndDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing bound, no language adopted.
  EXPECT_EXIT(
      {
        bool ok = strcmp(getstring_product_name(), "PRODUCT") == 0 && get_language()[0] == 0 &&
                  ngetstring_rule() == 1 &&
                  strcmp(getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), "Cannot allocate memory: %s") == 0 &&
                  strcmp(getstring("IDBA_X|about ${ProductName}"), "about PRODUCT") == 0 &&
                  strcmp(qvn_locale_get_lang(qvn_locale()), "en") == 0;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CatalogueDeathTest, LiteralWithoutBarAborts) {
  EXPECT_DEATH(getstring("IDBA_NO_DEFAULT_TEXT"), "");
}

TEST_F(Catalogue, DefaultTextsWhenNothingIsTranslated) {
  EXPECT_STREQ(getstring("IDBA_ERROR_MALLOC|Cannot allocate memory: %s"), "Cannot allocate memory: %s");
  EXPECT_STREQ(getstring(k_hello), "Hello from Vemora Shield");
  EXPECT_STREQ(getstring("IDBA_T|${ProductName}${ProductName}|x"), "Vemora ShieldVemora Shield|x");
  EXPECT_STREQ(getstring("IDBA_T2|"), "");
  EXPECT_STREQ(getstring("IDBA_T3|a|b|c"), "a|b|c");
  // A directory without catalogues leaves every text at its default.
  getstring_init("/nonexistent/locale", nullptr);
  set_language("de", 1);
  EXPECT_STREQ(getstring(k_hello), "Hello from Vemora Shield");
}

TEST_F(Catalogue, TranslatesAndReplacesTheProductName) {
  set_language("de", 1);
  EXPECT_STREQ(get_language(), "de");
  EXPECT_STREQ(getstring(k_hello), "Hallo von Vemora Shield und Vemora Shield");
  EXPECT_STREQ(qvn_locale_get_lang(qvn_locale()), "de");
  // The same text again comes from the cache: the same pointer.
  EXPECT_EQ(getstring(k_hello), getstring(k_hello));
  // A product name that itself holds the token is inserted once, not
  // replaced forever.
  getstring_init(nullptr, "X ${ProductName} Y");
  EXPECT_STREQ(getstring(k_hello), "Hallo von X ${ProductName} Y und X ${ProductName} Y");
}

TEST_F(Catalogue, LanguageChangeReachesTextsLookedUpBefore) {
  const char early[] = "IDBA_TEST_EARLY|Early";
  set_language("de", 1);
  const char* de = getstring(early);
  EXPECT_STREQ(de, "Fruh");
  const char* hello_de = getstring(k_hello);

  set_language("fr", 1);
  EXPECT_STREQ(getstring(early), "Tot");
  EXPECT_STREQ(getstring(k_hello), "Bonjour de Vemora Shield");
  EXPECT_EQ(ngetstring_rule(), 2);  // French
  // Texts returned before stay valid (AddressSanitizer would catch a free).
  EXPECT_STREQ(de, "Fruh");
  EXPECT_STREQ(hello_de, "Hallo von Vemora Shield und Vemora Shield");

  set_language("de", 1);
  EXPECT_STREQ(getstring(early), "Fruh");
  EXPECT_EQ(ngetstring_rule(), 1);
}

TEST_F(Catalogue, SameLanguageKeepsTheCacheAndNoReloadWaits) {
  set_language("de", 1);
  const char* before = getstring(k_hello);
  set_language("de", 1);
  EXPECT_EQ(getstring(k_hello), before);
  set_language(nullptr, 1);
  set_language("", 1);
  EXPECT_STREQ(get_language(), "de");
  EXPECT_EQ(getstring(k_hello), before);

  // Without reload the cached text stays until the catalogue is bound again.
  set_language("fr", 0);
  EXPECT_STREQ(get_language(), "fr");
  EXPECT_EQ(getstring(k_hello), before);
  getstring_init(g_dir.c_str(), nullptr);
  EXPECT_STREQ(getstring(k_hello), "Bonjour de Vemora Shield");
}

TEST_F(Catalogue, LongLanguageCodeIsCut) {
  std::string code(100, 'q');
  set_language(code.c_str(), 0);
  EXPECT_EQ(std::string(get_language()), code.substr(0, 63));
  EXPECT_STREQ(getenv("LANGUAGE"), code.substr(0, 63).c_str());
}

// Workers read the environment (TMPDIR, TZ) while the daemon's language is
// adopted; adding a name would move the environment array under them, so
// the binding made at start-up leaves a LANGUAGE that later changes replace.
TEST_F(Catalogue, LanguageChangesNeverMoveTheEnvironment) {
  ASSERT_EQ(unsetenv("LANGUAGE"), 0);
  getstring_init(g_dir.c_str(), nullptr);
  EXPECT_STREQ(getstring(k_hello), "Hello from Vemora Shield");
  char** before = environ;
  set_language("fr", 1);
  EXPECT_EQ(environ, before);
  EXPECT_STREQ(getstring(k_hello), "Bonjour de Vemora Shield");
}

TEST_F(Catalogue, UnknownCatalogueLanguageBehavesAsEnglish) {
  set_language("fr", 1);
  EXPECT_EQ(ngetstring_rule(), 2);
  set_language("xx", 1);
  EXPECT_STREQ(getstring("IDBA_LANG|en"), "xx_NOWHERE");
  EXPECT_STREQ(qvn_locale_get_lang(qvn_locale()), "en");
  EXPECT_EQ(ngetstring_rule(), 1);
}

TEST_F(Catalogue, ReloadHookReplacesTheDefaultReload) {
  static std::atomic<int> calls{0};
  set_language_reload_hook([] { calls++; });
  set_language("fr", 1);
  set_language("fr", 1);
  set_language("de", 0);
  set_language_reload_hook(nullptr);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Catalogue, ConcurrentFirstLookupsShareOneText) {
  set_language("de", 1);
  constexpr int k_threads = 16, k_literals = 64;
  // Literals live as long as the process, as the cache expects.
  static std::vector<std::string>* literals = new std::vector<std::string>;
  size_t base = literals->size();
  for (int i = 0; i < k_literals; i++)
    literals->push_back("IDBA_TEST_RACE_" + std::to_string(base + i) + "|race ${ProductName} " + std::to_string(i));
  literals->push_back(k_hello);  // translated, first looked up here too
  size_t n = literals->size() - base;

  std::vector<std::vector<const char*>> got(k_threads, std::vector<const char*>(n));
  std::latch start(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; t++)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t i = 0; i < n; i++) got[t][i] = getstring((*literals)[base + i].c_str());
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < n; i++) {
    for (int t = 1; t < k_threads; t++) ASSERT_EQ(got[t][i], got[0][i]) << i;
    EXPECT_EQ(got[0][i], getstring((*literals)[base + i].c_str()));
  }
  EXPECT_STREQ(got[0][0], "race Vemora Shield 0");
  EXPECT_STREQ(got[0][n - 1], "Hallo von Vemora Shield und Vemora Shield");
}

TEST_F(Catalogue, LookupsDuringLanguageChanges) {
  // Workers keep asking while the language flips; every text they get must
  // be one of the two translations, whole.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++)
    workers.emplace_back([&] {
      while (!stop.load()) {
        const char* s = getstring("IDBA_TEST_EARLY|Early");
        if (strcmp(s, "Fruh") && strcmp(s, "Tot") && strcmp(s, "Early")) bad++;
      }
    });
  for (int i = 0; i < 50; i++) set_language(i % 2 ? "de" : "fr", 1);
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_STREQ(getstring("IDBA_TEST_EARLY|Early"), "Fruh");
}

TEST_F(Catalogue, NgetstringPicksTheForm) {
  char out[64];
  const char* two = "IDBA_TEST_ITEMS|%lu item|%lu items";
  ngetstring_init(1);
  EXPECT_STREQ(ngetstring(two, 1, out, sizeof out), "1 item");
  EXPECT_STREQ(ngetstring(two, 5, out, sizeof out), "5 items");
  EXPECT_STREQ(ngetstring(two, 0, out, sizeof out), "0 items");
  ngetstring_init(0);
  EXPECT_STREQ(ngetstring(two, 5, out, sizeof out), "5 item");
  ngetstring_init(9);
  const char* three = "IDBA_TEST_THREE|%lu a|%lu b|%lu c";
  EXPECT_STREQ(ngetstring(three, 22, out, sizeof out), "22 b");
  EXPECT_STREQ(ngetstring(three, 25, out, sizeof out), "25 c");
  EXPECT_STREQ(ngetstring(two, 25, out, sizeof out), "25 items");  // fewer forms: the last
  ngetstring_init(11);
  ngetstring_init(-1);
  EXPECT_EQ(ngetstring_rule(), 9);
  EXPECT_STREQ(ngetstring(two, 1, out, 4), "1 i");  // bounded by size
  // A form that is not the last is cut to 255 bytes.
  static std::string* lit = new std::string("IDBA_TEST_LONG|" + std::string(300, 'a') + "|b");
  char big[400];
  ngetstring_init(1);
  EXPECT_EQ(strlen(ngetstring(lit->c_str(), 1, big, sizeof big)), 255u);

  // Translated forms under the language's own rule.
  set_language("pl", 1);
  EXPECT_EQ(ngetstring_rule(), 9);
  const char* files = "IDBA_TEST_FILES|%lu file|%lu files";
  EXPECT_STREQ(ngetstring(files, 1, out, sizeof out), "1 plik");
  EXPECT_STREQ(ngetstring(files, 3, out, sizeof out), "3 pliki");
  EXPECT_STREQ(ngetstring(files, 12, out, sizeof out), "12 plikow");
  ngetstring_init(1);
}

TEST(CataloguePlural, RulesTable) {
  struct {
    int rule;
    uint64_t n;
    int form;
  } cases[] = {
      {0, 0, 0},    {0, 1, 0},    {0, 7, 0},    {1, 0, 1},     {1, 1, 0},    {1, 2, 1},    {2, 0, 0},
      {2, 1, 0},    {2, 2, 1},    {3, 1, 0},    {3, 11, 1},    {3, 21, 0},   {3, 0, 2},    {3, 5, 1},
      {4, 1, 0},    {4, 2, 1},    {4, 3, 2},    {4, 0, 2},     {5, 1, 0},    {5, 0, 1},    {5, 19, 1},
      {5, 20, 2},   {5, 101, 1},  {5, 120, 2},  {6, 1, 0},     {6, 11, 2},   {6, 2, 1},    {6, 12, 2},
      {6, 22, 1},   {6, 10, 2},   {7, 1, 0},    {7, 21, 0},    {7, 3, 1},    {7, 13, 2},   {7, 24, 1},
      {7, 5, 2},    {7, 111, 2},  {8, 1, 0},    {8, 2, 1},     {8, 4, 1},    {8, 5, 2},    {8, 0, 2},
      {9, 1, 0},    {9, 22, 1},   {9, 12, 2},   {9, 21, 2},    {9, 5, 2},    {10, 1, 0},   {10, 101, 0},
      {10, 2, 1},   {10, 3, 2},   {10, 104, 2}, {10, 5, 3},    {10, 0, 3},   {1, UINT64_MAX, 1},
      {3, 10000000000000000001ULL, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(plural_form(c.rule, c.n), c.form) << c.rule << " " << c.n;
  EXPECT_EQ(plural_form(11, 1), -1);
  EXPECT_EQ(plural_form(-1, 1), -1);
}

TEST(CatalogueLocale, TableAndLookups) {
  unsigned count = 0;
  const _qvn_locale_t_* table = qvn_locale_table(&count);
  ASSERT_EQ(count, 52u);
  EXPECT_STREQ(table[0].lang, "bg");
  EXPECT_STREQ(table[51].winlang, "UKR");

  const _qvn_locale_t_* es = qvn_locale_by_winid(13322);
  ASSERT_NE(es, nullptr);
  EXPECT_STREQ(qvn_locale_get_lang(es), "es_419");
  EXPECT_EQ(qvn_locale_by_winlang("ESL"), es);
  EXPECT_EQ(qvn_locale_by_lang("es_419"), es);
  EXPECT_NE(qvn_locale_by_lang("es_VE"), es);
  EXPECT_EQ(qvn_locale_get_winid(qvn_locale_by_lang("es_VE")), 13322u);

  struct {
    const char* lang;
    const char* winlang;
    uint32_t winid, plural;
  } rows[] = {{"zh_CN", "CHS", 2052, 0}, {"cs", "CSY", 1029, 8}, {"en", "ENU", 1033, 1}, {"fr_CA", "FRC", 3084, 2},
              {"hr", "HRV", 1050, 7},    {"pl", "PLK", 1045, 9}, {"ro", "ROM", 1048, 5}, {"sl", "SLV", 1060, 10},
              {"sr@latin", "SRL", 2074, 7}, {"pt", "PTB", 1046, 2}, {"kk", "KKZ", 1087, 0}};
  for (const auto& r : rows) {
    const _qvn_locale_t_* row = qvn_locale_by_lang(r.lang);
    ASSERT_NE(row, nullptr) << r.lang;
    EXPECT_STREQ(qvn_locale_get_winlang(row), r.winlang);
    EXPECT_EQ(qvn_locale_get_winid(row), r.winid);
    EXPECT_EQ(qvn_locale_get_plural(row), r.plural);
    EXPECT_EQ(qvn_locale_by_winlang(r.winlang), row);
    EXPECT_EQ(qvn_locale_by_winid((int)r.winid), row);
  }
  EXPECT_EQ(qvn_locale_by_lang("EN"), nullptr);  // case-sensitive
  EXPECT_EQ(qvn_locale_by_lang("e"), nullptr);
  EXPECT_EQ(qvn_locale_by_lang(nullptr), nullptr);
  EXPECT_EQ(qvn_locale_by_winlang("enu"), nullptr);
  EXPECT_EQ(qvn_locale_by_winid(0), nullptr);
  EXPECT_EQ(qvn_locale_by_winid(-1), nullptr);
}
