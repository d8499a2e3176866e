// The milter agent's callbacks and the state they share: the local host
// name and the connection counter with its mutex. The callbacks own one
// record per mail-server connection (attached with smfi_setpriv) and release
// it in the close callback; they never answer "accept" on their own. Every
// callback passes a gate that the stop closes: the process ends only once
// none runs nor can start.
#pragma once

#include <libmilter/mfapi.h>
#include <pthread.h>

#include <csignal>

// Local host name, always terminated in its last byte; read-only once
// smfi_main runs.
extern char ug_hostname[256];
extern unsigned smfi_sessions_count;
extern pthread_mutex_t ug_mutex_smfi_sessions_count;

// The descriptor registered with libmilter.
extern struct smfiDesc mffi_desc;

// Counts one more connection under the counter's mutex: the new number,
// 0 again after 0xFFFF.
unsigned mffi_next_session();

// The flag the daemon waits look at for a stop (agent_stop_flag): set when
// the stop gives up on the scans under way.
extern volatile sig_atomic_t mffi_scans_given_up;
// Whether a libmilter thread's callback ends only once the thread is back
// in libmilter's own I/O (mffi_back_in_libmilter tells it), so that its
// reply has gone out; set before libmilter's main loop, else a callback
// ends at its return.
void mffi_follow_libmilter(bool follow);
// Called on a libmilter thread after its reply is written and before its
// next read, poll or close.
void mffi_back_in_libmilter();
// The stop, once libmilter's main loop has returned: no new message is
// taken, the messages under way have finish_ms to end (a scan's verdict
// answered); then the scans still waiting give up (the message is deferred),
// no callback starts any more, and those running have give_up_ms to end.
// True when none runs: the process may run its destructors.
bool mffi_stop(int finish_ms, int give_up_ms);
