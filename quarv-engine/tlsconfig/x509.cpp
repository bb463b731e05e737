#include "quarv-engine/tlsconfig/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace lumetra::tlsconfig::x509 {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

constexpr auto kBackdate = std::chrono::seconds(60);
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kRootLifetime = 3650 * kDay;
constexpr auto kLeafLifetime = 365 * kDay;

std::string BIOContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Adds an extension built from its value structure; takes no ownership.
Error AddExtension(X509* x, int nid, void* value, bool critical, std::string_view what) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    return OpenSSLError(std::string("add ") + std::string(what));
  }
  return nullptr;
}

Error AddKeyUsage(X509* x, Profile profile) {
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (!bits) return OpenSSLError("allocate key usage");
  // Bit numbers of the KeyUsage type: digitalSignature (0),
  // keyEncipherment (2), keyCertSign (5), cRLSign (6).
  const std::vector<int> set = profile == Profile::Root ? std::vector<int>{5, 6} : std::vector<int>{0, 2};
  for (int bit : set) {
    if (ASN1_BIT_STRING_set_bit(bits, bit, 1) != 1) {
      ASN1_BIT_STRING_free(bits);
      return OpenSSLError("set key usage");
    }
  }
  Error err = AddExtension(x, NID_key_usage, bits, true, "key usage");
  ASN1_BIT_STRING_free(bits);
  return err;
}

Error AddBasicConstraints(X509* x, bool ca) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (!bc) return OpenSSLError("allocate basic constraints");
  bc->ca = ca ? 0xFF : 0;
  bc->pathlen = nullptr;  // no path-length limit
  Error err = AddExtension(x, NID_basic_constraints, bc, true, "basic constraints");
  BASIC_CONSTRAINTS_free(bc);
  return err;
}

Error AddExtendedKeyUsage(X509* x, int purpose_nid) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (!eku) return OpenSSLError("allocate extended key usage");
  ASN1_OBJECT* obj = OBJ_nid2obj(purpose_nid);
  if (!obj || sk_ASN1_OBJECT_push(eku, obj) <= 0) {
    sk_ASN1_OBJECT_free(eku);
    return OpenSSLError("set extended key usage");
  }
  Error err = AddExtension(x, NID_ext_key_usage, eku, false, "extended key usage");
  sk_ASN1_OBJECT_free(eku);  // OBJ_nid2obj objects are static
  return err;
}

Error AddOctetExtension(X509* x, int nid, const std::string& bytes, std::string_view what) {
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  if (!os || ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size())) != 1) {
    ASN1_OCTET_STRING_free(os);
    return OpenSSLError(std::string("set ") + std::string(what));
  }
  Error err = AddExtension(x, nid, os, false, what);
  ASN1_OCTET_STRING_free(os);
  return err;
}

Error AddAuthorityKeyID(X509* x, const std::string& key_id) {
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (!akid) return OpenSSLError("allocate authority key identifier");
  akid->keyid = ASN1_OCTET_STRING_new();
  if (!akid->keyid || ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(key_id.data()),
                                            static_cast<int>(key_id.size())) != 1) {
    AUTHORITY_KEYID_free(akid);
    return OpenSSLError("set authority key identifier");
  }
  Error err = AddExtension(x, NID_authority_key_identifier, akid, false, "authority key identifier");
  AUTHORITY_KEYID_free(akid);
  return err;
}

Error AddSubjectAltNames(X509* x, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  if (dns.empty() && ips.empty()) return nullptr;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return OpenSSLError("allocate subject alternative names");
  auto fail = [&](std::string_view what) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return OpenSSLError(what);
  };
  auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names, gn) <= 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  // Each name is its own entry; names are never parsed from text, so a host
  // cannot smuggle in further entries.
  for (const auto& name : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return fail("set DNS name");
    }
    if (!push(GEN_DNS, s)) return fail("add DNS name");
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!s || ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip.data()),
                                    static_cast<int>(ip.size())) != 1) {
      ASN1_OCTET_STRING_free(s);
      return fail("set IP address");
    }
    if (!push(GEN_IPADD, s)) return fail("add IP address");
  }
  Error err = AddExtension(x, NID_subject_alt_name, names, false, "subject alternative names");
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  return err;
}

Error SetSerial(X509* x) {
  auto bytes = RandomBytes(16);  // uniform in [0, 2^128)
  if (!bytes.ok()) return bytes.error();
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()),
                         nullptr);
  if (!bn) return OpenSSLError("make serial number");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial) return OpenSSLError("make serial number");
  int ok = X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  if (ok != 1) return OpenSSLError("set serial number");
  return nullptr;
}

