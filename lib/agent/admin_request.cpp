// Request builders of the daemon's administrative commands. Each fills its
// own header (word 0 its size, word 1 its code, then its words), appends its
// items in the order the daemon expects, and queues the request; the client
// name always travels last. Building never blocks.
#include <cstring>

#include "agent/admin.h"
#include "agent/admin_wire.h"
#include "agent/daemon.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/list.h"

using namespace admin_wire;

namespace {

// A request header of N bytes with its size and code in place.
template <unsigned N>
struct header {
  // The header is built in the fixed array of agent_header and written word by word, hence the
  // upper bound and the multiple of 4.
  static_assert(N >= AGENT_HEADER_MIN && N <= AGENT_HEADER_MAX && N % 4 == 0);
  agent_header h;
  // The word at 8 is zero unless a command gives it a value. The commands' further words start at
  // 16; nothing in these builders sets the one at 12.
  explicit header(uint32_t code, uint32_t word8 = 0) {
    agent_header_init(&h, N, code);
    agent_put32(h.bytes, 8, word8);
  }
  // off counts bytes from the start of the message, and the word must end within N: the last one
  // of a 28-byte header is at 24.
  void set(unsigned off, uint32_t v) { agent_put32(h.bytes, off, v); }
  // Client name last, then queued; payload (may be null) is freed.
  void send(LoopSocket* s, const char* client, buffer* payload, int fd) {
    // The code argument is 0 because h already carries the code.
    agent_send_command(s, 0, client, &h, payload, fd);
  }
};

void plain(LoopSocket* s, const char* client, uint32_t code) {
  // Sixteen bytes hold no words of the command's own, so such a request differs from the next in
  // its code alone. -1 stands for no descriptor.
  header<16> h(code);
  h.send(s, client, nullptr, -1);
}

// The 20-byte form with one word at 16.
void one_word(LoopSocket* s, const char* client, uint32_t code, uint32_t word) {
  header<20> h(code);
  h.set(16, word);
  h.send(s, client, nullptr, -1);
}

// The 24-byte form with a blob (offset at 16, length at 20).
void with_blob(LoopSocket* s, const char* client, uint32_t code, uint32_t word8, const void* blob, size_t len) {
  header<24> h(code, word8);
  buffer* p = new_payload();
  // Offsets count from the start of the message, so the size of the header in front of the payload
  // goes in. It must equal the N of the header above, or the offset would point to the wrong
  // place.
  uint32_t off = AgentPutBuf(24, p, blob, len);
  h.set(16, off);
  // When nothing was stored the length is sent as 0 too, so the pair does not announce bytes that
  // are absent.
  h.set(20, off ? static_cast<uint32_t>(len) : 0);
  h.send(s, client, p, -1);
}

}  // namespace

void AgentCommandNULL_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_NULL); }
void AgentCommandUPD_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_UPD); }
void AgentCommandUPDA_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_UPDA); }
void AgentCommandUPDSTAT_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_UPDSTAT); }
void AgentCommandRESTORE_UPDATE_TASKS_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_RESTORE_UPDATE_TASKS);
}
void AgentCommandENABLE_ONACCESS_SCANNER_request(LoopSocket* s, const char* client, bool enable) {
  one_word(s, client, DAEMON_CMD_ENABLE_ONACCESS_SCANNER, enable ? 1 : 0);
}
void AgentCommandENABLE_ALL_SCANNERS_request(LoopSocket* s, const char* client, bool enable) {
  one_word(s, client, DAEMON_CMD_ENABLE_ALL_SCANNERS, enable ? 1 : 0);
}

void AgentCommandSTATUS_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_STATUS); }
void AgentCommandGETCFG_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_GETCFG); }

void AgentCommandSETCFG_request(LoopSocket* s, const char* client, const struct_list* sections, uint32_t word) {
  header<28> h(DAEMON_CMD_SETCFG);
  buffer* text = new_payload();
  if (sections)
    for (list_item* it = ListFirst(const_cast<struct_list*>(sections)); it; it = ListIteratorNext(it)) {
      // Each item is itself a list: its name becomes the bracketed heading and its variables the
      // lines below.
      const struct_list* section = static_cast<const struct_list*>(ListIteratorValue(it));
      const char* name = ListName(section);
      // A section without a name is written as "[]". Running out of memory ends the program, so a
      // cut-off configuration is not sent.
      if (!BufferCatPrintF(text, "[%s]\n", name ? name : "")) xalloc_die();
      VariableListPrint(section, text);
    }
  // The text travels without a NUL, right after the header.
  size_t len = BufferLen(text);
  // The text was printed straight into the payload without AgentPutBuf, so its offset is simply
  // the header size. The length has to be taken before send, which appends the client name and
  // frees the buffer. Without sections the offset stays 28 and the length is 0.
  h.set(16, 28);
  h.set(20, static_cast<uint32_t>(len));
  h.set(24, word);
  h.send(s, client, text, -1);
}

