// The daemon's object commands: GSET (a program's settings section), HOP (one
// object handed over by descriptor, and its verdict), QUAR (the quarantine
// store) and CHADD (request only). Each comes as a request function that
// queues on an open connection and never blocks, a response function that
// parses and frees a response, and a synchronous function doing both; GSET
// and HOP also have one-shot forms that open and drop their own connection.
// Values from the daemon are mapped into the closed verdict sets before
// anything names them. GSET and QUAR return 0 or 1; HOP returns the action,
// 1 (deferred) on every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/daemon.h"
#include "agent/verdict.h"

struct buffer;
struct struct_list;
struct _qvn_file_t_;
class LoopSocket;
class SLoopSocket;

// Command codes.
enum : uint32_t {
  AGENT_CMD_GSET = 2,
  AGENT_CMD_QUAR = 3,
  AGENT_CMD_CHADD = 4,
  AGENT_CMD_HOP = 5,
};

// HOP object flags (the daemon interprets them).
enum : int {
  HOP_FLAG_MAIL = 1,
  HOP_FLAG_GZIP = 2,
  HOP_FLAG_FINAL = 4,  // also every file of the scan client
  HOP_FLAG_INTERMEDIATE = 8,
};

// QUAR operation flags and the failure bit of the result flags.
enum : uint32_t {
  QUAR_OP_LIST = 1,
  QUAR_OP_IMPORT = 2,
  QUAR_OP_RESTORE = 4,
  QUAR_OP_SUBMIT = 0x10,
  QUAR_OP_DELETE = 0x20,
  QUAR_RESULT_FAILED = 0x1000,
};

// Wire sizes of the fixed headers.
constexpr unsigned GSET_RESPONSE_MIN = 32;
constexpr unsigned HOP_REQUEST_HEADER = 52;
constexpr unsigned HOP_RESPONSE_MIN = 48;
constexpr unsigned QUAR_REQUEST_HEADER = 40;
constexpr unsigned QUAR_RESPONSE_MIN = 16;
constexpr unsigned CHADD_REQUEST_HEADER = 24;

// One group of a HOP scan log; the strings point into the log buffer.
struct scanlog_t {
  const char* object;  // object name
  const char* threat;  // threat name, "" when none
  const char* action;  // action text, "" when none
  const char* info;    // information text, "" when none
};

// ---- GSET ----------------------------------------------------------------
void AgentCommandGSET_request(LoopSocket* s, const char* section);
int AgentCommandGSET_response(DaemonRespRaw* r, struct_list* vars, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                              uint32_t* w4, uint32_t* w5);
int AgentCommandGSET(SLoopSocket* s, const char* section, struct_list* vars, uint32_t* w1, uint32_t* w2,
                     uint32_t* w3, uint32_t* w4, uint32_t* w5);
int AgentGSET(const char* section, struct_list* vars, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
              uint32_t* w5, int tries);

// ---- HOP -----------------------------------------------------------------
// The path is sent only when fd is below 0; fd -1 passes no descriptor.
void AgentCommandHOP_request(int flags, LoopSocket* s, const char* client, const char* user_spec, int fd,
                             const char* path, const char* display_name, uint32_t word8, uint64_t word36,
                             uint32_t pid, uint64_t word44);
// Every output may be null. Frees r.
hop_action AgentCommandHOP_response(DaemonRespRaw* r, scan_av_code* av, scan_as_code* as, buffer** scan_log,
                                    uint32_t* word24, uint32_t* word28, hop_reason* reason, uint32_t* word8,
                                    uint64_t* word36, uint32_t* word44);
// Why r is no scan answer, for the pages that tell a client its object was
// not scanned: "Cannot scan: " and the error of a daemon that could not be
// reached, closed, gave no answer in time or answered with an error, or
// "Invalid response: ..." for an answer of the wrong kind or length; an
// empty text for a HOP answer. Read before AgentCommandHOP_response frees r.
std::string agent_hop_failure(const DaemonRespRaw* r);
// Mail forms: bit 1 added to the caller's flags.
hop_action AgentCommandHOPM(int flags, SLoopSocket* s, const char* client, const char* user_spec, int fd,
                            const char* path, scan_av_code* av, scan_as_code* as, hop_reason* reason);
