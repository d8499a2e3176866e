// The growable byte buffer `buffer` (owns its storage, keeps a NUL after the data,
// drops consumed input by moving its read offset and compacts only past the
// caller's threshold) and the record-building block `CBuffer`. Appends that cannot
// get memory report it and leave the object as it was; nothing here logs, and only
// a failed shrink in CBuffer::ReleaseExtra ends the process.
#include "platform/buffer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/str.h"

namespace {

// Appends grow by the need plus this much, so streams of small appends
// reallocate rarely.
constexpr size_t kGrowthSlack = 1024;

}  // namespace

buffer* BufferInit(size_t initial_capacity) {
  buffer* buf = static_cast<buffer*>(calloc(1, sizeof(buffer)));
  if (!buf) return nullptr;
  // With capacity 0 data stays null until BufferCat, BufferExtend or BufferString first needs
  // storage. A given capacity includes the NUL: 16 holds 15 data bytes before growing.
  if (initial_capacity) {
    buf->data = static_cast<char*>(malloc(initial_capacity));
    if (!buf->data) {
      free(buf);
      return nullptr;
    }
    buf->data[0] = '\0';
    buf->capacity = initial_capacity;
  }
  return buf;
}

void BufferFree(buffer* buf) {
  if (!buf) return;
  free(buf->data);
  free(buf);
}

buffer* BufferCat(buffer* buf, const void* bytes, size_t n) {
  if (n == 0) return buf;
  size_t used = buf->offset + buf->length;
  // A size that cannot even be computed can never be allocated.
  if (n > SIZE_MAX - used - 1 - kGrowthSlack) return nullptr;
  const char* src = static_cast<const char*>(bytes);
  if (used + n + 1 > buf->capacity) {
    // The source may lie inside this very storage (appending a part of the
    // buffer to itself); realloc would leave it dangling.
    bool inside = buf->data && src >= buf->data && src < buf->data + buf->capacity;
    size_t src_pos = inside ? static_cast<size_t>(src - buf->data) : 0;
    // Room is counted from the start of the storage, consumed front included. Three bytes into a
    // buffer without storage ask for 0 + 3 + 1 + 1024 = 1028.
    size_t want = used + n + 1 + kGrowthSlack;
    char* grown = static_cast<char*>(realloc(buf->data, want));
    if (!grown) return nullptr;
    buf->data = grown;
    buf->capacity = want;
    if (inside) src = grown + src_pos;
  }
  // Source and destination can overlap: BufferCatS0 with the buffer's own text copies the NUL that
  // sits exactly where the new bytes begin, so memcpy would not do.
  memmove(buf->data + used, src, n);
  buf->length += n;
  buf->data[buf->offset + buf->length] = '\0';
  return buf;
}

buffer* BufferCatS(buffer* buf, const char* s) { return BufferCat(buf, s, strlen(s)); }

buffer* BufferCatS0(buffer* buf, const char* s) { return BufferCat(buf, s, strlen(s) + 1); }

buffer* BufferCatVPrintF(buffer* buf, const char* format, va_list ap) {
  // Most texts are short: they are formatted on the stack, and only a longer
  // one is formatted again into memory of its size.
  char small[256];
  va_list again;
  // vsnprintf uses up ap, so a second formatting pass needs a copy taken beforehand.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, format, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    return BufferCat(buf, small, static_cast<size_t>(n));
  }
  char* text = nullptr;
  n = n < 0 ? -1 : vasprintf(&text, format, again);
  va_end(again);
  if (n < 0) return nullptr;
  buffer* result = BufferCat(buf, text, static_cast<size_t>(n));
  free(text);
  return result;
}

buffer* BufferCatPrintF(buffer* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  buffer* result = BufferCatVPrintF(buf, format, ap);
  va_end(ap);
  return result;
}

buffer* BufferCatBuffer(buffer* buf, const buffer* source) {
  if (!source->length) return buf;
  return BufferCat(buf, source->data + source->offset, source->length);
}

// Storage and offset are kept, so the next append starts where the cleared data started.
buffer* BufferClear(buffer* buf) {
  if (buf->data) buf->data[buf->offset] = '\0';
  buf->length = 0;
  return buf;
}

