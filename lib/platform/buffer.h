// Byte buffers and checksums.
// `buffer`: a growable byte string with a read offset (consumed bytes leave the
// front by moving the offset) and a NUL always kept after the data, so the data
// doubles as a C string. `CBuffer`: a growable byte block in 4096-byte steps that
// builds binary records (attributes, 16-bit strings). c_crc16/c_crc32/double_crc32:
// chainable checksums. Neither container locks; each belongs to one owner.
// Appends that run out of memory report it (null / -1 / false) and leave the object
// unchanged; nothing here logs or ends the process, except CBuffer::ReleaseExtra
// when a shrink fails (abort).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct buffer {
  char* data;       // storage, owned; null until the first append
  size_t length;    // number of data bytes
  size_t capacity;  // allocated size of the storage
  size_t offset;    // position in the storage of the first data byte
  uint8_t eof;      // end of data marked by the producer
};
typedef buffer buffer_t;

buffer* BufferInit(size_t initial_capacity);
void BufferFree(buffer* buf);
buffer* BufferCat(buffer* buf, const void* bytes, size_t n);
buffer* BufferCatS(buffer* buf, const char* s);
buffer* BufferCatS0(buffer* buf, const char* s);
buffer* BufferCatPrintF(buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
buffer* BufferCatVPrintF(buffer* buf, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
buffer* BufferCatBuffer(buffer* buf, const buffer* source);
buffer* BufferClear(buffer* buf);
buffer* BufferStrip(buffer* buf, size_t position, size_t count, size_t threshold);
buffer* BufferStripFirst(buffer* buf, size_t count, size_t threshold);
buffer* BufferStripLen(buffer* buf, size_t n);
// Makes room for n more bytes at the end and counts them as data: the caller
// fills them in place (a read straight into the buffer) and cuts back with
// BufferStripLen what it did not fill. Null when memory is short.
char* BufferExtend(buffer* buf, size_t n);
int BufferStripCrlf(buffer* buf);
size_t BufferLen(const buffer* buf);
int IsBufferEmpty(const buffer* buf);
char* BufferString(buffer* buf);
buffer* BufferFinish(buffer* buf);
int BufferEOF(const buffer* buf);
int BufferSwap(buffer* a, buffer* b);
ssize_t BufferWrite(int fd, const buffer* buf);
int BufferWriteLen(int fd, const buffer* buf, size_t n);
int BufferFWrite(FILE* f, const buffer* buf);
int BufferFWriteLen(FILE* f, const buffer* buf, size_t n);
size_t BufferDump(const buffer* buf);
int strip_white(const char** text, size_t* length);

// Growable byte block. Appends return the offset from the cursor at which the
// appended bytes start, which is how records locate their variable parts.
class CBuffer {
 public:
  CBuffer();
  virtual ~CBuffer();
  CBuffer(const CBuffer&) = delete;  // the storage has one owner; use operator= to hand it over
  CBuffer& operator=(CBuffer& other);  // takes over other's storage and empties it

  void Reset();  // forgets the storage without freeing it
  CBuffer* Empty();
  char* GetBuffer() const { return m_storage; }
  char* GetData() const { return m_size ? m_cursor : nullptr; }
  size_t GetSize() const { return m_size; }
  CBuffer* SetSize(size_t n);
  char* LockBufferForAdd(size_t n);
  bool ReleaseBuffer(size_t n);
  ssize_t AddToBuffer(const void* bytes, size_t n);
  bool Reserve(size_t n);
  bool ReadFromBuffer(void* destination, size_t* n);
  bool DeleteFromBuffer(size_t position, size_t n);
  bool InsertToBuffer(const void* bytes, size_t n, size_t position);
  bool ReleaseExtra();
  char* Detach(size_t* size);

  ssize_t AddWStringToBuffer(const char16_t* s);
  ssize_t AddWStringToBuffer(const char* s);
  ssize_t AppendStringToBuffer(const char* s);
  ssize_t AppendWStringToBuffer(const char16_t* s);
  ssize_t AppendWStringToBuffer(const char* s);
  bool IsUniqueString(const char* s) const;

  bool AddRawAttribute(uint32_t id, const void* bytes, size_t n);
  bool AddRawAttributeDWORD(uint32_t id, uint32_t value);
  bool AddRawAttributePTR(uint32_t id, const void* pointer);
  bool AddRawAttributeStringW(uint32_t id, const char16_t* s);
  bool AddRawAttributeStringA(uint32_t id, const char* s);

  size_t GetCapacity() const { return m_capacity; }

 private:
  bool Grow(size_t needed);
  void Compact();
  bool DropTrailingZeros(size_t width);

  char* m_storage;
  char* m_cursor;
  size_t m_capacity;
  size_t m_size;
};

// CRC-16/CCITT (polynomial 0x1021, MSB first, no final inversion); start 0 gives XMODEM.
uint16_t c_crc16(const void* bytes, size_t n, uint16_t start);
// CRC-32 of IEEE 802.3, chained like zlib's crc32: previous 0 starts a new checksum.
uint32_t c_crc32(const void* bytes, size_t n, uint32_t previous);
// High half: c_crc32 of the first n/2 bytes with the seed's high half; low half: of the rest.
uint64_t double_crc32(const void* bytes, size_t n, uint64_t seed);
