// Accept failures of the network agents' listening sockets. A descriptor or
// memory shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM) leaves the pending client
// in the listen queue, so the socket stays readable and the next accept fails
// the same way: the process then leaves the listener out of its waits for a
// moment, serves its open connections meanwhile, and logs the shortage once
// per episode. Process-wide (every worker thread shares the listener); it
// never accepts nor closes a connection itself.
#pragma once

// What the caller does after a failed accept with this errno.
enum class accept_failure {
  omitted,    // nothing to accept now, or the client went first: carry on
  exhausted,  // a shortage: carry on serving, the listener is paused
  fatal,      // the listening socket is unusable: logged, the round ends
};

// Sorts the failure, pauses the listener on a shortage and logs ("Cannot
// accept connection: %s") at the first failure of an episode, or at every
// fatal one.
accept_failure agent_accept_failed(int err);

// An accept succeeded: a shortage episode is over.
void agent_accept_succeeded();

// Whether the listener is left out of the waits now. Called before each
// wait; the first call takes the two descriptors held back for the log line.
bool agent_accept_paused();

// A select wait of wait_ms, shortened so that the listener is watched again
// once its pause ends.
int agent_accept_wait_ms(int wait_ms);
