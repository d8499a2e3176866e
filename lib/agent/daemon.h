// The scanning daemon's client below the level of single commands: the
// connection (three attempts one second apart, the peer checked to be
// root), the request frame handed to a socket endpoint with an optional
// descriptor, the test for a whole response (served from a select loop or
// by blocking) and the readers of items in a response. Owns nothing beyond
// the texts it looks up once; a response belongs to whoever receives it.
// It never reads past the length word of a message, nor past its end.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "agent/loopsocket.h"
#include "platform/buffer.h"

struct _qvn_fdsets_t_;
struct struct_list;
struct DaemonRespRaw;

// Process-wide connection settings; no program changes them (both 0).
extern int agent_tries;    // not 0: replaces the caller's attempt count
extern int agent_timeout;  // not 0: seconds of connect, receive and send time-out
// Not 0: for that many milliseconds after the discovery record was read,
// AgentInit first tries the socket name it held (the peer still checked to
// be root) instead of attaching the record again; a connection that fails
// there reads the record afresh, attempts as usual. For agents that open a
// connection per object, where attaching and detaching the segment each
// time is most of the cost of a scan; the daemon's language is then adopted
// at the next reading. 0 (every program but the HTTP agent): every
// connection reads the record.
extern int agent_discovery_reuse_ms;

// The bound, in seconds, of every wait for a daemon response: a scan that
// gets no answer in time is "not scanned (timeout)". Set by each agent from
// the key `timeout_scan` of its section (agent_scan_timeout_load; the shared
// section loaders call it); a value below 1 counts as the default.
constexpr int AGENT_SCAN_TIMEOUT_DEFAULT = 300;
extern int agent_scan_timeout;
// The flag a stop signal sets, or null: a blocking wait looks at it at least
// every 200 ms and gives up (as on a time-out) once it is not 0, so that a
// stop is never held by a silent daemon. The supervisor's children point it
// at signal_invoked; an agent with a stop flag of its own points it there.
extern volatile sig_atomic_t* agent_stop_flag;
// Microseconds a waiting caller looks for its daemon's answer before it
// sleeps on it (0: it sleeps at once); for a caller that a process waits
// on, whose daemon answers small objects within microseconds. Each thread
// has its own: a thread sets it for the scans it makes, so that one whose
// scan nobody waits on sleeps at once.
extern thread_local int agent_answer_spin_us;

// For a select loop that has just sent a request: the microseconds it may
// look for the answer without sleeping (agent_answer_spin_us, or 0 while
// the thread rests after answers that did not come within it), and the
// report that one did not.
int agent_answer_spin_budget();
void agent_answer_spin_missed();

// Sets agent_scan_timeout from `timeout_scan` in a section's variables
// (absent: unchanged). False, changing nothing, when the value is not a
// whole number of seconds from 1 up: the caller refuses the parameter.
bool agent_scan_timeout_load(const struct_list* section);
// What timeout_scan takes, for the refusal.
constexpr const char* AGENT_SCAN_TIMEOUT_TAKES = "a number of seconds from 1 to 2147483647";
// For select loops that poll AgentCheckResponse: true once a request sent at
// `started` (time(nullptr)) has waited the bound, or a stop was asked for.
// The loop then closes that connection (never reused) and goes on with
// agent_timeout_response() as the request's response.
bool agent_scan_expired(time_t started);
// The same without the stop: for a loop that lets its pending scans finish
// after a stop (within its drain).
bool agent_scan_overdue(time_t started);
// The code-0 response of a wait that gave up, carrying the text
// "not scanned (timeout)" (a new block).
DaemonRespRaw* agent_timeout_response();

// Header words are little-endian; the 64-bit words sit at fixed offsets
// that need not be aligned, so every word goes through these.
void agent_put32(void* msg, size_t offset, uint32_t value);
void agent_put64(void* msg, size_t offset, uint64_t value);
uint32_t agent_get32(const void* msg, size_t offset);
uint64_t agent_get64(const void* msg, size_t offset);

constexpr uint32_t AGENT_FD_BIT = 0x100000;  // in word 1: a descriptor travels
constexpr unsigned AGENT_HEADER_MIN = 16;
constexpr unsigned AGENT_HEADER_MAX = 256;

// A request header being built: word 0 holds the header's size until
// agent_send_command makes it the message length.
struct agent_header {
  unsigned char bytes[AGENT_HEADER_MAX];
};
// Zeroes the header and sets word 0 to size (16 to AGENT_HEADER_MAX, else
// abort) and word 1 to code.
void agent_header_init(agent_header* h, unsigned size, unsigned code);

