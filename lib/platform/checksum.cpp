// Chainable checksums over byte blocks: CRC-16/CCITT (XMODEM with start 0),
// the IEEE 802.3 CRC-32 chained the way zlib's crc32 is, and a 64-bit pair of
// CRC-32s over the two halves of a block. Pure functions; tables built at compile time.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/buffer.h"

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_crc32_table();
static_assert(kCrc16[1] == 0x1021 && kCrc32[1] == 0x77073096u);

}  // namespace

uint16_t c_crc16(const void* bytes, size_t n, uint16_t start) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint16_t crc = start;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

uint32_t c_crc32(const void* bytes, size_t n, uint32_t previous) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t crc = ~previous;
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kCrc32[(crc ^ p[i]) & 0xFF];
  return ~crc;
}

uint64_t double_crc32(const void* bytes, size_t n, uint64_t seed) {
  if (n == 0) return seed;
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t half = n / 2;
  uint64_t high = c_crc32(p, half, static_cast<uint32_t>(seed >> 32));
  uint64_t low = c_crc32(p + half, n - half, static_cast<uint32_t>(seed));
  return high << 32 | low;
}
