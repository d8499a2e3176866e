// Synchronous forms of the administrative commands: queue the request on an
// open connection, wait for the whole answer, read it and free it.
#include <cstdlib>

#include "agent/admin.h"
#include "agent/admin_wire.h"

using namespace admin_wire;

int AgentCommandFORMATEVENTLOG(SLoopSocket* s, const char* client, eventlog_record_fn fn, void* data) {
  AgentCommandFORMATEVENTLOG_request(s, client);
  DaemonRespRaw* resp = agent_wait_response(s);
  int n = AgentCommandFORMATEVENTLOG_parse(resp, fn, data);
  free(resp);
  return n;
}

uint64_t AgentCommandSESSIONBEGIN(SLoopSocket* s, const char* client, uint32_t word8, uint32_t word16,
                                  const char* string1, const char* string2, uint32_t word28, uint32_t word32,
                                  const char* string3) {
  AgentCommandSESSIONBEGIN_request(s, client, word8, word16, string1, string2, word28, word32, string3);
  return AgentCommandSESSIONBEGIN_response(agent_wait_response(s));
}

int AgentCommandSESSIONEND(SLoopSocket* s, const char* client, uint32_t value, uint64_t handle, uint32_t word,
                           qvnlog_entry_fn fn, void* data) {
  AgentCommandSESSIONEND_request(s, client, value, handle, word);
  DaemonRespRaw* resp = agent_wait_response(s);
  int n = AgentCommandSESSIONEND_parse(resp, fn, data);
  free(resp);
  return n;
}

int AgentCommandIS_PATH_EXCLUDED_F(SLoopSocket* s, const char* client, const char* path, bool* excluded) {
  AgentCommandIS_PATH_EXCLUDED_request(s, client, 0, path);
  for (;;) {
    DaemonRespRaw* resp = agent_wait_response(s);
    uint32_t c = code(resp);
    // An error or a closed connection ends the wait as well as the answer.
    if (c == DAEMON_RESP_IS_PATH_EXCLUDED || c == 0) return AgentCommandIS_PATH_EXCLUDED_response(resp, excluded);
    free(resp);
  }
}
