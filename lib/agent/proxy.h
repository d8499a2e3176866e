// The common core of the protocol proxies (POP3, IMAP, SMTP, FTP): each
// worker's fixed pool of connection slots, the balancing of accepts between
// workers, the choice of the server and the connect to it, the select loop,
// queued output, spooling and chunked delivery, the queue of commands
// awaiting their replies, closing, time-outs and the stop that finishes what
// each connection owes. A
// protocol plugs in through a proxy_protocol record (its two line hooks and
// the rules of its phases); one whose slot owns more sockets (FTP's data
// connections) adds slot hooks that serve them in the same pass. Owns the
// slots and the per-process counters; never touches a slot from another
// thread than its worker, never writes to a socket from a line hook, never
// holds the counter mutex across a blocking call.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "agent/verdict.h"

struct buffer;
struct _qvn_file_t_;
struct _qvn_fdsets_t_;
struct iface;
class SLoopSocket;

// Bytes that a line buffer may hold before a protocol must act on the part
// it has (stream it to the spool or the peer, or end the connection).
constexpr size_t PROXY_LINE_MAX = 65536;
// Bytes queued for one side above which the other side is not read until the
// queue drains (a peer that does not read cannot make the agent buffer
// without bound).
constexpr size_t PROXY_OUT_MAX = 262144;
// Read size and delivery chunk: a message of a few tens of KiB comes in
// with one read and goes out of the spool with one write, not a pass (a
// select and two system calls) per 4 KiB.
constexpr size_t PROXY_READ_SIZE = 65536;
// Compaction threshold of BufferStripFirst.
constexpr size_t PROXY_STRIP_THRESHOLD = 512000;

struct proxy_connection;

// What a protocol whose slot owns sockets of its own beside the connection's
// two (FTP's data connections and their listeners) and whose connection
// rules differ from the core's sets for its slots; any hook may be null. The
// core still reads, writes and closes the two sockets of the connection; the
// slot's other sockets are the protocol's, served from these hooks in the
// worker's pass.
struct proxy_slot_hooks {
  // Both sides' bytes go to their line hooks as they are read (no side is
  // buffered as the object side).
  int no_object_side;
  // A failed read of the client, or its line hook's 1, closes the slot at
  // once: what is queued is dropped. The client's end (a half-close) leaves
  // the replies due to the protocol's closing rule, as without this.
  int client_end_closes;
  // The choice of the server and the connect to it, in place of the core's,
  // once the destination was evaluated: 0 the slot goes on (s_fd set,
  // connected or still connecting), 1 there is no server (logged): the
  // failure line goes out and the slot closes.
  int (*server_connect)(proxy_connection* c);
  // Adds the slot's own sockets to the wait (after the core's two).
  void (*add_fds)(proxy_connection* c, _qvn_fdsets_t_* sets);
  // After the wait, before the core serves the connection's two sockets:
  // 1 when the slot is done for this pass (closed, or its state reset).
  int (*serve_before)(proxy_connection* c, _qvn_fdsets_t_* sets);
  // After the core read the two sockets, before what was queued goes out.
  void (*serve_after)(proxy_connection* c, _qvn_fdsets_t_* sets);
  // After a send to the client (as after_server_send for the server).
  void (*after_client_send)(proxy_connection* c);
  // The protocol's own time-outs, in place of the core's idle one: after
  // every wait that saw a socket ready, for every slot in use, before the
  // accepts.
  void (*time_check)(proxy_connection* c);
};

