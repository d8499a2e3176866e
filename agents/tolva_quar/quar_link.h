// tolva_quar's one daemon connection: opened once, every QUAR request of the
// run sent on it in turn with the caller's name "quar", dropped at the end.
// It owns the connection; failures are logged where they happen.
#pragma once

#include <cstdint>

struct buffer;
struct quar_link;

// Null when the daemon cannot be reached (three attempts; logged).
quar_link* quar_link_open();
void quar_link_close(quar_link* link);

// One QUAR request and its response: 0 with *data the result bytes (null when
// none; the caller frees them), 1 when it failed ("Cannot quarantine: %s").
int quar_link_request(quar_link* link, uint32_t flags, int64_t id, const char* object_name, const char* reason,
                      int fd, buffer** data);
