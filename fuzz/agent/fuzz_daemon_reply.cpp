// The daemon's answers as the agents read them off the socket: the input is
// the byte stream, cut into reads at points it chooses; every whole response
// the framer takes out goes to the reader the byte before it names (HOP with
// its scan log groups, GSET with its settings text, QUAR, and the admin
// answers: status, configuration, statistics, logs, sessions, mounts).
#include <cstdlib>
#include <cstring>

#include "agent/admin.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "fuzz_input.h"
#include "misc/variable.h"
#include "platform/buffer.h"
#include "platform/list.h"

namespace {

void nothing_scanlog(const scanlog_t*, void*) {}
void nothing_info(void*, unsigned, const s_tolva_scanner_info*) {}
void nothing_qvnlog(void*, const qvnlog_entry*) {}
void nothing_qvnrec(void*, const qvnlog_record*) {}
void nothing_event(void*, const eventlog_record*) {}
void nothing_threat(void*, const threatlog_record*) {}
void nothing_sched(void*, uint32_t, int64_t) {}
void nothing_media(void*, const media_info*) {}

// Hands one response (a heap block of exactly its length) to a reader; the
// readers named *_response free it, the *_parse ones leave it to us.
void dispatch(unsigned which, DaemonRespRaw* r) {
  uint32_t w = 0, w2 = 0;
  const char* text = nullptr;
  switch (which % 16) {
    case 0: {
      scan_av_code av;
      scan_as_code as;
      buffer* log = nullptr;
      uint32_t w24, w28, w8, w44;
      uint64_t w36;
      hop_reason reason;
      AgentCommandHOP_response(r, &av, &as, &log, &w24, &w28, &reason, &w8, &w36, &w44);
      if (log) {
        scanlogs_parse(log, nothing_scanlog, nullptr);
        BufferFree(log);
      }
      return;
    }
    case 1: {
      struct_list* vars = ListInit("gset_list", VariableFree);
      uint32_t a, b, c, d, e;
      AgentCommandGSET_response(r, vars, &a, &b, &c, &d, &e);
      ListFree(vars);
      return;
    }
    case 2: {
      buffer* out = nullptr;
      AgentCommandQUAR_response(r, &w, &out);
      if (out) BufferFree(out);
      return;
    }
    case 3: {
      struct_list* second = nullptr;
      struct_list* first = AgentCommandGETCFG_response(r, &second, &w);
      if (first) ListFree(first);
      if (second) ListFree(second);
      return;
    }
    case 4: AgentCommandSESSIONBEGIN_response(r); return;
    case 5: {
      SystemInfo info{};
      if (AgentCommandSYSTEMINFO_response(r, &info) == 0) SystemInfoFree(&info);
      return;
    }
    case 6: {
      VersionInfo info{};
      if (AgentCommandVERSIONCHECK_response(r, &info) == 0) VersionInfoFree(&info);
      return;
    }
    case 7: {
      buffer* out = nullptr;
      AgentCommandSUPPFORM_response(r, &w, &out);
      if (out) BufferFree(out);
      return;
    }
    case 8: AgentCommandSTATUS_parse(r, nothing_info, nullptr); break;
    case 9: {
      stats_section section;
      AgentCommandSTATS_parse(r, &text, &section);
      break;
    }
    case 10: AgentCommandLISTQVNLOGS_parse(r, nothing_qvnlog, nullptr); break;
    case 11: AgentCommandFORMATQVNLOG_parse(r, &text, nothing_qvnrec, nullptr); break;
    case 12: AgentCommandFORMATEVENTLOG_parse(r, nothing_event, nullptr); break;
    case 13: AgentCommandFORMATTHREATLOG_parse(r, nothing_threat, nullptr); break;
    case 14: AgentCommandSCHEDLASTRUN_parse(r, nothing_sched, nullptr); break;
    default:
      AgentCommandGET_CURRENT_MOUNT_parse(r, nothing_media, nullptr);
      AgentCommandSESSIONEND_parse(r, nothing_qvnlog, nullptr);
      AgentCommandALERTWIN_parse(r, &w, &w2, &text);
      {
        const void* blob = nullptr;
        size_t len = 0;
        AgentCommandIMPORTSETTINGS_parse(r, &text, &w, &blob, &len);
      }
      break;
  }
  free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned which = data[0];
  buffer* in = BufferInit(0);
  fuzz::pieces(data + 1, size - 1, [&](const unsigned char* piece, size_t n) {
    BufferCat(in, piece, n);
    while (DaemonRespRaw* r = agent_read_resp(in)) {
      dispatch(which++, r);
      if (BufferEOF(in)) return false;
    }
    return !BufferEOF(in);
  });
  BufferFree(in);
  return 0;
}