void AgentCommandMODIFYCFGSECTIONS_request(LoopSocket* s, const char* client, const buffer* sections) {
  // The buffer's content starts at data + offset, not at data. It is copied into the request's own
  // payload, so sections stays the caller's; a null buffer becomes a null blob of length 0.
  const void* data = sections ? sections->data + sections->offset : nullptr;
  with_blob(s, client, DAEMON_CMD_MODIFYCFGSECTIONS, 0, data, sections ? BufferLen(sections) : 0);
}

void AgentCommandSTATS_request(LoopSocket* s, const char* client, stats_section section, bool flag) {
  header<24> h(DAEMON_CMD_STATS);
  h.set(16, section);
  // The flag travels as bit 16 of the word, unlike the switches sent through one_word, which use
  // 1.
  h.set(20, flag ? 0x10000 : 0);
  h.send(s, client, nullptr, -1);
}

void AgentCommandLISTQVNLOGS_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_LISTQVNLOGS); }

void AgentCommandFORMATQVNLOG_request(LoopSocket* s, const char* client, const char* name) {
  header<20> h(DAEMON_CMD_FORMATQVNLOG);
  buffer* p = new_payload();
  // The 20 must match the header's size. A null name is sent as offset 0, without a string.
  h.set(16, put_str(20, p, name));
  h.send(s, client, p, -1);
}

void AgentCommandFORMATEVENTLOG_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_FORMATEVENTLOG);
}
void AgentCommandFORMATTHREATLOG_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_FORMATTHREATLOG);
}

void AgentCommandDELETEQVNLOG_request(LoopSocket* s, const char* client, const buffer* names) {
  const void* data = names ? names->data + names->offset : nullptr;
  with_blob(s, client, DAEMON_CMD_DELETEQVNLOG, 0, data, names ? BufferLen(names) : 0);
}

void AgentCommandDELETEDISKLOGRECORDS_request(LoopSocket* s, const char* client, uint32_t word, const uint32_t* ids,
                                              uint32_t count) {
  header<28> h(DAEMON_CMD_DELETEDISKLOGRECORDS);
  buffer* p = new_payload();
  // The ids are appended as raw 4-byte words at the very start of the payload, which is why the
  // offset set below is the constant 28.
  if (ids && count && !BufferCat(p, ids, size_t(count) * sizeof *ids)) xalloc_die();
  h.set(16, word);
  // This is a number of ids, not of bytes: three ids send 3 with 12 bytes of payload. A null ids
  // forces it to 0 whatever count says.
  h.set(20, ids ? count : 0);
  h.set(24, 28);
  h.send(s, client, p, -1);
}

void AgentCommandSESSIONBEGIN_request(LoopSocket* s, const char* client, uint32_t word8, uint32_t word16,
                                      const char* string1, const char* string2, uint32_t word28, uint32_t word32,
                                      const char* string3) {
  header<40> h(DAEMON_CMD_SESSIONBEGIN, word8);
  buffer* p = new_payload();
  h.set(16, word16);
  // Strings go into the payload in the order of the calls, string1, string2, string3, each with
  // its NUL. A null one leaves its offset word at 0 and adds nothing.
  h.set(20, put_str(40, p, string1));
  h.set(24, put_str(40, p, string2));
  h.set(28, word28);
  h.set(32, word32);
  h.set(36, put_str(40, p, string3));
  h.send(s, client, p, -1);
}

void AgentCommandSESSIONEND_request(LoopSocket* s, const char* client, uint32_t value, uint64_t handle,
                                    uint32_t word) {
  // value goes into the word at 8 and word into the one at 16. With the handle in bytes 20 to 27
  // the 28-byte header is full.
  header<28> h(DAEMON_CMD_SESSIONEND, value);
  h.set(16, word);
  agent_put64(h.h.bytes, 20, handle);  // unaligned by the daemon's layout
  h.send(s, client, nullptr, -1);
}

