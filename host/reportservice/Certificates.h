// Certificates made at start-up: a throw-away certificate authority and a
// server certificate for 127.0.0.1 and localhost that it signed. No key is
// ever written to disk.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace reportservice {

struct TKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TCertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;
using TCert = std::unique_ptr<X509, TCertDeleter>;

struct TServerIdentity {
  TKey CAKey;
  TCert CACert;
  TKey ServerKey;
  TCert ServerCert;
};

// Raises std::runtime_error with OpenSSL's reason when a step fails.
TServerIdentity MakeServerIdentity();
// The certificate in PEM form.
std::string ToPem(X509* cert);

}  // namespace reportservice
