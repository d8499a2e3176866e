// Readers of the daemon's administrative answers. Each checks the answer's
// code and minimum length, then locates every item through checked offsets;
// record lists are walked record by record and stop at the first incomplete
// one. Only the SESSIONBEGIN reader logs (a refused session).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "agent/admin.h"
#include "agent/admin_wire.h"
#include "log/log.h"
#include "misc/config.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/list.h"

using namespace admin_wire;

namespace {

// Serves answers that come under two codes with one layout. A null msg fails both tests, so the
// callers return -1 for it.
bool fits_either(const void* msg, uint32_t a, uint32_t b, size_t min) { return fits(msg, a, min) || fits(msg, b, min); }

// Hands every complete record of the cursor's bytes to fn.
template <typename Record, size_t Fixed, size_t Strings, typename Fn>
int walk_records(cursor c, Fn fn, void* data, uint32_t* fixed_words, const char** strings, Record* rec) {
  // fixed_words is an array of 32-bit words, so the fixed part must be whole words: 16 bytes fill
  // words[0] to words[3].
  static_assert(Fixed % 4 == 0);
  int n = 0;
  while (c.remaining > 0) {
    // fixed_words and strings must point into *rec, because fn is handed rec alone. The same
    // record is refilled on each round, so fn has to copy what it wants to keep. An incomplete
    // record may have overwritten part of *rec, but it is neither passed on nor counted.
    if (!take_record(&c, fixed_words, Fixed, strings, Strings)) break;
    if (fn) fn(data, rec);
    // Counted without fn too, so a null fn turns the walk into a plain count.
    ++n;
  }
  return n;
}

}  // namespace

// Releases the strings but not the struct, which stays the caller's. The pointers are nulled, so a
// second call finds nothing left to free.
void SystemInfoFree(SystemInfo* info) {
  if (!info) return;
  for (char*& s : info->strings) {
    free(s);
    s = nullptr;
  }
}

void VersionInfoFree(VersionInfo* info) {
  if (!info) return;
  // The list holds the addresses of the members, so that nulling through s reaches the struct and
  // not a copy of the pointer.
  for (char** s : {&info->string1, &info->string2, &info->string3, &info->string4}) {
    free(*s);
    *s = nullptr;
  }
  info->number1 = info->number2 = 0;
}

// ---- status and configuration ----------------------------------------------

daemon_status AgentCommandSTATUS_parse(const DaemonRespRaw* resp, scanner_info_fn fn, void* data) {
  // A wrong or short answer returns this zeroed value; there is no separate error result.
  daemon_status st{};
  if (!fits(resp, DAEMON_RESP_STATUS, 88)) return st;
  st.word12 = agent_get32(resp, 12);
  st.word16 = agent_get64(resp, 16);
  st.string24 = str_at(resp, 24);
  st.word28 = agent_get32(resp, 28);
  st.word32 = agent_get64(resp, 32);
  st.word40 = agent_get32(resp, 40);
  st.word44 = agent_get32(resp, 44);
  // Offsets 48 to 60 name strings and 64 names the scanner list read below. The words at 68 to 76
  // and the string offsets at 80 and 84 follow, ending at the 88 bytes checked above.
  for (int i = 0; i < 4; ++i) st.strings48[i] = str_at(resp, 48 + 4 * i);
  for (int i = 0; i < 3; ++i) st.words68[i] = agent_get32(resp, 68 + 4 * i);
  for (int i = 0; i < 2; ++i) st.strings80[i] = str_at(resp, 80 + 4 * i);
  uint32_t off = agent_get32(resp, 64);
  if (off != 0) {
    cursor c = tail(resp, off);
    s_tolva_scanner_info info;
    // The list has no length or count word: it runs to the end of the message in steps of sizeof
    // info, and a shorter rest ends it. info is reused, so fn must copy what it keeps.
    for (unsigned index = 0; take_bytes(&c, &info, sizeof info); ++index)
      if (fn) fn(data, index, &info);
  }
  return st;
}

namespace {

struct_list* parse_text(const void* msg, size_t off_word, size_t len_word) {
  cursor c;
  if (!block(msg, off_word, len_word, &c)) return nullptr;
  return ConfigParseMem(reinterpret_cast<const char*>(c.at), c.remaining, 0, default_filter);
}

}  // namespace

