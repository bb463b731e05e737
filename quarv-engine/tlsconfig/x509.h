#pragma once
// OpenSSL helpers of the certificate authority: keys, certificates of the
// three profiles, PEM and DER. Internal to the tlsconfig package.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tlsconfig::x509 {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

using TimePoint = std::chrono::system_clock::time_point;

// PEM block types.
inline constexpr const char* kCertificateType = "CERTIFICATE";
inline constexpr const char* kECPrivateKeyType = "EC PRIVATE KEY";

// The text of the failed OpenSSL step with the library's queued reasons;
// clears the queue.
Error OpenSSLError(std::string_view what);

// A new ECDSA key on the NIST P-256 curve.
Result<PKey> NewP256Key();

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

enum class Profile { Root, Server, Client };

struct CertificateRequest {
  Profile profile = Profile::Root;
  std::string common_name;
  TimePoint now;
  EVP_PKEY* key = nullptr;         // the subject's key
  X509* issuer = nullptr;          // null for the self-signed root
  EVP_PKEY* issuer_key = nullptr;  // the subject's key for the root
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // raw 4- or 16-byte forms
};

// Builds and signs (ECDSA with SHA-256) a certificate of the given profile
// with a random 128-bit serial number.
Result<Cert> IssueCertificate(const CertificateRequest& req);

// SHA-256 of the DER SubjectPublicKeyInfo of `key`.
Result<std::string> SubjectKeyID(EVP_PKEY* key);

// PEM encodings.
Result<std::string> CertificatePEM(X509* cert);
Result<std::string> ECPrivateKeyPEM(EVP_PKEY* key);
Result<std::string> CertificateDER(X509* cert);

// The first PEM block of `pem`: its type and its bytes. No block at all
// gives ok = false without error.
struct PEMBlock {
  bool found = false;
  std::string type;
  std::string bytes;
};
PEMBlock FirstPEMBlock(std::string_view pem);

// Parses DER bytes; trailing bytes are refused.
Result<Cert> ParseCertificateDER(std::string_view der);
Result<PKey> ParseECPrivateKeyDER(std::string_view der);

// Every "CERTIFICATE" block of `pem` that parses.
std::vector<Cert> ParseCertificatesPEM(std::string_view pem);

// The validity window of a certificate.
TimePoint NotBefore(const X509* cert);
TimePoint NotAfter(const X509* cert);

// Basic constraints present with the CA flag.
bool IsCA(X509* cert);

// True when `key` is the private half of the certificate's public key.
bool KeyMatches(X509* cert, EVP_PKEY* key);

// Lower-case hexadecimal digits of `bytes`.
std::string Hex(std::string_view bytes);

}  // namespace lumetra::tlsconfig::x509
