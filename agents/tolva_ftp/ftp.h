// tolva_ftp: the transparent FTP proxy. It relays the control dialogue, steers
// every data connection through itself (rewriting PORT and the 227 reply),
// spools the file of every RETR, STOR, STOU and APPE, has it scanned by the
// daemon over a non-blocking connection that the worker's select pass serves
// like any other socket, and only then delivers it. The slots, their control
// sockets, the accepts, the select loop and the queue of commands awaiting
// their replies are the proxy core's; the FTP part of a slot (its ext) holds
// the two sides' data sockets and listeners, the transfer, the reply being
// read, the client lines held behind a transfer or a reply, the spool's
// delivery and the pending scan, served through the core's slot hooks.
// Which reply answers which command is decided in one place, on the core's
// queue (route_of in ftp.cpp). The clock is written by the periodic thread
// alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/types.h>

#include "agent/proxy.h"
#include "tolva_ftp/ftpline.h"

struct buffer;
struct _qvn_file_t_;
class SLoopSocket;
struct DaemonRespRaw;

// The FTP settings beside the core's (listening socket, processes, threads:
// proxy_setup).
struct ftp_setup_t {
  int timeout_client;
  int timeout_server;
  int64_t scan_obj_max_size;
  int scan_obj_max_size_accepted;
  int partial_transfer_enabled;
  // The passive listener towards the client takes the server's address
  // (IP_TRANSPARENT), so that clients which connect to the control
  // connection's address (EPSV, and PASV replies they ignore) reach the
  // proxy; needs the packet filter's socket rule and policy routing.
  int passive_transparent_enabled;
};

struct ftp_addr {
  char addr[16];
  char port[6];
};

// The slot's spool is the core's (c->spool, named c->spool_name).
struct ftp_tmpfile {
  _qvn_file_t_* file;
  int fd;     // the file's descriptor: spooling and delivery use it directly
  off_t pos;  // the delivery's position in the file
  SLoopSocket* daemon;
  time_t started;  // when the pending scan was asked for (its wait is bounded)
  bool truncate_due;  // the spool is truncated once the final reply is out
};

// A data socket, or the server's control socket while it connects.
enum ftp_sock_state : int {
  FTP_SOCK_NONE,
  FTP_SOCK_LISTENING,  // waiting for the peer to connect
  FTP_SOCK_CONNECTING,
  FTP_SOCK_CONNECTED,
};

// The two peers of the proxy, the index of ftp_connection::side.
enum ftp_side_id : int {
  FTP_CLIENT = 0,
  FTP_SERVER = 1,
};

// Where a transfer stands.
enum ftp_phase : unsigned {
  FTP_PHASE_IDLE,        // no transfer
  FTP_PHASE_SPOOLING,    // the file goes into the spool (then the scan)
  FTP_PHASE_DELIVERING,  // the scanned spool goes to the receiver
  FTP_PHASE_PASSING,     // data passes through (a listing, the rest after the spool)
  FTP_PHASE_CLOSED,      // the data connection is closed: the final reply is due
};

enum ftp_direction : unsigned {
  FTP_DOWNLOAD = 1,  // from the server to the client (a listing too)
  FTP_UPLOAD = 2,
};

// An upload's command reaches the server only after the verdict, so that a
// refused file never opens (and truncates) the server's file.
enum ftp_upload_state : unsigned {
  FTP_UPLOAD_NONE,
  FTP_UPLOAD_HELD,     // the command waits for the verdict; the client had the proxy's own 150
  FTP_UPLOAD_SENT,     // sent: the server's preliminary reply is awaited
  FTP_UPLOAD_FLOWING,  // the server takes the data
};

// The proxy's own word on a transfer, which the final reply gives in place of
// the server's: an error beats a result, a result beats the server's reply.
enum ftp_outcome : unsigned {
  FTP_OUTCOME_NONE,
  FTP_OUTCOME_ACCEPTED,            // 226, "accept"
  FTP_OUTCOME_UNSCANNED,           // 226, "exceeded scan_obj_max_size" (passed unscanned)
  FTP_OUTCOME_DENIED,              // 550, "deny"
  FTP_OUTCOME_TOO_LARGE,           // 550, "exceeded scan_obj_max_size"
  FTP_OUTCOME_DATA_ERROR,          // 451: data, spool or daemon error
  FTP_OUTCOME_NO_DATA_CONNECTION,  // 425
  FTP_OUTCOME_ABORTED,             // 426: the client aborted the transfer
  FTP_OUTCOME_SERVER_ERROR,        // the server's own error reply (held in final_reply)
};

struct ftp_transfer {
  ftp_phase phase;
  ftp_direction direction;  // every new command begins as a download
  ftp_upload_state upload;
  bool data_eof;            // the sending side has closed the data connection
  int64_t data_count;       // bytes of the file received
  ftp_outcome result;
  ftp_outcome error;
  buffer* object;       // the argument of the last RETR, STOR, STOU or APPE (the object name of the scan)
  buffer* command;      // the word of the client's last command
  buffer* upload_line;  // the held upload's command, as parsed
};

