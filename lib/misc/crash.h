// The crash back-trace handler: on SIGSEGV or SIGABRT it writes the return
// addresses, the signal and the faulting address to a new file
// /tmp/bt.<program>.XXXXXX (mode 0600), then lets the signal take its default
// action. Everything it needs is prepared at install time; the handler itself
// makes only async-signal-safe calls.
#pragma once

// Installs the handler for SIGSEGV and SIGABRT; the result of the last
// sigaction.
int install_sigsegv_handler(const char* argv0);
// The crash-file template (for tests).
const char* crash_file_template();
