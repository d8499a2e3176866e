// Runs the TLS layer's initialisation once and prints its outcome, for the
// loading tests that point the dynamic loader at stand-in libraries.
#include <cstdio>

#include "ssl/QvnSsl.h"

int main() {
  int rc = QvnSslGlobalInit();
  printf("rc=%d interface11=%d\n", rc, rc == 0 && QvnSslIsInterface11() ? 1 : 0);
  if (rc == 0) QvnSslGlobalDeinit();
  return 0;
}
