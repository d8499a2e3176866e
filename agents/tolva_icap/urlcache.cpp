// The ICAP agent's blocked-URL cache: the URLs whose long RESPMOD transfer
// turned out infected after part of it had gone out, each blocked for
// cache_url_blocked_eltime minutes. Each process holds its own table; the
// processes share it through <cache dir>/icap/tolva_icap.lub, written and
// merged by the HTTP agent's file code in the same format. Owns the table and
// its URL copies. The file is used only in a directory that no other user can
// change, so that nobody else can swap the block-list under the agent.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icap.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/qvn_time.h"
#include "agent/urlcache.h"

urlb_entry* icap_urlb_cache = nullptr;
int icap_urlb_cache_counts = 0;
int icap_urlb_cache_sync_signal = 0;
int64_t icap_urlb_cache_sync_time = 0;
_qvn_lmutex_t_* icap_urlb_cache_mutex = nullptr;
int icap_urlb_cache_syncerr = 0;

namespace {

int g_size = 0;
int g_eltime = 0;
std::string g_dir;
std::string g_path;
urlb_file_state g_file_state{};

const urlb_cache_ref kIcapRef = {
    &icap_urlb_cache, &icap_urlb_cache_counts, &icap_urlb_cache_sync_signal, &icap_urlb_cache_sync_time,
    &icap_urlb_cache_mutex, &g_size, &g_eltime, icap_urlb_cache_checkadd, &g_file_state,
};

using cache_lock = urlb_cache_lock;

bool dir_usable() { return urlb_dir_usable(&kIcapRef, g_dir.c_str(), g_path.c_str()); }

}  // namespace

void icap_urlb_cache_setup(int size, int eltime, const char* cache_dir) {
  if (icap_urlb_cache) abort();  // the table was sized by the settings before
  g_size = size > 0 ? size : 0;
  g_eltime = eltime;
  if (!cache_dir) cache_dir = find_install_dirs(0)->cache_dir;
  g_dir = std::string(cache_dir) + "/icap";
  g_path = g_dir + "/tolva_icap.lub";
  g_file_state = {};
}

const char* icap_urlb_cache_path() { return g_path.c_str(); }

int icap_urlb_cache_create() {
  if (!icap_urlb_cache_mutex) icap_urlb_cache_mutex = qvn_lmutex_create();
  if (!icap_urlb_cache_mutex) xalloc_die();
  icap_urlb_cache_syncerr = 0;
  return urlb_cache_create(&kIcapRef);
}

int icap_urlb_cache_destroy() { return urlb_cache_destroy(&kIcapRef); }

int icap_urlb_cache_hash(const char* url) {
  if (g_size <= 0) return -2;
  if (!url) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s",
           getstring("IDBA_ERROR_HASH_EMPTY_STRING|Cannot evaluate hash for empty string"));
    return -1;
  }
  // Bytes count as signed chars, so the sum differs from the HTTP agent's for
  // bytes above 0x7F; the file's hashes are recomputed at loading anyway.
  uint32_t sum = 0;
  for (const signed char* p = (const signed char*)url; *p; ++p) sum += (uint32_t)(int32_t)*p;
  return (int)(sum % ((uint64_t)g_size * 1000));
}

int64_t icap_urlb_cache_checkadd(const char* url, int64_t t) {
  cache_lock lock(icap_urlb_cache_mutex);
  int h = icap_urlb_cache_hash(url);
  if (h < 0) return -1;
  if (!icap_urlb_cache) abort();
  const int64_t life = (int64_t)g_eltime * 60;
  for (int i = 0; i < icap_urlb_cache_counts; ++i) {
    urlb_entry& e = icap_urlb_cache[i];
    if (e.hash != h || strcmp(e.url, url) != 0) continue;
    if (t != 0) {
      if (t < e.time) e.time = t;
      if (t - e.time >= life) {
        e.time = t;
        icap_urlb_cache_sync_signal = 1;
      }
    }
    return e.time;
  }
  if (t == 0) return 0;
  // Entries are only ever added: once the table is full it still answers
  // for the URLs it holds, and only a new URL is refused.
  if (icap_urlb_cache_counts >= g_size) {
    do_log(3, LOG_CLASS_ERROR, "error", "%s",
           getstring("IDBA_URLB_CACHE_SIZE_LIMIT_EXCEEDED|URLB cache size exceeds the limit"));
    return -1;
  }
  icap_urlb_cache[icap_urlb_cache_counts++] = {t, xstrdup(url), h};
  icap_urlb_cache_sync_signal = 1;
  return 0;
}

int icap_urlb_cache_load(_qvn_file_t_* file, const char* path) {
  return urlb_file_load(&kIcapRef, file, path, qvn_get_time());
}

int icap_urlb_cache_sync() {
  if (g_path.empty()) abort();  // icap_urlb_cache_setup was not called
  if (g_size <= 0 || !dir_usable()) return 0;
  return urlb_file_sync(&kIcapRef, g_path.c_str());
}

int icap_urlb_cache_dump() { return urlb_cache_dump(&kIcapRef); }