// Takes over resp and frees it on each path. The outputs are preset, so after a wrong answer they
// hold null and 0. The returned list and *second pass to the caller.
struct_list* AgentCommandGETCFG_response(DaemonRespRaw* resp, struct_list** second, uint32_t* word) {
  struct_list* first = nullptr;
  if (second) *second = nullptr;
  if (word) *word = 0;
  if (fits(resp, DAEMON_RESP_GETCFG, 32)) {
    first = parse_text(resp, 16, 20);
    struct_list* other = parse_text(resp, 24, 28);
    // The second text is parsed even when the caller did not ask for it, so the list has to be
    // released here.
    if (second) *second = other;
    else if (other) ListFree(other);
    if (word) *word = agent_get32(resp, 12);
  }
  free(resp);
  return first;
}

// Nothing in the answer is read; the call just ends the ownership of resp.
void AgentCommandSETCFG_response(DaemonRespRaw* resp) { free(resp); }
void AgentCommandMODIFYCFGSECTIONS_response(DaemonRespRaw* resp) { free(resp); }

// The result points into resp and must not be used after resp is freed. Text and section may be
// set even when the result is null.
const void* AgentCommandSTATS_parse(const DaemonRespRaw* resp, const char** text, stats_section* section) {
  if (text) *text = nullptr;
  if (section) *section = 0;
  if (!fits(resp, DAEMON_RESP_STATS, 24)) return nullptr;
  if (section) *section = agent_get32(resp, 12);
  if (text) *text = str_at(resp, 20);
  uint32_t off = agent_get32(resp, 16);
  cursor c = off ? tail(resp, off) : cursor{nullptr, 0};
  // Fewer than 104 bytes between the offset and the message end count as no section data.
  return c.at && c.remaining >= 104 ? c.at : nullptr;
}

// ---- logs -------------------------------------------------------------------

namespace {

int walk_qvnlog_entries(cursor c, qvnlog_entry_fn fn, void* data) {
  qvnlog_entry e{};
  // The walker writes through e.words and e.strings and hands out &e, so all three must belong to
  // the same entry: two words, then seven strings.
  return walk_records<qvnlog_entry, 8, 7>(c, fn, data, e.words, e.strings, &e);
}

}  // namespace

int AgentCommandLISTQVNLOGS_parse(const DaemonRespRaw* resp, qvnlog_entry_fn fn, void* data) {
  // -1 means a wrong or short answer; a fitting one with no entries gives 0.
  if (!fits(resp, DAEMON_RESP_LISTQVNLOGS, 12)) return -1;
  return walk_qvnlog_entries(tail(resp, 12), fn, data);
}

int AgentCommandFORMATQVNLOG_parse(const DaemonRespRaw* resp, const char** text, qvnlog_record_fn fn, void* data) {
  if (text) *text = nullptr;
  if (!fits(resp, DAEMON_RESP_FORMATQVNLOG, 24)) return -1;
  if (text) *text = str_at(resp, 12);
  cursor c;
  // A list that is absent or declared longer than the message gives 0, like an empty one. *text is
  // already set by then.
  if (!block(resp, 16, 20, &c)) return 0;
  qvnlog_record r{};
  // The single word and the single string are passed as arrays of one, which Fixed 4 and Strings 1
  // match exactly.
  return walk_records<qvnlog_record, 4, 1>(c, fn, data, &r.word, &r.text, &r);
}

int AgentCommandFORMATEVENTLOG_parse(const DaemonRespRaw* resp, eventlog_record_fn fn, void* data) {
  if (!fits_either(resp, DAEMON_RESP_FORMATEVENTLOG, DAEMON_RESP_FORMATEVENTLOG2, 24)) return -1;
  cursor c;
  if (!block(resp, 16, 20, &c)) return 0;
  eventlog_record r{};
  return walk_records<eventlog_record, 16, 4>(c, fn, data, r.words, r.strings, &r);
}

int AgentCommandFORMATTHREATLOG_parse(const DaemonRespRaw* resp, threatlog_record_fn fn, void* data) {
  if (!fits_either(resp, DAEMON_RESP_FORMATTHREATLOG, DAEMON_RESP_FORMATTHREATLOG2, 24)) return -1;
  cursor c;
  if (!block(resp, 16, 20, &c)) return 0;
  threatlog_record r{};
  return walk_records<threatlog_record, 16, 7>(c, fn, data, r.words, r.strings, &r);
}