// Where the server's reply being read goes, chosen at its first line from
// the command it answers.
enum ftp_route : uint8_t {
  FTP_ROUTE_CLIENT,   // to the client, line by line as it comes
  FTP_ROUTE_BEHIND,   // to the client behind the transfer's final reply, which is held
  FTP_ROUTE_FINAL,    // the transfer's final reply: held until its data connection closes
  FTP_ROUTE_DROP,     // nobody takes it (the reply to the proxy's own NOOP, a preliminary reply it stands in for)
  FTP_ROUTE_PASSIVE,  // read for its data port; the client gets the proxy's own passive reply
};

struct ftp_reply {
  ftp_reply_reader reader;
  ftp_route route;
  bool features;     // FEAT's list: lines naming what the proxy refuses are left out
  int passive_port;  // the port a passive reply named, -1 none yet
};

// The client's Telnet synch as it goes through the proxy.
enum ftp_synch : unsigned {
  FTP_SYNCH_NONE,
  FTP_SYNCH_URGENT,  // the client's urgent data came: the command line it belongs to is the synch's
  FTP_SYNCH_DUE,     // an ABOR behind it waits until the server has what was queued before
};

// The keep-alive reply a download's client gets while its file spools.
enum ftp_keepalive : unsigned {
  FTP_KEEPALIVE_OFF,
  FTP_KEEPALIVE_OPEN,  // a multi-line 150 is open, `keepalive_column` characters on its line
};

// One peer of the proxy as the FTP part sees it.
struct ftp_side {
  ftp_addr addr;       // the peer (the server: the control connection's original destination)
  int data_fd;         // the data socket towards this peer, -1 none
  ftp_sock_state data_state;
  ftp_addr data_addr;  // this peer's data address (its PORT, its 227), or the proxy's own offered to it
  buffer* data_out;    // bytes queued for this peer's data socket
  buffer* data_wait;   // data for this peer waiting behind the spool
  int64_t timer;       // start of this peer's idle count-down, -1 none
};

// The FTP part of a core slot (its ext). The control sockets, their queues
// and line buffers and the queue of commands awaiting replies are the core's.
struct ftp_connection {
  proxy_connection* core;
  ftp_side side[2];           // indexed by ftp_side_id
  ftp_sock_state control;     // the server's control socket: connecting, then connected
  ftp_transfer transfer;
  ftp_reply reply;
  buffer* final_reply;        // the server's final reply to the transfer, held until its end
  buffer* after_reply;        // replies to later commands that came while it was held
  buffer* held_lines;         // client lines read while a reply or a transfer is due: read in turn, as the server does
  ftp_synch synch;
  buffer* synch_line;         // the ABOR behind a synch that waits (FTP_SYNCH_DUE)
  bool urgent_pending;        // the client's urgent mark is not yet read past: its exception is not waited for again
  bool passive_ext;           // the client asked EPSV: the passive reply is a 229
  int64_t noop_time;          // the proxy's last NOOP to the server
  int64_t keepalive_time;     // the keep-alive reply's last character
  ftp_keepalive keepalive;
  int keepalive_column;
  // Bumped whenever the data sockets close: readiness that a pass's wait
  // reported belongs to the sockets it waited on, never to later ones.
  unsigned data_epoch;
  unsigned polled_epoch;
  unsigned requests, replies;  // commands sent and final replies had, for the debug lines alone
  ftp_tmpfile* tmpfile;
};

extern ftp_setup_t setup;
extern std::atomic<int64_t> ug_ftp_current_time;
// The FTP protocol of the proxy core (its record made by the slot's init).
extern const proxy_protocol ftp_protocol;

// The FTP part of a core slot of ftp_protocol.
ftp_connection* ftp_of(proxy_connection* c);
void ftp_connection_data_close(ftp_connection* c);
// The line hooks of the two sides: 0 go on, 1 the connection ends.
int cs_client_process_line(ftp_connection* c, const char* data, size_t len);
int cs_server_process_line(ftp_connection* c, const char* data, size_t len);
int cs_client_process_line_data(ftp_connection* c, const char* data, size_t len);
int cs_server_process_line_data(ftp_connection* c, const char* data, size_t len);
// The final reply of a transfer (its error, else its result, else the
// server's) queued for the client; 1 when there was one.
int cs_fill_response_buffer(ftp_connection* c);
// PORT argument: the four address numbers and the port; 0, or 1 when fewer
// than six numbers stand there.
int ftp_parse_port(const char* text, int numbers[6], int c_notation);
// EPRT argument |1|address|port| (any delimiter): 0 with the address and
// port, 1 malformed, 2 a network protocol other than IPv4.
int ftp_parse_eprt(const char* text, char addr[16], int* port);
// The port of an EPSV reply's "(|||port|)": the port, or -1.
int ftp_parse_epsv_reply(const char* text);
// The candidate ports of the server-side data socket around p, in order, up
// to `max` of them (p itself twice, then p+1, p-1, ...; 1025 to 65535 only).
size_t ftp_port_candidates(int p, int* out, size_t max);
int64_t ftp_clock();