hop_action AgentCommandHOPM(int flags, SLoopSocket* s, const char* client, const char* user_spec,
                            _qvn_file_t_* file, const char* path, hop_reason* reason);
// On a kept connection (below); one that the daemon closed under the
// request is tried once more on a new connection. peer (when not -1) is the
// client's connection that waits for the verdict: when the client closes
// it, the scan is given up at once (agent_wait_response) and deferred.
hop_action AgentHOPM(int flags, const char* client, const char* user_spec, _qvn_file_t_* file, const char* path,
                     hop_reason* reason, int peer = -1);
// File forms: the caller's flags as given.
hop_action AgentCommandHOPF(int flags, SLoopSocket* s, const char* client, const char* user_spec, int fd,
                            const char* path, const char* display_name, scan_av_code* av, buffer** scan_log,
                            uint64_t word36, uint32_t pid, hop_reason* reason);
// On a kept connection, like AgentHOPM; *number (when given) receives the
// number the answer carries for the daemon's engine and signatures (0 when
// there was no answer).
hop_action AgentHOPF(int flags, const char* client, const char* user_spec, int fd, const char* path,
                     const char* display_name, scan_av_code* av, buffer** scan_log, int accept_if_unreachable,
                     uint32_t pid, hop_reason* reason, uint32_t* number = nullptr);
// Scans on kept connections. A connection whose last answer was a whole HOP
// answer, with nothing else left on it, waits in a process-wide store for
// the next scan, of any thread, so that a scan costs neither the daemon's
// discovery nor a connect. agent_daemon_take gives a kept one that still
// stands (the daemon has not closed it and sent nothing since), else
// AgentCONNECT(3); *reused (when given) tells which. agent_daemon_keep takes the
// connection back after the answer r (not freed): kept when reusable, else
// released. A child of a fork never uses what its parent kept.
// tries: the connect's attempts when no kept connection stands (the select
// loops pass 1 and try again on later turns, the worker never sleeping).
SLoopSocket* agent_daemon_take(bool* reused = nullptr, int tries = 3);
void agent_daemon_keep(SLoopSocket* s, const DaemonRespRaw* r);
// The daemon connection of a scan that a select loop makes without ever
// sleeping: each call makes one attempt (a kept connection or one connect),
// a second after the last one failed, as many attempts as a blocking
// AgentCONNECT(3) makes. The connection; else null with *later set while
// attempts are left (call again on a later loop turn), or null with *later
// clear when the last one failed (the scan is not to be had: the object is
// not scanned). The record starts zeroed and is zeroed again by each
// outcome but a later.
struct agent_connect_pace {
  int failures;      // failed attempts of the scan so far
  int64_t retry_ms;  // when the next one may be made (monotonic ms), or 0
};
SLoopSocket* agent_daemon_take_paced(agent_connect_pace* pace, bool* reused, bool* later);
// How long a loop may wait, at most wait_ms, before the next attempt is due.
int agent_connect_pace_wait_ms(const agent_connect_pace* pace, int wait_ms);
// True when a scan on a kept connection got no byte of its answer: the
// daemon closed it under the request (an idle close, a restart) or the send
// failed. That is no daemon error: the object goes once more, on a new
// connection. r is the answer the wait or the loop gave.
bool agent_daemon_unanswered(SLoopSocket* s, const DaemonRespRaw* r);
// Lets every kept connection go.
void agent_daemon_pool_clear();

// Calls fn once per complete group, in order; an incomplete group is logged
// and ends the walk.
void scanlogs_parse(buffer* log, void (*fn)(const scanlog_t*, void*), void* data);

// ---- QUAR ----------------------------------------------------------------
// A restore with neither object name nor descriptor aborts.
void AgentCommandQUAR_request(LoopSocket* s, const char* client, uint32_t flags, int64_t id, const char* object_name,
                              const char* reason, const char* third, int fd);
int AgentCommandQUAR_response(DaemonRespRaw* r, uint32_t* result_flags, buffer** data);
int AgentCommandQUAR(SLoopSocket* s, const char* client, uint32_t flags, int64_t id, const char* object_name,
                     const char* reason, const char* third, uint32_t* result_flags, buffer** data, int fd);

// ---- CHADD ---------------------------------------------------------------
void AgentCommandCHADD_request(LoopSocket* s, const char* client, const char* first, const char* second, int fd);