void AgentCommandDELETEQVNLOG_response(DaemonRespRaw* resp) { free(resp); }

uint32_t AgentCommandDELETEDISKLOGRECORDS_response(DaemonRespRaw* resp) {
  // Read before the free below. A result of 0 can mean a wrong answer as well as a zero word.
  uint32_t result = fits(resp, DAEMON_RESP_DELETEDISKLOGRECORDS, 16) ? agent_get32(resp, 12) : 0;
  free(resp);
  return result;
}

// ---- sessions -----------------------------------------------------------------

uint64_t AgentCommandSESSIONBEGIN_response(DaemonRespRaw* resp) {
  uint64_t handle = fits(resp, DAEMON_RESP_SESSIONBEGIN, 20) ? agent_get64(resp, 12) : 0;
  if (handle == 0) {
    // A refusal carries its text at 12, where a granted session has its handle. The code is not
    // checked here; a message too short for text, or text without a NUL, falls back to the general
    // wording.
    const char* why = resp ? inline_str(resp, 12) : nullptr;
    if (!why) why = getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_SESSION_CREATE|Cannot create session: %s"), why);
  }
  // why may point into resp, so the free has to come after the logging.
  free(resp);
  return handle;
}

int AgentCommandSESSIONEND_parse(const DaemonRespRaw* resp, qvnlog_entry_fn fn, void* data) {
  if (!fits(resp, DAEMON_RESP_SESSIONEND, 20)) return -1;
  cursor c;
  if (!block(resp, 12, 16, &c)) return 0;
  return walk_qvnlog_entries(c, fn, data);
}

// ---- pop-up windows -------------------------------------------------------------

int AgentCommandALERTWIN_parse(const DaemonRespRaw* resp, uint32_t* word8, uint32_t* word12, const char** text) {
  *word8 = *word12 = 0;
  *text = nullptr;
  // The outputs are cleared before this test, so -1 leaves them at zero and null.
  if (!fits(resp, DAEMON_RESP_ALERTWIN, 16)) return -1;
  *word8 = agent_get32(resp, 8);
  *word12 = agent_get32(resp, 12);
  *text = inline_str(resp, 16);
  // Success does not promise a text: a 16-byte answer returns 0 with *text null.
  return 0;
}

int AgentCommandACTIONWIN_parse(const DaemonRespRaw* resp, uint32_t* word8, uint32_t* word12, const void** bytes,
                                size_t* len) {
  *word8 = *word12 = 0;
  *bytes = nullptr;
  *len = 0;
  if (!fits(resp, DAEMON_RESP_ACTIONWIN, 16)) return -1;
  *word8 = agent_get32(resp, 8);
  *word12 = agent_get32(resp, 12);
  // No length word here: the bytes run to the message end, so a 40-byte answer yields 24. They lie
  // inside resp and last as long as it does.
  cursor c = tail(resp, 16);
  *bytes = c.at;
  *len = c.remaining;
  return 0;
}

int AgentCommandRVB_parse(const DaemonRespRaw* resp, uint32_t* word12, const char** text) {
  *word12 = 0;
  *text = nullptr;
  if (!fits(resp, DAEMON_RESP_RVB, 16)) return -1;
  *word12 = agent_get32(resp, 12);
  *text = inline_str(resp, 16);
  return 0;
}

// ---- scheduler and update ---------------------------------------------------------

int AgentCommandSCHEDLASTRUN_parse(const DaemonRespRaw* resp, sched_entry_fn fn, void* data) {
  if (!fits(resp, DAEMON_RESP_SCHEDLASTRUN, 12)) return -1;
  cursor c = tail(resp, 12);
  int n = 0;
  uint32_t task;
  int64_t when;
  // Entries are packed, 4 bytes of task and 8 of time, so they are read field by field and not as
  // a struct, which could have padding. Testing for 12 first keeps a task without its time from
  // being taken: 30 bytes give two entries and leave 6 unread.
  while (c.remaining >= 12 && take_bytes(&c, &task, 4) && take_bytes(&c, &when, 8)) {
    if (fn) fn(data, task, when);
    ++n;
  }
  return n;
}

