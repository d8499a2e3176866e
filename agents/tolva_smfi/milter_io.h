// Tuning of libmilter's socket I/O that the library offers no setting for
// (see milter_io.cpp).
#pragma once

// Finds libmilter's code and notes whether its sessions are TCP; call
// once, before libmilter's main loop. False when libmilter is not found
// (its I/O then stays untouched).
bool milter_io_init(bool tcp_sessions);
