// Certificates made at start-up with OpenSSL: P-256 keys, SHA-256 signatures,
// valid from an hour ago for one day.
#include "host/reportservice/Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace reportservice {

namespace {

// Builds a self-signed authority and a server certificate issued by it, all in memory. For each,
// MakeServerIdentity makes a key, fills a certificate, sets the issuer, adds extensions and signs
// last, because the signature covers everything set before it. Fail turns the oldest queued
// OpenSSL error into an exception.
[[noreturn]] void Fail(const char* step) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(std::string(step) + ": " + reason);
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" takes the key from the subject given here and "keyid" reads the issuer's key
  // identifier, so the issuer must already carry its own.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!extension) Fail("certificate extension");
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(extension);
  if (!added) Fail("certificate extension");
}

TCert NewCert(EVP_PKEY* key, const char* commonName) {
  TCert cert(X509_new());
  if (!cert) Fail("certificate");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial number");
  // Clears the top bit to keep the serial from exceeding 63 bits: a first byte of 0xFF becomes
  // 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  if (!serialSet) Fail("serial number");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Both offsets are seconds from now; starting 3600 earlier tolerates a client clock that runs
  // somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) Fail("public key");
  return cert;
}

void Sign(X509* cert, EVP_PKEY* issuerKey) {
  // X509_sign returns the signature's size, not 1, on success.
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) Fail("signature");
}

}  // namespace

TServerIdentity MakeServerIdentity() {
  TServerIdentity identity;
  identity.CAKey = NewKey();
  identity.CACert = NewCert(identity.CAKey.get(), "Report service test CA");
  X509* ca = identity.CACert.get();
  // Subject and issuer are the same name, which makes this the root of the chain.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Sign(ca, identity.CAKey.get());

  identity.ServerKey = NewKey();
  identity.ServerCert = NewCert(identity.ServerKey.get(), "127.0.0.1");
  X509* server = identity.ServerCert.get();
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  AddExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server, ca, NID_key_usage, "critical,digitalSignature");
  AddExtension(server, ca, NID_ext_key_usage, "serverAuth");
  // Clients compare the host they connect to with these entries; an address needs the IP form.
  AddExtension(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(server, ca, NID_authority_key_identifier, "keyid:always");
  Sign(server, identity.CAKey.get());
  return identity;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("PEM");
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by size before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace reportservice