Error SetTime(ASN1_TIME* field, TimePoint t, std::string_view what) {
  if (!ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t))) {
    return OpenSSLError(std::string("set ") + std::string(what));
  }
  return nullptr;
}

TimePoint FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Error OpenSSLError(std::string_view what) {
  std::string text(what);
  std::string reasons;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  if (!reasons.empty()) text += ": " + reasons;
  return errors::New(text);
}

Result<PKey> NewP256Key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generate P-256 key");
  return key;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSSLError("read random bytes");
  }
  return out;
}

Result<std::string> SubjectKeyID(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return OpenSSLError("encode public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

Result<Cert> IssueCertificate(const CertificateRequest& req) {
  const bool root = req.profile == Profile::Root;
  if (!req.key || !req.issuer_key || (!root && !req.issuer)) return errors::New("incomplete certificate request");
  Cert x(X509_new());
  if (!x) return OpenSSLError("allocate certificate");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return OpenSSLError("set certificate version");
  if (auto err = SetSerial(x.get())) return err;

  X509_NAME* subject = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(req.common_name.c_str()),
                                 static_cast<int>(req.common_name.size()), -1, 0) != 1) {
    return OpenSSLError("set subject");
  }
  if (X509_set_issuer_name(x.get(), root ? subject : X509_get_subject_name(req.issuer)) != 1) {
    return OpenSSLError("set issuer");
  }

  if (auto err = SetTime(X509_getm_notBefore(x.get()), req.now - kBackdate, "not before")) return err;
  if (auto err = SetTime(X509_getm_notAfter(x.get()), req.now + (root ? kRootLifetime : kLeafLifetime), "not after")) {
    return err;
  }
  if (X509_set_pubkey(x.get(), req.key) != 1) return OpenSSLError("set public key");

  if (auto err = AddKeyUsage(x.get(), req.profile)) return err;
  if (auto err = AddBasicConstraints(x.get(), root)) return err;
  if (root) {
    auto ski = SubjectKeyID(req.key);
    if (!ski.ok()) return ski.error();
    if (auto err = AddOctetExtension(x.get(), NID_subject_key_identifier, *ski, "subject key identifier")) return err;
  } else {
    if (auto err = AddExtendedKeyUsage(x.get(), req.profile == Profile::Server ? NID_server_auth : NID_client_auth)) {
      return err;
    }
    const ASN1_OCTET_STRING* issuer_ski = X509_get0_subject_key_id(req.issuer);
    if (issuer_ski) {
      std::string id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(issuer_ski)),
                     static_cast<size_t>(ASN1_STRING_length(issuer_ski)));
      if (auto err = AddAuthorityKeyID(x.get(), id)) return err;
    }
    if (auto err = AddSubjectAltNames(x.get(), req.dns_names, req.ip_addresses)) return err;
  }

  if (X509_sign(x.get(), req.issuer_key, EVP_sha256()) <= 0) return OpenSSLError("sign certificate");
  return x;
}

Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSSLError("encode certificate");
  return BIOContents(bio.get());
}

Result<std::string> ECPrivateKeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);  // SEC 1 ECPrivateKey for EC keys
  if (n <= 0) return OpenSSLError("encode private key");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), kECPrivateKeyType, "", der, n) : 0;
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (ok <= 0) return OpenSSLError("encode private key");
  return BIOContents(bio.get());
}

Result<std::string> CertificateDER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return OpenSSLError("encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

PEMBlock FirstPEMBlock(std::string_view pem) {
  PEMBlock block;
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return block;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    block.found = true;
    block.type = name ? name : "";
    block.bytes.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  ERR_clear_error();
  return block;
}

Result<Cert> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return OpenSSLError("parse certificate");
  if (p != end) return errors::New("parse certificate: trailing data");
  return x;
}

Result<PKey> ParseECPrivateKeyDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  PKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return OpenSSLError("parse EC private key");
  if (p != end) return errors::New("parse EC private key: trailing data");
  return key;
}

std::vector<Cert> ParseCertificatesPEM(std::string_view pem) {
  std::vector<Cert> out;
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name ? name : "") == kCertificateType) {
      auto cert = ParseCertificateDER(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
      if (cert.ok()) out.push_back(std::move(cert).value());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

TimePoint NotBefore(const X509* cert) { return FromASN1Time(X509_get0_notBefore(cert)); }
TimePoint NotAfter(const X509* cert) { return FromASN1Time(X509_get0_notAfter(cert)); }

bool IsCA(X509* cert) {
  const uint32_t flags = X509_get_extension_flags(cert);
  return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0;
}

bool KeyMatches(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  bool ok = pub && key && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return ok;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace lumetra::tlsconfig::x509
