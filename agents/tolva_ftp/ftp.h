// tolva_ftp: the transparent FTP proxy. It relays the control dialogue, steers
// every data connection through itself (rewriting PORT and the 227 reply),
// spools the file of every RETR, STOR and STOU, has it scanned by the daemon
// over a non-blocking connection that the worker's select pass serves like
// any other socket, and only then delivers it. The slots, their control
// sockets, the accepts and the select loop are the proxy core's; the FTP part
// of a slot (its ext) holds the two data sockets and listeners, the held
// upload command, the spool's delivery and the pending scan, served through
// the core's slot hooks. The clock is written by the periodic thread alone.
#pragma once


#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/types.h>

#include "agent/proxy.h"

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

// The client's Telnet synch as it goes through the proxy.
enum ftp_synch : unsigned {
  FTP_SYNCH_NONE = 0,
  FTP_SYNCH_URGENT = 1,    // the client's urgent data came: the command line it belongs to is the synch's
  FTP_SYNCH_RELAYED = 2,   // that line (an ABOR or a STAT) went to the server behind the proxy's own synch
  FTP_SYNCH_ANSWERED = 3,  // the first final reply after it was seen
};

struct ftp_connection_ctl {
  unsigned phase;  // 0 idle, 1 spooling, 2 sending the spool, 3 pass-through, 4 final reply due
  int64_t data_count;
  unsigned direction;  // 1 server to client, 2 client to server
  unsigned data_eof;
  ftp_synch synch;
  buffer* object;
  buffer* command;
  unsigned passive_ext;  // the client asked EPSV: the passive reply is a 229
  // An upload's command reaches the server only after the verdict, so that a
  // refused file never opens (and truncates) the server's file: 0 none,
  // 1 held, 2 sent and waiting for the server's preliminary reply, 3 the
  // server takes the data.
  unsigned upload_hold;
};

// Socket states of the data sockets and the server's control socket.
enum : int { FTP_SOCK_NONE = 0, FTP_SOCK_LISTENING = 1, FTP_SOCK_CONNECTING = 2, FTP_SOCK_CONNECTED = 3 };

// The FTP part of a core slot (its ext). The control sockets, their queues
// and line buffers and the request and reply counts are the core's.
struct ftp_connection {
  proxy_connection* core;
  ftp_connection_ctl* ctl;
  ftp_addr c_addr;
  int c_data_fd;
  int flag_c_data_fd;
  ftp_addr c_data_addr;
  buffer* c_data_in;
  buffer* s_data_out;
  buffer* s_data_wait;
  int64_t c_timer;
  int64_t noop_time;
  unsigned noop_sent;
  int flag_s_fd;
  ftp_addr s_addr;
  buffer* s_reply;
  buffer* s_final;
  buffer* own_reply;
  buffer* error_reply;
  buffer* after_reply;
  int s_data_fd;
  int flag_s_data_fd;
  ftp_addr s_data_addr;
  buffer* s_data_in;
  buffer* c_data_out;
  buffer* c_data_wait;
  int64_t s_timer;
  int64_t xhdr_time;
  int xhdr_count;
  buffer* held_cmd;  // the upload command line held during spooling and scan
  buffer* held_lines;  // client lines that came during a transfer: read once it is over, as the server reads them
  ftp_tmpfile* tmpfile;
  int s_lines_dropped;  // the rest of the server's read is passed over (a reply that could not be followed)
  int s_turn_ended;     // an error reply ended the transfer: the server's data socket is not read in this pass
  int urgent_pending;   // the client's urgent mark is not yet read past: its exception is not waited for again
};

extern ftp_setup_t setup;
extern std::atomic<int64_t> ug_ftp_current_time;
// The FTP protocol of the proxy core (its record made by the slot's init).
extern const proxy_protocol ftp_protocol;

// The FTP part of a core slot of ftp_protocol.
ftp_connection* ftp_of(proxy_connection* c);
void ftp_connection_data_close(ftp_connection* c);
int cs_client_process_line(ftp_connection* c, const char* data, size_t len);
// 0 go on; 1 the rest of the read is passed over; 2 an error reply ended
// the transfer (the read's later lines are replies still due).
int cs_server_process_line(ftp_connection* c, const char* data, size_t len);
int cs_client_process_line_data(ftp_connection* c, const char* data, size_t len);
int cs_server_process_line_data(ftp_connection* c, const char* data, size_t len);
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