// What a protocol sets in the shared design. Hooks that a protocol has no use
// for stay null.
struct proxy_protocol {
  const char* section;       // "pop3": configuration section and daemon caller name
  const char* spool_prefix;  // "pop3tmp"
  const char* failure_line;  // queued for the client when the server cannot be had
  int object_side_server;    // 1: objects come from the server (its input is buffered)
  int stop_closes;           // the stop signal also closes (and stops reading)
  // Protocol record of a slot: made at slot creation, freed at destruction.
  void* (*ext_init)(proxy_connection* c);
  void (*ext_deinit)(proxy_connection* c);
  // Starting values at open; clearing at close.
  void (*on_open)(proxy_connection* c);
  void (*on_close)(proxy_connection* c);
  // The failure line was queued (POP3 counts it as the greeting).
  void (*on_failure_line)(proxy_connection* c);
  // Before the wait, for every slot in use.
  void (*pre_step)(proxy_connection* c);
  // The protocol's extra closing conditions (beyond "closing" or the stop).
  int (*closing_rule)(proxy_connection* c);
  // Whether the slot could still make progress on its own once no socket is
  // read any more (delivering a spool, buffered input to process). A closing
  // slot for which this is 0 closes once its output is sent, whatever the
  // closing rule says: nothing it waits for can come any more.
  int (*can_progress)(proxy_connection* c);
  // The object side is paused (its buffered input waits).
  int (*object_waiting)(proxy_connection* c);
  // Extra read conditions for each socket (1 may read).
  int (*may_read_client)(proxy_connection* c);
  int (*may_read_server)(proxy_connection* c);
  // After a send to the server (SMTP's delivery step).
  void (*after_server_send)(proxy_connection* c);
  // The line hooks: 0 go on, 1 the connection must end.
  int (*client_line)(proxy_connection* c, const char* piece, size_t length);
  int (*server_line)(proxy_connection* c, const char* piece, size_t length);
  // The verdict of the scan that proxy_scan_start began (deferred for a
  // daemon that failed or gave no answer within the scan bound).
  void (*scan_done)(proxy_connection* c, hop_action action, hop_reason reason);
  // The slot's own sockets and rules, or null (the core's alone).
  const proxy_slot_hooks* slot;
  // 1 while the client alone moves the slot on (SMTP's message upload): the
  // slot's idle time then counts from the client's last event, whatever the
  // agent itself sends the server meanwhile. Null: from any event.
  int (*client_paced)(proxy_connection* c);
  // How a stop ends the connections. 0: at once (or by stop_closes). Above
  // 0: nothing new is accepted nor read from the clients, every command the
  // server has yet to answer gets its reply (see proxy_cmd_owed) within
  // this many seconds, then the client gets stop_line (when set) and the
  // slot closes.
  int stop_seconds = 0;
  const char* stop_line = nullptr;
};

// ---- commands sent, replies due ------------------------------------------
// Which reply answers which command, in one place: every command of a
// connection whose final reply has not come stands in the slot's queue,
// oldest first, as the protocol parsed it. A final reply of the server
// answers the oldest command the server answers (a reply that pairs with
// none is no answer at all: the connection cannot be read further); a
// command the agent answers itself is answered once every command before
// it has its reply.

// Where the final reply to a command goes.
enum proxy_reply_to : unsigned char {
  PROXY_TO_CLIENT = 0,  // relayed to the client, or the agent's own answer to it
  PROXY_TO_SPOOL,       // what the reply brings is an object to scan (the client gets the agent's line)
  PROXY_TO_AGENT,       // a command of the agent's own: nobody else waits for its reply
};

struct proxy_command {
  int kind;            // the command as the protocol parsed it (a value of the protocol's enum)
  bool by_agent;       // the agent answers it itself; it never reached the server
  proxy_reply_to to;   // where its final reply goes
  bool holds;          // what the client sends after it is read only once its final reply came
};

struct proxy_commands;  // the queue of a slot (proxy.cpp)

