// The query pool (see sysquery.h): the 93 records, asked by id, each run at
// most once. Every misuse of the pool is a broken invariant and aborts, so a
// cycle between queries can never loop or return a half-made answer.
#include "tolva_inst/sysquery.h"

#include <cstdlib>

#define SQ_DEF_ROW(id, text) _sysquery_t_ sq_##id = {id, text, SQS_NOT_ASKED, nullptr, sqf_##id};
SQ_QUERIES(SQ_DEF_ROW)
#undef SQ_DEF_ROW

namespace {

#define SQ_PTR_ROW(id, text) &sq_##id,
_sysquery_t_* const pool[SQ_COUNT] = {SQ_QUERIES(SQ_PTR_ROW)};
#undef SQ_PTR_ROW

_sysquery_t_* record(int id) {
  if (id < 0 || id >= SQ_COUNT) abort();
  _sysquery_t_* q = pool[id];
  if (q->id != id) abort();
  return q;
}

sq_token complete(_sysquery_t_* q, char* text, int state) {
  if (!q || q->state != SQS_RUNNING || !text || q->result) abort();
  q->result = text;
  q->state = state;
  return SQ_TOKEN;
}

}  // namespace

int sysquerypool_query(int id, const char** out) {
  _sysquery_t_* q = record(id);
  if (q->state == SQS_NOT_ASKED) {
    if (q->result) abort();
    q->state = SQS_RUNNING;
    if (q->fn(q) != SQ_TOKEN) abort();
  }
  switch (q->state) {
    case SQS_DONE:
      if (out) *out = q->result;
      return 0;
    case SQS_FAILED:
      if (out) *out = q->result;
      return 1;
    default:  // still running: a query asked for itself through others
      abort();
  }
}

const char* sysquerypool_name(int id) { return record(id)->description; }

sq_token sysquerypool_ret(_sysquery_t_* q, char* text) { return complete(q, text, SQS_DONE); }

sq_token sysquerypool_eret(_sysquery_t_* q, char* text) { return complete(q, text, SQS_FAILED); }

void sysquerypool_free() {
  for (int id = 0; id < SQ_COUNT; ++id) {
    _sysquery_t_* q = record(id);
    if (q->state == SQS_RUNNING || (q->state == SQS_NOT_ASKED && q->result)) abort();
    free(q->result);
    q->result = nullptr;
    q->state = SQS_NOT_ASKED;
  }
}
