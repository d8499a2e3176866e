// Test program of the administrative commands' system test: finds and
// connects to the daemon as every program does, runs one synchronous form
// named by its first argument and prints what it read, one line per record,
// so that the test can compare it with the canned answer the daemon gave.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/admin.h"
#include "agent/daemon.h"

namespace {

std::string S(const char* s) { return s ? s : "(null)"; }

void print_event(void*, const eventlog_record* r) {
  printf("event %u %u %u %u", r->words[0], r->words[1], r->words[2], r->words[3]);
  for (const char* s : r->strings) printf(" [%s]", S(s).c_str());
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: adminprobe formateventlog|excluded PATH\n");
    return 2;
  }
  SLoopSocket* s = AgentCONNECT(3);
  if (!s) return 1;
  std::string what = argv[1];
  int rc = 0;
  if (what == "formateventlog") {
    printf("records %d\n", AgentCommandFORMATEVENTLOG(s, "cli", print_event, nullptr));
  } else if (what == "excluded" && argc > 2) {
    bool excluded = false;
    int r = AgentCommandIS_PATH_EXCLUDED_F(s, "cli", argv[2], &excluded);
    printf("result %d %s\n", r, excluded ? "excluded" : "not excluded");
  } else {
    rc = 2;
  }
  s->Release();
  return rc;
}