// One slot of a worker's pool, reused for every connection it serves.
struct proxy_connection {
  int worker;                 // owning worker, from 0
  int index;                  // slot number in the worker's pool, from 0
  char spool_name[1024];      // the spool's creation path (the object's path for the daemon)
  _qvn_file_t_* spool;        // unlinked temporary file, kept for the slot's life
  char* spool_buffer;         // the spool stream's buffer (PROXY_READ_SIZE bytes)
  int in_use;
  int closing;
  int transparent;
  char c_addr[16];
  int c_port;
  char d_addr[16];
  int d_port;
  int c_fd;
  int s_fd;
  int c_dead;                 // the client can no longer take data (write failed or read ended)
  int s_dead;
  int c_eof;                  // the client ended its sending: no more reads, its replies still go out
  buffer* c_out;
  buffer* s_out;
  // Offset in c_out / s_out from which the queued text holds credentials
  // (PROXY_NO_SECRET when none): the debug line of a send stops there.
  size_t c_secret;
  size_t s_secret;
  buffer* c_line;
  buffer* s_line;
  buffer* in;                 // object side input not yet processed
  int phase;
  int64_t last;               // last activity on one of the slot's sockets, seconds
  int64_t c_last;             // last time the client's socket was ready, seconds
  int c_rcount;
  int s_rcount;
  void* ext;                  // the protocol's record
  SLoopSocket* daemon;        // the connection of a pending scan, or null
  time_t scan_started;        // when that scan's request went out
  int spool_used;             // the spool may hold bytes (written or handed to the daemon)
  int64_t spool_at;           // where the delivery's next read of the spool starts
  int spool_release;          // the delivery is whole in a queue: the spool is emptied after this pass's sends
  proxy_commands* due;        // the commands whose final reply has not come, oldest first
  int stop_done;              // a stop has nothing more to wait for on this slot (its stop line is queued)
};

// The settings record of a proxy (read-only once the workers run).
struct proxy_setup_t {
  int num_proc;
  int num_thrd;
  int listen_fd;
  char* listen_addr;
  int listen_port;
  char* server_addr;
  int server_port;
  int timeout_client;
  int add_header_xvirus;    // SMTP only
  int add_header_received;  // SMTP only
};

extern proxy_setup_t proxy_setup;
extern const proxy_protocol* ug_proxy_protocol;
extern int ug_proxy_conns_max_count;
extern int* ug_proxy_conns_count;
extern int* ug_proxy_conn_accept;
extern pthread_mutex_t ug_mutex_proxy_conns_count;
extern iface* ug_proxy_ifaces;

// Slot creation (ends the program with 73 when the spool cannot be made) and
// destruction (open sockets are left to the process).
void proxy_connection_init(proxy_connection* c, int worker, int index);
void proxy_connection_deinit(proxy_connection* c);
// Accept decision of worker i; the caller holds the mutex.
int proxy_connection_shall_accept(int i);
// Accepts one connection into the free slot c and connects to the server;
// 1 only after an accept error that ends the pass.
int proxy_connection_open(proxy_connection* c);
int proxy_connection_evaluate_destination(proxy_connection* c);
void proxy_connection_close(proxy_connection* c);
// Closes a slot idle for longer than timeout_client; 1 when it did. Each
// slot is judged on its own sockets, in every pass, whatever the others do.
int proxy_connection_timeout(proxy_connection* c, int64_t now);
// One run of the select loop of worker i over its slots.
int proxy_connection_session(int i, proxy_connection* slots);
// After the stop signal, for protocols whose connections close on it: runs
// the loop (no accepts, no reads) until every slot has closed by its rule
// or `seconds` have passed, so that queued answers still reach the peers.
void proxy_connection_drain(int i, proxy_connection* slots, int seconds);

// The queue of commands awaiting their replies (emptied at every open and
// close). proxy_cmd_push: a command was sent to the server, or taken for
// the agent to answer. proxy_cmd_at: the k-th oldest (0 the oldest), null
// past the end. proxy_cmd_answer: a final reply of the server came: the
// oldest command the server answers is taken into *out; false when there
// is none (the reply answers nothing). proxy_cmd_take: the oldest command,
// whoever answers it (the agent answered it, or the reply was taken for
// it otherwise); proxy_cmd_take_last: the newest (a command whose answerer
// changed is taken back and pushed anew).
void proxy_cmd_push(proxy_connection* c, const proxy_command& cmd);
size_t proxy_cmd_due(const proxy_connection* c);
const proxy_command* proxy_cmd_at(const proxy_connection* c, size_t k);
bool proxy_cmd_answer(proxy_connection* c, proxy_command* out);
bool proxy_cmd_take(proxy_connection* c, proxy_command* out);
bool proxy_cmd_take_last(proxy_connection* c, proxy_command* out);
// proxy_cmd_take_at: the k-th oldest, whoever answers it (a command of the
// agent's own that the server is now to answer, taken back from among
// others to be pushed anew behind them).
bool proxy_cmd_take_at(proxy_connection* c, size_t k, proxy_command* out);
void proxy_cmd_clear(proxy_connection* c);
// The oldest command the server answers (the one its next final reply
// answers), left in the queue; null when none.
const proxy_command* proxy_cmd_server_next(const proxy_connection* c);
// Takes out the newest command of that kind, wherever it stands; false when
// there is none.
bool proxy_cmd_withdraw(proxy_connection* c, int kind, proxy_command* out);
// A pending command holds what the client sends after it.
bool proxy_cmd_holding(const proxy_connection* c);
// The server owes a reply that goes beyond the agent: a command it answers
// whose reply goes to the client or the spool.
bool proxy_cmd_owed(const proxy_connection* c);
// The worker stops and the protocol finishes what it owes first
// (stop_seconds): no command is read or answered anew.
bool proxy_stopping();

