// Configuration text as the daemon's GSET answer and the settings files bring
// it: the whole text parsed into sections (with and without bare names), every
// section loaded into a typed settings table as an agent loads its own, each
// variable printed back, and single settings lines on their own.
#include <cstdlib>

#include "fuzz_input.h"
#include "misc/config.h"
#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/list.h"

namespace {

struct Settings {
  int num = 0, flag = 0;
  char name[16] = "";
  char* path = nullptr;
  int64_t big = 0;
};

void load(struct_list* section) {
  Settings s;
  variable rows[] = {
      {"num_proc", nullptr, VAR_INT, &s.num, 0},        {"flag", nullptr, VAR_BOOL, &s.flag, 0},
      {"listen_addr", nullptr, VAR_STRBUF, s.name, sizeof s.name},
      {"path", nullptr, VAR_PSTR, &s.path, 0},          {"scan_obj_max_size", nullptr, VAR_INT64, &s.big, 0},
      {"num_proc", nullptr, VAR_INT64, &s.big, 0},      {nullptr, nullptr, VAR_INT, nullptr, 0},
  };
  VariableListLoad(section, rows);
  free(s.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Exact text(data, size);
  for (int bare = 0; bare < 2; bare++) {
    struct_list* sections = ConfigParseMem(text.chars(), text.size, bare, bare ? nullptr : default_filter);
    if (!sections) continue;
    buffer* out = BufferInit(64);
    for (list_item* it = ListFirst(sections); it; it = ListIteratorNext(it)) {
      auto* section = static_cast<struct_list*>(ListIteratorValue(it));
      load(section);
      VariableListPrint(section, out);
    }
    BufferFree(out);
    ListFree(sections);
  }
  // Each line alone, as the settings-line parser sees one.
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i < size && data[i] != '\n') continue;
    fuzz::Exact line(data + start, i - start);
    variable* v = nullptr;
    if (get_config_variable_from_mem(line.chars(), line.size, &v) == CONFIG_SYMBOL_SUCCESS && v) {
      char shown[64];
      VariableStr(shown, sizeof shown, v);
      VariableFree(v);
    }
    config_symbol_t* sym = nullptr;
    if (get_config_symbol_from_mem(line.chars(), line.size, &sym, 1, 0) == CONFIG_SYMBOL_SUCCESS && sym)
      config_symbol_destroy(sym);
    start = i + 1;
  }
  return 0;
}
