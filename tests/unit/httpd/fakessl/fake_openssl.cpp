// A stand-in libssl for the TLS layer's loading tests: it exports the entry
// points of the 1.0 interface (FAKE_SSL_10) or a 1.1 interface that lacks
// SSL_CTX_new (FAKE_SSL_MISSING), each returning 1. Nothing here does TLS.
#define FAKE(name) \
  extern "C" __attribute__((visibility("default"))) long name() { return 1; }

#ifdef FAKE_SSL_CRYPTO
// Builds one of several small shared libraries from the same list of names, picked by macros at
// compile time. With FAKE_SSL_CRYPTO the library holds a single marker symbol and none of the SSL
// names; otherwise it gets the common names, plus the extra groups whose macros are defined. C
// linkage keeps the names unmangled, so a lookup by plain name finds them, and default visibility
// exports them even when the build hides symbols. Functions that return pointers in the real
// library give 1 here, so a caller must not dereference their results.
FAKE(fake_crypto_marker)
#else
FAKE(SSL_CTX_free) FAKE(SSL_new) FAKE(SSL_free) FAKE(SSL_read) FAKE(SSL_write) FAKE(SSL_get_error)
FAKE(SSL_shutdown) FAKE(SSL_set_accept_state) FAKE(ERR_get_error) FAKE(ERR_error_string_n) FAKE(ERR_clear_error)
FAKE(ERR_remove_state) FAKE(CONF_modules_unload) FAKE(BIO_new) FAKE(BIO_s_mem) FAKE(SSL_set_bio) FAKE(SSL_get_rbio)
FAKE(SSL_get_wbio) FAKE(SSL_pending) FAKE(SSL_set_connect_state) FAKE(BIO_ctrl_pending) FAKE(BIO_read)
FAKE(BIO_write) FAKE(TLSv1_method) FAKE(SSLv23_method) FAKE(BIO_free) FAKE(SSL_CTX_use_PrivateKey)
FAKE(SSL_CTX_use_certificate) FAKE(SSL_get_peer_certificate) FAKE(SSL_CTX_use_PrivateKey_ASN1)
FAKE(SSL_CTX_use_certificate_ASN1) FAKE(SSL_CTX_set_verify_depth) FAKE(d2i_PKCS12_bio) FAKE(PKCS12_parse)
FAKE(SSL_do_handshake) FAKE(SSL_CTX_set_verify) FAKE(SSL_CTX_set_cert_verify_callback) FAKE(PEM_read_bio_X509)
FAKE(PEM_read_bio_PrivateKey) FAKE(SSL_renegotiate) FAKE(SSL_renegotiate_pending) FAKE(i2d_X509)
FAKE(SSL_set_ex_data) FAKE(SSL_get_ex_data) FAKE(X509_STORE_CTX_get_ex_data)
FAKE(SSL_get_ex_data_X509_STORE_CTX_idx)
#ifdef FAKE_SSL_10
FAKE(SSL_CTX_new) FAKE(SSL_library_init) FAKE(ERR_free_strings) FAKE(ENGINE_cleanup) FAKE(EVP_cleanup)
FAKE(CRYPTO_cleanup_all_ex_data) FAKE(SSL_load_error_strings) FAKE(SSL_state) FAKE(sk_num) FAKE(sk_value)
FAKE(OPENSSL_add_all_algorithms_noconf) FAKE(SSL_get_ex_new_index)
#endif
#ifdef FAKE_SSL_MISSING
FAKE(OPENSSL_init_ssl) FAKE(SSL_get_state) FAKE(OPENSSL_sk_num) FAKE(OPENSSL_sk_value) FAKE(CRYPTO_get_ex_new_index)
#endif
#endif
