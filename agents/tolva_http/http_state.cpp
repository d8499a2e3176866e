// The HTTP agent's process-wide state: the settings record, the agent clock
// and the per-worker connection counters. Filled by start-up before the
// supervisor runs; only the periodic thread writes the clock.
#include "http.h"

http_setup setup;
std::atomic<int64_t> ug_http_current_time{0};
int ug_http_conns_max_count = 0;
int* ug_http_conns_count = nullptr;
int* ug_http_conn_accept = nullptr;
pthread_mutex_t ug_mutex_http_conns_count = PTHREAD_MUTEX_INITIALIZER;
iface* ug_http_ifaces = nullptr;
install_dirs_t* ug_install_dirs = nullptr;
