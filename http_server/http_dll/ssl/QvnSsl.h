// The TLS layer: a thin interface over OpenSSL (libssl and libcrypto), which
// the programs do not link but open at run time, with either the 1.0 or the
// 1.1-and-later programming interface. TLS runs over two memory channels per
// connection, so callers move ciphertext between the channels and their own
// sockets. Owns the library handles, the entry-point table and the credential
// and context records it hands out; never touches a socket and never logs.
#pragma once

#include <cstddef>
#include <cstdint>

struct _qvn_sockaddr_t_;

enum _QVN_SSL_CERT_TYPE : int32_t {
  QVN_SSL_CERT_DER = 0,
  QVN_SSL_CERT_PEM = 1,
  QVN_SSL_CERT_PKCS12 = 2,
  QVN_SSL_CERT_ASN1 = 3,
};
enum _QVN_SSL_KEY_TYPE : int32_t {
  QVN_SSL_KEY_NONE = 0,
  QVN_SSL_KEY_PEM = 1,
  QVN_SSL_KEY_PEM2 = 2,
  QVN_SSL_KEY_DER_RSA = 3,
};
enum _QVN_SSL_INFO_TYPE : int32_t { QVN_SSL_INFO_PEER_CERTIFICATE = 0 };

// Protocol flags of a credential.
enum : unsigned {
  QVN_SSL_SSLV2 = 0x1,
  QVN_SSL_SSLV3 = 0x2,
  QVN_SSL_TLSV1 = 0x4,
  QVN_SSL_UNSUPPORTED_100 = 0x100,
  QVN_SSL_UNSUPPORTED_200 = 0x200,
  QVN_SSL_ASK_PEER_CERT = 0x400,
};

// Result codes; 0 is success.
enum : int {
  QVN_SSL_OK = 0,
  QVN_SSL_E_OPENSSL = 200,
  QVN_SSL_E_NOMETHOD = 201,
  QVN_SSL_E_ARGUMENT = 202,
  QVN_SSL_E_CERTIFICATE = 203,
  QVN_SSL_E_NOMEM = 204,
  QVN_SSL_E_WRITE_PLAIN = 207,
  QVN_SSL_E_FEED = 208,
  QVN_SSL_E_WANT_MORE = 209,
  QVN_SSL_E_NOLIBRARY = 210,
  QVN_SSL_E_SMALL_BUFFER = 211,
  QVN_SSL_E_FLAGS = 212,
};

// 0 accepts the peer's chain, anything else refuses it. The chain block holds
// each certificate as a 4-byte machine-order DER length and the DER bytes.
typedef int QvnVerifyTrustResult;
typedef QvnVerifyTrustResult (*QvnSslVerifyFn)(const void* chain, size_t length, void* user, void* reserved);

int QvnSslGlobalInit();
int QvnSslGlobalDeinit();
bool QvnSslIsGlobalInit();
int QvnSslGlobalSetSessionTimeout(unsigned seconds);
int QvnSslCreateCredential(const void* cert, size_t cert_len, _QVN_SSL_CERT_TYPE cert_type, const void* key,
                           size_t key_len, _QVN_SSL_KEY_TYPE key_type, const char16_t* password, void* reserved,
                           unsigned flags, void** out);
void QvnSslReleaseCredential(void* credential);
int QvnSslInitAsServer(void* credential, QvnSslVerifyFn verify, void* user, void** out);
int QvnSslInitAsClient(const short* host_name, _qvn_sockaddr_t_* address, void* credential, unsigned short* reserved,
                       unsigned flags, QvnSslVerifyFn verify, void* user, void** out);
void QvnSslReleaseContext(void* context);
bool QvnSslIsInInitState(void* context);
int QvnSslStart(void* context);
size_t QvnSslEncryptedDataReadyCount(void* context);
size_t QvnSslDecryptedDataReadyCount(void* context);
int QvnSslReadDecryptedData(void* context, void* buf, size_t* len);
int QvnSslReadEncryptedData(void* context, void* buf, size_t* len);
int QvnSslWriteDecryptedData(void* context, const void* data, size_t n);
int QvnSslWriteEncryptedData(void* context, const void* data, size_t n);
int QvnSslRehandshake(void* context);
int QvnSslShutdown(void* context);
int QvnSslGetContextInfo(void* context, _QVN_SSL_INFO_TYPE type, void* buf, size_t* len);
// Whether the loaded library speaks the 1.1-and-later interface (for tests and logs).
bool QvnSslIsInterface11();