// Removes up to count bytes at position, clamped to the data. Removal at the front only advances
// the offset, which makes consuming input cheap, until the offset exceeds threshold. With offset
// 0, length 10, count 4 and threshold 3, the offset becomes 4 and the 6 remaining bytes and their
// NUL move to the start. Removal further in moves the tail at once.
buffer* BufferStrip(buffer* buf, size_t position, size_t count, size_t threshold) {
  if (buf->length == 0 || position >= buf->length) return buf;
  if (count > buf->length - position) count = buf->length - position;
  if (count == buf->length) {
    buf->data[buf->offset] = '\0';
    buf->length = 0;
    return buf;
  }
  buf->length -= count;
  char* start = buf->data + buf->offset;
  if (position > 0) {
    // The tail with its NUL moves down over the removed range.
    memmove(start + position, start + position + count, buf->length - position + 1);
    return buf;
  }
  buf->offset += count;
  if (buf->offset > threshold) {
    memmove(buf->data, buf->data + buf->offset, buf->length + 1);
    buf->offset = 0;
  }
  return buf;
}

buffer* BufferStripFirst(buffer* buf, size_t count, size_t threshold) {
  return BufferStrip(buf, 0, count, threshold);
}

// The length already includes the n new bytes on return, though they are uninitialised: the caller
// must fill them all or cut the rest with BufferStripLen. The pointer holds only until the storage
// next grows or is compacted.
char* BufferExtend(buffer* buf, size_t n) {
  size_t used = buf->offset + buf->length;
  if (n > SIZE_MAX - used - 1 - kGrowthSlack) return nullptr;
  if (used + n + 1 > buf->capacity) {
    size_t want = used + n + 1 + kGrowthSlack;
    char* grown = static_cast<char*>(realloc(buf->data, want));
    if (!grown) return nullptr;
    buf->data = grown;
    buf->capacity = want;
  }
  char* at = buf->data + used;
  buf->length += n;
  buf->data[buf->offset + buf->length] = '\0';
  return at;
}

buffer* BufferStripLen(buffer* buf, size_t n) {
  if (n < buf->length) {
    buf->length = n;
    buf->data[buf->offset + n] = '\0';
  }
  return buf;
}

// Removes at most one line end from the front and returns its size. A lone '\r' gives 0, even when
// its '\n' has yet to be appended. The offset moves without compaction.
int BufferStripCrlf(buffer* buf) {
  if (buf->length == 0) return 0;
  const char* p = buf->data + buf->offset;
  int strip = 0;
  if (p[0] == '\n')
    strip = 1;
  else if (buf->length >= 2 && p[0] == '\r' && p[1] == '\n')
    strip = 2;
  buf->offset += strip;
  buf->length -= strip;
  return strip;
}

size_t BufferLen(const buffer* buf) { return buf->length; }

int IsBufferEmpty(const buffer* buf) { return buf->length == 0; }

// Gives a buffer without storage a single NUL byte, so null means only exhausted memory. Later
// growth or compaction invalidates the pointer.
char* BufferString(buffer* buf) {
  if (!buf->data) {
    buf->data = static_cast<char*>(calloc(1, 1));
    if (!buf->data) return nullptr;
    buf->capacity = 1;
    buf->offset = 0;
    buf->length = 0;
  }
  return buf->data + buf->offset;
}

// Only sets a flag: data may still be waiting when BufferEOF reports 1, and appends do not check
// it.
buffer* BufferFinish(buffer* buf) {
  buf->eof = 1;
  return buf;
}

int BufferEOF(const buffer* buf) { return buf->eof; }

int BufferSwap(buffer* a, buffer* b) {
  if (!a || !b) return 1;
  if (a == b) return 0;
  // Swapping the whole records exchanges storage, offset and eof flag without copying data;
  // pointers to a and b themselves stay valid.
  buffer tmp = *a;
  *a = *b;
  *b = tmp;
  return 0;
}

// A single write call that may accept only part of the data. Nothing is consumed here; the caller
// strips what the result says was written.
ssize_t BufferWrite(int fd, const buffer* buf) {
  if (!buf->length) return 0;
  return write(fd, buf->data + buf->offset, buf->length);
}

int BufferWriteLen(int fd, const buffer* buf, size_t n) {
  if (n > buf->length) n = buf->length;
  if (n == 0) return 0;
  ssize_t written = write(fd, buf->data + buf->offset, n);
  // A short write counts as failure like an error, and how much went out is not reported.
  return written < 0 || static_cast<size_t>(written) < n ? 1 : 0;
}

int BufferFWrite(FILE* f, const buffer* buf) { return BufferFWriteLen(f, buf, buf->length); }

