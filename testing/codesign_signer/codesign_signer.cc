/*
 * Creates short-lived certificate chains and signs a bundle with them. MakeCA makes a self-signed
 * root, MakeIdentity issues a certificate under any pair passed to it, and SignBundle uses such a
 * pair to sign the bundle's manifest. Keys and certificates travel between these steps as PEM
 * text, so each step parses its input again and owns its OpenSSL objects only while it runs. The
 * one shared state is the serial counter.
 */
#include "testing/codesign_signer/codesign_signer.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "updater/core/code_signature.h"

namespace lumora::codesign_signer {
namespace {

// One overloaded deleter lets Owned hold each of these OpenSSL types and release it with its
// matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Atomic, so certificates made on several threads still get different serials within the process.
std::atomic<long> next_serial{1000};

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The subject's key must
// therefore be set before this is called.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

std::string Pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into memory owned by the BIO, so the text is copied out before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(n));
}

// Without a cipher or passphrase the key is written unencrypted, which lets ReadKey load it
// without asking for a password.
std::string Pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Gives null when the text holds no readable certificate.
Owned<X509> ReadCert(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Owned<EVP_PKEY> ReadKey(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Leaves the issuer, extensions and signature to the caller.
Owned<X509> NewCert(EVP_PKEY* key, const std::string& cn, const std::optional<std::string>& ou) {
  Owned<X509> cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  // Valid from one hour ago until two days from now, so a clock slightly behind doesn't find it
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (ou) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ou->c_str()), -1, -1, 0);
  }
  return cert;
}

}  // namespace

KeyPair MakeCA(const std::string& common_name) {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Owned<X509> cert = NewCert(key.get(), common_name, std::nullopt);
  // Issuer equal to subject, and signing with its own key below, make this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates and extensions set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {Pem(cert.get()), Pem(key.get())};
}

KeyPair MakeIdentity(const KeyPair& issuer, const std::string& common_name,
                     const IdentityOptions& options) {
  Owned<X509> issuer_cert = ReadCert(issuer.cert_pem);
  Owned<EVP_PKEY> issuer_key = ReadKey(issuer.key_pem);
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Owned<X509> cert = NewCert(key.get(), common_name, options.team);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  // A CA made here can serve as the issuer of a further MakeIdentity call, giving a longer chain.
  // The code_signing option has no effect on it.
  if (options.is_ca) {
    AddExt(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
    // With code_signing off the certificate is otherwise the same kind of leaf, but its extended
    // usage names only e-mail protection.
    AddExt(cert.get(), issuer_cert.get(), NID_ext_key_usage,
           options.code_signing ? "codeSigning" : "emailProtection");
  }
  AddExt(cert.get(), issuer_cert.get(), NID_subject_key_identifier, "hash");
  AddExt(cert.get(), issuer_cert.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), issuer_key.get(), EVP_sha256());
  // The key returned is the new certificate's own; the issuer's key is used only to sign.
  return {Pem(cert.get()), Pem(key.get())};
}

Error SignBundle(const std::string& bundle, const KeyPair& identity,
                 const std::vector<std::string>& chain_pems) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(bundle) / updater::codesign::kSignatureDir;
  std::error_code ec;
  // The old signature goes before the manifest is built, so its files can't end up in the new
  // manifest. If a later step fails, the bundle is left without its former signature.
  fs::remove_all(dir, ec);
  ASSIGN_OR_RETURN(const std::string manifest, updater::codesign::BuildManifest(bundle));
  fs::create_directories(dir, ec);
  if (ec) return errors::Newf("create {}: {}", dir.string(), ec.message());

  Owned<X509> cert = ReadCert(identity.cert_pem);
  Owned<EVP_PKEY> key = ReadKey(identity.key_pem);
  if (!cert || !key) return errors::New("unreadable signing identity");
  STACK_OF(X509)* chain = sk_X509_new_null();
  // release() hands each certificate to the stack, and sk_X509_pop_free below frees them together
  // with it. That is possible right after CMS_sign, which takes its own references to the chain.
  for (const std::string& pem : chain_pems) sk_X509_push(chain, ReadCert(pem).release());
  Owned<BIO> content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  // CMS_DETACHED keeps the manifest out of the signature, and CMS_BINARY signs its bytes without
  // converting line endings. The manifest file must therefore hold exactly the bytes signed here.
  Owned<CMS_ContentInfo> cms(
      CMS_sign(cert.get(), key.get(), chain, content.get(), CMS_BINARY | CMS_DETACHED));
  sk_X509_pop_free(chain, X509_free);
  if (!cms) return errors::New("CMS_sign failed");
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return errors::New("i2d_CMS_bio failed");
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);

  std::ofstream(dir / updater::codesign::kResourcesName, std::ios::binary) << manifest;
  // Written in binary with an explicit length, because the DER data can contain zero bytes.
  std::ofstream(dir / updater::codesign::kSignatureName, std::ios::binary)
      .write(data, static_cast<std::streamsize>(n));
  return nullptr;
}

}  // namespace lumora::codesign_signer
