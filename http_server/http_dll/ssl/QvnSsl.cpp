// TLS over memory channels on an OpenSSL opened at run time. Owns the two
// library handles, the table of resolved entry points and the ex-data index
// under which each connection object carries its context record; all of them
// are written once by QvnSslGlobalInit before any worker runs and only read
// afterwards. The layer never touches a descriptor: callers move ciphertext.
// Stale entries of OpenSSL's per-thread error queue are cleared before every
// call whose outcome is read through SSL_get_error, so an old failure is
// never taken for a new one.
#include "ssl/QvnSsl.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/qvn_os.h"

namespace {

// These two shapes follow OpenSSL's two verification hooks: the first is called for single steps
// while the library walks the chain, the second replaces the whole walk. The server role installs
// the first, the client role the second.
typedef int (*verify_cb_t)(int, void*);
typedef int (*cert_verify_cb_t)(void*, void*);

// Entry points looked up by name in resolve(), with the library's opaque types passed as void*.
// The table comes from calloc, so a slot that was not found stays null. After a successful init
// the required slots can be called directly, but optional slots, the four method slots and those
// belonging to one interface generation need a null or g_interface11 test first.
struct _OPENSSL_FUNCTIONS {
  int (*SSL_library_init)();                                          // 0
  int (*OPENSSL_init_ssl)(uint64_t, const void*);                     // 1
  void* (*SSL_CTX_new)(const void*);                                  // 2
  void (*SSL_CTX_free)(void*);                                        // 3
  void* (*SSL_new)(void*);                                            // 4
  void (*SSL_free)(void*);                                            // 5
  int (*SSL_read)(void*, void*, int);                                 // 6
  int (*SSL_write)(void*, const void*, int);                          // 7
  int (*SSL_get_error)(const void*, int);                             // 8
  int (*SSL_shutdown)(void*);                                         // 9
  void (*SSL_set_accept_state)(void*);                                // 10
  unsigned long (*ERR_get_error)();                                   // 11
  void (*ERR_error_string_n)(unsigned long, char*, size_t);           // 12
  void (*ERR_clear_error)();                                          // 13
  void (*SSL_load_error_strings)();                                   // 14
  void (*ERR_free_strings)();                                         // 15
  void (*ERR_remove_state)(unsigned long);                            // 16
  void (*ENGINE_cleanup)();                                           // 17
  void (*CONF_modules_unload)(int);                                   // 18
  void (*EVP_cleanup)();                                              // 19
  void (*CRYPTO_cleanup_all_ex_data)();                               // 20
  void* (*BIO_new)(const void*);                                      // 21
  const void* (*BIO_s_mem)();                                         // 22
  void (*SSL_set_bio)(void*, void*, void*);                           // 23
  void* (*SSL_get_rbio)(const void*);                                 // 24
  void* (*SSL_get_wbio)(const void*);                                 // 25
  // Filled on a 1.0 library only; its counterpart SSL_get_state is filled on 1.1 only.
  // QvnSslIsInInitState chooses between them by g_interface11.
  int (*SSL_state)(const void*);                                      // 26
  int (*SSL_get_state)(const void*);                                  // 27
  int (*SSL_pending)(const void*);                                    // 28
  void (*SSL_set_connect_state)(void*);                               // 29
  size_t (*BIO_ctrl_pending)(void*);                                  // 30
  int (*BIO_read)(void*, void*, int);                                 // 31
  int (*BIO_write)(void*, const void*, int);                          // 32
  const void* (*SSLv2_method)();                                      // 33
  const void* (*SSLv3_method)();                                      // 34
  const void* (*TLSv1_method)();                                      // 35
  const void* (*SSLv23_method)();                                     // 36
  int (*BIO_free)(void*);                                             // 37
  int (*SSL_CTX_use_PrivateKey)(void*, void*);                        // 38
  int (*SSL_CTX_use_certificate)(void*, void*);                       // 39
  void* (*SSL_get_peer_certificate)(const void*);                     // 40
  int (*SSL_CTX_use_PrivateKey_ASN1)(int, void*, const unsigned char*, long);  // 41
  int (*SSL_CTX_use_certificate_ASN1)(void*, int, const unsigned char*);       // 42
  void (*SSL_CTX_set_verify_depth)(void*, int);                       // 43
  void* (*d2i_PKCS12_bio)(void*, void**);                             // 44
  int (*PKCS12_parse)(void*, const char*, void**, void**, void**);    // 45
  int (*SSL_do_handshake)(void*);                                     // 46
  void (*SSL_CTX_set_verify)(void*, int, verify_cb_t);                // 47
  void (*SSL_CTX_set_cert_verify_callback)(void*, cert_verify_cb_t, void*);  // 48
  void* (*PEM_read_bio_X509)(void*, void**, void*, void*);            // 49
  void* (*PEM_read_bio_PrivateKey)(void*, void**, void*, void*);      // 50
  int (*SSL_renegotiate)(void*);                                      // 51
  int (*SSL_renegotiate_pending)(const void*);                        // 52
  int (*i2d_X509)(void*, unsigned char**);                            // 53
  int (*sk_num)(const void*);                                         // 54
  void* (*sk_value)(const void*, int);                                // 55
  void (*OPENSSL_add_all_algorithms_noconf)();                        // 56
  int (*SSL_get_ex_new_index)(long, void*, void*, void*, void*);      // 57
  int (*SSL_set_ex_data)(void*, int, void*);                          // 58
  void* (*SSL_get_ex_data)(const void*, int);                         // 59
  void* (*X509_STORE_CTX_get_ex_data)(const void*, int);              // 60
  int (*SSL_get_ex_data_X509_STORE_CTX_idx)();                        // 61
  // Filled on 1.1 only, where ex_new_index_11 calls it to stand in for SSL_get_ex_new_index.
  int (*CRYPTO_get_ex_new_index)(int, long, void*, void*, void*, void*);  // 62
  // Beyond the 63 slots: the frees of what the credential reads (without them
  // every credential leaks its certificate and key), the chain of a
  // verification store, and the control call that turns SSLv2 and SSLv3 off
  // on a 1.0 library. All optional.
  void (*X509_free)(void*);
  void (*EVP_PKEY_free)(void*);
  void (*PKCS12_free)(void*);
  // Holds X509_STORE_CTX_get_chain on 1.0 and X509_STORE_CTX_get0_chain on 1.1, so call_trust
  // needs no case distinction. Neither result is freed by the caller here.
  void* (*X509_STORE_CTX_get_chain)(const void*);
  void* (*X509_STORE_CTX_get0_untrusted)(const void*);
  long (*SSL_CTX_ctrl)(void*, int, long, void*);
  int (*SSL_CTX_check_private_key)(const void*);
};

_qvn_dll_t_* _hLibSsl;
_qvn_dll_t_* _hLibCrypto;
_OPENSSL_FUNCTIONS* _hOpenSSLFunctions;
// Slot number under which make_context stores the record in each SSL object and record_of_store
// finds it again. It is -1 outside the span between init and deinit.
int _hDataIndex = -1;
// True when the library offers the 1.1 style interface (1.1 and later), false for 1.0. resolve()
// decides it from the symbols found, and it selects the init call, the state query and the way the
// protocol floor is set.
bool g_interface11;

// Result of QvnSslCreateCredential, which owns one reference to ctx. The creation flags are kept
// because the server role later tests them for the client certificate request and the client role
// demands an exact match.
struct credential_t {
  void* ctx;
  unsigned flags;
};

// One connection. ctx is borrowed from a credential unless owns_ctx is set, and only then does the
// release free it. The SSL object holds a plain pointer back to this record, so the record must
// not be freed or moved while ssl is alive.
struct context_t {
  void* ssl;
  void* ctx;
  uint8_t server;
  uint8_t owns_ctx;
  QvnSslVerifyFn verify;
  void* user;
};

constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
// The finished handshake has a different number in each interface generation: 1 from
// SSL_get_state, 3 from SSL_state. Comparing with the wrong one would report a finished connection
// as still in its handshake.
constexpr int kTlsStateOk11 = 1;   // TLS_ST_OK
constexpr int kSslStateOk10 = 3;   // SSL_ST_OK
constexpr int kEvpPkeyRsa = 6;
constexpr int kSslCtrlOptions10 = 32;
// SSLv2, SSLv3, TLS 1.0 and TLS 1.1 off on a 1.0 library.
constexpr long kSslOpNoBelowTls12_10 = 0x01000000L | 0x02000000L | 0x04000000L | 0x10000000L;
constexpr int kSslCtrlSetMinProtoVersion11 = 123;
constexpr long kTls12Version = 0x0303;

// Dereferences without a test, so it may run only once the table is published; the public
// functions check that before they get here.
_OPENSSL_FUNCTIONS& F() { return *_hOpenSSLFunctions; }

// Looks in the first library, then in the second, and stores the result even when it is null. A
// later call with another name may therefore reuse the same slot, as the renamed functions in
// resolve() do.
template <typename T>
bool LoadFunction(const char* name, T& slot, _qvn_dll_t_* first, _qvn_dll_t_* second) {
  void* p = first ? qvn_dlsym(first, name) : nullptr;
  if (!p && second) p = qvn_dlsym(second, name);
  slot = reinterpret_cast<T>(p);
  return p != nullptr;
}

// Fills the slots of setup and cleanup calls that 1.1 no longer needs, so that init and deinit can
// call them without asking for the generation.
void noop() {}

// Gives 1.1's CRYPTO_get_ex_new_index the five-argument shape of SSL_get_ex_new_index by putting
// class 0, the one for SSL objects, in front. It reads the global table, so the table must be
// published before the slot is called.
int ex_new_index_11(long argl, void* argp, void* a, void* b, void* c) {
  return _hOpenSSLFunctions->CRYPTO_get_ex_new_index(0, argl, argp, a, b, c);
}

// Fills the table and returns false if a required symbol is missing. The caller then frees the
// table and closes the libraries, so a partly filled table is never published.
bool resolve(_OPENSSL_FUNCTIONS& f) {
  _qvn_dll_t_* s = _hLibSsl;
  _qvn_dll_t_* c = _hLibCrypto;
  bool ok = true;
  // The argument is evaluated before the lambda runs, so the lookup takes place even after an
  // earlier miss; one miss is enough to keep ok false.
  auto need = [&ok](bool found) { ok = ok && found; };
  // SSL_library_init tells the generations apart: 1.0 exports it as a function, while 1.1 keeps
  // the name only as a macro and so has no such symbol.
  if (LoadFunction("SSL_library_init", f.SSL_library_init, s, c)) {
    need(LoadFunction("ERR_free_strings", f.ERR_free_strings, c, s));
    need(LoadFunction("ENGINE_cleanup", f.ENGINE_cleanup, c, s));
    need(LoadFunction("EVP_cleanup", f.EVP_cleanup, c, s));
    need(LoadFunction("CRYPTO_cleanup_all_ex_data", f.CRYPTO_cleanup_all_ex_data, c, s));
    need(LoadFunction("SSL_load_error_strings", f.SSL_load_error_strings, s, c));
    need(LoadFunction("SSL_state", f.SSL_state, s, c));
    need(LoadFunction("sk_num", f.sk_num, s, c));
    need(LoadFunction("sk_value", f.sk_value, s, c));
    need(LoadFunction("OPENSSL_add_all_algorithms_noconf", f.OPENSSL_add_all_algorithms_noconf, s, c));
    need(LoadFunction("SSL_get_ex_new_index", f.SSL_get_ex_new_index, s, c));
    LoadFunction("X509_STORE_CTX_get_chain", f.X509_STORE_CTX_get_chain, c, s);
    LoadFunction("SSL_CTX_ctrl", f.SSL_CTX_ctrl, s, c);
    g_interface11 = false;
  } else if (LoadFunction("OPENSSL_init_ssl", f.OPENSSL_init_ssl, s, c)) {
    f.ERR_free_strings = f.ENGINE_cleanup = f.EVP_cleanup = f.CRYPTO_cleanup_all_ex_data = noop;
    f.SSL_load_error_strings = f.OPENSSL_add_all_algorithms_noconf = noop;
    need(LoadFunction("SSL_get_state", f.SSL_get_state, s, c));
    // 1.1 exports the stack accessors under new names; storing them in the old slots keeps
    // call_trust the same for both generations.
    need(LoadFunction("OPENSSL_sk_num", f.sk_num, c, s));
    need(LoadFunction("OPENSSL_sk_value", f.sk_value, c, s));
    need(LoadFunction("CRYPTO_get_ex_new_index", f.CRYPTO_get_ex_new_index, c, s));
    f.SSL_get_ex_new_index = ex_new_index_11;
    LoadFunction("X509_STORE_CTX_get0_chain", f.X509_STORE_CTX_get_chain, c, s);
    LoadFunction("X509_STORE_CTX_get0_untrusted", f.X509_STORE_CTX_get0_untrusted, c, s);
    LoadFunction("SSL_CTX_ctrl", f.SSL_CTX_ctrl, s, c);
    g_interface11 = true;
  } else {
    return false;
  }
  need(LoadFunction("ERR_get_error", f.ERR_get_error, c, s));
  need(LoadFunction("ERR_error_string_n", f.ERR_error_string_n, c, s));
  need(LoadFunction("ERR_clear_error", f.ERR_clear_error, c, s));
  need(LoadFunction("ERR_remove_state", f.ERR_remove_state, c, s));
  need(LoadFunction("CONF_modules_unload", f.CONF_modules_unload, c, s));
  // Builds of OpenSSL differ in which protocol methods they export, so each may be missing and a
  // single one is enough. OpenSSLSelectMethod tests these slots before it uses them.
  bool v2 = LoadFunction("SSLv2_method", f.SSLv2_method, s, c);
  bool v3 = LoadFunction("SSLv3_method", f.SSLv3_method, s, c);
  bool t1 = LoadFunction("TLSv1_method", f.TLSv1_method, s, c);
  bool v23 = LoadFunction("SSLv23_method", f.SSLv23_method, s, c);
  // 1.1 renamed the version-flexible method; without it the flags would pick
  // TLSv1_method alone, a protocol that current clients refuse.
  if (!v23 && g_interface11) v23 = LoadFunction("TLS_method", f.SSLv23_method, s, c);
  need(v2 || v3 || t1 || v23);
  need(LoadFunction("SSL_CTX_new", f.SSL_CTX_new, s, c));
  need(LoadFunction("SSL_CTX_free", f.SSL_CTX_free, s, c));
  need(LoadFunction("SSL_new", f.SSL_new, s, c));
  need(LoadFunction("SSL_free", f.SSL_free, s, c));
  need(LoadFunction("SSL_read", f.SSL_read, s, c));
  need(LoadFunction("SSL_write", f.SSL_write, s, c));
  need(LoadFunction("SSL_get_error", f.SSL_get_error, s, c));
  need(LoadFunction("SSL_shutdown", f.SSL_shutdown, s, c));
  need(LoadFunction("SSL_set_accept_state", f.SSL_set_accept_state, s, c));
  need(LoadFunction("BIO_new", f.BIO_new, s, c));
  need(LoadFunction("BIO_s_mem", f.BIO_s_mem, s, c));
  need(LoadFunction("SSL_set_bio", f.SSL_set_bio, s, c));
  need(LoadFunction("SSL_get_rbio", f.SSL_get_rbio, s, c));
  need(LoadFunction("SSL_get_wbio", f.SSL_get_wbio, s, c));
  need(LoadFunction("SSL_pending", f.SSL_pending, s, c));
  need(LoadFunction("SSL_set_connect_state", f.SSL_set_connect_state, s, c));
  need(LoadFunction("BIO_ctrl_pending", f.BIO_ctrl_pending, s, c));
  need(LoadFunction("BIO_read", f.BIO_read, s, c));
  need(LoadFunction("BIO_write", f.BIO_write, s, c));
  need(LoadFunction("BIO_free", f.BIO_free, s, c));
  need(LoadFunction("SSL_CTX_use_PrivateKey", f.SSL_CTX_use_PrivateKey, s, c));
  need(LoadFunction("SSL_CTX_use_certificate", f.SSL_CTX_use_certificate, s, c));
  // 3.0 keeps the old name only as a macro over the new one.
  need(LoadFunction("SSL_get_peer_certificate", f.SSL_get_peer_certificate, s, c) ||
       LoadFunction("SSL_get1_peer_certificate", f.SSL_get_peer_certificate, s, c));
  need(LoadFunction("SSL_CTX_use_PrivateKey_ASN1", f.SSL_CTX_use_PrivateKey_ASN1, s, c));
  need(LoadFunction("SSL_CTX_use_certificate_ASN1", f.SSL_CTX_use_certificate_ASN1, s, c));
  need(LoadFunction("SSL_CTX_set_verify_depth", f.SSL_CTX_set_verify_depth, s, c));
  need(LoadFunction("d2i_PKCS12_bio", f.d2i_PKCS12_bio, s, c));
  need(LoadFunction("PKCS12_parse", f.PKCS12_parse, s, c));
  need(LoadFunction("SSL_do_handshake", f.SSL_do_handshake, s, c));
  need(LoadFunction("SSL_CTX_set_verify", f.SSL_CTX_set_verify, s, c));
  need(LoadFunction("SSL_CTX_set_cert_verify_callback", f.SSL_CTX_set_cert_verify_callback, s, c));
  need(LoadFunction("PEM_read_bio_X509", f.PEM_read_bio_X509, s, c));
  need(LoadFunction("PEM_read_bio_PrivateKey", f.PEM_read_bio_PrivateKey, s, c));
  need(LoadFunction("SSL_renegotiate", f.SSL_renegotiate, s, c));
  need(LoadFunction("SSL_renegotiate_pending", f.SSL_renegotiate_pending, s, c));
  need(LoadFunction("i2d_X509", f.i2d_X509, s, c));
  need(LoadFunction("SSL_set_ex_data", f.SSL_set_ex_data, s, c));
  need(LoadFunction("SSL_get_ex_data", f.SSL_get_ex_data, s, c));
  need(LoadFunction("X509_STORE_CTX_get_ex_data", f.X509_STORE_CTX_get_ex_data, s, c));
  need(LoadFunction("SSL_get_ex_data_X509_STORE_CTX_idx", f.SSL_get_ex_data_X509_STORE_CTX_idx, s, c));
  LoadFunction("X509_free", f.X509_free, c, s);
  LoadFunction("EVP_PKEY_free", f.EVP_PKEY_free, c, s);
  LoadFunction("PKCS12_free", f.PKCS12_free, c, s);
  LoadFunction("SSL_CTX_check_private_key", f.SSL_CTX_check_private_key, s, c);
  return ok;
}

// Clears both handles after closing, which lets a later QvnSslGlobalInit start afresh. Function
// pointers taken from the libraries are dead from here on, so the table must no longer be used.
void close_libraries() {
  qvn_dlclose(_hLibSsl);
  qvn_dlclose(_hLibCrypto);
  _hLibSsl = _hLibCrypto = nullptr;
}

// Picks the method for the requested protocols. A request for one protocol gets its fixed method
// if the library has it; several protocols, none, or a missing fixed method lead to the
// version-flexible one. Null means nothing suitable was exported.
const void* OpenSSLSelectMethod(unsigned flags) {
  _OPENSSL_FUNCTIONS& f = F();
  // More than one protocol asked for is what the version-flexible method is
  // for, also when the library lacks the old fixed-version methods (1.1 and
  // later have neither SSLv2 nor SSLv3): TLSv1_method alone would pin the
  // server to TLS 1.0, which current clients refuse.
  unsigned asked = flags & (QVN_SSL_SSLV2 | QVN_SSL_SSLV3 | QVN_SSL_TLSV1);
  // Clearing the lowest set bit leaves something only if more than one bit was set: 0x6 & 0x5 is
  // 0x4, but 0x4 & 0x3 is 0.
  if ((asked & (asked - 1)) != 0 && f.SSLv23_method) return f.SSLv23_method();
  const void* method = nullptr;
  if ((flags & QVN_SSL_SSLV2) && f.SSLv2_method) method = f.SSLv2_method();
  if (flags & QVN_SSL_SSLV3) {
    if (method && f.SSLv23_method) return f.SSLv23_method();
    if (f.SSLv3_method) method = f.SSLv3_method();
  }
  if (flags & QVN_SSL_TLSV1) {
    if (method && f.SSLv23_method) return f.SSLv23_method();
    if (f.TLSv1_method) method = f.TLSv1_method();
  }
  if (method) return method;
  return f.SSLv23_method ? f.SSLv23_method() : nullptr;
}

// Converts the zero-terminated 16-bit text to the UTF-8 bytes OpenSSL is given as passphrase.
// U+00E9 takes the two-byte branch and becomes C3 A9, U+20AC the three-byte branch and becomes E2
// 82 AC. Null gives an empty string, so callers that must tell null from empty have to test the
// pointer themselves.
std::string password_text(const char16_t* password) {
  std::string out;
  if (!password) return out;
  for (const char16_t* p = password; *p; ++p) {
    char32_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Returns a new memory BIO filled with a copy of the bytes, which the caller frees. A size beyond
// int is refused here instead of clamped, because a shortened certificate or key would be useless.
void* memory_bio_with(const void* bytes, size_t n) {
  _OPENSSL_FUNCTIONS& f = F();
  void* bio = f.BIO_new(f.BIO_s_mem());
  if (!bio) return nullptr;
  if (n > 0x7FFFFFFF || f.BIO_write(bio, bytes, static_cast<int>(n)) != static_cast<int>(n)) {
    f.BIO_free(bio);
    return nullptr;
  }
  return bio;
}

// Accepts null, and does nothing when the optional free function was not found; the object then
// stays allocated.
void free_x509(void* x) {
  if (x && F().X509_free) F().X509_free(x);
}
void free_pkey(void* k) {
  if (k && F().EVP_PKEY_free) F().EVP_PKEY_free(k);
}

// Entry test of the functions that take a context. A null context or use outside the init span is
// a caller's bug and aborts instead of returning an error code.
context_t* checked(void* context) {
  if (!context || !_hOpenSSLFunctions) abort();
  return static_cast<context_t*>(context);
}

// The chain as a block of (4-byte length, DER) records for the trust callback.
int call_trust(context_t* rec, void* store) {
  _OPENSSL_FUNCTIONS& f = F();
  // Records are simply laid end to end: certificates of 900 and 1200 bytes give 4 + 900 + 4 + 1200
  // = 2108 bytes, with the second length word at offset 904.
  std::string block;
  const void* chain = f.X509_STORE_CTX_get_chain ? f.X509_STORE_CTX_get_chain(store) : nullptr;
  // Before verification has built the chain (the client role's callback
  // replaces that step) only what the peer sent is there.
  if ((!chain || f.sk_num(chain) <= 0) && f.X509_STORE_CTX_get0_untrusted)
    chain = f.X509_STORE_CTX_get0_untrusted(store);
  if (chain) {
    int count = f.sk_num(chain);
    for (int i = 0; i < count; ++i) {
      void* cert = f.sk_value(chain, i);
      // With a null output i2d_X509 only reports the encoded length. An entry without a usable
      // length is skipped before anything is appended, so the records around it stay well formed.
      int len = cert ? f.i2d_X509(cert, nullptr) : -1;
      if (len <= 0) continue;
      // The length is copied in the machine's own byte order and without alignment, so a reader of
      // the block should copy it out rather than cast a pointer.
      uint32_t word = static_cast<uint32_t>(len);
      block.append(reinterpret_cast<const char*>(&word), sizeof word);
      size_t at = block.size();
      block.resize(at + static_cast<size_t>(len));
      // Taken after the resize, which may move the buffer. i2d_X509 advances the pointer it is
      // given, hence a local one that is dropped afterwards.
      unsigned char* p = reinterpret_cast<unsigned char*>(&block[at]);
      f.i2d_X509(cert, &p);
    }
  }
  // Without a record or a trust function nobody can vouch for the peer, so the verification is
  // refused.
  if (!rec || !rec->verify) return 0;
  QvnVerifyTrustResult r = block.empty() ? rec->verify(nullptr, 0, rec->user, nullptr)
                                         : rec->verify(block.data(), block.size(), rec->user, nullptr);
  // The two conventions are opposite: the trust function reports acceptance as 0, OpenSSL expects
  // 1 for it.
  return r == 0 ? 1 : 0;
}

// Goes from the verification store to its SSL object and from there to the record that
// make_context attached. Because the record is found per connection, one callback can serve all
// connections that share an SSL_CTX. Null if there is no SSL object behind the store.
context_t* record_of_store(void* store) {
  _OPENSSL_FUNCTIONS& f = F();
  void* ssl = f.X509_STORE_CTX_get_ex_data(store, f.SSL_get_ex_data_X509_STORE_CTX_idx());
  return ssl ? static_cast<context_t*>(f.SSL_get_ex_data(ssl, _hDataIndex)) : nullptr;
}

// Client role: takes the place of OpenSSL's whole chain verification, so its return value is the
// final verdict on the peer.
int OpenSSLVerifyCertCallback(void* store, void*) { return call_trust(record_of_store(store), store); }

// Server role: OpenSSL calls this during its own chain walk, so one handshake may ask the trust
// function more than once. The library's own finding, the first argument, is not used; the trust
// function's answer replaces it.
int OpenSSLVerifyClientCertCallback(int, void* store) { return call_trust(record_of_store(store), store); }

// Creates the SSL object and its two memory channels; rec->ctx must be set already. On failure
// everything made here is freed again and rec->ssl is null, while rec itself and its ctx remain
// the caller's to release.
int make_context(context_t* rec) {
  _OPENSSL_FUNCTIONS& f = F();
  rec->ssl = f.SSL_new(rec->ctx);
  if (!rec->ssl) return QVN_SSL_E_NOMEM;
  void* rbio = f.BIO_new(f.BIO_s_mem());
  void* wbio = rbio ? f.BIO_new(f.BIO_s_mem()) : nullptr;
  if (!wbio) {
    if (rbio) f.BIO_free(rbio);
    f.SSL_free(rec->ssl);
    rec->ssl = nullptr;
    return QVN_SSL_E_NOMEM;
  }
  // Hands both BIOs over to the SSL object, which frees them from now on. The first receives the
  // peer's ciphertext, the second collects what has to be sent to the peer.
  f.SSL_set_bio(rec->ssl, rbio, wbio);
  // Must happen before any handshake step, because the verification callbacks find the record, and
  // with it the trust function, through this entry.
  f.SSL_set_ex_data(rec->ssl, _hDataIndex, rec);
  return QVN_SSL_OK;
}

// OpenSSL's lengths are int. A size of 3221225472 becomes 2147483647 instead of turning negative
// in the cast.
int clamp_int(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

}  // namespace

int QvnSslGlobalInit() {
  // A second init without a deinit in between is a caller's bug; it would replace handles and a
  // table that are in use.
  if (_hOpenSSLFunctions) abort();
  _hLibCrypto = qvn_dlopen("libcrypto.so", 0);
  _hLibSsl = qvn_dlopen("libssl.so", 0);
  // One library alone is no failure yet: each symbol is looked up in both, and resolve() decides
  // whether everything needed was found.
  if (!_hLibCrypto && !_hLibSsl) return QVN_SSL_E_NOLIBRARY;
  auto* table = static_cast<_OPENSSL_FUNCTIONS*>(calloc(1, sizeof(_OPENSSL_FUNCTIONS)));
  if (!table) {
    close_libraries();
    return QVN_SSL_E_NOMEM;
  }
  if (!resolve(*table)) {
    free(table);
    close_libraries();
    return QVN_SSL_E_OPENSSL;
  }
  int started = g_interface11 ? table->OPENSSL_init_ssl(0, nullptr) : table->SSL_library_init();
  if (started != 1) {
    free(table);
    close_libraries();
    return QVN_SSL_E_OPENSSL;
  }
  // Published only after the library has started, so failed attempts leave QvnSslIsGlobalInit
  // false. It has to come before the index request below, since the 1.1 adapter in that slot reads
  // the global table.
  _hOpenSSLFunctions = table;
  table->SSL_load_error_strings();
  table->OPENSSL_add_all_algorithms_noconf();
  _hDataIndex = table->SSL_get_ex_new_index(0, const_cast<char*>("Vemora_QvnOsApi_SSL"), nullptr, nullptr, nullptr);
  return QVN_SSL_OK;
}

// Release credentials and contexts before calling this, as their release functions abort once the
// table is gone. The order inside matters too: the cleanup calls go through the table, the table
// is freed after them, and the libraries holding the code are closed last.
int QvnSslGlobalDeinit() {
  if (!_hOpenSSLFunctions) abort();
  _OPENSSL_FUNCTIONS& f = F();
  f.ERR_remove_state(0);
  f.ENGINE_cleanup();
  f.CONF_modules_unload(1);
  f.ERR_free_strings();
  f.EVP_cleanup();
  f.CRYPTO_cleanup_all_ex_data();
  free(_hOpenSSLFunctions);
  _hOpenSSLFunctions = nullptr;
  _hDataIndex = -1;
  close_libraries();
  return QVN_SSL_OK;
}

bool QvnSslIsGlobalInit() { return _hOpenSSLFunctions != nullptr; }
bool QvnSslIsInterface11() { return g_interface11; }

// Not supported by this layer; callers get the same error code for whatever value they pass.
int QvnSslGlobalSetSessionTimeout(unsigned) { return QVN_SSL_E_NOMETHOD; }

// Builds an SSL_CTX holding certificate and key and wraps it in a credential that the caller
// releases with QvnSslReleaseCredential. Unsupported flags, a non-null reserved or a missing init
// abort, while bad input returns an error code. *out is written on success only.
int QvnSslCreateCredential(const void* cert, size_t cert_len, _QVN_SSL_CERT_TYPE cert_type, const void* key,
                           size_t key_len, _QVN_SSL_KEY_TYPE key_type, const char16_t* password, void* reserved,
                           unsigned flags, void** out) {
  if (!out) return QVN_SSL_E_ARGUMENT;
  if ((flags & (QVN_SSL_UNSUPPORTED_100 | QVN_SSL_UNSUPPORTED_200)) || reserved || !_hOpenSSLFunctions) abort();
  _OPENSSL_FUNCTIONS& f = F();
  const void* method = OpenSSLSelectMethod(flags);
  if (!method) return QVN_SSL_E_NOMETHOD;
  f.ERR_clear_error();
  void* ctx = f.SSL_CTX_new(method);
  if (!ctx) return QVN_SSL_E_NOMEM;
  // TLS 1.2 is the oldest protocol spoken, whatever the system's policy says;
  // a library on which that cannot be set is not used at all.
  bool floor_set = false;
  if (f.SSL_CTX_ctrl && g_interface11) {
    floor_set = f.SSL_CTX_ctrl(ctx, kSslCtrlSetMinProtoVersion11, kTls12Version, nullptr) == 1;
  } else if (f.SSL_CTX_ctrl && method == (f.SSLv23_method ? f.SSLv23_method() : nullptr)) {
    long set = f.SSL_CTX_ctrl(ctx, kSslCtrlOptions10, kSslOpNoBelowTls12_10, nullptr);
    // The control call returns the options now in force. The mask adds up to 0x17000000, and all
    // four bits must be present, not just some of them.
    floor_set = (set & kSslOpNoBelowTls12_10) == kSslOpNoBelowTls12_10;
  }
  if (!floor_set) {
    f.SSL_CTX_free(ctx);
    return QVN_SSL_E_NOMETHOD;
  }
  std::string pass = password_text(password);
  // Keeps a null password apart from an empty one, a difference that pass alone has lost.
  char* pass_arg = password ? pass.data() : nullptr;
  int rc = QVN_SSL_OK;
  // Frees the SSL_CTX and passes the code through. It knows nothing of BIOs, certificates or keys,
  // so each branch below frees its own objects before calling it.
  auto fail = [&](int code) {
    f.SSL_CTX_free(ctx);
    return code;
  };
  if (!cert && cert_len) return fail(QVN_SSL_E_ARGUMENT);
  switch (cert_type) {
    case QVN_SSL_CERT_DER:
    case QVN_SSL_CERT_ASN1:
      if (f.SSL_CTX_use_certificate_ASN1(ctx, clamp_int(cert_len), static_cast<const unsigned char*>(cert)) != 1)
        return fail(QVN_SSL_E_CERTIFICATE);
      break;
    case QVN_SSL_CERT_PEM: {
      void* bio = memory_bio_with(cert, cert_len);
      if (!bio) return fail(QVN_SSL_E_NOMEM);
      void* x = f.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      f.BIO_free(bio);
      if (!x) return fail(QVN_SSL_E_CERTIFICATE);
      int used = f.SSL_CTX_use_certificate(ctx, x);
      // The SSL_CTX takes its own reference when it accepts the certificate, so ours is dropped in
      // either case, before the result is tested.
      free_x509(x);
      if (used != 1) return fail(QVN_SSL_E_CERTIFICATE);
      break;
    }
    case QVN_SSL_CERT_PKCS12: {
      void* bio = memory_bio_with(cert, cert_len);
      if (!bio) return fail(QVN_SSL_E_NOMEM);
      void* p12 = f.d2i_PKCS12_bio(bio, nullptr);
      f.BIO_free(bio);
      if (!p12) return fail(QVN_SSL_E_CERTIFICATE);
      void* pkey = nullptr;
      void* x = nullptr;
      // The null last argument means that further certificates in the bundle are not collected;
      // only the key and its own certificate are.
      int parsed = f.PKCS12_parse(p12, pass_arg, &pkey, &x, nullptr);
      if (f.PKCS12_free) f.PKCS12_free(p12);
      // A bundle has to supply both parts. The short circuit keeps null pointers away from the
      // calls, and everything parsed is freed below whatever the outcome.
      bool used = parsed == 1 && x && pkey && f.SSL_CTX_use_certificate(ctx, x) == 1 &&
                  f.SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
      free_x509(x);
      free_pkey(pkey);
      if (!used) return fail(QVN_SSL_E_CERTIFICATE);
      break;
    }
    // A credential without a certificate is not possible, so unknown types and an absent
    // certificate are refused here.
    default:
      return fail(QVN_SSL_E_CERTIFICATE);
  }
  switch (key_type) {
    case QVN_SSL_KEY_PEM:
    case QVN_SSL_KEY_PEM2: {
      if (!key) return fail(QVN_SSL_E_ARGUMENT);
      void* bio = memory_bio_with(key, key_len);
      if (!bio) return fail(QVN_SSL_E_NOMEM);
      // With a null callback OpenSSL takes the last argument itself as the zero-terminated
      // passphrase.
      void* pkey = f.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass_arg);
      f.BIO_free(bio);
      if (!pkey) return fail(QVN_SSL_E_CERTIFICATE);
      int used = f.SSL_CTX_use_PrivateKey(ctx, pkey);
      free_pkey(pkey);
      if (used != 1) return fail(QVN_SSL_E_CERTIFICATE);
      break;
    }
    case QVN_SSL_KEY_DER_RSA:
      if (!key ||
          f.SSL_CTX_use_PrivateKey_ASN1(kEvpPkeyRsa, ctx, static_cast<const unsigned char*>(key),
                                        static_cast<long>(key_len)) != 1)
        return fail(QVN_SSL_E_CERTIFICATE);
      break;
    // Nothing to load separately, for instance when a PKCS12 bundle has already brought its key.
    default:
      break;
  }
  // The passphrase is not needed beyond this point, and pass_arg must not be used any more.
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be released.
  if (!pass.empty()) explicit_bzero(pass.data(), pass.size());
  // A key of another type than the certificate's is kept beside it without
  // complaint, and every handshake would fail later: refuse it now.
  if (key_type != QVN_SSL_KEY_NONE && f.SSL_CTX_check_private_key && f.SSL_CTX_check_private_key(ctx) != 1)
    return fail(QVN_SSL_E_CERTIFICATE);
  auto* cred = static_cast<credential_t*>(calloc(1, sizeof(credential_t)));
  if (!cred) return fail(QVN_SSL_E_NOMEM);
  // From here the credential owns the SSL_CTX, and fail must not be called again.
  cred->ctx = ctx;
  cred->flags = flags;
  *out = cred;
  return rc;
}

// Drops the credential's reference only. SSL objects made from it hold their own, so open
// connections keep the SSL_CTX alive.
void QvnSslReleaseCredential(void* credential) {
  if (!credential || !_hOpenSSLFunctions) abort();
  auto* cred = static_cast<credential_t*>(credential);
  F().SSL_CTX_free(cred->ctx);
  free(cred);
}

// Creates a server connection on the credential's SSL_CTX. The handshake does not begin until
// QvnSslStart. The user pointer is handed to the trust function unchanged, so it must stay valid
// as long as the context.
int QvnSslInitAsServer(void* credential, QvnSslVerifyFn verify, void* user, void** out) {
  if (!out || !credential || !_hOpenSSLFunctions) abort();
  auto* cred = static_cast<credential_t*>(credential);
  auto* rec = static_cast<context_t*>(calloc(1, sizeof(context_t)));
  if (!rec) return QVN_SSL_E_NOMEM;
  rec->ctx = cred->ctx;
  rec->server = 1;
  rec->verify = verify;
  rec->user = user;
  // Must precede make_context, because SSL_new copies the verification settings out of the
  // SSL_CTX. They are written to the shared SSL_CTX, so connections created later from the same
  // credential inherit them.
  if (verify && (cred->flags & QVN_SSL_ASK_PEER_CERT))
    F().SSL_CTX_set_verify(cred->ctx, 3, OpenSSLVerifyClientCertCallback);
  int rc = make_context(rec);
  if (rc != QVN_SSL_OK) {
    free(rec);
    return rc;
  }
  *out = rec;
  return QVN_SSL_OK;
}

// Creates a client connection, either on a credential's SSL_CTX, which stays borrowed, or on one
// of its own, which is released with the context. The handshake starts with QvnSslStart.
int QvnSslInitAsClient(const short*, _qvn_sockaddr_t_*, void* credential, unsigned short*, unsigned flags,
                       QvnSslVerifyFn verify, void* user, void** out) {
  if (!out || !_hOpenSSLFunctions || (flags & QVN_SSL_UNSUPPORTED_200)) abort();
  _OPENSSL_FUNCTIONS& f = F();
  auto* rec = static_cast<context_t*>(calloc(1, sizeof(context_t)));
  if (!rec) return QVN_SSL_E_NOMEM;
  rec->verify = verify;
  rec->user = user;
  if (credential) {
    auto* cred = static_cast<credential_t*>(credential);
    // The protocol choice is already fixed in the credential's SSL_CTX, so differing flags could
    // not be honoured and are refused.
    if (cred->flags != flags) {
      free(rec);
      return QVN_SSL_E_FLAGS;
    }
    rec->ctx = cred->ctx;
  } else {
    const void* method = OpenSSLSelectMethod(flags);
    if (!method) {
      free(rec);
      return QVN_SSL_E_NOMETHOD;
    }
    rec->ctx = f.SSL_CTX_new(method);
    if (!rec->ctx) {
      free(rec);
      return QVN_SSL_E_NOMEM;
    }
    rec->owns_ctx = 1;
  }
  // Set before make_context, since SSL_new copies the verify mode. The second call replaces
  // OpenSSL's own chain building, which is why call_trust has to fall back to the certificates the
  // peer sent.
  if (verify) {
    f.SSL_CTX_set_verify(rec->ctx, 1, nullptr);
    f.SSL_CTX_set_cert_verify_callback(rec->ctx, OpenSSLVerifyCertCallback, nullptr);
  }
  int rc = make_context(rec);
  if (rc != QVN_SSL_OK) {
    // make_context has already cleaned up after itself; only an SSL_CTX created above is ours to
    // free, a credential's is not.
    if (rec->owns_ctx) f.SSL_CTX_free(rec->ctx);
    free(rec);
    return rc;
  }
  *out = rec;
  return QVN_SSL_OK;
}

// SSL_free also frees both memory channels, including ciphertext not yet collected. It comes
// before free(rec) because the SSL object still points to the record.
void QvnSslReleaseContext(void* context) {
  context_t* rec = checked(context);
  F().SSL_free(rec->ssl);
  if (rec->owns_ctx) F().SSL_CTX_free(rec->ctx);
  free(rec);
}

bool QvnSslIsInInitState(void* context) {
  context_t* rec = checked(context);
  if (g_interface11) return F().SSL_get_state(rec->ssl) != kTlsStateOk11;
  return F().SSL_state(rec->ssl) != kSslStateOk10;
}

// A server only takes its role here and waits for the peer's first bytes. A client speaks first:
// the empty write drives the handshake, which leaves the ClientHello in the outgoing channel for
// QvnSslReadEncryptedData. Its result is ignored, because it cannot complete before the peer
// answers.
int QvnSslStart(void* context) {
  context_t* rec = checked(context);
  if (rec->server) {
    F().SSL_set_accept_state(rec->ssl);
  } else {
    F().SSL_set_connect_state(rec->ssl);
    F().ERR_clear_error();
    char none = 0;
    F().SSL_write(rec->ssl, &none, 0);
  }
  return QVN_SSL_OK;
}

// Ciphertext waiting to be sent. Nearly every step can produce some, handshake replies and alerts
// included, so check it after feeding, writing or shutting down.
size_t QvnSslEncryptedDataReadyCount(void* context) {
  context_t* rec = checked(context);
  return F().BIO_ctrl_pending(F().SSL_get_wbio(rec->ssl));
}

size_t QvnSslDecryptedDataReadyCount(void* context) {
  context_t* rec = checked(context);
  char none = 0;
  F().ERR_clear_error();
  // SSL_pending counts only bytes already decrypted. The empty read makes OpenSSL process a
  // waiting record first; without it the count would stay 0 although ciphertext had arrived.
  F().SSL_read(rec->ssl, &none, 0);
  int pending = F().SSL_pending(rec->ssl);
  return pending > 0 ? static_cast<size_t>(pending) : 0;
}

// *len is the room in buf on entry and the bytes delivered on return. An error with *len 0 also
// covers the ordinary case that no complete record has arrived yet.
int QvnSslReadDecryptedData(void* context, void* buf, size_t* len) {
  context_t* rec = checked(context);
  if (!buf || !len) return QVN_SSL_E_ARGUMENT;
  F().ERR_clear_error();
  int r = F().SSL_read(rec->ssl, buf, clamp_int(*len));
  *len = r > 0 ? static_cast<size_t>(r) : 0;
  return r > 0 ? QVN_SSL_OK : QVN_SSL_E_OPENSSL;
}

// Takes ciphertext out of the outgoing channel for the caller to send. Once the channel is empty
// it returns QVN_SSL_E_OPENSSL with *len 0, so a draining loop should go by the ready count.
int QvnSslReadEncryptedData(void* context, void* buf, size_t* len) {
  context_t* rec = checked(context);
  if (!buf || !len) return QVN_SSL_E_ARGUMENT;
  int r = F().BIO_read(F().SSL_get_wbio(rec->ssl), buf, clamp_int(*len));
  *len = r > 0 ? static_cast<size_t>(r) : 0;
  return r > 0 ? QVN_SSL_OK : QVN_SSL_E_OPENSSL;
}

// The ciphertext lands in the outgoing channel and still has to be collected and sent. Before the
// handshake is complete the write cannot succeed and yields QVN_SSL_E_WRITE_PLAIN.
int QvnSslWriteDecryptedData(void* context, const void* data, size_t n) {
  context_t* rec = checked(context);
  F().ERR_clear_error();
  int r = F().SSL_write(rec->ssl, data, clamp_int(n));
  return r > 0 ? QVN_SSL_OK : QVN_SSL_E_WRITE_PLAIN;
}

int QvnSslWriteEncryptedData(void* context, const void* data, size_t n) {
  context_t* rec = checked(context);
  // Sampled before the feed, since the read below may complete the handshake and the answer would
  // then be a different one.
  bool in_init = QvnSslIsInInitState(context);
  if (F().BIO_write(F().SSL_get_rbio(rec->ssl), data, clamp_int(n)) < 0) return QVN_SSL_E_FEED;
  char none = 0;
  F().ERR_clear_error();
  // The empty read makes OpenSSL work through the new bytes without taking any plaintext. During a
  // handshake this is what advances it and puts the reply into the outgoing channel.
  int r = F().SSL_read(rec->ssl, &none, 0);
  // A partial record is reported only on an established connection. While the handshake runs,
  // waiting for the peer is normal and returns QVN_SSL_OK; callers follow progress with
  // QvnSslIsInInitState.
  if (r < 0 && !in_init && F().SSL_get_error(rec->ssl, r) == kSslErrorWantRead) return QVN_SSL_E_WANT_MORE;
  return QVN_SSL_OK;
}

// SSL_renegotiate merely marks the wish; SSL_do_handshake then writes the first message to the
// outgoing channel. TLS 1.3 has no renegotiation, so such a connection gets QVN_SSL_E_OPENSSL.
int QvnSslRehandshake(void* context) {
  context_t* rec = checked(context);
  _OPENSSL_FUNCTIONS& f = F();
  f.ERR_clear_error();
  if (!f.SSL_renegotiate(rec->ssl) || !f.SSL_renegotiate_pending(rec->ssl)) return QVN_SSL_E_OPENSSL;
  int r = f.SSL_do_handshake(rec->ssl);
  if (r > 0) return QVN_SSL_OK;
  int e = f.SSL_get_error(rec->ssl, r);
  // The peer's answer cannot have arrived yet, so wanting more input or output counts as a
  // successful start. The rest runs through QvnSslWriteEncryptedData.
  return e == kSslErrorWantRead || e == kSslErrorWantWrite ? QVN_SSL_OK : QVN_SSL_E_OPENSSL;
}

// The closing alert goes only as far as the outgoing channel; the caller must still collect and
// send it before releasing the context.
int QvnSslShutdown(void* context) {
  context_t* rec = checked(context);
  F().ERR_clear_error();
  return F().SSL_shutdown(rec->ssl) != 0 ? QVN_SSL_OK : QVN_SSL_E_OPENSSL;
}

// Delivers the peer's certificate in DER form. A null buf or a *len of 0 asks for the size alone.
// With room for 1000 bytes and a certificate of 1200, the result is QVN_SSL_E_SMALL_BUFFER, *len
// becomes 1200 and buf is untouched.
int QvnSslGetContextInfo(void* context, _QVN_SSL_INFO_TYPE type, void* buf, size_t* len) {
  context_t* rec = checked(context);
  if (type != QVN_SSL_INFO_PEER_CERTIFICATE || !len) return QVN_SSL_E_ARGUMENT;
  _OPENSSL_FUNCTIONS& f = F();
  // Returns a reference of our own, so each way out from here on has to free it.
  void* x = f.SSL_get_peer_certificate(rec->ssl);
  size_t have = *len;
  *len = 0;
  if (!x) return QVN_SSL_E_OPENSSL;
  int size = f.i2d_X509(x, nullptr);
  if (size <= 0) {
    free_x509(x);
    return QVN_SSL_E_OPENSSL;
  }
  *len = static_cast<size_t>(size);
  int rc = QVN_SSL_OK;
  if (buf && have) {
    if (have < static_cast<size_t>(size)) {
      rc = QVN_SSL_E_SMALL_BUFFER;
    } else {
      // A copy of the pointer, because i2d_X509 moves it past the bytes it writes.
      unsigned char* p = static_cast<unsigned char*>(buf);
      f.i2d_X509(x, &p);
    }
  }
  free_x509(x);
  return rc;
}
