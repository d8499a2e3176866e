// Tuning of libmilter's socket I/O that the library offers no setting for
// (see milter_io.cpp).
#pragma once

// Finds libmilter's code and notes whether its sessions are TCP; call
// once, before libmilter's main loop. back (when not null) is called on a
// libmilter thread each time it is back in the library's own I/O: after a
// write (a reply) and before a read, poll or close. False when libmilter is
// not found (its I/O then stays untouched, and back is never called).
bool milter_io_init(bool tcp_sessions, void (*back)() = nullptr);
// The session socket of the mail-server connection whose command the
// calling libmilter thread is serving (the socket its last command came
// from), or -1 when libmilter's code was not found or the socket is not
// one of those tracked. Valid within a callback: libmilter closes a
// session's socket only after its last callback has returned.
int milter_io_session();