// Reading and cutting into pieces. The object side's bytes are appended to
// c->in; proxy_connection_handle_object hands them to the hook while the
// object side is not waiting. The direct side is read and handed at once.
// The reads return 0, 1 after an error, 2 at the end of the stream.
int proxy_connection_read_object(proxy_connection* c);
int proxy_connection_handle_object(proxy_connection* c);
int proxy_connection_handle_direct(proxy_connection* c);
// Cuts bytes into pieces ending after each LF and hands them to hook in order.
// Returns the number of bytes consumed; *result is the hook's 1, else 0.
size_t proxy_cut_pieces(proxy_connection* c, const char* bytes, size_t n,
                        int (*hook)(proxy_connection*, const char*, size_t), int (*stop)(proxy_connection*),
                        int* result);

// Hands bytes that a protocol held (client bytes read while the server has
// yet to say what they are) to hook again, as pieces, and empties held; what
// hook holds anew stays in held. Returns the hook's 1, else 0.
int proxy_release_held(proxy_connection* c, buffer* held, int (*hook)(proxy_connection*, const char*, size_t));

constexpr size_t PROXY_NO_SECRET = (size_t)-1;

// Writes what is queued: 0, or 1 when the write failed (the bytes stay). The
// second form leaves the text from *secret on out of its debug line and moves
// the mark along with what was written.
int cs_send_buffer(int fd, buffer* b);
int cs_send_buffer(int fd, buffer* b, size_t* secret);
// Queues a line for one side; the line's text from secret_from on (its
// length or more: nothing) must never show in a debug line.
void proxy_queue(proxy_connection* c, buffer* out, const char* line, size_t length, size_t secret_from);

// Scans run beside the other connections of a worker: the request goes out
// on a connection of its own to the daemon, the select loop waits for the
// answer with the slot's sockets, and the protocol's scan_done gets the
// verdict. Meanwhile the object side waits and the slot is exempt from the
// idle time-out; the wait is bounded by the scan bound (agent_scan_timeout)
// and ends at a stop. 0: the scan is pending; 1: it could not be asked for
// (no daemon, no descriptor: logged) and the caller applies a deferred
// verdict with *reason at once.
int proxy_scan_start(proxy_connection* c, int flags, _qvn_file_t_* file, const char* display_name,
                     const char* user_spec, hop_reason* reason);
// Drops a pending scan (the connection ends), never reused.
void proxy_scan_drop(proxy_connection* c);

