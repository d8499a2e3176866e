// SHA-256 for the stand-in daemon's request log: the digest of a passed
// file's content, so tests can tell which bytes the daemon saw. Owns nothing
// but its running state; never used for anything security-related.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_ctx {
    uint32_t h[8];
    uint64_t total;
    unsigned char block[64];
    size_t used;
};

void sha256_init(sha256_ctx* c);
void sha256_update(sha256_ctx* c, const void* data, size_t len);
// Lower-case hexadecimal digest (64 characters).
std::string sha256_hex(sha256_ctx* c);
