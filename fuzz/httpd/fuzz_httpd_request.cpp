// The embedded HTTP server's requests: the client's byte stream, in the reads
// the input chooses, framed by the engine's bounded request framer (header
// block, Content-Length body, pipelined rest), and every whole request
// answered by the message layer over a small document root: path rules,
// methods, versions, keep-alive, Expect, and Basic credentials (the files
// under /private ask for them).
#include <cstdlib>
#include <string>

#include "../../tests/unit/httpd/httpd_fixture.h"
#include "fuzz_input.h"
#include "http/HttpMessage.h"
#include "os/qvn_os.h"

namespace {

TestConfig* config;
_qvn_lmutex_t_* lock;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = MakeTempDir();
  WriteFile(root + "/hello.txt", "hello world\n");
  WriteFile(root + "/private.bin", "secret bytes");
  WriteFile(root + "/index.html", "<p>index</p>");
  config = new TestConfig(root);
  config->default_pages = {"index.html"};
  lock = qvn_lmutex_create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  buffer_t* in = BufferInit(0);
  buffer_t* body = BufferInit(0);
  buffer_t* out = BufferInit(0);
  struct_list* lines = ListInit("requestHeader", free);
  fuzz::pieces(data, size, [&](const unsigned char* piece, size_t n) {
    BufferCat(in, piece, n);
    for (;;) {
      HttpFrameResult r = ParseHeaderBounded(in, lines, body);
      if (r != HTTP_FRAME_COMPLETE) return r == HTTP_FRAME_INCOMPLETE;
      {
        CHttpMessage m(config, body, lines, nullptr);
        m.ProcessMessage(lock, out, nullptr, nullptr, 7);
        if (!m.GetKeepAlive()) return false;
      }
      BufferClear(out);
      BufferClear(body);
      ListFree(lines);
      lines = ListInit("requestHeader", free);
    }
  });
  ListFree(lines);
  BufferFree(in);
  BufferFree(body);
  BufferFree(out);
  return 0;
}
