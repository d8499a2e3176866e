// The IMAP proxy on whole conversations (see proxy_conversation.h): tagged
// commands, literals, untagged answers, FETCH bodies that are spooled for
// the scan, the capabilities it hides. The same input is then read by the
// agent's IMAP reader directly, each side's turns as one stream, whole and
// in the pieces the input chooses: the reader must take no byte it was not
// handed, never stop without progress for good, and give the same events
// wherever its input is cut (the agent's decisions rest on that).
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "proxy_conversation.h"
#include "tolva_imap/imap.h"
#include "tolva_imap/imapread.h"

namespace {

// One event as bytes; a literal's content is joined across the pieces.
void event_text(std::string* out, const imap_reader& r, imap_ev ev) {
  out->push_back(static_cast<char>('A' + static_cast<int>(ev)));
  switch (ev) {
    case imap_ev::tag:
    case imap_ev::name:
    case imap_ev::code:
    case imap_ev::atom:
      *out += r.word + (r.uid ? "u" : "") + std::to_string(r.depth);
      break;
    case imap_ev::string:
      *out += r.text;
      break;
    case imap_ev::item:
      *out += r.item.name + "[" + r.item.part + std::to_string(static_cast<int>(r.item.text)) +
              (r.item.section ? "s" : "") + "]";
      if (r.item.partial) *out += std::to_string(r.item.origin) + "." + std::to_string(r.item.length);
      break;
    case imap_ev::value_begin:
      out->push_back(static_cast<char>('0' + static_cast<int>(r.value)));
      break;
    case imap_ev::literal:
      *out += std::to_string(r.lit_size) + (r.lit8 ? "~" : "") + (r.lit_plus ? "+" : "");
      break;
    case imap_ev::line_end:
      out->push_back(static_cast<char>('0' + static_cast<int>(r.line)));
      break;
    case imap_ev::error:
      out->push_back(static_cast<char>('0' + static_cast<int>(r.error)));
      break;
    default:
      break;
  }
  out->push_back('\n');
}

struct Reading {
  imap_reader r;
  std::string events;
  std::string data;
  bool stopped = false;  // an error: the reader takes nothing more

  explicit Reading(imap_side side) { imap_reader_init(&r, side); }

  // Reads one piece; false once the reader is at an error.
  bool feed(const char* p, size_t n) {
    int still = 0;
    while (!stopped) {
      size_t used = 0;
      const imap_ev ev = imap_read(&r, p, n, &used);
      if (used > n) abort();
      if (ev == imap_ev::data) data.append(p, used);
      p += used, n -= used;
      still = used ? 0 : still + 1;
      if (ev == imap_ev::more) {
        if (n) abort();  // "more" only once every byte was taken
        break;
      }
      if (still > 8) abort();  // events without progress
      if (ev == imap_ev::data) continue;
      if (!data.empty()) events += "d" + data + "\n", data.clear();
      event_text(&events, r, ev);
      if (ev == imap_ev::error) stopped = true;
    }
    return !stopped;
  }

  std::string end() {
    feed("", 0);
    if (!data.empty()) events += "d" + data + "\n", data.clear();
    return events;
  }
};

// The stream of one side as the conversation cuts it: the turns are
// separated by 0xff bytes, the server's (first: the greeting) and the
// client's in alternation.
std::string side_stream(const uint8_t* data, size_t size, imap_side side) {
  std::string out;
  bool server = true;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0xff) server = !server;
    else if (server == (side == imap_side::server)) out.push_back(static_cast<char>(data[i]));
  }
  return out;
}

void read_whole_and_cut(const uint8_t* data, size_t size, imap_side side) {
  if (size == 0) return;
  const std::string stream = side_stream(data, size, side);
  Reading whole(side);
  fuzz::Exact all(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  whole.feed(all.chars(), all.size);
  // The first byte of the input seeds where the stream is cut.
  std::string seeded = std::string(1, static_cast<char>(data[0])) + stream;
  Reading cut(side);
  fuzz::pieces(reinterpret_cast<const uint8_t*>(seeded.data()), seeded.size(),
               [&](const unsigned char* p, size_t n) { return cut.feed(reinterpret_cast<const char*>(p), n); });
  if (whole.end() != cut.end()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::conversation(&imap_protocol, data, size);
  read_whole_and_cut(data, size, imap_side::server);
  read_whole_and_cut(data, size, imap_side::client);
  return 0;
}