void AgentCommandALERTWIN_request(LoopSocket* s, const char* client, uint32_t word, const void* blob, size_t len) {
  // word goes to offset 8 here, while the blob's offset and length take 16 and 20.
  with_blob(s, client, DAEMON_CMD_ALERTWIN, word, blob, len);
}
void AgentCommandACTIONWIN_request(LoopSocket* s, const char* client, uint32_t word, const void* blob, size_t len) {
  with_blob(s, client, DAEMON_CMD_ACTIONWIN, word, blob, len);
}

void AgentCommandSCHEDLASTRUN_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_SCHEDLASTRUN);
}
void AgentCommandRUNTASKNOW_request(LoopSocket* s, const char* client, uint32_t task_id) {
  one_word(s, client, DAEMON_CMD_RUNTASKNOW, task_id);
}
void AgentCommandREMOVENUPCACHE_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_REMOVENUPCACHE);
}

void AgentCommandEXPORTSETTINGS_request(LoopSocket* s, const char* client, const char* name, const void* blob,
                                        size_t len, int fd) {
  // Nothing is queued in this case and the caller is not told, so it must not wait for an answer.
  if (fd == -1) return;  // the daemon writes the settings into the descriptor
  header<28> h(DAEMON_CMD_EXPORTSETTINGS);
  buffer* p = new_payload();
  h.set(16, put_str(28, p, name));
  // The blob goes in after the name, and its length below follows the same rule as in with_blob: 0
  // if no bytes were stored.
  uint32_t off = AgentPutBuf(28, p, blob, len);
  h.set(20, off);
  h.set(24, off ? static_cast<uint32_t>(len) : 0);
  h.send(s, client, p, fd);
}

void AgentCommandIMPORTSETTINGS_request(LoopSocket* s, const char* client, const char* name, int fd) {
  if (fd == -1) return;  // the daemon reads the settings from the descriptor
  header<20> h(DAEMON_CMD_IMPORTSETTINGS);
  buffer* p = new_payload();
  h.set(16, put_str(20, p, name));
  h.send(s, client, p, fd);
}

void AgentCommandSYSTEMINFO_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_SYSTEMINFO); }
void AgentCommandVERSIONCHECK_request(LoopSocket* s, const char* client) {
  plain(s, client, DAEMON_CMD_VERSIONCHECK);
}
void AgentCommandQUARSTATS_request(LoopSocket* s, const char* client) { plain(s, client, DAEMON_CMD_QUARSTATS); }

void AgentCommandSUPPFORM_request(LoopSocket* s, const char* client, uint32_t sub_command, const SuppFormSheet* form,
                                  int fd) {
  // Stands in for a null form. Its pointers are null and its numbers 0, so put_str yields offset 0
  // for each string and the cases below need no null test.
  static const SuppFormSheet blank{};
  if (!form) form = &blank;
  switch (sub_command) {
    case 0:
    case 1:
      // These two carry just the sub-command; form and fd are ignored.
      one_word(s, client, DAEMON_CMD_SUPPFORM, sub_command);
      return;
    case 2: {
      // 76 bytes are the sub-command at 16, ten string offsets from 20, and four more words at 60
      // to 72.
      header<76> h(DAEMON_CMD_SUPPFORM);
      buffer* p = new_payload();
      h.set(16, sub_command);
      // strings[0] lands at 20 and strings[9] at 56, right before number1 at 60.
      for (unsigned i = 0; i < 10; ++i) h.set(20 + 4 * i, put_str(76, p, form->strings[i]));
      h.set(60, form->number1);
      h.set(64, form->number2);
      // string11 sits between the numbers, not with the ten strings above.
      h.set(68, put_str(76, p, form->string11));
      h.set(72, form->number3);
      // This is the one sub-command that passes fd on; the others send -1.
      h.send(s, client, p, fd);
      return;
    }
    case 3:
    case 4: {
      header<28> h(DAEMON_CMD_SUPPFORM);
      buffer* p = new_payload();
      h.set(16, sub_command);
      // Of the form, the first string and string11 are sent, in that order.
      h.set(20, put_str(28, p, form->strings[0]));
      h.set(24, put_str(28, p, form->string11));
      h.send(s, client, p, -1);
      return;
    }
    // An unknown sub-command queues nothing and reports nothing.
    default:
      return;
  }
}

void AgentCommandIS_PATH_EXCLUDED_request(LoopSocket* s, const char* client, uint32_t word, const char* path) {
  // word goes to offset 8 and the path's offset to 16.
  header<20> h(DAEMON_CMD_IS_PATH_EXCLUDED, word);
  buffer* p = new_payload();
  h.set(16, put_str(20, p, path));
  h.send(s, client, p, -1);
}
