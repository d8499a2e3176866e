// The linked list of mounted media that SET_CURRENT_MOUNT (client to daemon)
// and GET_CURRENT_MOUNT (daemon to client) carry: each 36-byte record follows
// its strings and links to the record added before it; the header names the
// newest. The walk accepts only links that go strictly backwards in the
// message, so a list a peer sends can neither loop nor be walked twice; the
// daemon's side runs it on any client's request.
#include <sys/sysmacros.h>

#include <cstring>

#include "agent/admin.h"
#include "agent/admin_wire.h"
#include "platform/buffer.h"
#include "platform/list.h"

using namespace admin_wire;

namespace {

struct wire_media {
  uint32_t strings[3];
  uint32_t value12;
  uint32_t value16;
  uint32_t value20;
  uint32_t major;
  uint32_t minor;
  uint32_t previous;
};
static_assert(sizeof(wire_media) == MEDIA_WIRE_RECORD_SIZE);

void add_mount(unsigned header_size, uint32_t* count, uint32_t* newest, buffer* payload, const media_info* m) {
  wire_media w{};
  for (int i = 0; i < 3; ++i) w.strings[i] = put_str(header_size, payload, m->strings[i]);
  w.value12 = m->value12;
  w.value16 = m->value16;
  w.value20 = m->value20;
  w.major = major(m->device);
  w.minor = minor(m->device);
  w.previous = *newest;
  *newest = AgentPutBuf(header_size, payload, &w, sizeof w);
  ++*count;
}

// Walks from the newest record. A record that leaves fewer than 36 bytes
// ends the walk quietly (as the first link always did); a link that does
// not go strictly backwards is refused.
int64_t walk(const void* msg, uint32_t newest, uint32_t result, media_info_fn fn, void* data) {
  size_t total = length(msg);
  uint32_t at = newest;
  while (at != 0 && at <= total && total - at >= MEDIA_WIRE_RECORD_SIZE) {
    wire_media w;
    memcpy(&w, static_cast<const unsigned char*>(msg) + at, sizeof w);
    media_info m{};
    for (int i = 0; i < 3; ++i) m.strings[i] = AgentGetStr(msg, w.strings[i]);
    m.device = makedev(w.major, w.minor);
    m.value20 = w.value20;
    m.value12 = w.value12;
    m.value16 = w.value16;
    if (fn) fn(data, &m);
    if (w.previous != 0 && w.previous >= at) return MOUNT_LIST_INVALID;
    at = w.previous;
  }
  return result;
}

}  // namespace

void AddCurrentMount(DaemonReqSetCurrentMount* header, buffer* payload, const media_info* medium) {
  add_mount(sizeof *header, &header->count, &header->newest, payload, medium);
}

void AddCurrentMount(DaemonRespGetCurrentMount* header, buffer* payload, const media_info* medium) {
  add_mount(sizeof *header, &header->count, &header->newest, payload, medium);
}

void AgentCommandSET_CURRENT_MOUNT_request(LoopSocket* s, const char* client, uint32_t value,
                                           const struct_list* media) {
  DaemonReqSetCurrentMount h{};
  h.length = sizeof h;
  h.code = DAEMON_CMD_SET_CURRENT_MOUNT;
  h.value = value;
  buffer* payload = new_payload();
  if (media)
    for (list_item* it = ListFirst(const_cast<struct_list*>(media)); it; it = ListIteratorNext(it))
      AddCurrentMount(&h, payload, static_cast<const media_info*>(ListIteratorValue(it)));
  agent_header out;
  agent_header_init(&out, sizeof h, DAEMON_CMD_SET_CURRENT_MOUNT);
  memcpy(out.bytes, &h, sizeof h);
  agent_send_command(s, 0, client, &out, payload, -1);
}

void AgentCommandGET_CURRENT_MOUNT_request(LoopSocket* s, const char* client) {
  agent_send_command(s, DAEMON_CMD_GET_CURRENT_MOUNT, client, nullptr, nullptr, -1);
}

int64_t AgentCommandGET_CURRENT_MOUNT_parse(const DaemonRespRaw* resp, media_info_fn fn, void* data) {
  if (!fits(resp, DAEMON_RESP_GET_CURRENT_MOUNT, 24)) return 0;
  return walk(resp, agent_get32(resp, 20), agent_get32(resp, 12), fn, data);
}

int64_t DaemonCommandSET_CURRENT_MOUNT_parse(const DaemonReqRaw* req, media_info_fn fn, void* data) {
  if (!fits(req, DAEMON_CMD_SET_CURRENT_MOUNT, 28)) return 0;
  return walk(req, agent_get32(req, 24), agent_get32(req, 16), fn, data);
}
