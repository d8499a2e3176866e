// The command-line walker on argument vectors cut from the input at NUL
// bytes (each argument an exact-size string), against a table shaped like the
// agents' common one: flags, options with values, long and short names.
#include <vector>

#include "fuzz_input.h"
#include "misc/cmdline.h"

namespace {

const cmdl_option table[] = {
    {0, nullptr, nullptr, "Options:"},
    {'h', "help", nullptr, "help"},
    {'v', "version", nullptr, "version"},
    {'c', "config", "FILE", "settings file"},
    {'d', "debug", "LEVEL", "debug level"},
    {0x100, "foreground", nullptr, "stay in the foreground"},
    {0x101 | CMDL_HIDDEN, "hidden", "X", "hidden row"},
    {0, nullptr, nullptr, nullptr},
};

void count(int code, const cmdl_option*, const char* text, void* data) {
  size_t* n = static_cast<size_t*>(data);
  *n += (size_t)code + (text ? text[0] : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  std::vector<fuzz::CString*> words;
  size_t start = 0;
  for (size_t i = 0; i <= size && words.size() < 64; i++) {
    if (i < size && data[i] != 0) continue;
    words.push_back(new fuzz::CString(data + start, i - start));
    argv.push_back(words.back()->s);
    start = i + 1;
  }
  argv.push_back(nullptr);
  size_t n = 0;
  cmdl_parse((int)argv.size() - 1, argv.data(), table, count, &n);
  for (auto* w : words) delete w;
  return 0;
}
