// Running an agent's alert script: a child process that only executes the
// script with the process's environment plus the given variables, while the
// caller waits for it. Everything the child needs is built before the fork,
// so that the child of a threaded process calls nothing but execve and
// _exit. Owns nothing once it returns; never runs a shell.
#pragma once

#include <string>
#include <vector>

// Runs path with the argument vector {argv0} and the environment of the
// process in which every NAME of vars ("NAME=value") replaces a variable of
// that name; waits until it ends. A failed fork logs "IDBA_ERROR_FORK|Cannot
// fork: %s"; a failed exec is logged as "IDBA_ERROR_EXEC|Cannot execute %s:
// %s" only with log_exec_failure. -1 after a failed fork or a logged exec
// failure, else 0.
int agent_run_script(const char* path, const char* argv0, const std::vector<std::string>& vars,
                     int log_exec_failure);