// A request's common words as the daemon sees them, and a response's.
struct DaemonReqRaw {
  uint32_t length;
  uint32_t code;  // AGENT_FD_BIT when a descriptor travels
  uint32_t word8;
  uint32_t client_offset;
};
struct DaemonRespRaw {
  uint32_t length;  // at least 8
  uint32_t code;    // 0: error, its text inline from offset 12
};
static_assert(sizeof(DaemonReqRaw) == 16 && sizeof(DaemonRespRaw) == 8);

// A connected descriptor to the daemon, or -1 (the reason logged).
int AgentInit(int tries);
// AgentInit wrapped in a new SLoopSocket holding one reference, or null.
// Let go of it with Release(), which also cancels a request never sent.
SLoopSocket* AgentCONNECT(int tries);

// Appends an item to the payload; its offset in the message (header_size
// plus the payload length before), or 0 for an absent item (no data, or
// length 0). Strings are passed with their NUL.
unsigned AgentPutBuf(unsigned header_size, buffer* payload, const void* data, size_t len);
// Completes a request (client name last, its offset in word 3, the length in
// word 0, the descriptor bit) and queues it on the endpoint with fd (-1 for
// none). No header: the common 16-byte one with code; with a header, a code
// of 0 keeps the header's. Frees payload. Never blocks.
void agent_send_command(LoopSocket* socket, unsigned code, const char* client_name, agent_header* hdr,
                        buffer* payload, int fd);

// The first whole response in the input buffer, taken out as a heap block
// of exactly its length (free() it), or null when none is complete. A
// length word below 8 or above bound is an invalid response: the input is
// dropped and ended, and a code-0 response with the reason comes back.
DaemonRespRaw* agent_read_resp(buffer* in, uint32_t bound = UINT32_MAX);
// The longest answer a request of this code can carry: a HOP answer with
// its scan log, the settings of a GSET, a QUAR list, an administrative
// answer; anything longer is a daemon fault, not held in memory.
uint32_t agent_answer_bound(unsigned code);
// After select, for a connection that SetIO put into the sets: one write
// and one read; a whole response, the closed response when input ended
// before one, else null (also when the socket was not readable).
DaemonRespRaw* AgentCheckResponse(SLoopSocket* s, _qvn_fdsets_t_* sets);
// Waits until a whole response is in (the request goes out here), or the
// closed response when the input ends first. After agent_scan_timeout
// seconds without one, or on a stop (agent_stop_flag), it closes the
// connection, which can then never be reused (it reads as closed), and
// returns agent_timeout_response(). peer, when not -1, is the connection of
// the client the answer is for: once that client has closed or reset it
// nobody waits for the answer any more, and the wait ends at once the same
// way (the daemon sees the close and drops the request) with a code-0
// response that says so.
DaemonRespRaw* agent_wait_response(SLoopSocket* s, int peer = -1);
// True for a response made by agent_timeout_response (a wait that gave up),
// false for every other response, the daemon's own errors included.
bool agent_response_timed_out(const DaemonRespRaw* r);
// The code-0 response "Daemon closed connection" (a new block).
DaemonRespRaw* agent_closed_response();
// Whether r is such a response (made here, never the daemon's own).
bool agent_response_closed(const DaemonRespRaw* r);
// A code-0 response carrying text (a new block): a failure of this side
// handed on as a daemon answer, such as a daemon that cannot be reached.
DaemonRespRaw* agent_error_response(const char* text);

// The item at offset and, through len, the bytes from it to the message's
// end; null (len 0) when offset is 0 or not below the message length.
const void* AgentGetBuf(const void* msg, unsigned offset, size_t* len);
// A string item that ends within the message, else null (an unterminated
// one is logged as an invalid response).
const char* AgentGetStr(const void* msg, unsigned offset);
// The error text of a code-0 response, else "Unknown error".
const char* get_err_msg(const DaemonRespRaw* r);
// The bytes from offset to the message's end as a new buffer, or null.
buffer* agent_copy_buffer(const DaemonRespRaw* r, unsigned offset);
// Cursor readers of record lists: false when the bytes are not there.
bool agent_take_bytes(const unsigned char** cursor, size_t* remaining, void* out, size_t n);
bool agent_take_string(const unsigned char** cursor, size_t* remaining, const char** out);