void AgentCommandRUNTASKNOW_response(DaemonRespRaw* resp) { free(resp); }

const char* AgentCommandREMOVENUPCACHE_parse(const DaemonRespRaw* resp) {
  // Null stands both for a wrong answer and for a missing text. The string lies inside resp.
  return fits(resp, DAEMON_RESP_REMOVENUPCACHE, 12) ? inline_str(resp, 12) : nullptr;
}

// ---- settings export and import ------------------------------------------------------

const char* AgentCommandEXPORTSETTINGS_parse(const DaemonRespRaw* resp) {
  return fits(resp, DAEMON_RESP_EXPORTSETTINGS, 12) ? inline_str(resp, 12) : nullptr;
}

int AgentCommandIMPORTSETTINGS_parse(const DaemonRespRaw* resp, const char** result, uint32_t* word16,
                                     const void** blob, size_t* len) {
  *result = nullptr;
  *word16 = 0;
  *blob = nullptr;
  *len = 0;
  if (!fits(resp, DAEMON_RESP_IMPORTSETTINGS, 28)) return -1;
  *result = str_at(resp, 12);
  *word16 = agent_get32(resp, 16);
  cursor c;
  // The blob is looked up when word16 is nonzero. A block that does not fit leaves *blob null and
  // *len 0, and the call still returns 0.
  if (*word16 != 0 && block(resp, 20, 24, &c)) {
    *blob = c.at;
    *len = c.remaining;
  }
  return 0;
}

// ---- information ---------------------------------------------------------------------

int AgentCommandSYSTEMINFO_response(DaemonRespRaw* resp, SystemInfo* out) {
  *out = SystemInfo{};
  // *out was just reset without freeing, so strings from an earlier call must be released with
  // SystemInfoFree beforehand.
  int rc = -1;
  if (fits(resp, DAEMON_RESP_SYSTEMINFO, 36)) {
    // Six offsets at 12 to 32 fill the 36 bytes checked. The strings are heap copies because resp
    // is freed below; one that is missing stays null without failing the call.
    for (int i = 0; i < 6; ++i) out->strings[i] = dup_at(resp, 12 + 4 * i);
    rc = 0;
  }
  free(resp);
  return rc;
}

int AgentCommandVERSIONCHECK_response(DaemonRespRaw* resp, VersionInfo* out) {
  *out = VersionInfo{};
  int rc = -1;
  if (fits(resp, DAEMON_RESP_VERSIONCHECK, 36)) {
    out->number1 = agent_get32(resp, 12);
    out->number2 = agent_get32(resp, 16);
    // The daemon's order of the four offsets is 20, 28, 24, 32.
    out->string1 = dup_at(resp, 20);
    out->string2 = dup_at(resp, 28);
    out->string3 = dup_at(resp, 24);
    out->string4 = dup_at(resp, 32);
    rc = 0;
  }
  free(resp);
  return rc;
}

int AgentCommandSUPPFORM_response(DaemonRespRaw* resp, uint32_t* word, buffer** data) {
  *word = 0;
  *data = nullptr;
  int rc = -1;
  if (fits(resp, DAEMON_RESP_SUPPFORM, 16)) {
    *word = agent_get32(resp, 12);
    *data = agent_copy_buffer(resp, 16);
    // *data is a copy that outlives resp and belongs to the caller.
    rc = 0;
  }
  free(resp);
  return rc;
}

int AgentCommandQUARSTATS_response(DaemonRespRaw* resp, uint32_t* word) {
  *word = 0;
  int rc = -1;
  if (fits(resp, DAEMON_RESP_QUARSTATS, 16)) {
    *word = agent_get32(resp, 12);
    rc = 0;
  }
  free(resp);
  return rc;
}

int AgentCommandIS_PATH_EXCLUDED_response(DaemonRespRaw* resp, bool* excluded) {
  *excluded = false;
  int rc = -1;
  // One byte at 12 decides, not the whole word. *excluded is also false on -1, so the return value
  // must be checked to tell "not excluded" from "no answer".
  if (fits(resp, DAEMON_RESP_IS_PATH_EXCLUDED, 16)) {
    *excluded = reinterpret_cast<const unsigned char*>(resp)[12] != 0;
    rc = 0;
  }
  free(resp);
  return rc;
}