int BufferFWriteLen(FILE* f, const buffer* buf, size_t n) {
  if (n > buf->length) n = buf->length;
  if (n == 0) return 0;
  return fwrite(buf->data + buf->offset, 1, n, f) < n ? 1 : 0;
}

size_t BufferDump(const buffer* buf) {
  for (size_t i = 0; i < buf->length; ++i)
    printf("[%d]", static_cast<int>(static_cast<signed char>(buf->data[buf->offset + i])));
  return buf->length;
}

int strip_white(const char** text, size_t* length) {
  const char* p = *text;
  size_t n = *length;
  // The cast matters: isspace is undefined for negative char values other than EOF. Only the
  // caller's pointer and length change, so " a b " of length 5 becomes "a b" of length 3 within
  // the same text.
  while (n && isspace(static_cast<unsigned char>(*p))) {
    ++p;
    --n;
  }
  while (n && isspace(static_cast<unsigned char>(p[n - 1]))) --n;
  *text = p;
  *length = n;
  return 0;
}

// ---------------------------------------------------------------------------
// CBuffer: storage in whole multiples of 4096 bytes; the front is compacted only
// when more room is asked for. Failed growth leaves the object unchanged.

namespace {

constexpr size_t kBlockStep = 4096;

// Converts into `out` (room for capacity 16-bit units) and returns the units
// written before the terminator.
size_t ansi_to_utf16(const char* s, char16_t* out, size_t capacity) {
  MakeUnicodeStringFromAnsi(s, out, capacity);
  return wcslen(out);
}

}  // namespace

CBuffer::CBuffer() : m_storage(nullptr), m_cursor(nullptr), m_capacity(0), m_size(0) {}

CBuffer::~CBuffer() { free(m_storage); }

// Moves rather than copies: the storage changes owner and other is left empty, so that two
// destructors never free the same block. Self-assignment must return early, or the block would be
// freed first.
CBuffer& CBuffer::operator=(CBuffer& other) {
  if (&other == this) return *this;
  free(m_storage);
  m_storage = other.m_storage;
  m_cursor = other.m_cursor;
  m_capacity = other.m_capacity;
  m_size = other.m_size;
  other.Reset();
  return *this;
}

// Forgets the storage without freeing it; the caller must already have freed it or handed it on.
void CBuffer::Reset() {
  m_storage = nullptr;
  m_cursor = nullptr;
  m_capacity = 0;
  m_size = 0;
}

CBuffer* CBuffer::Empty() {
  m_size = 0;
  return this;
}

// Neither allocates nor checks: n bytes from the cursor must already lie within the storage.
CBuffer* CBuffer::SetSize(size_t n) {
  m_size = n;
  return this;
}

void CBuffer::Compact() {
  if (m_cursor && m_cursor != m_storage) {
    memmove(m_storage, m_cursor, m_size);
    m_cursor = m_storage;
  }
}

// Grows the storage to at least `needed` bytes, in whole 4096-byte steps,
// keeping the cursor's place.
bool CBuffer::Grow(size_t needed) {
  if (needed <= m_capacity) return true;
  if (needed > SIZE_MAX - (kBlockStep - 1)) return false;
  // Rounds up to whole steps: 5000 gives (5000 + 4095) / 4096 = 2 steps, or 8192 bytes.
  size_t want = (needed + kBlockStep - 1) / kBlockStep * kBlockStep;
  size_t cursor_pos = m_cursor ? static_cast<size_t>(m_cursor - m_storage) : 0;
  char* grown = static_cast<char*>(realloc(m_storage, want));
  if (!grown) return false;
  m_storage = grown;
  m_cursor = grown + cursor_pos;
  m_capacity = want;
  return true;
}

// Offers room for n bytes behind the data without counting them: m_size changes only when
// ReleaseBuffer reports how many were written. Compacting first is required because Grow measures
// from the start of the storage. Pointers into the block taken earlier may no longer hold.
char* CBuffer::LockBufferForAdd(size_t n) {
  if (n == 0) return m_cursor;
  Compact();
  if (n > SIZE_MAX - m_size || !Grow(n + m_size)) return nullptr;
  return m_storage + m_size;
}

bool CBuffer::ReleaseBuffer(size_t n) {
  // The consumed front takes up capacity too, so it is counted before the free room is compared
  // with n.
  size_t used = m_cursor ? static_cast<size_t>(m_cursor - m_storage) + m_size : 0;
  if (n > m_capacity - used) return false;
  if (!m_cursor) m_cursor = m_storage;
  m_size += n;
  return true;
}

