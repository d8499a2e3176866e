// The grammar of FTP's control lines: the input, cut after each line feed,
// is read as client command lines and fed to a reply reader as server lines.
// What the proxy relies on is checked, not only that nothing crashes: a
// command's text is the line's end from its word on (so what the server
// gets is what was parsed), the word and the argument lie inside it, and a
// command without fault has a word of ASCII letters only; the reply reader
// closes only a reply it opened, and only at a line with its own code.
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "tolva_ftp/ftpline.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_command(std::string_view line) {
  ftp_command cmd = ftp_command_read(line);
  if (cmd.front + cmd.text.size() != line.size() || cmd.text.data() != line.data() + cmd.front) abort();
  if (!inside(cmd.word, cmd.text) || !inside(cmd.arg, cmd.text)) abort();
  if (!cmd.word.empty() && cmd.word.data() != cmd.text.data()) abort();
  if (cmd.fault == FTP_LINE_OK) {
    for (char ch : cmd.word)
      if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) abort();
  }
  if (cmd.verb != FTP_VERB_OTHER) {
    std::string_view name = ftp_verb_name(cmd.verb);
    if (name.size() != cmd.word.size() || strncasecmp(name.data(), cmd.word.data(), name.size()) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Exact input(data, size);
  std::string_view all(input.chars(), input.size);
  ftp_reply_reader reader{};
  int open_code = 0;
  while (!all.empty()) {
    size_t lf = all.find('\n');
    size_t len = lf == std::string_view::npos ? all.size() : lf + 1;
    std::string_view line = all.substr(0, len);
    all.remove_prefix(len);
    check_command(line);
    int code = -1;
    ftp_reply_step step = ftp_reply_feed(&reader, line, &code);
    switch (step) {
      case FTP_STEP_FIRST:
        if (open_code != 0 || code < 100 || code > 999) abort();
        open_code = code;
        break;
      case FTP_STEP_INSIDE:
        if (open_code == 0 || code != open_code) abort();
        break;
      case FTP_STEP_LAST:
        if (open_code == 0 || code != open_code || line.size() < 3 || atoi(std::string(line.substr(0, 3)).c_str()) != code)
          abort();
        open_code = 0;
        break;
      case FTP_STEP_WHOLE:
        if (open_code != 0 || code < 100 || code > 999) abort();
        break;
      case FTP_STEP_ASTRAY:
        if (open_code != 0) abort();
        break;
    }
  }
  return 0;
}
