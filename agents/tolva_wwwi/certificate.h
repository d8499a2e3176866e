// The web interface's self-signed certificate, made once by the openssl
// command-line tool when the certificate file is missing.
#pragma once

#include <cstddef>

// The common name: the host's name when listen_addr is a dotted IPv4
// address, else listen_addr itself; only its first line; at most 511
// characters. Written into name (capacity len).
void wwwi_common_name(const char* listen_addr, char* name, size_t len);

// Runs the tool once, without a shell, to write a new RSA key and a
// certificate for common_name into path (owner-only mode). 0 on success,
// 1 when the tool cannot be run or does not exit with status 0.
int wwwi_create_certificate(const char* path, const char* common_name);
