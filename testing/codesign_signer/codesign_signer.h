// Code signing for tests: a throw-away certificate authority made at test
// time, signing identities under it, and a signer that seals a bundle the way
// the updater's verifier checks it (updater/core/code_signature.h).
//
// Keys are fresh P-256 keys; certificates are valid from an hour ago for two
// days. Test-only code; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::codesign_signer {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA certificate.
KeyPair MakeCA(const std::string& common_name);

struct IdentityOptions {
  // The team identifier, written as the subject's OU; none without.
  std::optional<std::string> team;
  // Whether the certificate's extended key usage names code signing.
  bool code_signing = true;
  // A CA certificate itself (for an intermediate).
  bool is_ca = false;
};

// A certificate for `options` signed by `issuer`.
KeyPair MakeIdentity(const KeyPair& issuer, const std::string& common_name,
                     const IdentityOptions& options);

// Seals the bundle as it is now: writes Contents/_CodeSignature/CodeResources
// and CodeSignature (a detached CMS signature by `identity`, carrying
// `chain_pems` as extra certificates). An earlier signature is replaced.
Error SignBundle(const std::string& bundle, const KeyPair& identity,
                 const std::vector<std::string>& chain_pems = {});

}  // namespace lumora::codesign_signer