// Returns the offset from the cursor at which the bytes were placed, or -1. Offsets survive
// reallocation, unlike pointers, but shift once data is consumed from the front.
ssize_t CBuffer::AddToBuffer(const void* bytes, size_t n) {
  ssize_t at = static_cast<ssize_t>(m_size);
  if (n == 0) return at;
  // The bytes may be part of this block's own data, which compaction and
  // realloc move: follow them by their place relative to the cursor.
  const char* src = static_cast<const char*>(bytes);
  bool inside = m_cursor && src >= m_cursor && src < m_cursor + m_size;
  // With the cursor at 100 and the source at 110, rel is 10; after compaction the same bytes are
  // found at m_storage + 10.
  size_t rel = inside ? static_cast<size_t>(src - m_cursor) : 0;
  char* dest = LockBufferForAdd(n);
  if (!dest) return -1;
  if (inside) src = m_cursor + rel;
  memmove(dest, src, n);
  if (!ReleaseBuffer(n)) return -1;
  return at;
}

// n is the total capacity wanted, counted from the start of the storage, not extra free room.
bool CBuffer::Reserve(size_t n) { return Grow(n); }

// Takes up to *n bytes and sets *n to the number taken; a short read still returns true, and only
// an empty buffer returns false. A null destination skips the bytes.
bool CBuffer::ReadFromBuffer(void* destination, size_t* n) {
  if (m_size == 0) {
    *n = 0;
    return false;
  }
  size_t take = *n < m_size ? *n : m_size;
  if (destination) memcpy(destination, m_cursor, take);
  m_cursor += take;
  m_size -= take;
  *n = take;
  return true;
}

bool CBuffer::DeleteFromBuffer(size_t position, size_t n) {
  // Unlike BufferStrip, a range reaching past the data is refused, not clamped. The subtraction
  // avoids overflow in position + n.
  if (position > m_size || n > m_size - position) return false;
  if (n == 0) return true;
  if (position == 0) {
    m_cursor += n;
  } else {
    memmove(m_cursor + position, m_cursor + position + n, m_size - position - n);
  }
  m_size -= n;
  return true;
}

// Overwrites from position on and does not shift later data; the block grows only when the range
// passes its end. With size 4, position 6 and n 2, bytes 4 and 5 are zeroed and the size becomes
// 8.
bool CBuffer::InsertToBuffer(const void* bytes, size_t n, size_t position) {
  if (position > SIZE_MAX - n) return false;
  size_t end = position + n;
  if (end > m_size) {
    size_t old_size = m_size;
    if (!LockBufferForAdd(end - m_size)) return false;
    if (position > old_size) memset(m_storage + old_size, 0, position - old_size);
    if (!m_cursor) m_cursor = m_storage;
    m_size = end;
  }
  if (n) memcpy(m_cursor + position, bytes, n);
  return true;
}

bool CBuffer::ReleaseExtra() {
  Compact();
  // Handled apart because realloc to size 0 may free the block and return null, which would look
  // like a failed shrink.
  if (m_size == 0) {
    free(m_storage);
    Reset();
    return true;
  }
  if (m_capacity != m_size) {
    char* shrunk = static_cast<char*>(realloc(m_storage, m_size));
    if (!shrunk) abort();
    m_storage = shrunk;
    m_cursor = shrunk;
    m_capacity = m_size;
  }
  return true;
}

char* CBuffer::Detach(size_t* size) {
  // Compaction puts the data at the start of the allocation, so the returned pointer can be given
  // to free() by its new owner. An empty buffer yields null.
  ReleaseExtra();
  char* storage = m_storage;
  if (size) *size = m_size;
  Reset();
  return storage;
}

ssize_t CBuffer::AddWStringToBuffer(const char16_t* s) {
  return AddToBuffer(s, 2 * (wcslen(s) + 1));
}

ssize_t CBuffer::AddWStringToBuffer(const char* s) {
  size_t len = strlen(s);
  if (len > (SIZE_MAX - 2) / 2) return -1;
  // Reserves one 16-bit unit per input byte plus the terminator; ReleaseBuffer later counts only
  // the units actually produced.
  size_t room = 2 * len + 2;
  ssize_t at = static_cast<ssize_t>(m_size);
  char* dest = LockBufferForAdd(room);
  if (!dest) return -1;
  size_t units;
  if (reinterpret_cast<uintptr_t>(dest) % alignof(char16_t) == 0) {
    units = ansi_to_utf16(s, reinterpret_cast<char16_t*>(dest), len + 1);
  } else {
    // An odd data size leaves the free space unaligned for 16-bit stores.
    char16_t* tmp = static_cast<char16_t*>(malloc(room));
    if (!tmp) return -1;
    units = ansi_to_utf16(s, tmp, len + 1);
    memcpy(dest, tmp, 2 * units + 2);
    free(tmp);
  }
  if (!ReleaseBuffer(2 * units + 2)) return -1;
  return at;
}

