// The event-log record that travels to the scanning daemon: a 24-byte header
// of 32-bit words (machine byte order) followed by three UTF-16LE texts,
// built in a CBuffer. The record never exceeds EL_RECORD_MAX bytes on the
// queue; the sender drops larger ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/buffer.h"

struct _DISKLOG_WARNING_RECORD {
  uint32_t header_size;  // always 24
  uint32_t source;       // event-log source id of the program
  uint32_t level;        // priority2elevel of the line's priority
  uint32_t text1;        // offset of the message text from the record start
  uint32_t text2;        // offset of the second (empty) text
  uint32_t text3;        // offset of the third (empty) text
};
static_assert(sizeof(_DISKLOG_WARNING_RECORD) == 24, "event-log header is 24 bytes");
static_assert(offsetof(_DISKLOG_WARNING_RECORD, text3) == 20, "event-log header layout");

constexpr size_t EL_RECORD_MAX = 8192;
constexpr long EL_MSG_TYPE = 1;

// A record under construction: a CBuffer that starts with the zeroed header.
template <class T>
class CParamStructHelper : public CBuffer {
 public:
  CParamStructHelper() {
    static const T zero{};
    AddToBuffer(&zero, sizeof zero);
  }
  ~CParamStructHelper() override = default;

  // The header, or null when the buffer could not be allocated.
  T* GetStruct() const { return reinterpret_cast<T*>(GetData()); }
  T* operator->() const { return GetStruct(); }

  // Appends a text of the locale's code set as UTF-16LE with its zero unit;
  // the offset from the record start, or 0 when it could not be added.
  uint32_t SetStringA(const char* text) {
    if (!GetStruct()) return 0;
    ssize_t off = AddWStringToBuffer(text);
    return off < 0 ? 0 : (uint32_t)off;
  }
};

// Builds the whole record (header, message, two empty texts); false when it
// could not be allocated.
bool el_build_record(CParamStructHelper<_DISKLOG_WARNING_RECORD>& rec, int source, unsigned level,
                     const char* text);
