// The spool state shared by the HTTP and ICAP agents (see tmpfile.h).
#include "agent/tmpfile.h"

#include "agent/commands.h"
#include "agent/loopsocket.h"

void agent_tmpfile_release_daemon(agent_tmpfile* t) {
  if (t->daemon) t->daemon->Release();
  t->daemon = nullptr;
}

void agent_tmpfile_keep_daemon(agent_tmpfile* t, const DaemonRespRaw* r) {
  if (t->daemon) agent_daemon_keep(t->daemon, r);
  // Cleared without a Release here, as the reference was handed to agent_daemon_keep.
  t->daemon = nullptr;
}

void agent_tmpfile_reset(agent_tmpfile* t, int64_t transfer_delay) {
  agent_tmpfile_release_daemon(t);
  // file, fd, size_known, held_end and lent keep their values, because they describe the spool
  // file, which outlives the object.
  t->loff_cur = t->sendable_end = t->base_offset = t->up_lim_loff = t->up_lim_loff_cur = 0;
  t->gzip = 0;
  t->prefix_length = 0;
  t->state = TMPF_IDLE;
  t->header_sent = 0;
  t->send_state = SEND_IDLE;
  t->partial = 0;
  t->next_scan = transfer_delay;
  t->mark_time = 0;
  t->speed = 0;
}

void agent_tmpfile_set_speed(agent_tmpfile* t, int64_t now, int64_t transfer_delay, int unlimited) {
  t->up_lim_loff = t->sendable_end;
  t->base_offset = t->loff_cur;
  if (unlimited) {
    t->speed = -1;
  } else {
    // With a transfer_delay of 10, a mark 5 seconds old and 3000 bytes pending, d is 15 and the
    // speed 200 bytes per second.
    int64_t d = transfer_delay + (now - t->mark_time);
    int64_t diff = t->up_lim_loff - t->base_offset;
    t->speed = d > 0 ? diff / d : diff;
  }
  // Moved only after d was computed from the old mark.
  t->mark_time = now;
}
