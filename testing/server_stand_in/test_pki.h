// A throw-away certificate authority for tests that talk HTTPS to local
// stand-ins: a CA certificate and a server certificate signed by it, both with
// fresh P-256 keys, valid from an hour ago for two days. Nothing is written to
// disk; the caller gets PEM texts and gives the CA's to the client as its
// trusted root.
#pragma once

#include <string>
#include <vector>

namespace lumora::server_stand_in {

struct TestPKI {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The server certificate names 127.0.0.1, ::1 and every DNS name given. Empty
// texts when OpenSSL fails (the error is printed to stderr).
TestPKI MakeTestPKI(const std::vector<std::string>& dns_names = {"localhost"});

}  // namespace lumora::server_stand_in
