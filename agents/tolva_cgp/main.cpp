// tolva_cgp: the external content filter that CommuniGate Pro starts and
// talks to over standard input and output, one request line and one answer
// line at a time. The run loop reads standard input on the main thread and
// turns its lines into requests; ten workers answer them, FILE by scanning
// a copy of the message past its envelope. It ends with status 0 after
// QUIT or the end of its input, once every request read has been answered.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/rqueue.h"
#include "agent/runloop.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "tolva_cgp/cgp.h"

namespace {

constexpr int kWorkers = 10;
constexpr size_t kWorkerStack = 0x200000;
constexpr size_t kCompact = 512000;

struct cgp_setup {
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};
cgp_setup setup;

class CommandReq : public Req {
 public:
  CommandReq(LoopSocket* c, std::string l, bool cut_) : Req(c), line(std::move(l)), cut(cut_) {}
  std::string line;  // without its newline
  bool cut;          // the line went on past CGP_LINE_MAX bytes
};

CRQueue* g_queue;
ERunLoop* g_loop;
pthread_mutex_t g_live_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_live = kWorkers;

// Loop-thread state of the one connection.
bool g_skipping;  // dropping the rest of a line that was too long
bool g_removed;

void accept_nothing(CRQueue*, unsigned long) {}

// Every complete line becomes a request; a line that goes on past the bound
// is taken up to it and the rest of it dropped, so input is never buffered
// without limit.
void read_lines(CRQueue* q, LoopSocket* c) {
  buffer* in = c->in;
  while (in->length) {
    const char* d = in->data + in->offset;
    const char* nl = static_cast<const char*>(memchr(d, '\n', in->length));
    if (g_skipping) {
      if (!nl) {
        BufferStripFirst(in, in->length, kCompact);
        break;
      }
      g_skipping = false;
      BufferStripFirst(in, (size_t)(nl - d) + 1, kCompact);
      continue;
    }
    if (!nl) {
      if (in->length <= CGP_LINE_MAX) break;
      q->Add(new CommandReq(c, std::string(d, CGP_LINE_MAX), true), 0);
      BufferStripFirst(in, CGP_LINE_MAX, kCompact);
      g_skipping = true;
      continue;
    }
    size_t len = (size_t)(nl - d);
    q->Add(new CommandReq(c, std::string(d, len), false), 0);
    BufferStripFirst(in, len + 1, kCompact);
  }
  if (c->IsClosed() && !g_removed) {
    g_removed = true;
    q->Remove(c);
    q->Finish();
  }
}

void answer(CommandReq* r) {
  cgp_line p;
  std::string text;
  switch (cgp_classify(r->line, &p, &text)) {
    case CGP_KIND_ANSWERED:
      fputs(text.c_str(), stdout);
      break;
    case CGP_KIND_QUIT:
      fputs("* quit accepted\n", stdout);
      fputs("* TOLVA Engine shutdown\n", stdout);
      fprintf(stdout, "%s OK\n", p.id.c_str());
      g_queue->Finish();
      break;
    case CGP_KIND_FILE: {
      cgp_response response;
      if (r->cut) {
        // A path cut at the bound could name another file.
        response = CGP_FAILURE;
        text = "Too long request line";
      } else {
        response = cgp_file(p.argument, &text, cgp_scan_daemon);
      }
      fputs(cgp_answer(p.id, response, text).c_str(), stdout);
      break;
    }
  }
  fflush(stdout);
}

void* worker(void*) {
  while (Req* r = g_queue->GetReq(0)) {
    answer(static_cast<CommandReq*>(r));
    g_queue->Remove(r, 0);
  }
  if (pthread_mutex_lock(&g_live_mutex) != 0) abort();
  bool last = --g_live == 0;
  if (pthread_mutex_unlock(&g_live_mutex) != 0) abort();
  if (last) g_loop->Stop();
  return nullptr;
}

[[noreturn]] void fatal(const char* literal, int err) {
  do_log(3, 1, "error", getstring(literal), tolva_strerror(err));
  exit(71);
}

}  // namespace

int main(int argc, char** argv) {
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_CGP);
  const char* description = getstring("IDBA_CGP_DESC|TOLVA CommuniGate Pro plugin");
  AgentParseCommonArgv(argc, argv, description, nullptr, nullptr);

  variable table[] = {
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_section_load("cgp", table);
  agent_log_start("cgp", "tolva_cgp", setup.syslog_facility, setup.syslog_class, description);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);

  fprintf(stdout, "* Plugin tolva_cgp CommuniGate Pro build %s started\n", __DATE__);
  fflush(stdout);

  g_loop = ERunLoopGet();
  auto* inert = new ELoopSocket((unsigned long)-1, LOOPSOCKET_STREAM);
  g_queue = new CRQueue(inert, 1, 200, accept_nothing, read_lines, nullptr, 1);
  inert->Unref();
  g_queue->Add(new ELoopSocket(0, LOOPSOCKET_STREAM | LOOPSOCKET_PLAIN));

  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r == 0) r = pthread_attr_setstacksize(&attr, kWorkerStack);
  if (r != 0) fatal("IDBA_ERROR_SETSTACKSIZE|Cannot set stack size: %s", r);
  pthread_t threads[kWorkers];
  for (pthread_t& t : threads)
    if ((r = pthread_create(&t, &attr, worker, nullptr)) != 0)
      fatal("IDBA_ERROR_THREAD_CREATE|Cannot create thread: %s", r);
  pthread_attr_destroy(&attr);

  g_loop->Run();
  g_loop->Unref();
  for (pthread_t& t : threads) pthread_join(t, nullptr);
  return 0;
}
