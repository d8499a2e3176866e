// The state that the HTTP and ICAP agents keep for one object in their
// spool: the unlinked temporary file, the offsets of what was received, what
// may be sent and what the daemon was shown, the pacing of long transfers,
// and the connection of the pending scan. Each agent's record extends it with
// what only that agent needs; the file's own I/O is in spool.h. Owns nothing
// beyond the one reference it holds on the daemon connection; nothing here
// touches the file itself.
#pragma once

#include <cstdint>

struct _qvn_file_t_;
class SLoopSocket;
struct DaemonRespRaw;

// Spool states and send states.
enum : int { TMPF_IDLE = 0, TMPF_RECEIVING = 1, TMPF_COMPLETE = 2, TMPF_SCANNING = 3, TMPF_JUDGED = 4 };
enum : int { SEND_IDLE = 0, SEND_WAIT = 1, SEND_SENDING = 2, SEND_DONE = 3 };

struct agent_tmpfile {
  char path[1024];
  _qvn_file_t_* file;
  int fd;  // the spool file's descriptor (the one the daemon is given)
  // The file's size as this process wrote it, -1 when it must be asked
  // for: the daemon may rewrite the file while it holds it.
  int64_t size_known;
  // The file's real end while it is longer than size_known: the bytes of an
  // earlier object whose pages the next one overwrites; 0 when the file
  // ends at size_known. Never seen by the daemon or a receiver.
  int64_t held_end;
  // Pages of the file were given to a socket (sendfile) since it was last
  // emptied: a receiver's socket may read them long after the call returned
  // (on loopback until the receiver reads), so they are never written
  // again; the next object starts on a file cut to nothing.
  bool lent;
  int64_t loff_cur;
  int64_t sendable_end;
  int64_t base_offset;
  int64_t up_lim_loff;
  int64_t up_lim_loff_cur;
  int gzip;
  int64_t prefix_length;
  int state;
  int header_sent;
  int send_state;
  int partial;
  int64_t next_scan;
  int64_t mark_time;
  int64_t speed;
  SLoopSocket* daemon;  // the pending scan's connection, or null
};

// Drops the reference on the pending scan's connection, if any.
void agent_tmpfile_release_daemon(agent_tmpfile* t);
// The pending scan ended with the answer r (not freed): its connection is
// kept for the next scan when it may serve one (agent_daemon_keep).
void agent_tmpfile_keep_daemon(agent_tmpfile* t, const DaemonRespRaw* r);

// The daemon connection released and every offset, state and pacing value
// back to that of a new object; the next intermediate scan is due after
// transfer_delay. The file's bytes are left to the caller.
void agent_tmpfile_reset(agent_tmpfile* t, int64_t transfer_delay);

// Starts a paced release of the bytes up to sendable_end from loff_cur on:
// unlimited, or spread so that they go out over transfer_delay seconds plus
// the time since mark_time (all at once when that is not positive). Marks
// now as the start of the pacing.
void agent_tmpfile_set_speed(agent_tmpfile* t, int64_t now, int64_t transfer_delay, int unlimited);