// Drops a trailing terminator of `width` zero bytes so that the next string
// continues the last one; true when one was dropped.
bool CBuffer::DropTrailingZeros(size_t width) {
  if (m_size < width) return false;
  for (size_t i = m_size - width; i < m_size; ++i)
    if (m_cursor[i] != 0) return false;
  m_size -= width;
  return true;
}

// Joins s to a preceding string by overwriting its terminator: "ab" followed by "cd" becomes
// "abcd" with one NUL, and the result is 2, where the new part begins. Data that does not end in a
// zero byte is simply extended.
ssize_t CBuffer::AppendStringToBuffer(const char* s) {
  bool dropped = DropTrailingZeros(1);
  ssize_t at = AddToBuffer(s, strlen(s) + 1);
  if (at < 0 && dropped) m_size += 1;  // the terminator is still in place
  return at;
}

ssize_t CBuffer::AppendWStringToBuffer(const char16_t* s) {
  bool dropped = DropTrailingZeros(2);
  ssize_t at = AddWStringToBuffer(s);
  if (at < 0 && dropped) m_size += 2;
  return at;
}

ssize_t CBuffer::AppendWStringToBuffer(const char* s) {
  bool dropped = DropTrailingZeros(2);
  ssize_t at = AddWStringToBuffer(s);
  if (at < 0 && dropped) m_size += 2;
  return at;
}

// Treats the data as strings separated by NULs; the last may lack its NUL. "ab" and "cd" start at
// 0 and 3, and position 6 ends the search. Lengths are compared first, so a mere prefix does not
// count as a match.
bool CBuffer::IsUniqueString(const char* s) const {
  size_t want = strlen(s);
  size_t pos = 0;
  while (pos < m_size) {
    const char* seg = m_cursor + pos;
    const void* nul = memchr(seg, 0, m_size - pos);
    size_t seg_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - seg) : m_size - pos;
    if (seg_len == want) {
      if (_strnicmp_ascii(seg, s, want) == 0) return false;
    }
    pos += seg_len + 1;
  }
  return true;
}

// A record is the id, the payload length without this 8-byte header, then the payload, in host
// byte order. No padding is added, so a record can start at an odd address and the fields are
// stored with memcpy.
bool CBuffer::AddRawAttribute(uint32_t id, const void* bytes, size_t n) {
  if (n > UINT32_MAX || n > SIZE_MAX - 8) return false;
  char* dest = LockBufferForAdd(8 + n);
  if (!dest) return false;
  uint32_t len = static_cast<uint32_t>(n);
  memcpy(dest, &id, 4);
  memcpy(dest + 4, &len, 4);
  if (n) memcpy(dest + 8, bytes, n);
  return ReleaseBuffer(8 + n);
}

bool CBuffer::AddRawAttributeDWORD(uint32_t id, uint32_t value) { return AddRawAttribute(id, &value, 4); }

bool CBuffer::AddRawAttributePTR(uint32_t id, const void* pointer) {
  static_assert(sizeof pointer == 8, "attribute records carry 8-byte pointers");
  // Stores the address itself, not what it points to, so the record is useful only while that
  // object lives.
  return AddRawAttribute(id, &pointer, sizeof pointer);
}

bool CBuffer::AddRawAttributeStringW(uint32_t id, const char16_t* s) {
  return AddRawAttribute(id, s, 2 * (wcslen(s) + 1));
}

bool CBuffer::AddRawAttributeStringA(uint32_t id, const char* s) {
  size_t len = strlen(s);
  if (len > (SIZE_MAX - 2) / 2) return false;
  char16_t* tmp = static_cast<char16_t*>(malloc(2 * len + 2));
  if (!tmp) return false;
  // Converted aside first because the header needs the final length, terminator included, before
  // the payload is written.
  size_t units = ansi_to_utf16(s, tmp, len + 1);
  bool ok = AddRawAttribute(id, tmp, 2 * units + 2);
  free(tmp);
  return ok;
}
