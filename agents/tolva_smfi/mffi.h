// The milter agent's callbacks and the state they share: the local host
// name and the connection counter with its mutex. The callbacks own one
// record per mail-server connection (attached with smfi_setpriv) and release
// it in the close callback; they never answer "accept" on their own.
#pragma once

#include <libmilter/mfapi.h>
#include <pthread.h>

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
