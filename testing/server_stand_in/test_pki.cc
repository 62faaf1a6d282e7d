/*
 * Builds a fresh test CA and a server certificate signed by it, and returns both with the server's
 * private key as PEM text. Keys come first, then unsigned certificates, then issuer names and
 * extensions, and the signatures last, since a signature covers all that was set before it. The
 * CA's private key is never returned and is freed when the build ends, so nothing more can be
 * signed under that CA.
 */
#include "testing/server_stand_in/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace lumora::server_stand_in {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

Owned<EVP_PKEY> NewKey() {
  return Owned<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Parses the value in OpenSSL's configuration syntax. The context supplies the certificates that
// some values are computed from: "hash" digests the subject's public key, so the key must be set
// before this runs.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so this one is freed whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

Owned<X509> NewCert(EVP_PKEY* key, const char* cn, long serial) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This name belongs to the certificate, so adding an entry edits the certificate in place and
  // the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

std::string CertPEM(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& dns_names) {
  TestPKI out;
  Owned<EVP_PKEY> ca_key = NewKey(), server_key = NewKey();
  if (!ca_key || !server_key) {
    ERR_print_errors_fp(stderr);
    return out;
  }
  Owned<X509> ca = NewCert(ca_key.get(), "Lumora Test CA", 1);
  Owned<X509> server = NewCert(server_key.get(), "127.0.0.1", 2);
  if (!ca || !server) return out;
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san = "IP:127.0.0.1,IP:::1";
  for (const std::string& name : dns_names) san += ",DNS:" + name;
  // The chain stops at the first failure. X509_sign returns the signature's length, hence the
  // comparison with zero.
  bool ok = AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0 &&
            AddExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
            AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
            AddExt(server.get(), ca.get(), NID_subject_alt_name, san) &&
            X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ERR_print_errors_fp(stderr);
    return out;
  }
  out.ca_cert_pem = CertPEM(ca.get());
  out.server_cert_pem = CertPEM(server.get());
  out.server_key_pem = KeyPEM(server_key.get());
  return out;
}

}  // namespace lumora::server_stand_in