// Spool helpers of the protocols: truncation (ends the program with 74 on
// failure; bytes that a full disk refused are dropped, so it needs no space),
// the delivery's start at offset `from` of the spool (74 when the bytes
// written cannot be flushed), a write that must store every byte (0, or 1 on
// a short write), and the delivery step that moves the next chunk into `out`
// (0; 1 once the spool's last bytes are in `out`; -1 after a read error,
// which is logged). The delivery reads the spool's descriptor at its own
// offset, as the daemon left the file: a chunk costs one read, and the end
// of the file none of its own (a read comes short only there).
void proxy_spool_truncate(proxy_connection* c);
// The spool's delivery is whole in a queue: the spool is emptied once this
// pass's sends are out (a truncation costs its time after the peer has the
// bytes, not before), or before it is written, scanned or emptied anew.
void proxy_spool_release(proxy_connection* c);
void proxy_spool_rewind(proxy_connection* c, int64_t from = 0);
int proxy_spool_write(proxy_connection* c, const void* bytes, size_t n);
// Logs the error of a spool write or flush that failed (a full disk); 1.
int proxy_spool_write_error();
int proxy_sendfile(proxy_connection* c, buffer* out);
// Where the delivery of a dot-terminated message stands between its steps.
// The spool holds the message itself (the dot-stuffing of the wire taken
// off as it was spooled, so the daemon sees what the sender wrote); every
// line is stuffed again on its way out, so a line that the daemon's rewrite
// turned into "." can never end the message early.
struct proxy_dot_state {
  int line_start;  // the next byte queued begins a line
  int prev_cr;     // the last byte queued was a CR
};
void proxy_dot_reset(proxy_dot_state* s);
// Appends bytes of a message to out: a "." at a line start doubled, an LF
// without its CR made CR LF.
void proxy_dot_stuff(proxy_dot_state* s, buffer* out, const char* bytes, size_t n);
// The delivery step of a dot-terminated message: as proxy_sendfile with the
// bytes dot-stuffed, and at the end of the spool the terminating ".\r\n" is
// queued (on a line of its own even when the daemon left the message without
// a final line end) and the result is 1.
int proxy_deliver_message(proxy_connection* c, buffer* out, proxy_dot_state* s);
// A message line as it goes to the spool: the stuffed dot of a line that
// begins with "." taken off (line_start: the bytes begin a line).
void proxy_unstuff(const char** line, size_t* n, int line_start);
// The error for a line that exceeds PROXY_LINE_MAX where a whole line is due.
void proxy_line_too_long(int server);
// Debug lines of protocol text are wanted (so their text is worth building).
int proxy_debug_comm();

// Appends a piece to a line buffer; 1 when the line now ends with LF.
int proxy_line_add(buffer* line, const char* piece, size_t length);
// 1 when the text is exactly ".\r\n" or ".\n".
int proxy_is_dot_line(const char* text, size_t length);
// Case-insensitive prefix test after leading blanks; the rest of the text
// after the word in *rest when it matches.
int proxy_word_is(const char* text, const char* word, const char** rest);

// Debug text of one protocol line with the credentials left out: secret_from
// is the offset from which the line's text must not be shown (the length of
// the line to show it all). The result is NUL-terminated, without line end.
struct proxy_log_text {
  char text[512];
};
const char* proxy_redact(proxy_log_text* out, const char* line, size_t length, size_t secret_from);
// The offset after the first word of a line and the blanks behind it.
size_t proxy_after_word(const char* line, size_t length, int words);

// The user spec of a message from a server: "server|client" with
// the original destination (transparent) or server_addr; empty (with a
// warning) when neither is known.
void proxy_user_spec(proxy_connection* c, char* spec, size_t size);

// Now in seconds (the clock of the time-outs).
int64_t proxy_now();

// ---- start-up and process skeleton ---------------------------------------

// What a proxy program sets at start.
struct proxy_program {
  const proxy_protocol* protocol;
  const char* program;         // "tolva_pop3": syslog ident and supervisor lines
  const char* description;     // "IDBA_POP3_DESC|TOLVA POP3 filter"
  const char* foreground_env;  // "TOLVA_POP3_RUN2"
  int source;                  // event-log source id
  int mail_headers;            // binds add_header_xvirus and add_header_received
  void (*after_cmdline)();     // start-up step after the command line, or null
};

// The whole start-up (settings from the daemon, checks, dump, listening
// socket, drop_root, supervisor); returns the program's exit status 0 after
// the last child has ended. Exits with 69, 64, 1, 71 or 73 on failures.
int proxy_main(const proxy_program* prog, int argc, char** argv);
// Start routine of worker i.
int proxy_worker_main(int i);
