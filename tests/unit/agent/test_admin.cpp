// The administrative command set: every reader on answers built here byte by
// byte (the good answer, a wrong code, one byte short of the minimum, a
// block whose length runs past the message, a record missing a string,
// absent and unterminated strings), the linked list of mounted media in both
// directions, and every request builder's bytes as they leave an endpoint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "agent/admin.h"
#include "agent/loopsocket.h"
#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/list.h"

using namespace std::string_literals;

namespace {

// A message as the daemon would send it: header words, then items.
struct Frame {
  std::string b;
  // The header starts as zeros with the code at offset 4. Its full size must be given here,
  // because str and raw append behind it and return the offset to store in a header word. The
  // length word at 0 stays zero until heap fills it in.
  Frame(uint32_t code, size_t header) : b(header, '\0') { set32(4, code); }
  void set32(size_t off, uint32_t v) {
    // Writing past the end grows the message with zero bytes. memcpy is used because offsets need
    // not be aligned for the value's type.
    if (b.size() < off + 4) b.resize(off + 4, '\0');
    memcpy(&b[off], &v, 4);
  }
  void set64(size_t off, uint64_t v) {
    if (b.size() < off + 8) b.resize(off + 8, '\0');
    memcpy(&b[off], &v, 8);
  }
  uint32_t get32(size_t off) const {
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
  }
  // Returns where the string begins, so one statement can append it and point a header word at it:
  // in an 88-byte header, f.set32(24, f.str("s24")) stores 88 at offset 24.
  uint32_t str(const std::string& s) {
    uint32_t off = static_cast<uint32_t>(b.size());
    b += s;
    b += '\0';
    return off;
  }
  // Appends without a NUL, which is what blocks with a separate length and the unterminated-string
  // cases need.
  uint32_t raw(const std::string& bytes) {
    uint32_t off = static_cast<uint32_t>(b.size());
    b += bytes;
    return off;
  }
  // A heap block of exactly the message's length, as the framing hands it over.
  DaemonRespRaw* heap() const {
    // The length is patched into a copy, so a frame that was cut or extended still declares its
    // true size. A reader must therefore refuse a cut frame for being too short, not for a
    // mismatch. The block has no spare bytes, so a memory checker can notice a read beyond the
    // message.
    std::string m = b;
    uint32_t len = static_cast<uint32_t>(m.size());
    memcpy(&m[0], &len, 4);
    void* p = malloc(m.size());
    memcpy(p, m.data(), m.size());
    return static_cast<DaemonRespRaw*>(p);
  }
};

// Keeps the message alive while a _parse reader's results are turned into text, then frees it. The
// _response readers are given f.heap() directly and nothing here frees it afterwards, so the
// message passes to them with the call.
struct Owned {
  DaemonRespRaw* p;
  explicit Owned(const Frame& f) : p(f.heap()) {}
  ~Owned() { free(p); }
};

// A null pointer becomes "(null)", which keeps an absent string apart from an empty one in the
// summaries.
std::string S(const char* s) { return s ? std::string(s) : "(null)"; }
std::string N(uint64_t v) { return std::to_string(v); }

// Joins with bars and shows gaps: "A", null and "" give "A|(null)|".
std::string rec_str(const char* const* s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += (i ? "|" : "") + S(s[i]);
  return r;
}

// The words are packed without padding, in the byte order of the machine running the test.
std::string fixed_bytes(std::initializer_list<uint32_t> words) {
  std::string r;
  for (uint32_t w : words) r.append(reinterpret_cast<const char*>(&w), 4);
  return r;
}

std::string strings(std::initializer_list<const char*> ss) {
  std::string r;
  for (const char* s : ss) {
    r += s;
    r += '\0';
  }
  return r;
}

// ---- record blocks ----------------------------------------------------------

std::string qvnlog_entry_bytes(uint32_t a, const char* tag) {
  // Two words, a and a + 1, and seven strings numbered after the tag. With a one-letter tag that
  // is 8 + 7 * 3 = 29 bytes, and the numbering makes a skipped or swapped string visible in the
  // output.
  std::string t(tag);
  return fixed_bytes({a, a + 1}) + strings({(t + "1").c_str(), (t + "2").c_str(), (t + "3").c_str(),
                                            (t + "4").c_str(), (t + "5").c_str(), (t + "6").c_str(),
                                            (t + "7").c_str()});
}
// The same entry without its seventh string.
std::string qvnlog_entry_cut(uint32_t a) { return fixed_bytes({a, a + 1}) + strings({"c1", "c2", "c3", "c4", "c5", "c6"}); }

// The record callbacks append to the std::string passed as user data and end each record with a
// semicolon, so a summary shows how many records came and in which order.
void on_entry(void* d, const qvnlog_entry* e) {
  *static_cast<std::string*>(d) += N(e->words[0]) + "," + N(e->words[1]) + ":" + rec_str(e->strings, 7) + ";";
}
void on_qvnlog_record(void* d, const qvnlog_record* r) { *static_cast<std::string*>(d) += N(r->word) + ":" + S(r->text) + ";"; }
void on_event(void* d, const eventlog_record* r) {
  std::string& o = *static_cast<std::string*>(d);
  for (uint32_t w : r->words) o += N(w) + ",";
  o += rec_str(r->strings, 4) + ";";
}
void on_threat(void* d, const threatlog_record* r) {
  std::string& o = *static_cast<std::string*>(d);
  for (uint32_t w : r->words) o += N(w) + ",";
  o += rec_str(r->strings, 7) + ";";
}

// ---- the readers, each as a summary of what it gives --------------------------

std::string run_status(const Frame& f) {
  Owned m(f);
  std::string scanners;
  // Shows the first and the last of a record's 288 bytes. A wrong record size or start would mix
  // the letters: the two whole records must read "aa" and "bb".
  auto fn = [](void* d, unsigned i, const s_tolva_scanner_info* s) {
    *static_cast<std::string*>(d) += N(i) + "=" + std::string(1, static_cast<char>(s->bytes[0])) +
                                     std::string(1, static_cast<char>(s->bytes[287])) + ";";
  };
  daemon_status st = AgentCommandSTATUS_parse(m.p, fn, &scanners);
  return N(st.word12) + " " + N(st.word16) + " " + S(st.string24) + " " + N(st.word28) + " " + N(st.word32) + " " +
         N(st.word40) + " " + N(st.word44) + " " + rec_str(st.strings48, 4) + " " + N(st.words68[0]) + "," +
         N(st.words68[1]) + "," + N(st.words68[2]) + " " + rec_str(st.strings80, 2) + " [" + scanners + "]";
}

Frame status_frame() {
  // Most words hold their own offset as value, and most strings name theirs, so a reader that
  // takes a field from the wrong place prints a number that tells which one it took.
  Frame f(7, 88);
  f.set32(12, 12);
  f.set64(16, 0x1122334455667788ull);
  f.set32(24, f.str("s24"));
  f.set32(28, 28);
  f.set64(32, 0x8877665544332211ull);
  f.set32(40, 40);
  f.set32(44, 44);
  for (int i = 0; i < 4; ++i) f.set32(48 + 4 * i, f.str("s" + N(48 + 4 * i)));
  // Set again at the end, once the strings are in place. The scanner block has no length of its
  // own and runs to the end of the message, so it must come last. Its 288 + 288 + 100 bytes hold
  // two whole records, and the remaining 100 bytes must not be reported.
  f.set32(64, 0);
  for (int i = 0; i < 3; ++i) f.set32(68 + 4 * i, 68 + 4 * i);
  for (int i = 0; i < 2; ++i) f.set32(80 + 4 * i, f.str("s" + N(80 + 4 * i)));
  // Two whole scanner records and a piece of a third, up to the end.
  f.set32(64, f.raw(std::string(288, 'a') + std::string(288, 'b') + std::string(100, 'c')));
  return f;
}

// Turns the list into "[section]{variable}" text and frees it, so a caller must not touch the list
// afterwards. A null list, which the reader gives for a text it could not take, shows as "(null)".
std::string config_summary(struct_list* l) {
  if (!l) return "(null)";
  std::string r;
  for (list_item* s = ListFirst(l); s; s = ListIteratorNext(s)) {
    struct_list* sec = static_cast<struct_list*>(ListIteratorValue(s));
    r += "[" + S(ListName(sec)) + "]";
    for (list_item* v = ListFirst(sec); v; v = ListIteratorNext(v)) {
      char* t = VariableStr(static_cast<const variable*>(ListIteratorValue(v)));
      r += "{" + S(t) + "}";
      free(t);
    }
  }
  ListFree(l);
  return r;
}

std::string run_getcfg(const Frame& f) {
  struct_list* second = nullptr;
  // A value no test frame carries: the expected 0 after a refused answer shows that the reader
  // cleared it rather than left it alone. The other summaries preset their outputs for the same
  // purpose.
  uint32_t word = 77;
  struct_list* first = AgentCommandGETCFG_response(f.heap(), &second, &word);
  std::string a = config_summary(first);
  return a + " " + config_summary(second) + " " + N(word);
}

Frame getcfg_frame() {
  // Two texts located by offset and length, without NUL. The first has 10 bytes and starts at 32,
  // the second 12 bytes and starts at 42, so the words from 16 on are 32, 10, 42 and 12.
  Frame f(8, 32);
  f.set32(12, 5);
  std::string t1 = "[a]\nx = 1\n", t2 = "[b]\ny = \"t\"\n";
  f.set32(16, f.raw(t1));
  f.set32(20, static_cast<uint32_t>(t1.size()));
  f.set32(24, f.raw(t2));
  f.set32(28, static_cast<uint32_t>(t2.size()));
  return f;
}

std::string run_stats(const Frame& f) {
  Owned m(f);
  const char* text = "x";
  stats_section sec = 99;
  const void* block = AgentCommandSTATS_parse(m.p, &text, &sec);
  // The block is shown by its distance from the message's start, which proves that the reader
  // points into the message and does not copy. With a 24-byte header and "stats" plus its NUL in
  // front, that distance is 30.
  std::string where = block ? N(static_cast<const char*>(block) - reinterpret_cast<const char*>(m.p)) : "(null)";
  return where + " " + S(text) + " " + N(sec);
}

Frame stats_frame(size_t block_len = 104) {
  Frame f(18, 24);
  f.set32(12, 3);
  // The text goes in before the block, so the block is the last item and its size alone decides
  // how many bytes are left for it: 104 is accepted, 103 is not.
  f.set32(20, f.str("stats"));
  f.set32(16, f.raw(std::string(block_len, 's')));
  return f;
}

std::string run_listqvnlogs(const Frame& f) {
  Owned m(f);
  std::string out;
  // Here and in the other record readers a refused answer returns -1 and prints as "0 ", while a
  // valid answer without records returns 0 and prints as "1 ". The leading number is thus one more
  // than the count of records.
  int n = AgentCommandLISTQVNLOGS_parse(m.p, on_entry, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + out;  // n + 1 keeps -1 printable
}

Frame listqvnlogs_frame() {
  Frame f(10, 12);
  // This answer has no offset or length words for its records: they start right after the 12-byte
  // header and run to the end of the message.
  f.raw(qvnlog_entry_bytes(1, "a") + qvnlog_entry_bytes(3, "b"));
  return f;
}

std::string run_formatqvnlog(const Frame& f) {
  Owned m(f);
  std::string out;
  const char* text = "x";
  int n = AgentCommandFORMATQVNLOG_parse(m.p, &text, on_qvnlog_record, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + S(text) + " " + out;
}

Frame formatqvnlog_frame(const std::string& block) {
  Frame f(11, 24);
  // The title takes 6 bytes after the 24-byte header, so the block starts at 30. Its own length
  // word is what the past-the-end case later raises by one.
  f.set32(12, f.str("title"));
  f.set32(16, f.raw(block));
  f.set32(20, static_cast<uint32_t>(block.size()));
  return f;
}
// The second record has an empty text. It still counts as a record and must show as "8:;".
std::string qvnlog_records() { return fixed_bytes({7}) + strings({"line one"}) + fixed_bytes({8}) + strings({""}); }

std::string run_formateventlog(const Frame& f) {
  Owned m(f);
  std::string out;
  int n = AgentCommandFORMATEVENTLOG_parse(m.p, on_event, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + out;
}

// Lays a block directly behind the header, with its offset in off_word and its length in the next
// word. For code 12 with a 24-byte header, word 16 holds 24 and word 20 the size of the block.
Frame block_frame(uint32_t code, size_t header, size_t off_word, const std::string& block) {
  Frame f(code, header);
  f.set32(off_word, f.raw(block));
  f.set32(off_word + 4, static_cast<uint32_t>(block.size()));
  return f;
}
std::string event_records() {
  // An empty string inside the second record, shown as "f1||f3|f4", checks that the walk steps
  // over a lone NUL without losing its place.
  return fixed_bytes({1, 2, 3, 4}) + strings({"e1", "e2", "e3", "e4"}) + fixed_bytes({5, 6, 7, 8}) +
         strings({"f1", "", "f3", "f4"});
}

std::string run_formatthreatlog(const Frame& f) {
  Owned m(f);
  std::string out;
  int n = AgentCommandFORMATTHREATLOG_parse(m.p, on_threat, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + out;
}
std::string threat_records() {
  return fixed_bytes({1, 2, 3, 4}) + strings({"t1", "t2", "t3", "t4", "t5", "t6", "t7"});
}

std::string run_deletedisklog(const Frame& f) { return N(AgentCommandDELETEDISKLOGRECORDS_response(f.heap())); }
Frame word12_frame(uint32_t code, size_t header, uint32_t word) {
  Frame f(code, header);
  f.set32(12, word);
  return f;
}

std::string run_sessionbegin(const Frame& f) {
  // A refused session shows only as a message on standard error, so that is captured around the
  // call. The text is cut from behind the 23-character prefix up to the line's end and added to
  // the summary.
  testing::internal::CaptureStderr();
  uint64_t h = AgentCommandSESSIONBEGIN_response(f.heap());
  std::string err = testing::internal::GetCapturedStderr();
  size_t at = err.find("Cannot create session: ");
  std::string logged = at == std::string::npos ? "" : " logged:" + err.substr(at + 23, err.find('\n', at) - at - 23);
  return N(h) + logged;
}
Frame sessionbegin_frame(uint64_t handle) {
  Frame f(16, 20);
  // The 8-byte handle sits at 12, which is not a multiple of 8, so a reader has to copy it out
  // instead of reading it in place.
  f.set64(12, handle);
  return f;
}

std::string run_sessionend(const Frame& f) {
  Owned m(f);
  std::string out;
  int n = AgentCommandSESSIONEND_parse(m.p, on_entry, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + out;
}

std::string run_alertwin(const Frame& f) {
  Owned m(f);
  uint32_t a = 1, b = 1;
  const char* t = "x";
  int rc = AgentCommandALERTWIN_parse(m.p, &a, &b, &t);
  return N(static_cast<uint64_t>(rc + 1)) + " " + N(a) + " " + N(b) + " " + S(t);
}
// Words 8 and 12 carry their own offsets as values, and the tail follows at 16 with no offset or
// length word. The message's end is thus what bounds the tail.
Frame win_frame(uint32_t code, const std::string& tail) {
  Frame f(code, 16);
  f.set32(8, 8);
  f.set32(12, 12);
  f.raw(tail);
  return f;
}

std::string run_actionwin(const Frame& f) {
  Owned m(f);
  uint32_t a = 1, b = 1;
  const void* bytes = &a;
  size_t len = 9;
  int rc = AgentCommandACTIONWIN_parse(m.p, &a, &b, &bytes, &len);
  // Built from pointer and length, so bytes behind a NUL are kept: the good case passes "ab", a
  // NUL and "cd", five bytes in all.
  std::string data = bytes ? std::string(static_cast<const char*>(bytes), len) : "(null)";
  return N(static_cast<uint64_t>(rc + 1)) + " " + N(a) + " " + N(b) + " " + data;
}

std::string run_rvb(const Frame& f) {
  Owned m(f);
  uint32_t a = 1;
  const char* t = "x";
  int rc = AgentCommandRVB_parse(m.p, &a, &t);
  return N(static_cast<uint64_t>(rc + 1)) + " " + N(a) + " " + S(t);
}

std::string run_schedlastrun(const Frame& f) {
  Owned m(f);
  std::string out;
  auto fn = [](void* d, uint32_t task, int64_t when) {
    *static_cast<std::string*>(d) += N(task) + "@" + std::to_string(when) + ";";
  };
  int n = AgentCommandSCHEDLASTRUN_parse(m.p, fn, &out);
  return N(static_cast<uint64_t>(n + 1)) + " " + out;
}
Frame schedlastrun_frame() {
  Frame f(23, 12);
  for (uint32_t task : {4u, 9u}) {
    // An entry is a 4-byte task and an 8-byte signed time packed into 12 bytes. The times are
    // negative, -4000 and -9000, so a reader that dropped the sign would be noticed.
    int64_t when = -int64_t(task) * 1000;
    f.raw(std::string(reinterpret_cast<const char*>(&task), 4) + std::string(reinterpret_cast<const char*>(&when), 8));
  }
  return f;
}

std::string run_removenupcache(const Frame& f) {
  Owned m(f);
  return S(AgentCommandREMOVENUPCACHE_parse(m.p));
}
std::string run_exportsettings(const Frame& f) {
  Owned m(f);
  return S(AgentCommandEXPORTSETTINGS_parse(m.p));
}
Frame inline12_frame(uint32_t code, const std::string& text) {
  Frame f(code, 12);
  f.raw(text);
  return f;
}

std::string run_importsettings(const Frame& f) {
  Owned m(f);
  const char* r = "x";
  uint32_t w = 1;
  const void* blob = &w;
  size_t len = 9;
  int rc = AgentCommandIMPORTSETTINGS_parse(m.p, &r, &w, &blob, &len);
  std::string b = blob ? std::string(static_cast<const char*>(blob), len) : "(null)";
  return N(static_cast<uint64_t>(rc + 1)) + " " + S(r) + " " + N(w) + " " + b;
}
Frame importsettings_frame(uint32_t word16) {
  Frame f(29, 28);
  // The text takes 9 bytes from 28 on, so the blob starts at 37. Word 16 is a parameter because a
  // value of 0 there must suppress the blob even though its offset and length are good.
  f.set32(12, f.str("imported"));
  f.set32(16, word16);
  f.set32(20, f.raw("BLOB"));
  f.set32(24, 4);
  return f;
}

std::string run_systeminfo(const Frame& f) {
  SystemInfo si;
  int rc = AgentCommandSYSTEMINFO_response(f.heap(), &si);
  std::string r = N(static_cast<uint64_t>(rc + 1)) + " " + rec_str(si.strings, 6);
  // Called on the refused path too, so the reader must leave the structure in a state that can be
  // freed; the expected output then shows six null strings.
  SystemInfoFree(&si);
  return r;
}
Frame systeminfo_frame() {
  Frame f(36, 36);
  for (int i = 0; i < 6; ++i) f.set32(12 + 4 * i, f.str("i" + N(i)));
  return f;
}

std::string run_versioncheck(const Frame& f) {
  VersionInfo vi;
  int rc = AgentCommandVERSIONCHECK_response(f.heap(), &vi);
  // The strings are not in the order of their offsets: string2 comes from 28 and string3 from 24.
  // That is why the expected text reads "at28 at24 at32".
  std::string r = N(static_cast<uint64_t>(rc + 1)) + " " + N(vi.number1) + " " + S(vi.string1) + " " +
                  N(vi.number2) + " " + S(vi.string2) + " " + S(vi.string3) + " " + S(vi.string4);
  VersionInfoFree(&vi);
  return r;
}
Frame versioncheck_frame() {
  Frame f(38, 36);
  f.set32(12, 4);
  f.set32(16, 5);
  for (int off : {20, 24, 28, 32}) f.set32(off, f.str("at" + N(off)));
  return f;
}

std::string run_suppform(const Frame& f) {
  uint32_t w = 1;
  buffer* data = nullptr;
  int rc = AgentCommandSUPPFORM_response(f.heap(), &w, &data);
  // The content starts at the buffer's offset, not at the start of its storage. The buffer belongs
  // to the caller, who frees it below.
  std::string d = data ? std::string(data->data + data->offset, BufferLen(data)) : "(null)";
  BufferFree(data);
  return N(static_cast<uint64_t>(rc + 1)) + " " + N(w) + " " + d;
}

std::string run_quarstats(const Frame& f) {
  uint32_t w = 1;
  int rc = AgentCommandQUARSTATS_response(f.heap(), &w);
  return N(static_cast<uint64_t>(rc + 1)) + " " + N(w);
}

std::string run_excluded(const Frame& f) {
  // Starts as true so that a refused answer, which must give "not", shows that the reader resets
  // it.
  bool ex = true;
  int rc = AgentCommandIS_PATH_EXCLUDED_response(f.heap(), &ex);
  return N(static_cast<uint64_t>(rc + 1)) + " " + (ex ? "excluded" : "not");
}

// ---- the table -----------------------------------------------------------------

struct ReaderCase {
  const char* name;
  std::function<Frame()> good;
  size_t min;  // shortest answer the reader accepts
  std::function<std::string(const Frame&)> run;
  std::string good_out;
  std::string empty_out;  // for another code or one byte short
};

// One row for each reader, run through the same four checks, so a new reader needs only a row. The
// frames come from functions, which gives every use a fresh one. In the IS_PATH_EXCLUDED row the
// value 0x100 sets byte 13 and leaves byte 12 zero, and the expected "not" shows that only byte 12
// decides.
const std::vector<ReaderCase>& reader_cases() {
  static const std::vector<ReaderCase> cases = {
      {"STATUS", status_frame, 88, run_status,
       "12 1234605616436508552 s24 28 9833440827789222417 40 44 s48|s52|s56|s60 68,72,76 s80|s84 [0=aa;1=bb;]",
       "0 0 (null) 0 0 0 0 (null)|(null)|(null)|(null) 0,0,0 (null)|(null) []"},
      {"GETCFG", getcfg_frame, 32, run_getcfg, "[a]{x = 1} [b]{y = \"t\"} 5", "(null) (null) 0"},
      {"STATS", [] { return stats_frame(); }, 24, run_stats, "30 stats 3", "(null) (null) 0"},
      {"LISTQVNLOGS", listqvnlogs_frame, 12, run_listqvnlogs,
       "3 1,2:a1|a2|a3|a4|a5|a6|a7;3,4:b1|b2|b3|b4|b5|b6|b7;", "0 "},
      {"FORMATQVNLOG", [] { return formatqvnlog_frame(qvnlog_records()); }, 24, run_formatqvnlog,
       "3 title 7:line one;8:;", "0 (null) "},
      {"FORMATEVENTLOG", [] { return block_frame(12, 24, 16, event_records()); }, 24, run_formateventlog,
       "3 1,2,3,4,e1|e2|e3|e4;5,6,7,8,f1||f3|f4;", "0 "},
      {"FORMATTHREATLOG", [] { return block_frame(13, 24, 16, threat_records()); }, 24, run_formatthreatlog,
       "2 1,2,3,4,t1|t2|t3|t4|t5|t6|t7;", "0 "},
      {"DELETEDISKLOGRECORDS", [] { return word12_frame(15, 16, 6); }, 16, run_deletedisklog, "6", "0"},
      {"SESSIONBEGIN", [] { return sessionbegin_frame(0x0102030405060708ull); }, 20, run_sessionbegin,
       "72623859790382856", "0 logged:Unknown error"},
      {"SESSIONEND", [] { return block_frame(17, 20, 12, qvnlog_entry_bytes(1, "s")); }, 20, run_sessionend,
       "2 1,2:s1|s2|s3|s4|s5|s6|s7;", "0 "},
      {"ALERTWIN", [] { return win_frame(19, strings({"alert"})); }, 16, run_alertwin, "1 8 12 alert",
       "0 0 0 (null)"},
      {"ACTIONWIN", [] { return win_frame(20, "ab\0cd"s); }, 16, run_actionwin, "1 8 12 ab\0cd"s, "0 0 0 (null)"},
      {"RVB", [] { return win_frame(21, strings({"rvb"})); }, 16, run_rvb, "1 12 rvb", "0 0 (null)"},
      {"SCHEDLASTRUN", schedlastrun_frame, 12, run_schedlastrun, "3 4@-4000;9@-9000;", "0 "},
      {"REMOVENUPCACHE", [] { return inline12_frame(27, strings({"removed"})); }, 12, run_removenupcache,
       "removed", "(null)"},
      {"EXPORTSETTINGS", [] { return inline12_frame(28, strings({"exported"})); }, 12, run_exportsettings,
       "exported", "(null)"},
      {"IMPORTSETTINGS", [] { return importsettings_frame(1); }, 28, run_importsettings, "1 imported 1 BLOB",
       "0 (null) 0 (null)"},
      {"SYSTEMINFO", systeminfo_frame, 36, run_systeminfo, "1 i0|i1|i2|i3|i4|i5",
       "0 (null)|(null)|(null)|(null)|(null)|(null)"},
      {"VERSIONCHECK", versioncheck_frame, 36, run_versioncheck, "1 4 at20 5 at28 at24 at32",
       "0 0 (null) 0 (null) (null) (null)"},
      {"SUPPFORM", [] { return win_frame(37, "form"); }, 16, run_suppform, "1 12 form", "0 0 (null)"},
      {"QUARSTATS", [] { return word12_frame(39, 16, 42); }, 16, run_quarstats, "1 42", "0 0"},
      {"IS_PATH_EXCLUDED", [] { return word12_frame(41, 16, 0x100); }, 16, run_excluded, "1 not", "0 not"},
  };
  return cases;
}

}  // namespace

TEST(AdminReaders, GoodAnswerWrongCodeAndOneByteShort) {
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    Frame good = c.good();
    EXPECT_EQ(c.run(good), c.good_out);

    Frame wrong = good;
    // Some readers accept two codes, for example 12 and 25 for the event log. Adding 100 gives 107
    // or more, which lies beyond every code used in the table.
    wrong.set32(4, good.get32(4) + 100);
    EXPECT_EQ(c.run(wrong), c.empty_out) << "wrong code";

    Frame error = good;
    // Code 0 marks an error answer. The body is still that of the good one, so a reader that
    // looked at the size alone would take it.
    error.set32(4, 0);
    EXPECT_EQ(c.run(error), c.empty_out) << "error answer";

    Frame shorter = good;
    // Cuts into the header itself. As heap declares the cut size, the reader's own minimum is what
    // has to stop it.
    shorter.b.resize(c.min - 1);
    EXPECT_EQ(c.run(shorter), c.empty_out) << "one byte short";
  }
}

// Record lists: a declared length past the message reads nothing at all; a
// record that lacks a string ends the walk after the complete ones.
TEST(AdminReaders, RecordBlocks) {
  struct Row {
    const char* name;
    std::function<Frame()> make;
    std::function<std::string(const Frame&)> run;
    std::string want;
  };
  auto past = [](Frame f, size_t len_word) {  // one byte more than the message holds after the offset
    // Relies on the offset word standing right before the length word. For the event records the
    // message has 78 bytes and the block starts at 24, so the length becomes 78 - 24 + 1 = 55
    // where 54 would fit.
    f.set32(len_word, static_cast<uint32_t>(f.b.size()) - f.get32(len_word - 4) + 1);
    return f;
  };
  std::vector<Row> rows = {
      {"FORMATQVNLOG past the end", [&] { return past(formatqvnlog_frame(qvnlog_records()), 20); },
       run_formatqvnlog, "1 title "},
      {"FORMATQVNLOG record without its string",
       [] { return formatqvnlog_frame(qvnlog_records() + fixed_bytes({9}) + "cut"); }, run_formatqvnlog,
       "3 title 7:line one;8:;"},
      {"FORMATQVNLOG block absent", [] {
         Frame f = formatqvnlog_frame(qvnlog_records());
         // An offset of 0 means there is no block, whatever the length word still says. The title
         // is independent of it and must be given all the same.
         f.set32(16, 0);
         return f;
       },
       run_formatqvnlog, "1 title "},
      {"FORMATEVENTLOG code 25", [] { return block_frame(25, 24, 16, event_records()); }, run_formateventlog,
       "3 1,2,3,4,e1|e2|e3|e4;5,6,7,8,f1||f3|f4;"},
      {"FORMATEVENTLOG past the end", [&] { return past(block_frame(12, 24, 16, event_records()), 20); },
       run_formateventlog, "1 "},
      {"FORMATEVENTLOG offset past the end", [] {
         Frame f = block_frame(12, 24, 16, event_records());
         // The offset equals the message's size and the length is 0. Nothing would be read, and
         // the expected result is an answer without records, not a refused one.
         f.set32(16, static_cast<uint32_t>(f.b.size()));
         f.set32(20, 0);
         return f;
       },
       run_formateventlog, "1 "},
      {"FORMATEVENTLOG record without its fourth string",
       [] { return block_frame(12, 24, 16, event_records() + fixed_bytes({9, 9, 9, 9}) + strings({"a", "b", "c"})); },
       run_formateventlog, "3 1,2,3,4,e1|e2|e3|e4;5,6,7,8,f1||f3|f4;"},
      {"FORMATEVENTLOG record cut in its fixed part",
       [] { return block_frame(12, 24, 16, event_records() + fixed_bytes({9, 9})); }, run_formateventlog,
       "3 1,2,3,4,e1|e2|e3|e4;5,6,7,8,f1||f3|f4;"},
      {"FORMATTHREATLOG code 24", [] { return block_frame(24, 24, 16, threat_records()); }, run_formatthreatlog,
       "2 1,2,3,4,t1|t2|t3|t4|t5|t6|t7;"},
      {"FORMATTHREATLOG past the end", [&] { return past(block_frame(13, 24, 16, threat_records()), 20); },
       run_formatthreatlog, "1 "},
      {"FORMATTHREATLOG record without its seventh string",
       [] { return block_frame(13, 24, 16, threat_records() + fixed_bytes({1, 1, 1, 1}) + strings({"1", "2", "3", "4", "5", "6"})); },
       run_formatthreatlog, "2 1,2,3,4,t1|t2|t3|t4|t5|t6|t7;"},
      {"LISTQVNLOGS last record without its seventh string",
       [] {
         Frame f = listqvnlogs_frame();
         // The added entry has its two words and six strings. Both complete entries before it must
         // be handed over, and the cut one must neither be counted nor reach the callback.
         f.raw(qvnlog_entry_cut(5));
         return f;
       },
       run_listqvnlogs, "3 1,2:a1|a2|a3|a4|a5|a6|a7;3,4:b1|b2|b3|b4|b5|b6|b7;"},
      {"LISTQVNLOGS no records", [] { return Frame(10, 12); }, run_listqvnlogs, "1 "},
      {"SESSIONEND past the end", [&] { return past(block_frame(17, 20, 12, qvnlog_entry_bytes(1, "s")), 16); },
       run_sessionend, "1 "},
      {"SESSIONEND record without its seventh string",
       [] { return block_frame(17, 20, 12, qvnlog_entry_bytes(1, "s") + qvnlog_entry_cut(2)); }, run_sessionend,
       "2 1,2:s1|s2|s3|s4|s5|s6|s7;"},
      {"SESSIONEND block shorter than its records: the length bounds the walk",
       [] {
         Frame f = block_frame(17, 20, 12, qvnlog_entry_bytes(1, "s") + qvnlog_entry_bytes(3, "t"));
         // Both entries are whole and inside the message, but the length covers 29 of the 58
         // bytes. A walk that went on to the message's end would wrongly report the second.
         f.set32(16, static_cast<uint32_t>(qvnlog_entry_bytes(1, "s").size()));
         return f;
       },
       run_sessionend, "2 1,2:s1|s2|s3|s4|s5|s6|s7;"},
      {"SCHEDLASTRUN piece of an entry at the end",
       [] {
         Frame f = schedlastrun_frame();
         // Eleven bytes, one less than an entry needs.
         f.raw("12345678901");
         return f;
       },
       run_schedlastrun, "3 4@-4000;9@-9000;"},
      {"STATUS scanner block past the end", [] {
         Frame f = status_frame();
         // One byte beyond the end. The scanners are dropped, while the fields of the header keep
         // their values.
         f.set32(64, static_cast<uint32_t>(f.b.size()) + 1);
         return f;
       },
       run_status, "12 1234605616436508552 s24 28 9833440827789222417 40 44 s48|s52|s56|s60 68,72,76 s80|s84 []"},
      {"STATS block of 103 bytes", [] { return stats_frame(103); }, run_stats, "(null) stats 3"},
      {"GETCFG first text past the end", [&] { return past(getcfg_frame(), 20); }, run_getcfg,
       "(null) [b]{y = \"t\"} 5"},
      {"GETCFG second text past the end", [&] { return past(getcfg_frame(), 28); }, run_getcfg,
       "[a]{x = 1} (null) 5"},
      {"IMPORTSETTINGS blob past the end", [&] { return past(importsettings_frame(1), 24); }, run_importsettings,
       "1 imported 1 (null)"},
      {"IMPORTSETTINGS word 16 of 0: no blob", [] { return importsettings_frame(0); }, run_importsettings,
       "1 imported 0 (null)"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.run(r.make()), r.want) << r.name;
}

// Strings: offset 0 is absent, an offset past the message or a string whose
// NUL is missing yields none; the other fields stay.
TEST(AdminReaders, AbsentAndUnterminatedStrings) {
  struct Row {
    const char* name;
    std::function<Frame()> make;
    std::function<std::string(const Frame&)> run;
    std::string want;
  };
  // The string's bytes stay in the message and only the offset pointing at them is cleared, so the
  // reader must go by the offset word.
  auto zero = [](Frame f, size_t word) {
    f.set32(word, 0);
    return f;
  };
  auto unterminated = [](Frame f, size_t word) {  // the string becomes the message's last bytes, without NUL
    f.set32(word, f.raw("open"));
    return f;
  };
  std::vector<Row> rows = {
      {"STATUS string at 24 absent", [&] { return zero(status_frame(), 24); }, run_status,
       "12 1234605616436508552 (null) 28 9833440827789222417 40 44 s48|s52|s56|s60 68,72,76 s80|s84 [0=aa;1=bb;]"},
      {"STATUS string at 84 past the end", [] {
         Frame f = status_frame();
         // The smallest offset that is out of range: it names the first byte after the message,
         // where not even an empty string's NUL can be.
         f.set32(84, static_cast<uint32_t>(f.b.size()));
         return f;
       },
       run_status,
       "12 1234605616436508552 s24 28 9833440827789222417 40 44 s48|s52|s56|s60 68,72,76 s80|(null) [0=aa;1=bb;]"},
      {"SYSTEMINFO third string absent", [&] { return zero(systeminfo_frame(), 20); }, run_systeminfo,
       "1 i0|i1|(null)|i3|i4|i5"},
      {"SYSTEMINFO last string unterminated", [&] { return unterminated(systeminfo_frame(), 32); },
       run_systeminfo, "1 i0|i1|i2|i3|i4|(null)"},
      {"VERSIONCHECK string at 28 absent", [&] { return zero(versioncheck_frame(), 28); }, run_versioncheck,
       "1 4 at20 5 (null) at24 at32"},
      {"VERSIONCHECK string at 32 unterminated", [&] { return unterminated(versioncheck_frame(), 32); },
       run_versioncheck, "1 4 at20 5 at28 at24 (null)"},
      {"FORMATQVNLOG title absent", [&] { return zero(formatqvnlog_frame(qvnlog_records()), 12); },
       run_formatqvnlog, "3 (null) 7:line one;8:;"},
      {"STATS text absent", [&] { return zero(stats_frame(), 20); }, run_stats, "30 (null) 3"},
      {"IMPORTSETTINGS result absent", [&] { return zero(importsettings_frame(1), 12); }, run_importsettings,
       "1 (null) 1 BLOB"},
      {"ALERTWIN text unterminated", [] { return win_frame(19, "alert"); }, run_alertwin, "1 8 12 (null)"},
      {"ALERTWIN no text", [] { return win_frame(19, ""); }, run_alertwin, "1 8 12 (null)"},
      {"RVB text unterminated", [] { return win_frame(21, "rvb"); }, run_rvb, "1 12 (null)"},
      {"REMOVENUPCACHE text unterminated", [] { return inline12_frame(27, "removed"); }, run_removenupcache,
       "(null)"},
      {"ACTIONWIN no bytes", [] { return win_frame(20, ""); }, run_actionwin, "1 8 12 (null)"},
      {"SUPPFORM exactly 16 bytes", [] { return win_frame(37, ""); }, run_suppform, "1 12 (null)"},
      {"IS_PATH_EXCLUDED byte 12 set", [] { return word12_frame(41, 16, 0x01); }, run_excluded, "1 excluded"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.run(r.make()), r.want) << r.name;
}

// A refused session is logged with the text at offset 12; an error answer's
// text is its own.
TEST(AdminReaders, RefusedSessionIsLogged) {
  // The eight zero bytes of the handle also stand where the text is read, so the logged text is
  // empty. In the table's failing cases those bytes hold no NUL, and "Unknown error" is logged
  // instead.
  EXPECT_EQ(run_sessionbegin(sessionbegin_frame(0)), "0 logged:");
  Frame err(0, 12);
  err.str("no sessions left");
  EXPECT_EQ(run_sessionbegin(err), "0 logged:no sessions left");
  // A handle other than 0 is a success, and the summary without "logged:" shows that no message
  // was written.
  EXPECT_EQ(run_sessionbegin(sessionbegin_frame(5)), "5");
}

// ---- mounted media ------------------------------------------------------------------

namespace {

struct Medium {
  std::string name;
  dev_t dev;
  // The result borrows the name's characters, so the Medium must outlive it. The three strings
  // cover the cases that differ on the wire: present, absent and empty.
  media_info info() const {
    media_info m{};
    m.device = dev;
    m.strings[0] = name.c_str();
    m.strings[1] = nullptr;  // absent
    m.strings[2] = "";
    m.value12 = 12;
    m.value16 = 16;
    m.value20 = 20;
    return m;
  }
};

std::string media_summary(const media_info* m) {
  return S(m->strings[0]) + "/" + S(m->strings[1]) + "/" + S(m->strings[2]) + " " + N(major(m->device)) + ":" +
         N(minor(m->device)) + " " + N(m->value20) + "," + N(m->value12) + "," + N(m->value16);
}

void on_medium(void* d, const media_info* m) {
  std::string& o = *static_cast<std::string*>(d);
  o += media_summary(m) + ";";
}

// A GET_CURRENT_MOUNT answer with media in the given order.
Frame mount_answer(const std::vector<Medium>& media, uint32_t value) {
  // AddCurrentMount updates both the header and the payload, so one header and one buffer must
  // serve the whole loop. Every medium added links to the one before, which makes the last one the
  // start of the walk.
  DaemonRespGetCurrentMount h{};
  h.length = sizeof h;
  h.code = DAEMON_RESP_GET_CURRENT_MOUNT;
  h.value = value;
  buffer* p = BufferInit(64);
  for (const Medium& m : media) {
    media_info mi = m.info();
    AddCurrentMount(&h, p, &mi);
  }
  Frame f(35, 0);
  // Replaces what the constructor wrote, including the code, by the real 24-byte header. The
  // offsets inside count from the start of the message, so the payload has to follow directly.
  f.b.assign(reinterpret_cast<const char*>(&h), sizeof h);
  f.raw(std::string(p->data + p->offset, BufferLen(p)));
  BufferFree(p);
  return f;
}

std::string run_get_mount(const Frame& f) {
  Owned m(f);
  std::string out;
  // The result is the answer's value when the walk ends well, 0 for a wrong code or a short
  // header, and -1 for a link that does not lead backwards.
  int64_t r = AgentCommandGET_CURRENT_MOUNT_parse(m.p, on_medium, &out);
  return std::to_string(r) + " " + out;
}

std::string run_set_mount(const Frame& f) {
  Owned m(f);
  std::string out;
  int64_t r = DaemonCommandSET_CURRENT_MOUNT_parse(reinterpret_cast<const DaemonReqRaw*>(m.p), on_medium, &out);
  return std::to_string(r) + " " + out;
}

const std::vector<Medium> kMedia = {{"A", makedev(8, 1)}, {"B", makedev(8, 17)}, {"C", makedev(259, 3)}};

}  // namespace

TEST(AdminMounts, AnswerIsWalkedNewestFirst) {
  Frame f = mount_answer(kMedia, 7);
  EXPECT_EQ(f.get32(16), 3u);
  // A's strings (A, absent, "") take 2 + 1 bytes after the 24-byte header; its
  // record follows and links to nothing.
  EXPECT_EQ(f.get32(24 + 3 + 32), 0u);
  EXPECT_EQ(run_get_mount(f), "7 C/(null)/ 259:3 20,12,16;B/(null)/ 8:17 20,12,16;A/(null)/ 8:1 20,12,16;");

  // With no media the value must still come through, and the callback is not called.
  EXPECT_EQ(run_get_mount(mount_answer({}, 4)), "4 ");
  Frame wrong = f;
  wrong.set32(4, 34);
  EXPECT_EQ(run_get_mount(wrong), "0 ");
  // One byte less than the 24-byte header.
  Frame shorter(35, 23);
  EXPECT_EQ(run_get_mount(shorter), "0 ");
}

TEST(AdminMounts, NewestRecordThatLeavesLessThanARecordYieldsNoMedia) {
  Frame f = mount_answer(kMedia, 7);
  // Word 20 locates the newest record. A record takes 36 bytes and this offset leaves 35, so it
  // must not be read, yet the value 7 is still returned.
  f.set32(20, static_cast<uint32_t>(f.b.size() - 35));
  EXPECT_EQ(run_get_mount(f), "7 ");
  f.set32(20, static_cast<uint32_t>(f.b.size()) + 100);
  EXPECT_EQ(run_get_mount(f), "7 ");
}

// A record that links to itself or forward would be walked for ever: the
// walk hands over what it met and stops with the invalid result.
TEST(AdminMounts, CyclicListEnds) {
  Frame self = mount_answer(kMedia, 7);
  uint32_t newest = self.get32(20);
  // The link is the last word of a record, 32 bytes in. C now names itself as its predecessor, so
  // it is reported once before the walk gives up.
  self.set32(newest + 32, newest);
  EXPECT_EQ(run_get_mount(self), "-1 C/(null)/ 259:3 20,12,16;");

  Frame loop = mount_answer(kMedia, 7);
  // A's strings fill the 3 bytes after the 24-byte header, so its record starts at 27. All three
  // media are met once before its link, now pointing forward to C, is refused.
  uint32_t oldest = 24 + 3;
  loop.set32(oldest + 32, loop.get32(20));  // A links back to C
  EXPECT_EQ(run_get_mount(loop),
            "-1 C/(null)/ 259:3 20,12,16;B/(null)/ 8:17 20,12,16;A/(null)/ 8:1 20,12,16;");
}

// ---- request builders ------------------------------------------------------------------

namespace {

// Little-endian words and NUL-ended strings, for writing requests out by hand.
std::string W(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string W64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string Z(const char* s) { return std::string(s) + '\0'; }

// Set in a request's code word when a descriptor travels with it: the expected code for
// EXPORTSETTINGS with a descriptor is 26 | FD. The same request kind without one, as in SUPPFORM
// 2, has the plain code.
constexpr uint32_t FD = 0x100000;

// One end of a socket pair served by an endpoint; the test reads the other.
struct Pair {
  int peer = -1;
  SLoopSocket* s = nullptr;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The endpoint takes over fds[0], so the destructor releases the endpoint and closes only the
    // peer's end itself.
    s = new SLoopSocket(static_cast<unsigned long>(fds[0]), LOOPSOCKET_STREAM);
    peer = fds[1];
  }
  ~Pair() {
    s->Release();
    close(peer);
  }
  // Sends what is queued, then takes every byte and descriptor that arrived.
  std::string sent(int* descriptors) {
    while (s->want_write) {
      // Cleared before the call, so the loop goes round again only if DoWrite raises it anew
      // because something is left to send.
      s->want_write = 0;
      s->DoWrite();
    }
    std::string got;
    *descriptors = 0;
    for (;;) {
      char buf[4096];
      // Room for four descriptors, more than the one a request here carries, so that an extra one
      // would be counted. The buffer is aligned because it is read as cmsghdr structures.
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov = {buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      // Does not wait: once the socket is empty the call fails and the loop ends, which is also
      // how a request that sends nothing gives an empty string.
      ssize_t n = recvmsg(peer, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
          int d;
          memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
          // These are the receiver's own copies, so closing them does not affect the descriptor
          // the test passed in.
          close(d);
          ++*descriptors;
        }
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

struct BuilderRow {
  const char* name;
  std::function<void(LoopSocket*, int fd)> call;
  std::string want;  // empty: nothing is sent
  int descriptors;
};

struct_list* settings_sections() {
  // The outer list's release function frees the inner lists, and those free their variables, so a
  // single ListFree on the result disposes of everything.
  struct_list* all = ListInit(nullptr, [](void* l) { ListFree(static_cast<struct_list*>(l)); });
  struct_list* a = ListInit("a", VariableFree);
  ListAppend(a, VariableInitInt("x", newint(1), 0));
  struct_list* b = ListInit("b", VariableFree);
  ListAppend(b, VariableInitStr("s", strdup("t"), 0));
  ListAppend(all, a);
  ListAppend(all, b);
  return all;
}

std::vector<BuilderRow> builder_rows() {
  std::vector<BuilderRow> rows;
  // The plain requests: the common 16-byte header and the caller's name.
  struct Plain {
    const char* name;
    void (*fn)(LoopSocket*, const char*);
    uint32_t code;
  };
  for (const Plain& p : std::initializer_list<Plain>{
           {"NULL", AgentCommandNULL_request, 1},
           {"UPD", AgentCommandUPD_request, 6},
           {"UPDA", AgentCommandUPDA_request, 7},
           {"STATUS", AgentCommandSTATUS_request, 8},
           {"GETCFG", AgentCommandGETCFG_request, 9},
           {"LISTQVNLOGS", AgentCommandLISTQVNLOGS_request, 11},
           {"FORMATEVENTLOG", AgentCommandFORMATEVENTLOG_request, 13},
           {"FORMATTHREATLOG", AgentCommandFORMATTHREATLOG_request, 14},
           {"SCHEDLASTRUN", AgentCommandSCHEDLASTRUN_request, 22},
           {"UPDSTAT", AgentCommandUPDSTAT_request, 23},
           {"REMOVENUPCACHE", AgentCommandREMOVENUPCACHE_request, 25},
           {"RESTORE_UPDATE_TASKS", AgentCommandRESTORE_UPDATE_TASKS_request, 29},
           {"GET_CURRENT_MOUNT", AgentCommandGET_CURRENT_MOUNT_request, 35},
           {"SYSTEMINFO", AgentCommandSYSTEMINFO_request, 36},
           {"VERSIONCHECK", AgentCommandVERSIONCHECK_request, 38},
           {"QUARSTATS", AgentCommandQUARSTATS_request, 40},
       }) {
    // The lambda runs after this loop has ended, when the temporary list that p refers to is gone,
    // so it must capture a copy of the function pointer and not p.
    auto fn = p.fn;
    // The words are total length, code, a zero and the offset of the caller's name. With a 16-byte
    // header the name sits at 16, and its 4 bytes bring the length to 20. Further header words in
    // the rows below push the name back.
    rows.push_back({p.name, [fn](LoopSocket* s, int) { fn(s, "cli"); }, W(20) + W(p.code) + W(0) + W(16) + Z("cli"), 0});
  }

  rows.push_back({"ENABLE_ONACCESS_SCANNER on",
                  [](LoopSocket* s, int) { AgentCommandENABLE_ONACCESS_SCANNER_request(s, "cli", true); },
                  W(24) + W(30) + W(0) + W(20) + W(1) + Z("cli"), 0});
  rows.push_back({"ENABLE_ALL_SCANNERS off",
                  [](LoopSocket* s, int) { AgentCommandENABLE_ALL_SCANNERS_request(s, "cli", false); },
                  W(24) + W(31) + W(0) + W(20) + W(0) + Z("cli"), 0});
  rows.push_back({"RUNTASKNOW", [](LoopSocket* s, int) { AgentCommandRUNTASKNOW_request(s, "cli", 7); },
                  W(24) + W(24) + W(0) + W(20) + W(7) + Z("cli"), 0});

  // SETCFG: the sections' text right after the 28-byte header, without NUL.
  std::string text = "[a]\nx = 1\n[b]\ns = \"t\"\n";
  // The text has 22 bytes, so the caller's name lands at 28 + 22 = 50 and the request is 54 bytes
  // long.
  uint32_t t = static_cast<uint32_t>(text.size());
  rows.push_back({"SETCFG",
                  [](LoopSocket* s, int) {
                    struct_list* l = settings_sections();
                    AgentCommandSETCFG_request(s, "cli", l, 5);
                    // The request does not take over the list: the caller frees it once the call
                    // is back, before the bytes are read from the peer.
                    ListFree(l);
                  },
                  W(28 + t + 4) + W(10) + W(0) + W(28 + t) + W(28) + W(t) + W(5) + text + Z("cli"), 0});

  rows.push_back({"FORMATQVNLOG", [](LoopSocket* s, int) { AgentCommandFORMATQVNLOG_request(s, "cli", "log1"); },
                  W(29) + W(12) + W(0) + W(25) + W(20) + Z("log1") + Z("cli"), 0});
  rows.push_back({"FORMATQVNLOG without a name",
                  [](LoopSocket* s, int) { AgentCommandFORMATQVNLOG_request(s, "cli", nullptr); },
                  W(24) + W(12) + W(0) + W(20) + W(0) + Z("cli"), 0});

  rows.push_back({"DELETEQVNLOG",
                  [](LoopSocket* s, int) {
                    buffer* b = BufferInit(16);
                    // Two names with their NULs in one buffer. The count of 6 is given because a
                    // string function would stop at the first NUL.
                    BufferCat(b, "n1\0n2\0", 6);
                    AgentCommandDELETEQVNLOG_request(s, "cli", b);
                    BufferFree(b);
                  },
                  W(34) + W(15) + W(0) + W(30) + W(24) + W(6) + std::string("n1\0n2\0", 6) + Z("cli"), 0});
  rows.push_back({"DELETEQVNLOG without a buffer",
                  [](LoopSocket* s, int) { AgentCommandDELETEQVNLOG_request(s, "cli", nullptr); },
                  W(28) + W(15) + W(0) + W(24) + W(0) + W(0) + Z("cli"), 0});

  rows.push_back({"DELETEDISKLOGRECORDS",
                  [](LoopSocket* s, int) {
                    // The ids follow the 28-byte header as plain words. Word 20 counts them and
                    // word 24 holds their offset, so the name starts at 28 + 2 * 4 = 36.
                    const uint32_t ids[] = {10, 11};
                    AgentCommandDELETEDISKLOGRECORDS_request(s, "cli", 3, ids, 2);
                  },
                  W(40) + W(16) + W(0) + W(36) + W(3) + W(2) + W(28) + W(10) + W(11) + Z("cli"), 0});

  // The strings are packed behind a 40-byte header at 40, 42 and 44, and the caller's name follows
  // at 46.
  rows.push_back({"SESSIONBEGIN",
                  [](LoopSocket* s, int) { AgentCommandSESSIONBEGIN_request(s, "cli", 1, 2, "u", "p", 3, 4, "x"); },
                  W(50) + W(17) + W(1) + W(46) + W(2) + W(40) + W(42) + W(3) + W(4) + W(44) + Z("u") + Z("p") +
                      Z("x") + Z("cli"),
                  0});
  rows.push_back({"SESSIONBEGIN second string absent",
                  [](LoopSocket* s, int) {
                    // A null string gets offset 0 and takes no room, so "x" moves up from 44 to 42
                    // and the request is 2 bytes shorter than the one before.
                    AgentCommandSESSIONBEGIN_request(s, "cli", 0, 0, "u", nullptr, 0, 0, "x");
                  },
                  W(48) + W(17) + W(0) + W(44) + W(0) + W(40) + W(0) + W(0) + W(0) + W(42) + Z("u") + Z("x") +
                      Z("cli"),
                  0});
  // The handle sits at 20, not aligned to 8.
  rows.push_back({"SESSIONEND",
                  [](LoopSocket* s, int) { AgentCommandSESSIONEND_request(s, "cli", 9, 0x1122334455667788ull, 6); },
                  W(32) + W(18) + W(9) + W(28) + W(6) + W64(0x1122334455667788ull) + Z("cli"), 0});

  rows.push_back({"STATS with the flag", [](LoopSocket* s, int) { AgentCommandSTATS_request(s, "cli", 4, true); },
                  W(28) + W(19) + W(0) + W(24) + W(4) + W(0x10000) + Z("cli"), 0});
  rows.push_back({"STATS without", [](LoopSocket* s, int) { AgentCommandSTATS_request(s, "cli", 4, false); },
                  W(28) + W(19) + W(0) + W(24) + W(4) + W(0) + Z("cli"), 0});

  // The blob is sent by its length without a NUL, so the name follows at 24 + 2 = 26.
  rows.push_back({"ALERTWIN", [](LoopSocket* s, int) { AgentCommandALERTWIN_request(s, "cli", 2, "ab", 2); },
                  W(30) + W(20) + W(2) + W(26) + W(24) + W(2) + "ab" + Z("cli"), 0});
  rows.push_back({"ACTIONWIN without a blob",
                  [](LoopSocket* s, int) { AgentCommandACTIONWIN_request(s, "cli", 3, nullptr, 0); },
                  W(28) + W(21) + W(3) + W(24) + W(0) + W(0) + Z("cli"), 0});

  // The name takes 5 bytes from 28 and the blob 2 bytes from 33, so the caller's name is at 35.
  // One descriptor must arrive along with the bytes.
  rows.push_back({"EXPORTSETTINGS",
                  [](LoopSocket* s, int fd) { AgentCommandEXPORTSETTINGS_request(s, "cli", "name", "BB", 2, fd); },
                  W(39) + W(26 | FD) + W(0) + W(35) + W(28) + W(33) + W(2) + Z("name") + "BB" + Z("cli"), 1});
  // This request makes no sense without its descriptor, so nothing at all may be sent for -1.
  rows.push_back({"EXPORTSETTINGS without a descriptor",
                  [](LoopSocket* s, int) { AgentCommandEXPORTSETTINGS_request(s, "cli", "name", "BB", 2, -1); }, "",
                  0});
  rows.push_back({"IMPORTSETTINGS",
                  [](LoopSocket* s, int fd) { AgentCommandIMPORTSETTINGS_request(s, "cli", "name", fd); },
                  W(29) + W(27 | FD) + W(0) + W(25) + W(20) + Z("name") + Z("cli"), 1});
  rows.push_back({"IMPORTSETTINGS without a descriptor",
                  [](LoopSocket* s, int) { AgentCommandIMPORTSETTINGS_request(s, "cli", "name", -1); }, "", 0});

  rows.push_back({"MODIFYCFGSECTIONS",
                  [](LoopSocket* s, int) {
                    buffer* b = BufferInit(16);
                    BufferCatS(b, "[s]\n");
                    AgentCommandMODIFYCFGSECTIONS_request(s, "cli", b);
                    BufferFree(b);
                  },
                  W(32) + W(32) + W(0) + W(28) + W(24) + W(4) + "[s]\n" + Z("cli"), 0});

  // Two media: each record follows its strings and links to the one before.
  rows.push_back({"SET_CURRENT_MOUNT",
                  [](LoopSocket* s, int) {
                    // The three numbers after the strings are not in wire order: 3, 1, 2 here
                    // become 1, 2, 3 at bytes 12, 16 and 20 of the record. After them come the
                    // device's major and minor numbers and the link.
                    media_info a{makedev(8, 1), {"A", "m", nullptr}, 3, 1, 2};
                    media_info b{makedev(9, 2), {nullptr, nullptr, "x"}, 6, 4, 5};
                    // No release function, because the list points at the two local structures.
                    struct_list* l = ListInit(nullptr, nullptr);
                    ListAppend(l, &a);
                    ListAppend(l, &b);
                    AgentCommandSET_CURRENT_MOUNT_request(s, "cli", 5, l);
                    ListFree(l);
                  },
                  W(110) + W(34) + W(0) + W(106) + W(5) + W(2) + W(70) +                    //
                      Z("A") + Z("m") +                                                      // 28, 30
                      W(28) + W(30) + W(0) + W(1) + W(2) + W(3) + W(8) + W(1) + W(0) +      // 32
                      Z("x") +                                                               // 68
                      W(0) + W(0) + W(68) + W(4) + W(5) + W(6) + W(9) + W(2) + W(32) +      // 70
                      Z("cli"),                                                              // 106
                  0});
  rows.push_back({"SET_CURRENT_MOUNT empty",
                  [](LoopSocket* s, int) { AgentCommandSET_CURRENT_MOUNT_request(s, "cli", 1, nullptr); },
                  W(32) + W(34) + W(0) + W(28) + W(1) + W(0) + W(0) + Z("cli"), 0});

  // Static, because the rows' lambdas use its address after this function has returned. The fourth
  // string is null, to be sent as offset 0.
  static const SuppFormSheet form{{"a", "b", "c", nullptr, "e", "f", "g", "h", "i", "j"}, 11, 12, "k", 13};
  rows.push_back({"SUPPFORM 0", [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 0, &form, -1); },
                  W(24) + W(37) + W(0) + W(20) + W(0) + Z("cli"), 0});
  rows.push_back({"SUPPFORM 1", [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 1, nullptr, -1); },
                  W(24) + W(37) + W(0) + W(20) + W(1) + Z("cli"), 0});
  // Behind the 16-byte common header stand 15 words, so the strings start at 76. Every one takes 2
  // bytes, the missing fourth takes none, and "k" comes last at 94, which puts the caller's name
  // at 96.
  std::string form_words = W(2) + W(76) + W(78) + W(80) + W(0) + W(82) + W(84) + W(86) + W(88) + W(90) + W(92) +
                           W(11) + W(12) + W(94) + W(13);
  std::string form_items = Z("a") + Z("b") + Z("c") + Z("e") + Z("f") + Z("g") + Z("h") + Z("i") + Z("j") + Z("k");
  rows.push_back({"SUPPFORM 2 with a descriptor",
                  [](LoopSocket* s, int fd) { AgentCommandSUPPFORM_request(s, "cli", 2, &form, fd); },
                  W(100) + W(37 | FD) + W(0) + W(96) + form_words + form_items + Z("cli"), 1});
  rows.push_back({"SUPPFORM 2 without",
                  [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 2, &form, -1); },
                  W(100) + W(37) + W(0) + W(96) + form_words + form_items + Z("cli"), 0});
  // Kinds 3 and 4 send just the form's first string and "k", at 28 and 30. Kinds 0 and 1 above
  // send nothing of the form, and kind 1 is even called without one.
  rows.push_back({"SUPPFORM 3", [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 3, &form, -1); },
                  W(36) + W(37) + W(0) + W(32) + W(3) + W(28) + W(30) + Z("a") + Z("k") + Z("cli"), 0});
  rows.push_back({"SUPPFORM 4", [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 4, &form, -1); },
                  W(36) + W(37) + W(0) + W(32) + W(4) + W(28) + W(30) + Z("a") + Z("k") + Z("cli"), 0});
  rows.push_back({"SUPPFORM 5 names nothing",
                  [](LoopSocket* s, int) { AgentCommandSUPPFORM_request(s, "cli", 5, &form, -1); }, "", 0});

  rows.push_back({"IS_PATH_EXCLUDED",
                  [](LoopSocket* s, int) { AgentCommandIS_PATH_EXCLUDED_request(s, "cli", 4, "/p"); },
                  W(27) + W(41) + W(4) + W(23) + W(20) + Z("/p") + Z("cli"), 0});
  return rows;
}

}  // namespace

TEST(AdminBuilders, EveryRequestByteForByte) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const BuilderRow& r : builder_rows()) {
    SCOPED_TRACE(r.name);
    // A new pair for every row, so bytes or descriptors left over from one request cannot show up
    // in the next.
    Pair p;
    r.call(p.s, fd);
    // A value no row expects, so a count that was never filled in would fail the comparison.
    int descriptors = -1;
    std::string got = p.sent(&descriptors);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(descriptors, r.descriptors);
  }
  // The caller's descriptor stays the caller's.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  close(fd);
}

// ---- synchronous forms -------------------------------------------------------------------

namespace {

void answer(int peer, const Frame& f) {
  DaemonRespRaw* m = f.heap();
  // The size comes from the frame and equals the block that heap made. ASSERT_EQ leaves only this
  // helper on failure, so a test goes on after a failed write.
  ASSERT_EQ(write(peer, m, f.b.size()), static_cast<ssize_t>(f.b.size()));
  free(m);
}

}  // namespace

// The answers wait in the socket before the request leaves; each form sends
// its request, reads exactly its answer and leaves what follows.
TEST(AdminSync, RequestWaitReadFree) {
  Pair p;
  answer(p.peer, block_frame(25, 24, 16, event_records()));
  Frame second = sessionbegin_frame(77);
  // Both answers are queued at once, so a form that read more than its own message would swallow
  // the start of the second, and the session call would not get 77.
  answer(p.peer, second);
  std::string out;
  EXPECT_EQ(AgentCommandFORMATEVENTLOG(p.s, "cli", on_event, &out), 2);
  EXPECT_EQ(out, "1,2,3,4,e1|e2|e3|e4;5,6,7,8,f1||f3|f4;");
  EXPECT_EQ(AgentCommandSESSIONBEGIN(p.s, "cli", 0, 0, "u", "p", 0, 0, nullptr), 77u);
  answer(p.peer, block_frame(17, 20, 12, qvnlog_entry_bytes(1, "s")));
  out.clear();
  EXPECT_EQ(AgentCommandSESSIONEND(p.s, "cli", 1, 77, 2, on_entry, &out), 1);
  EXPECT_EQ(out, "1,2:s1|s2|s3|s4|s5|s6|s7;");
  int descriptors;
  std::string sent = p.sent(&descriptors);
  // The peer holds all three requests in a row. The first is recognised by its 20 bytes at the
  // start and the last by its 32 bytes at the end, so nothing may follow that one.
  EXPECT_EQ(sent.substr(0, 20), W(20) + W(13) + W(0) + W(16) + Z("cli"));
  EXPECT_EQ(sent.substr(sent.size() - 32), W(32) + W(18) + W(1) + W(28) + W(2) + W64(77) + Z("cli"));
}

// IS_PATH_EXCLUDED_F passes over answers of other codes; an error answer or
// a closed connection ends the wait with -1.
TEST(AdminSync, PathExclusionWaitsForItsAnswer) {
  {
    Pair p;
    // Code 39 is a valid answer to another command and must be skipped. The next one has byte 12
    // set, which gives true.
    answer(p.peer, word12_frame(39, 16, 5));
    answer(p.peer, word12_frame(41, 16, 1));
    bool ex = false;
    EXPECT_EQ(AgentCommandIS_PATH_EXCLUDED_F(p.s, "cli", "/srv", &ex), 0);
    EXPECT_TRUE(ex);
  }
  {
    Pair p;
    Frame err(0, 12);
    err.str("no");
    answer(p.peer, err);
    // Preset to true, so the check below proves that an error answer resets it.
    bool ex = true;
    EXPECT_EQ(AgentCommandIS_PATH_EXCLUDED_F(p.s, "cli", "/srv", &ex), -1);
    EXPECT_FALSE(ex);
  }
  {
    Pair p;
    answer(p.peer, word12_frame(39, 16, 5));
    // Closes only the peer's sending side: the request can still be written, and after the
    // unrelated answer the endpoint reads the end of the stream.
    shutdown(p.peer, SHUT_WR);
    bool ex = true;
    EXPECT_EQ(AgentCommandIS_PATH_EXCLUDED_F(p.s, "cli", "/srv", &ex), -1);
  }
}

// Both sides of SET_CURRENT_MOUNT: what the client sends, the daemon walks
// newest first; a link that does not go backwards ends the walk.
TEST(AdminMounts, DaemonReadsTheRequestNewestFirstAndRefusesCycles) {
  Pair p;
  std::vector<media_info> infos;
  for (const Medium& m : kMedia) infos.push_back(m.info());
  struct_list* l = ListInit(nullptr, nullptr);
  // The list stores pointers into the vector, so it is filled in a second loop, once the vector
  // has stopped growing and its elements no longer move.
  for (media_info& mi : infos) ListAppend(l, &mi);
  AgentCommandSET_CURRENT_MOUNT_request(p.s, "client", 9, l);
  ListFree(l);
  int descriptors;
  Frame f(0, 0);
  // Takes the client's bytes unchanged as the daemon's input, so that both sides are checked
  // against the same layout. A request header has 28 bytes, with the count at 20 and the newest
  // record's offset at 24.
  f.b = p.sent(&descriptors);
  ASSERT_GE(f.b.size(), 28u);
  EXPECT_EQ(f.get32(20), 3u);
  EXPECT_EQ(f.get32(28 + 3 + 32), 0u);  // the first medium links to nothing
  EXPECT_EQ(run_set_mount(f), "9 C/(null)/ 259:3 20,12,16;B/(null)/ 8:17 20,12,16;A/(null)/ 8:1 20,12,16;");

  uint32_t newest = f.get32(24);
  Frame cyc = f;
  // One byte ahead of the record itself. The walk reports C and then stops with -1, since a link
  // must lead to a lower offset.
  cyc.set32(newest + 32, newest + 1);  // forward
  EXPECT_EQ(run_set_mount(cyc), "-1 C/(null)/ 259:3 20,12,16;");

  Frame wrong = f;
  // 35 is the code of the GET request, which the reader of SET, code 34, must refuse.
  wrong.set32(4, 35);
  EXPECT_EQ(run_set_mount(wrong), "0 ");
  Frame shorter = f;
  // One byte less than the 28-byte request header.
  shorter.b.resize(27);
  EXPECT_EQ(run_set_mount(shorter), "0 ");
}
