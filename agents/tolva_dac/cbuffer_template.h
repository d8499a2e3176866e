// A growable buffer of characters that keeps its data terminated by a NUL
// and grows in steps of m_nBufferStep; the list escaper writes into it. Owns
// its allocation. Growth failure is a result (null, -1 or 0), never an exit,
// so the caller decides.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

template <typename T>
class CBufferTemplate {
 public:
  static constexpr size_t m_nBufferStep = 4096;

  CBufferTemplate() = default;
  CBufferTemplate(const CBufferTemplate&) = delete;
  CBufferTemplate& operator=(const CBufferTemplate&) = delete;
  ~CBufferTemplate() { free(m_pAlloc); }

  CBufferTemplate& operator+=(T c) {
    AddToBuffer(&c, 1);
    return *this;
  }

  // The length before the append, or -1 when the buffer cannot grow.
  long AddToBuffer(const T* data, size_t count) {
    const long before = (long)m_nLength;
    if (count == 0) return before;
    T* room = GetBufferSetSize(count);
    if (!room) return -1;
    memmove(room, data, count * sizeof(T));
    ReleaseBuffer((long)count);
    return before;
  }

  // Room for count more elements after the data; null when it cannot grow.
  T* GetBufferSetSize(size_t count) {
    if (count == 0) return m_pAlloc ? m_pAlloc + m_nStart : nullptr;
    if (m_nStart != 0) {
      memmove(m_pAlloc, m_pAlloc + m_nStart, (m_nLength + 1) * sizeof(T));
      m_nStart = 0;
    }
    if (count > ((size_t)-1) / 2 - m_nLength - m_nBufferStep) return nullptr;
    // The NUL after the data needs one more element than count + length.
    if (m_nCapacity < count + m_nLength + 1) {
      const size_t capacity = m_nBufferStep * ((count + m_nLength + m_nBufferStep) / m_nBufferStep);
      T* grown = static_cast<T*>(realloc(m_pAlloc, capacity * sizeof(T)));
      if (!grown) return nullptr;
      if (!m_pAlloc) grown[0] = 0;
      m_pAlloc = grown;
      m_nCapacity = capacity;
    }
    return m_pAlloc + m_nLength;
  }

  // Commits count elements written after the data (-1: as many as the
  // terminated text there holds) and terminates; 1, or 0 when they would
  // not fit the capacity.
  int ReleaseBuffer(long count) {
    if (!m_pAlloc) return count == 0 || count == -1 ? 1 : 0;
    T* end = m_pAlloc + m_nStart + m_nLength;
    const size_t room = m_nCapacity - m_nStart - m_nLength;
    if (count == -1) {
      size_t n = 0;
      while (n < room && end[n]) n++;
      if (n == room) return 0;
      count = (long)n;
    }
    if (count < 0 || (size_t)count + 1 > room) return 0;
    m_nLength += (size_t)count;
    m_pAlloc[m_nStart + m_nLength] = 0;
    return 1;
  }

  // Elements of text with its terminating NUL; 0 for none.
  static size_t CalcSize(const T* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) n++;
    return n + 1;
  }

  const T* data() const { return m_pAlloc ? m_pAlloc + m_nStart : nullptr; }
  size_t length() const { return m_nLength; }
  size_t capacity() const { return m_nCapacity; }

 private:
  T* m_pAlloc = nullptr;   // start of the allocation
  size_t m_nCapacity = 0;  // elements allocated
  size_t m_nLength = 0;    // elements of data
  size_t m_nStart = 0;     // position of the first data element
};

// Appends text escaped for escapeget and one separator: a newline becomes
// the escape and "n", a separator or escape character gets the escape in
// front. 0, or -1 when the buffer cannot grow.
int escapeput(CBufferTemplate<char>* buffer, const char* text, char separator, char escape);
