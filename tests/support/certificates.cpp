/*
 * Builds a throwaway PKI for tests with OpenSSL. make_test_certificates generates a P-256 CA key
 * and a self-signed CA certificate, then calls server_files twice: once with the CA as issuer, and
 * once with none, so that certificate signs itself. issue assembles each certificate (random
 * positive serial, validity window, subject CN, issuer name, extensions from configuration text)
 * and signs it with SHA-256. write_pem stores either the certificate or the key, one per file.
 * Failures are not returned but recorded with ADD_FAILURE, and the paths are handed back
 * regardless.
 */
#include "support/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::testing {
namespace fs = std::filesystem;

namespace {

// Deleters, so that unique_ptr releases OpenSSL objects and stdio files on every early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Extensions by their configuration text, as `openssl x509 -extfile` takes them.
using Extensions = std::vector<std::pair<int, const char*>>;

// CA:TRUE with keyCertSign lets a verifier accept the server certificates this CA signs; the
// subject key identifier "hash" is derived from the CA's own public key.
const Extensions kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};
// The common name is no host name: a client that fell back to it could not match "localhost" by it.
const Extensions kServerExtensions = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "IP:127.0.0.1"},
};

// A certificate for `key` named `common_name`, signed by the issuer (by itself when there is none).
Cert issue(EVP_PKEY* key, const char* common_name, const Extensions& extensions, X509* issuer = nullptr,
           EVP_PKEY* issuer_key = nullptr) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed, so clearing the top bit of the first byte keeps the 8-byte serial
  // non-negative, leaving 63 random bits.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
  BN_free(bn);
  // Validity starts one hour back so that small clock differences cannot make the certificate not
  // yet valid, and it ends 24 hours ahead.
  ok = ok && X509_set_version(c, X509_VERSION_3) == 1 && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr && X509_set_pubkey(c, key) == 1 &&
       X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  // In the self-signed case the issuer name and signing key are the certificate's own, so this
  // must follow setting the subject name and public key.
  if (issuer == nullptr) {
    issuer = c;
    issuer_key = key;
  }
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(issuer)) == 1;
  for (const auto& [nid, value] : extensions) {
    if (!ok) break;
    // A fresh context names issuer and subject for each extension, so that values such as "hash"
    // can be computed from the right certificates.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ok = ext != nullptr && X509_add_ext(c, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // Signing comes last: any change after it would leave the signature not matching the content.
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Given a key, only the unencrypted private key is written (no cipher, no passphrase); otherwise
// only the certificate.
bool write_pem(const fs::path& path, X509* cert, EVP_PKEY* key = nullptr) {
  std::unique_ptr<FILE, FileClose> out(std::fopen(path.c_str(), "w"));
  if (!out) return false;
  if (key != nullptr) return PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return PEM_write_X509(out.get(), cert) == 1;
}

// A server key and its certificate, issued by the CA or by itself, written as <dir>/<name>.{crt,key}.
ServerTls server_files(const fs::path& dir, const char* name, X509* ca = nullptr, EVP_PKEY* ca_key = nullptr) {
  // The paths are fixed before any key work, so a caller gets them even when generation fails.
  ServerTls files{dir / (std::string(name) + ".crt"), dir / (std::string(name) + ".key")};
  Key key(EVP_EC_gen("P-256"));
  Cert cert = key ? issue(key.get(), "orvik test server", kServerExtensions, ca, ca_key) : nullptr;
  if (!cert || !write_pem(files.cert, cert.get()) || !write_pem(files.key, nullptr, key.get()))
    ADD_FAILURE() << "cannot make the server certificate " << files.cert;
  return files;
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  TestCertificates out;
  out.ca = dir / "ca.crt";
  Key ca_key(EVP_EC_gen("P-256"));
  Cert ca = ca_key ? issue(ca_key.get(), "orvik test CA", kCaExtensions) : nullptr;
  if (!ca || !write_pem(out.ca, ca.get())) ADD_FAILURE() << "cannot make the test CA in " << dir;
  // If the CA could not be made, ca.get() is null, and issue then signs this "server" certificate
  // with its own key.
  out.signed_by_ca = server_files(dir, "server", ca.get(), ca_key.get());
  out.self_signed = server_files(dir, "self-signed");
  return out;
}

}  // namespace orvik::testing
