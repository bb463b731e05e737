#include "quarv-engine/tlsconfig/tlsconfig.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::tlsconfig {
namespace {

using testsupport::ScopedEnv;
using Recorder = testsupport::LogRecorder;
Recorder& Logs() { return testsupport::LogRecorder::Process(); }
std::vector<logging::Entry> EntriesWith(const std::vector<logging::Entry>& all, const std::string& msg) {
  return testsupport::LogRecorder::With(all, msg);
}
std::string ReadAll(const std::string& path) { return testsupport::ReadFile(path); }

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ helpers






void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its standard output and error.
CommandResult RunShell(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Del>;

X509Ptr ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

system_clock::time_point ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return system_clock::from_time_t(timegm(&tm));
}

std::string OctetBytes(const ASN1_OCTET_STRING* s) {
  if (!s) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The subject alternative names as "DNS:x" and "IP:y" texts, in order.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + OctetBytes(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      std::string raw = OctetBytes(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string SHA256Of(const unsigned char* data, size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data, n, d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string SubjectPublicKeyDigest(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string d = SHA256Of(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return d;
}

std::string MessageCode(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

// A point in time with whole seconds.
system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
         minutes{mi} + seconds{s};
}

// The form `openssl x509 -dates` prints: "May  6 07:07:09 2031 GMT".
std::string OpenSSLDate(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

// ------------------------------------------------------------------ TLS peers

struct HandshakeResult {
  bool server_ok = false;
  bool client_ok = false;
  std::string peer_common_name;  // as the server saw the client
};

struct CtxDel {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDel>;

void UsePEM(SSL_CTX* ctx, const Certificate& cert) {
  X509Ptr x = ParsePEM(cert.CertificatePEM);
  ASSERT_TRUE(x);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, x.get()), 1);
  BIO* bio = BIO_new_mem_buf(cert.PrivateKeyPEM.data(), static_cast<int>(cert.PrivateKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  EVP_PKEY_free(key);
}

void TrustPEM(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(bio);
}

// A real handshake over loopback TCP: a server using the daemon's settings
// and a client using a client's settings (`client_cert` absent: the client
// presents none).
HandshakeResult Handshake(const ServerTLSConfig& server, const std::string& client_roots,
                          const std::optional<Certificate>& client_cert, const std::string& server_name) {
  HandshakeResult result;
  CtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  UsePEM(sctx.get(), server.ServerCertificate);
  TrustPEM(sctx.get(), server.ClientCAsPEM);
  SSL_CTX_set_min_proto_version(sctx.get(), server.MinVersion);
  SSL_CTX_set_verify(sctx.get(),
                     server.RequireClientCertificate ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                                     : SSL_VERIFY_NONE,
                     nullptr);

  CtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  TrustPEM(cctx.get(), client_roots);
  if (client_cert) UsePEM(cctx.get(), *client_cert);
  SSL_CTX_set_min_proto_version(cctx.get(), kMinTLSVersion);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::thread server_thread([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      result.server_ok = true;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        result.peer_common_name = CommonName(X509_get_subject_name(peer));
        X509_free(peer);
      }
      SSL_write(ssl, "ok", 2);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });

  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SSL* ssl = SSL_new(cctx.get());
  SSL_set_fd(ssl, cfd);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    SSL_set1_host(ssl, server_name.c_str());
  }
  // With TLS 1.3 a refused client certificate shows only on the first read.
  char buf[2] = {};
  result.client_ok = SSL_connect(ssl) == 1 && SSL_read(ssl, buf, 2) == 2 && std::string(buf, 2) == "ok";
  SSL_free(ssl);
  ::close(cfd);
  server_thread.join();
  ::close(lfd);
  ERR_clear_error();
  return result;
}

// ------------------------------------------------------------------ fixture

class TLSConfigTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tlsconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    config_dir_ = tmp_ + "/config/quvexd";
    old_umask_ = ::umask(022);
    logging::ProcessLogger()->SetLevel(logging::Level::Debug);
    Logs().Take();
  }
  void TearDown() override {
    logging::ProcessLogger()->SetLevel(logging::Level::Info);
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::shared_ptr<Manager> NewManagerFor(const std::string& dir) {
    auto m = NewManager(dir);
    EXPECT_TRUE(m.ok()) << errors::TextOf(m.error());
    return m.ok() ? *m : nullptr;
  }

  // A started authority in `dir` and the daemon's settings for `host`.
  ServerTLSConfig StartDaemon(const std::string& dir, const std::string& host = "127.0.0.1") {
    auto m = NewManagerFor(dir);
    auto server = m->GenerateServerCredentials(host);
    EXPECT_TRUE(server.ok()) << errors::TextOf(server.error());
    return server.ok() ? *server : ServerTLSConfig{};
  }

  Certificate ClientCertificate(const std::string& dir, const std::string& cn = "Test Client") {
    auto cert = NewManagerFor(dir)->GenerateClientCertificate(cn);
    EXPECT_TRUE(cert.ok()) << errors::TextOf(cert.error());
    return cert.ok() ? *cert : Certificate{};
  }

  std::string TLSDir() const { return config_dir_ + "/tls"; }
  std::string RootPEMPath() const { return TLSDir() + "/root_ca.pem"; }
  std::string RootKeyPath() const { return TLSDir() + "/root_ca.key"; }

  Error Wait(const std::string& dir, std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
    // The context is left to reach its deadline: cancelling a deadline
    // context early races with the context package's deadline timer, which
    // may still be waiting on the removed entry.
    auto ctx = Context::WithTimeout(Context::Background(), timeout).first;
    return WaitForAuthority(ctx, dir, interval);
  }

  std::string tmp_;
  std::string config_dir_;
  mode_t old_umask_ = 0;
};

// ------------------------------------------------------------------ files

TEST_F(TLSConfigTest, FirstStartCreatesTheAuthorityFilesWithTheirModes) {
  StartDaemon(config_dir_);
  EXPECT_EQ(ModeOf(TLSDir()), 0755u);
  EXPECT_EQ(ModeOf(RootPEMPath()), 0644u);
  EXPECT_EQ(ModeOf(RootKeyPath()), 0600u);
  EXPECT_EQ(ModeOf(TLSDir() + "/root_ca.lock"), 0600u);
  EXPECT_EQ(ReadAll(TLSDir() + "/root_ca.lock"), "");

  const std::string pem = ReadAll(RootPEMPath());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos) << "one PEM block only";
  const std::string key = ReadAll(RootKeyPath());
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  // The key file is SEC 1 for the P-256 curve, as the openssl tool reads it.
  auto ec = RunShell("openssl ec -in " + RootKeyPath() + " -noout -text");
  EXPECT_EQ(ec.status, 0) << ec.output;
  EXPECT_THAT(ec.output, HasSubstr("NIST CURVE: P-256"));

  // Only the three authority files are kept: server and client certificates
  // stay in memory.
  ClientCertificate(config_dir_);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(TLSDir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"root_ca.key", "root_ca.lock", "root_ca.pem"}));
}

TEST_F(TLSConfigTest, RootCertificateCarriesTheRootProfile) {
  const auto now = At(2031, 5, 6, 7, 8, 9);
  auto m = NewManagerFor(config_dir_);
  m->SetClock([now] { return now; });
  ASSERT_TRUE(m->GenerateServerCredentials("127.0.0.1").ok());

  const std::string full = terminology::GetProductFullName();
  auto text = RunShell("openssl x509 -in " + RootPEMPath() + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Subject: CN = " + full + " Root CA\n"));
  EXPECT_THAT(text.output, HasSubstr("Issuer: CN = " + full + " Root CA\n"));
  EXPECT_THAT(text.output, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text.output, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text.output, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE\n"));
  EXPECT_THAT(text.output, Not(HasSubstr("pathlen")));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Subject Key Identifier"));
  EXPECT_THAT(text.output, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(text.output, Not(HasSubstr("Authority Key Identifier")));
  EXPECT_THAT(text.output, Not(HasSubstr("Subject Alternative Name")));

  // Ten times 365 days, not ten calendar years, after one minute of backdating.
  auto dates = RunShell("openssl x509 -in " + RootPEMPath() + " -noout -dates");
  EXPECT_THAT(dates.output, HasSubstr("notBefore=" + OpenSSLDate(now - 60s)));
  EXPECT_THAT(dates.output, HasSubstr("notAfter=" + OpenSSLDate(now + 3650 * 24h)));
  EXPECT_EQ(OpenSSLDate(now + 3650 * 24h), "May  3 07:08:09 2041 GMT");

  X509Ptr root = ParsePEM(ReadAll(RootPEMPath()));
  ASSERT_TRUE(root);
  // Subject key identifier: all 32 bytes of SHA-256 over the key's DER
  // SubjectPublicKeyInfo.
  EXPECT_EQ(OctetBytes(X509_get0_subject_key_id(root.get())), SubjectPublicKeyDigest(root.get()));
  // Serial: a non-negative integer below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(root.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  // Self-signed and verifiable as its own trust anchor.
  auto verify = RunShell("openssl verify -attime " + std::to_string(system_clock::to_time_t(now)) + " -CAfile " +
                    RootPEMPath() + " " + RootPEMPath());
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(TLSConfigTest, ServerCertificateProfileAndNames) {
  struct Case {
    std::string host;
    std::vector<std::string> names;  // in any order
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", {"IP:0.0.0.0", "IP:127.0.0.1", "IP:::1", "DNS:localhost"}},
      {"::", {"IP:::", "IP:127.0.0.1", "IP:::1", "DNS:localhost"}},
      {"127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}},
      {"::1", {"IP:::1", "DNS:localhost"}},
      {"192.168.1.20", {"IP:192.168.1.20", "DNS:localhost"}},
      {"build-box.example", {"DNS:build-box.example", "DNS:localhost"}},
      // A host text is one name; it cannot add names of its own.
      {"evil,IP:1.2.3.4", {"DNS:evil,IP:1.2.3.4", "DNS:localhost"}},
  };
  const std::string full = terminology::GetProductFullName();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto server = StartDaemon(config_dir_, c.host);
    X509Ptr cert = ParsePEM(server.ServerCertificate.CertificatePEM);
    ASSERT_TRUE(cert);
    auto names = AltNames(cert.get());
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.names));
    std::vector<std::string> dns;
    for (const auto& n : names)
      if (n.rfind("DNS:", 0) == 0) dns.push_back(n);
    EXPECT_EQ(dns.back(), "DNS:localhost");
  }

  auto server = StartDaemon(config_dir_, "127.0.0.1");
  X509Ptr cert = ParsePEM(server.ServerCertificate.CertificatePEM);
  X509Ptr root = ParsePEM(ReadAll(RootPEMPath()));
  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), full + " gRPC Server");
  EXPECT_EQ(CommonName(X509_get_issuer_name(cert.get())), full + " Root CA");
  EXPECT_EQ(ToTime(X509_get0_notAfter(cert.get())) - ToTime(X509_get0_notBefore(cert.get())), 365 * 24h + 60s);
  EXPECT_EQ(OctetBytes(X509_get0_authority_key_id(cert.get())), OctetBytes(X509_get0_subject_key_id(root.get())));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1), -1) << "no subject key identifier";
  EXPECT_EQ(server.ClientCAsPEM, ReadAll(RootPEMPath()));
  EXPECT_TRUE(server.RequireClientCertificate);
  EXPECT_EQ(server.MinVersion, TLS1_2_VERSION);

  const std::string path = tmp_ + "/server.pem";
  WriteAll(path, server.ServerCertificate.CertificatePEM);
  auto text = RunShell("openssl x509 -in " + path + " -noout -text");
  EXPECT_THAT(text.output, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE\n"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  auto verify = RunShell("openssl verify -purpose sslserver -CAfile " + RootPEMPath() + " " + path);
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto wrong = RunShell("openssl verify -purpose sslclient -CAfile " + RootPEMPath() + " " + path);
  EXPECT_NE(wrong.status, 0) << "a server certificate must not pass as a client certificate";
}

TEST_F(TLSConfigTest, ClientCertificateProfile) {
  StartDaemon(config_dir_);
  auto client = ClientCertificate(config_dir_, "Lumetra CLI Client");
  X509Ptr cert = ParsePEM(client.CertificatePEM);
  ASSERT_TRUE(cert);
  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), "Lumetra CLI Client");
  EXPECT_TRUE(AltNames(cert.get()).empty());
  EXPECT_EQ(ToTime(X509_get0_notAfter(cert.get())) - ToTime(X509_get0_notBefore(cert.get())), 365 * 24h + 60s);
  const std::string path = tmp_ + "/client.pem";
  WriteAll(path, client.CertificatePEM);
  auto text = RunShell("openssl x509 -in " + path + " -noout -text");
  EXPECT_THAT(text.output, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"));
  EXPECT_THAT(text.output, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text.output, HasSubstr("X509v3 Authority Key Identifier"));
  auto verify = RunShell("openssl verify -purpose sslclient -CAfile " + RootPEMPath() + " " + path);
  EXPECT_EQ(verify.status, 0) << verify.output;
  // The key belongs to the certificate.
  EXPECT_TRUE(PairCertificate(client.CertificatePEM, client.PrivateKeyPEM).ok());
}

TEST_F(TLSConfigTest, PairCertificateRefusesAForeignKey) {
  StartDaemon(config_dir_);
  auto a = ClientCertificate(config_dir_, "a");
  auto b = ClientCertificate(config_dir_, "b");
  auto mixed = PairCertificate(a.CertificatePEM, b.PrivateKeyPEM);
  ASSERT_FALSE(mixed.ok());
  EXPECT_THAT(errors::TextOf(mixed.error()), HasSubstr("does not match"));
  EXPECT_FALSE(PairCertificate(a.PrivateKeyPEM, a.PrivateKeyPEM).ok());
}

// ------------------------------------------------------------------ stored client certificates

constexpr const char* kStoredFile = "cli_client.pem";

class StoredClientCertificateTest : public TLSConfigTest {
 public:
  std::string StoredPath() const { return TLSDir() + "/" + kStoredFile; }

  Certificate Stored(const std::string& cn = "CLI", std::optional<system_clock::time_point> at = std::nullopt) {
    auto m = NewManagerFor(config_dir_);
    if (at) m->SetClock([t = *at] { return t; });
    auto cert = m->StoredClientCertificate(kStoredFile, cn);
    EXPECT_TRUE(cert.ok()) << errors::TextOf(cert.error());
    return cert.ok() ? *cert : Certificate{};
  }

  // The certificate is the one in the file, the file is private, and the
  // daemon of the current root accepts it.
  void ExpectStoredAndAccepted(const Certificate& cert, const std::string& cn = "CLI") {
    ASSERT_FALSE(cert.CertificatePEM.empty());
    EXPECT_EQ(ModeOf(StoredPath()), 0600u);
    EXPECT_EQ(ReadAll(StoredPath()), cert.CertificatePEM + cert.PrivateKeyPEM);
    EXPECT_TRUE(PairCertificate(cert.CertificatePEM, cert.PrivateKeyPEM).ok());
    auto result = Handshake(server_, ReadAll(RootPEMPath()), cert, "127.0.0.1");
    EXPECT_TRUE(result.server_ok);
    EXPECT_TRUE(result.client_ok);
    EXPECT_EQ(result.peer_common_name, cn);
  }

  system_clock::time_point NotAfter(const Certificate& cert) {
    return ToTime(X509_get0_notAfter(ParsePEM(cert.CertificatePEM).get()));
  }
  system_clock::time_point NotBefore(const Certificate& cert) {
    return ToTime(X509_get0_notBefore(ParsePEM(cert.CertificatePEM).get()));
  }

  ServerTLSConfig server_;
};

TEST_F(StoredClientCertificateTest, IssuedOnceThenReusedByLaterProcesses) {
  server_ = StartDaemon(config_dir_);
  const Certificate first = Stored();
  ExpectStoredAndAccepted(first);
  const auto inode = StatOf(StoredPath()).st_ino;
  // Each call stands for a later process: a new manager reading the file.
  for (int i = 0; i < 3; ++i) {
    const Certificate again = Stored();
    EXPECT_EQ(again.CertificatePEM, first.CertificatePEM);
    EXPECT_EQ(again.PrivateKeyPEM, first.PrivateKeyPEM);
  }
  EXPECT_EQ(StatOf(StoredPath()).st_ino, inode) << "a usable file is not written again";
}

TEST_F(StoredClientCertificateTest, AFileThatCannotBeUsedIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(StoredClientCertificateTest&, const Certificate&)> damage;
    std::string cn = "CLI";
    // The clock of the call, from the stored certificate (none: now).
    std::function<std::optional<system_clock::time_point>(StoredClientCertificateTest&, const Certificate&)> at{};
    bool root_only = false;
  };
  auto chmod_to = [](mode_t mode) {
    return [mode](StoredClientCertificateTest& t, const Certificate&) {
      ASSERT_EQ(::chmod(t.StoredPath().c_str(), mode), 0);
    };
  };
  auto write = [](std::function<std::string(const Certificate&)> text) {
    return [text](StoredClientCertificateTest& t, const Certificate& c) {
      WriteAll(t.StoredPath(), text(c));
      ASSERT_EQ(::chmod(t.StoredPath().c_str(), 0600), 0);
    };
  };
  auto none = [](StoredClientCertificateTest&, const Certificate&) {};
  const std::vector<Case> cases = {
      {"readable by its group", chmod_to(0640)},
      {"readable by everyone", chmod_to(0644)},
      {"writable by its group", chmod_to(0620)},
      {"a link to a good copy",
       [](StoredClientCertificateTest& t, const Certificate&) {
         const std::string copy = t.tmp_ + "/copy.pem";
         fs::copy_file(t.StoredPath(), copy, fs::copy_options::overwrite_existing);
         fs::remove(t.StoredPath());
         fs::create_symlink(copy, t.StoredPath());
       }},
      {"not PEM at all", write([](const Certificate&) { return std::string("not a certificate\n"); })},
      {"the key alone", write([](const Certificate& c) { return c.PrivateKeyPEM; })},
      {"the certificate alone", write([](const Certificate& c) { return c.CertificatePEM; })},
      {"the certificate with a foreign key",
       [](StoredClientCertificateTest& t, const Certificate& c) {
         const Certificate other = t.ClientCertificate(t.config_dir_, "CLI");
         WriteAll(t.StoredPath(), c.CertificatePEM + other.PrivateKeyPEM);
         ASSERT_EQ(::chmod(t.StoredPath().c_str(), 0600), 0);
       }},
      {"a certificate of another root",
       [](StoredClientCertificateTest& t, const Certificate&) {
         // The root is replaced, as a daemon start does with a damaged one.
         fs::remove(t.RootPEMPath());
         fs::remove(t.RootKeyPath());
         t.server_ = t.StartDaemon(t.config_dir_);
       }},
      {"a certificate issued for another name", none, "Other CLI"},
      {"an expired certificate", none, "CLI",
       [](StoredClientCertificateTest& t, const Certificate& c) {
         return std::optional(t.NotAfter(c) + std::chrono::seconds(1));
       }},
      {"a certificate about to expire", none, "CLI",
       [](StoredClientCertificateTest& t, const Certificate& c) {
         return std::optional(t.NotAfter(c) - kClientCertificateMargin + std::chrono::minutes(1));
       }},
      {"a certificate not valid yet", none, "CLI",
       [](StoredClientCertificateTest& t, const Certificate& c) {
         return std::optional(t.NotBefore(c) - std::chrono::hours(1));
       }},
      {"a file of another user",
       [](StoredClientCertificateTest& t, const Certificate&) {
         ASSERT_EQ(::chown(t.StoredPath().c_str(), 65534, 65534), 0);
       },
       "CLI", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    fs::remove_all(TLSDir());
    server_ = StartDaemon(config_dir_);
    const Certificate first = Stored();
    c.damage(*this, first);
    std::optional<system_clock::time_point> at = c.at ? c.at(*this, first) : std::nullopt;
    const Certificate second = Stored(c.cn, at);
    EXPECT_NE(second.CertificatePEM, first.CertificatePEM);
    EXPECT_NE(second.PrivateKeyPEM, first.PrivateKeyPEM);
    EXPECT_FALSE(fs::is_symlink(StoredPath()));
    EXPECT_EQ(StatOf(StoredPath()).st_uid, ::geteuid());
    if (at) {
      // Issued at the call's time, and kept for the next call at that time.
      const auto skew = NotBefore(second) - (*at - std::chrono::seconds(60));
      // not a timing bound: the certificate's whole seconds against the time the call was given
      EXPECT_LE(std::chrono::abs(skew), std::chrono::seconds(1));
      EXPECT_EQ(ModeOf(StoredPath()), 0600u);
      EXPECT_EQ(Stored(c.cn, at).CertificatePEM, second.CertificatePEM);
    } else {
      ExpectStoredAndAccepted(second, c.cn);
      EXPECT_EQ(Stored(c.cn).CertificatePEM, second.CertificatePEM);
    }
  }
}

TEST_F(StoredClientCertificateTest, AFileThatCannotBeWrittenStillGivesACertificate) {
  server_ = StartDaemon(config_dir_);
  fs::create_directory(StoredPath());
  const Certificate first = Stored();
  const Certificate second = Stored();
  EXPECT_TRUE(fs::is_directory(StoredPath()));
  EXPECT_NE(first.CertificatePEM, second.CertificatePEM) << "nothing was kept, so each call issues one";
  auto result = Handshake(server_, ReadAll(RootPEMPath()), first, "127.0.0.1");
  EXPECT_TRUE(result.server_ok && result.client_ok);
}

TEST_F(StoredClientCertificateTest, WithoutItsRootTheStoredCertificateIsNotUsed) {
  server_ = StartDaemon(config_dir_);
  const Certificate first = Stored();
  fs::remove(RootPEMPath());
  auto cert = NewManagerFor(config_dir_)->StoredClientCertificate(kStoredFile, "CLI");
  ASSERT_FALSE(cert.ok());
  // The failure of issuing a new one, as without a stored certificate.
  EXPECT_EQ(MessageCode(cert.error()), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_EQ(message::IsMessage(cert.error())->GetMetadata().at("path"), RootPEMPath());
  EXPECT_EQ(ReadAll(StoredPath()), first.CertificatePEM + first.PrivateKeyPEM);
}

// ------------------------------------------------------------------ handshakes

TEST_F(TLSConfigTest, MutualTLSHandshakeAcceptsOnlyClientsOfTheSameRoot) {
  auto server = StartDaemon(config_dir_);
  const std::string root = ReadAll(RootPEMPath());
  auto client = ClientCertificate(config_dir_, "Lumetra CLI Client");
  auto creds = NewClientCredentials("127.0.0.1", root, client);
  ASSERT_TRUE(creds.ok());

  auto good = Handshake(server, creds->RootCAsPEM, creds->ClientCertificate, creds->ServerName);
  EXPECT_TRUE(good.server_ok);
  EXPECT_TRUE(good.client_ok);
  EXPECT_EQ(good.peer_common_name, "Lumetra CLI Client");

  // A client certificate issued by another user's authority is refused.
  const std::string other_dir = tmp_ + "/other/quvexd";
  StartDaemon(other_dir);
  auto foreign = ClientCertificate(other_dir, "Intruder");
  auto refused = Handshake(server, root, foreign, "127.0.0.1");
  EXPECT_FALSE(refused.server_ok);
  EXPECT_FALSE(refused.client_ok);

  // So is a client without any certificate.
  auto anonymous = Handshake(server, root, std::nullopt, "127.0.0.1");
  EXPECT_FALSE(anonymous.server_ok);
  EXPECT_FALSE(anonymous.client_ok);

  // The client refuses a server certificate that is not valid for the name it
  // expects.
  auto wrong_name = Handshake(server, root, client, "192.0.2.1");
  EXPECT_FALSE(wrong_name.client_ok);
  auto by_dns = Handshake(server, root, client, "localhost");
  EXPECT_TRUE(by_dns.client_ok);
}

TEST_F(TLSConfigTest, GrpcCredentialsConnectWithTheAuthority) {
  auto server_tls = StartDaemon(config_dir_);
  grpc::ServerBuilder builder;
  grpc::CallbackGenericService unimplemented;  // a server needs one service
  builder.RegisterCallbackGenericService(&unimplemented);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", GrpcServerCredentials(server_tls), &port);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string root = ReadAll(RootPEMPath());

  auto connect = [&](const Certificate& cert, const std::string& name, std::chrono::milliseconds wait) {
    auto creds = NewClientCredentials(name, root, cert);
    EXPECT_TRUE(creds.ok());
    grpc::ChannelArguments args;
    ApplyServerName(*creds, &args);
    auto channel = grpc::CreateCustomChannel(target, GrpcChannelCredentials(*creds), args);
    return channel->WaitForConnected(system_clock::now() + wait);
  };
  EXPECT_TRUE(connect(ClientCertificate(config_dir_), "127.0.0.1", 5000ms));
  EXPECT_TRUE(connect(ClientCertificate(config_dir_), "localhost", 5000ms));
  EXPECT_FALSE(connect(ClientCertificate(config_dir_), "not-the-daemon.example", 700ms));

  // The openssl client as a peer: TLS 1.2 with a client certificate of the
  // authority is accepted, older protocols are not.
  auto client = ClientCertificate(config_dir_);
  WriteAll(tmp_ + "/client.pem", client.CertificatePEM);
  WriteAll(tmp_ + "/client.key", client.PrivateKeyPEM);
  const std::string s_client = "openssl s_client -connect " + target + " -alpn h2 -CAfile " + RootPEMPath() +
                               " -cert " + tmp_ + "/client.pem -key " + tmp_ + "/client.key -verify_return_error";
  auto tls12 = RunShell("echo | " + s_client + " -tls1_2");
  EXPECT_THAT(tls12.output, HasSubstr("Protocol  : TLSv1.2"));
  EXPECT_THAT(tls12.output, HasSubstr("Verify return code: 0 (ok)"));
  auto tls11 = RunShell("echo | " + s_client + " -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(tls11.status, 0) << tls11.output;
  EXPECT_THAT(tls11.output, HasSubstr("Cipher is (NONE)"));
  server->Shutdown(system_clock::now());
}

// ------------------------------------------------------------------ reuse and repair

TEST_F(TLSConfigTest, LaterStartsReuseTheRootAndIssueNewServerCertificates) {
  auto first = StartDaemon(config_dir_);
  const std::string pem = ReadAll(RootPEMPath());
  const std::string key = ReadAll(RootKeyPath());
  Logs().Take();
  auto second = StartDaemon(config_dir_);
  EXPECT_EQ(ReadAll(RootPEMPath()), pem);
  EXPECT_EQ(ReadAll(RootKeyPath()), key);
  EXPECT_NE(first.ServerCertificate.CertificatePEM, second.ServerCertificate.CertificatePEM);
  auto logs = Logs().Take();
  auto used = EntriesWith(logs, "Using existing TLS root certificate authority");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].level, logging::Level::Debug);
  EXPECT_EQ(used[0].data.at("path"), RootPEMPath());
  for (const auto& e : logs) EXPECT_NE(e.level, logging::Level::Warn) << e.message;
}

TEST_F(TLSConfigTest, ExpiredRootIsReplacedNamingTheOldExpiry) {
  const auto long_ago = system_clock::now() - 3651 * 24h;
  auto old = NewManagerFor(config_dir_);
  old->SetClock([long_ago] { return long_ago; });
  ASSERT_TRUE(old->GenerateServerCredentials("127.0.0.1").ok());
  X509Ptr old_root = ParsePEM(ReadAll(RootPEMPath()));
  const auto old_not_after = ToTime(X509_get0_notAfter(old_root.get()));
  EXPECT_NE(Wait(config_dir_, 150ms, 20ms), nullptr) << "clients refuse an expired root";
  Logs().Take();

  auto server = StartDaemon(config_dir_);
  X509Ptr new_root = ParsePEM(ReadAll(RootPEMPath()));
  EXPECT_GT(ToTime(X509_get0_notAfter(new_root.get())), system_clock::now() + 3649 * 24h);
  auto warnings = EntriesWith(Logs().Take(), "TLS root authority expired; regenerating");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].data.at("expiredAt"), util::UTCRFC3339Time(old_not_after).ToFormattedString());
  EXPECT_EQ(Wait(config_dir_, 2000ms, 20ms), nullptr);
  auto client = ClientCertificate(config_dir_);
  EXPECT_TRUE(Handshake(server, ReadAll(RootPEMPath()), client, "127.0.0.1").client_ok);
}

TEST_F(TLSConfigTest, DamagedRootIsDetectedAtStartAndReplaced) {
  struct Case {
    std::string name;
    std::function<void(TLSConfigTest*)> damage;
    std::string warning;
    std::string detail;  // in the warning's "reason" or "error" field
  };
  const std::vector<Case> cases = {
      {"key of another root",
       [](TLSConfigTest* t) {
         const std::string other = t->tmp_ + "/donor/quvexd";
         t->StartDaemon(other);
         WriteAll(t->RootKeyPath(), ReadAll(other + "/tls/root_ca.key"));
       },
       "TLS root authority cannot be used by clients; regenerating", "key does not belong"},
      {"key file not PEM", [](TLSConfigTest* t) { WriteAll(t->RootKeyPath(), "garbage"); },
       "Failed to load existing TLS root authority; regenerating", "invalid TLS authority material"},
      {"certificate file holds a key block",
       [](TLSConfigTest* t) { WriteAll(t->RootPEMPath(), ReadAll(t->RootKeyPath())); },
       "Failed to load existing TLS root authority; regenerating", "invalid TLS authority material"},
      {"truncated certificate",
       [](TLSConfigTest* t) {
         std::string pem = ReadAll(t->RootPEMPath());
         std::string body = pem.substr(0, pem.size() / 2);
         WriteAll(t->RootPEMPath(), body.substr(0, body.rfind('\n') + 1) + "-----END CERTIFICATE-----\n");
       },
       "Failed to load existing TLS root authority; regenerating", "LOAD_ROOT_CA_FAILED"},
      {"root not valid yet",
       [](TLSConfigTest* t) {
         std::error_code ec;
         fs::remove_all(t->TLSDir(), ec);
         auto future = NewManager(t->config_dir_);
         const auto later = system_clock::now() + 48h;
         (*future)->SetClock([later] { return later; });
         ASSERT_TRUE((*future)->GenerateServerCredentials("127.0.0.1").ok());
       },
       "TLS root authority cannot be used by clients; regenerating", "not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(TLSDir(), ec);
    StartDaemon(config_dir_);
    c.damage(this);
    const std::string damaged_pem = ReadAll(RootPEMPath());
    // Clients never accept the damaged root.
    Error waited = Wait(config_dir_, 150ms, 20ms);
    EXPECT_EQ(MessageCode(waited), "engine.tls.ROOT_CA_UNAVAILABLE");
    Logs().Take();

    auto server = StartDaemon(config_dir_);
    auto logs = Logs().Take();
    auto warnings = EntriesWith(logs, c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    const auto& fields = warnings[0].data;
    std::string detail = fields.count("reason") ? fields.at("reason").get<std::string>()
                                                : fields.at("error").get<std::string>();
    EXPECT_THAT(detail, HasSubstr(c.detail));
    EXPECT_NE(ReadAll(RootPEMPath()), damaged_pem);
    EXPECT_EQ(ModeOf(RootKeyPath()), 0600u);

    // The replacement is usable by clients and by the daemon.
    EXPECT_EQ(Wait(config_dir_, 2000ms, 20ms), nullptr);
    auto client = ClientCertificate(config_dir_);
    auto hs = Handshake(server, ReadAll(RootPEMPath()), client, "127.0.0.1");
    EXPECT_TRUE(hs.server_ok && hs.client_ok);
  }
}

TEST_F(TLSConfigTest, ConcurrentStartsCreateOneRoot) {
  constexpr int kStarts = 6;
  std::vector<ServerTLSConfig> servers(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      auto m = NewManager(config_dir_);
      auto s = (*m)->GenerateServerCredentials("127.0.0.1");
      if (s.ok()) servers[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  const std::string path = tmp_ + "/server.pem";
  for (const auto& s : servers) {
    WriteAll(path, s.ServerCertificate.CertificatePEM);
    auto verify = RunShell("openssl verify -CAfile " + RootPEMPath() + " " + path);
    EXPECT_EQ(verify.status, 0) << "every daemon's certificate comes from the one root: " << verify.output;
  }
  EXPECT_EQ(EntriesWith(Logs().Take(), "Creating " + terminology::GetProductFullName() +
                                           " TLS root certificate authority")
                .size(),
            1u);
}

// ------------------------------------------------------------------ failures

TEST_F(TLSConfigTest, EmptyConfigurationDirectoryIsAnUnknownError) {
  auto m = NewManager("");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(MessageCode(m.error()), "common.UNKNOWN_ERROR");
  EXPECT_THAT(errors::TextOf(m.error()), HasSubstr("configuration directory cannot be empty"));
  // Refused at once: with an hour to wait, a wait would outlast the test's
  // time-out.
  Error waited = Wait("", std::chrono::hours(1), 10ms);
  EXPECT_EQ(MessageCode(waited), "common.UNKNOWN_ERROR");
}

TEST_F(TLSConfigTest, LoadFailuresNameTheFileConcerned) {
  // Nothing there yet.
  auto m = NewManagerFor(config_dir_);
  auto pem = m->RootCertificatePEM();
  ASSERT_FALSE(pem.ok());
  EXPECT_EQ(MessageCode(pem.error()), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_TRUE(message::IsMessage(pem.error())->GetMetadata().empty());
  auto client = m->GenerateClientCertificate("x");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(MessageCode(client.error()), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_EQ(message::IsMessage(client.error())->GetMetadata().at("path"), RootPEMPath());

  StartDaemon(config_dir_);
  WriteAll(RootKeyPath(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  client = m->GenerateClientCertificate("x");
  ASSERT_FALSE(client.ok());
  auto msg = message::IsMessage(client.error());
  EXPECT_EQ(msg->Code(), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_EQ(msg->GetMetadata().at("path"), RootKeyPath());
  EXPECT_EQ(errors::TextOf(msg->Unwrap()), "invalid TLS authority material");
}

TEST_F(TLSConfigTest, ServerCredentialsNeedAServerCertificateAndTheRoot) {
  auto m = NewManagerFor(config_dir_);
  auto none = m->ServerCredentials();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(MessageCode(none.error()), "engine.tls.LOAD_SERVER_CREDENTIALS_FAILED");

  ASSERT_TRUE(m->GenerateServerCredentials("127.0.0.1").ok());
  ASSERT_TRUE(m->ServerCredentials().ok());
  WriteAll(RootPEMPath(), "no certificate here");
  auto bad = m->ServerCredentials();
  ASSERT_FALSE(bad.ok());
  auto msg = message::IsMessage(bad.error());
  EXPECT_EQ(msg->Code(), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_EQ(msg->GetMetadata().at("path"), RootPEMPath());
  EXPECT_EQ(errors::TextOf(msg->Unwrap()), "invalid TLS authority material");
}

TEST_F(TLSConfigTest, UncreatableFolderFailsServerCreation) {
  fs::create_directories(config_dir_);
  WriteAll(TLSDir(), "a file where the folder belongs");
  auto m = NewManagerFor(config_dir_);
  auto s = m->GenerateServerCredentials("127.0.0.1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(MessageCode(s.error()), "engine.tls.CREATE_SERVER_CERT_FAILED");
}

TEST_F(TLSConfigTest, ClientCredentialsNeedARootCertificate) {
  StartDaemon(config_dir_);
  auto client = ClientCertificate(config_dir_);
  auto bad = NewClientCredentials("127.0.0.1", "-----BEGIN X-----\nAAAA\n-----END X-----\n", client);
  ASSERT_FALSE(bad.ok());
  auto msg = message::IsMessage(bad.error());
  EXPECT_EQ(msg->Code(), "engine.tls.LOAD_ROOT_CA_FAILED");
  EXPECT_EQ(msg->Unwrap(), nullptr);
  EXPECT_TRUE(msg->GetMetadata().empty());
  auto good = NewClientCredentials("localhost", ReadAll(RootPEMPath()), client);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->ServerName, "localhost");
  EXPECT_EQ(good->MinVersion, TLS1_2_VERSION);
}

// ------------------------------------------------------------------ waiting

TEST_F(TLSConfigTest, WaitTimesOutWithoutAnAuthority) {
  const auto start = std::chrono::steady_clock::now();
  Error err = Wait(config_dir_, 250ms, 0ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  auto msg = message::IsMessage(err);
  EXPECT_EQ(msg->Code(), "engine.tls.ROOT_CA_UNAVAILABLE");
  EXPECT_TRUE(errors::Is(err, errors::DeadlineExceeded()));
  EXPECT_GE(elapsed, 250ms);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  err = WaitForAuthority(ctx, config_dir_, 10ms);
  canceller.join();
  EXPECT_TRUE(errors::Is(err, errors::Canceled()));
}

TEST_F(TLSConfigTest, WaitSucceedsOnceTheAuthorityAppears) {
  std::thread daemon([this] {
    std::this_thread::sleep_for(150ms);
    StartDaemon(config_dir_);
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = Wait(config_dir_, 10000ms, 20ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  daemon.join();
  // Success before the time limit: the wait ended because the authority
  // appeared.
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_GE(elapsed, 150ms);
}

TEST_F(TLSConfigTest, FingerprintIsSHA256OfTheDER) {
  StartDaemon(config_dir_);
  auto fp = FingerprintCertificatePEM(ReadAll(RootPEMPath()));
  ASSERT_TRUE(fp.ok());
  auto out = RunShell("openssl x509 -in " + RootPEMPath() + " -noout -fingerprint -sha256");
  // "sha256 Fingerprint=AB:CD:..."
  std::string expected = out.output.substr(out.output.find('=') + 1);
  std::string hex;
  for (char c : expected)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  EXPECT_EQ(*fp, hex);
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_FALSE(FingerprintCertificatePEM("nothing").ok());
}

// ------------------------------------------------------------------ sudo

class SudoTest : public TLSConfigTest {
 protected:
  void SetUp() override {
    TLSConfigTest::SetUp();
    home_ = tmp_ + "/home/alice";
    fs::create_directories(home_);
    platform_.EffectiveUID = [] { return uid_t{0}; };
    platform_.HomeByID = [this](const std::string& id) -> std::optional<std::string> {
      if (id == "4242") return home_;
      return std::nullopt;
    };
    userdirs::testhooks::SetPlatform(&platform_);
    env_.emplace_back("SUDO_UID", "4242");
    env_.emplace_back("SUDO_GID", "4343");
    env_.emplace_back("SUDO_USER", std::nullopt);
    env_.emplace_back("XDG_CONFIG_HOME", tmp_ + "/root-config");
    env_.emplace_back("QUVEXD_CONFIG_DIR", std::nullopt);
  }
  void TearDown() override {
    env_.clear();
    userdirs::testhooks::SetPlatform(nullptr);
    TLSConfigTest::TearDown();
  }
  std::string AliceConfig() const { return home_ + "/.config/quvexd"; }
  static bool CanChown() { return ::geteuid() == 0; }

  std::string home_;
  userdirs::testhooks::Platform platform_;
  std::list<ScopedEnv> env_;
};

TEST_F(SudoTest, DefaultDirectoryMovesToTheInvokingUserAndIsHandedToThem) {
  auto m = NewManagerFor(tmp_ + "/root-config/quvexd");
  EXPECT_EQ(m->ConfigDir(), AliceConfig());
  EXPECT_EQ(m->BaseDir(), AliceConfig() + "/tls");
  ASSERT_TRUE(m->Owner().has_value());
  EXPECT_EQ(m->Owner()->UID, 4242);
  ASSERT_TRUE(m->GenerateServerCredentials("127.0.0.1").ok());
  EXPECT_FALSE(fs::exists(tmp_ + "/root-config/quvexd"));
  if (!CanChown()) GTEST_SKIP() << "changing ownership needs root";
  for (const std::string& p : {AliceConfig(), AliceConfig() + "/tls", AliceConfig() + "/tls/root_ca.pem",
                              AliceConfig() + "/tls/root_ca.key", AliceConfig() + "/tls/root_ca.lock"}) {
    auto st = StatOf(p);
    EXPECT_EQ(st.st_uid, 4242u) << p;
    EXPECT_EQ(st.st_gid, 4343u) << p;
  }
  // The invoking user's own directory given directly is handled alike.
  auto direct = NewManagerFor(AliceConfig());
  EXPECT_TRUE(direct->Owner().has_value());
}

TEST_F(SudoTest, ExplicitDirectoriesKeepTheirOwnership) {
  const std::string elsewhere = tmp_ + "/shared/quvexd";
  auto m = NewManagerFor(elsewhere);
  EXPECT_EQ(m->ConfigDir(), elsewhere);
  EXPECT_FALSE(m->Owner().has_value());
  ASSERT_TRUE(m->GenerateServerCredentials("127.0.0.1").ok());
  EXPECT_EQ(StatOf(elsewhere + "/tls/root_ca.key").st_uid, ::geteuid());
  EXPECT_EQ(StatOf(elsewhere).st_uid, ::geteuid());

  // The invoking user's directory named through the environment is an
  // explicit choice too.
  ScopedEnv named("QUVEXD_CONFIG_DIR", AliceConfig());
  auto by_env = NewManagerFor(AliceConfig());
  EXPECT_FALSE(by_env->Owner().has_value());
  ASSERT_TRUE(by_env->GenerateServerCredentials("127.0.0.1").ok());
  EXPECT_EQ(StatOf(AliceConfig() + "/tls/root_ca.key").st_uid, ::geteuid());
}

TEST_F(SudoTest, FailedOwnershipChangeOnlyWarns) {
  // Handing files to another user fails for anyone but root; as root, the
  // work runs in a child that has given up its privileges.
  auto works_and_warns = [this] {
    auto m = NewManager(AliceConfig());
    if (!m.ok() || !(*m)->Owner()) return false;
    auto s = (*m)->GenerateServerCredentials("127.0.0.1");
    if (!s.ok()) return false;
    auto warnings = EntriesWith(Logs().Take(), "Failed to update TLS file ownership");
    return !warnings.empty() && warnings[0].level == logging::Level::Warn && warnings[0].data.count("path") == 1 &&
           warnings[0].data.count("error") == 1;
  };
  if (!CanChown()) {
    EXPECT_TRUE(works_and_warns());
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::permissions(tmp_, fs::perms::all);
  fs::permissions(tmp_ + "/home", fs::perms::all);
  fs::permissions(home_, fs::perms::all);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(works_and_warns() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs `body` in a child process as the invoking user 4242:4343; true when
// the body succeeded there.
bool AsInvokingUser(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(4343) != 0 || ::setuid(4242) != 0) std::_Exit(3);
    std::_Exit(body() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class SudoLinkTest : public SudoTest {
 protected:
  void SetUp() override {
    SudoTest::SetUp();
    if (!CanChown()) GTEST_SKIP() << "a second user planting links needs root";
    // The invoking user reaches their home; root's own files stay closed.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(tmp_ + "/home", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(home_.c_str(), 4242, 4343), 0);
    vault_ = tmp_ + "/vault";
    fs::create_directories(vault_ + "/dir");
    fs::permissions(vault_, fs::perms::owner_all);
    fs::permissions(vault_ + "/dir", fs::perms::owner_all);
    WriteAll(Secret(), "root only\n");
    fs::permissions(Secret(), fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string Secret() const { return vault_ + "/secret"; }
  std::string Unmade() const { return vault_ + "/unmade"; }

  // Nothing of root's changed hands, mode or content, and nothing was made
  // among root's files.
  void ExpectVaultUntouched(const std::string& label) {
    auto secret = LstatOf(Secret());
    EXPECT_EQ(secret.st_uid, 0u) << label;
    EXPECT_EQ(secret.st_gid, 0u) << label;
    EXPECT_EQ(secret.st_mode & 07777, 0600u) << label;
    EXPECT_EQ(ReadAll(Secret()), "root only\n") << label;
    auto dir = LstatOf(vault_ + "/dir");
    EXPECT_EQ(dir.st_uid, 0u) << label;
    EXPECT_EQ(dir.st_mode & 07777, 0700u) << label;
    EXPECT_TRUE(fs::is_empty(vault_ + "/dir")) << label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Unmade()))) << label;
    EXPECT_EQ(LstatOf(vault_).st_uid, 0u) << label;
  }

  std::string vault_;
};

TEST_F(SudoLinkTest, LinksTheInvokingUserPlantsNeverGiveThemRootsFiles) {
  struct Case {
    const char* label;
    std::string link;    // relative to the user's home
    std::string target;  // what it names
  };
  const std::vector<Case> cases = {
      {"lock file", ".config/quvexd/tls/root_ca.lock", Secret()},
      {"lock file naming nothing", ".config/quvexd/tls/root_ca.lock", Unmade()},
      {"certificate", ".config/quvexd/tls/root_ca.pem", Secret()},
      {"key", ".config/quvexd/tls/root_ca.key", Secret()},
      {"client certificate", ".config/quvexd/tls/client.pem", Secret()},
      {"tls folder", ".config/quvexd/tls", vault_ + "/dir"},
      {"configuration folder", ".config/quvexd", vault_ + "/dir"},
      {"configuration folder, relative", ".config/quvexd", "../../vault/dir"},
      {".config", ".config", vault_ + "/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(home_ + "/.config", ec);
    const std::string link = home_ + "/" + c.link;
    ASSERT_TRUE(AsInvokingUser([&] {
      std::error_code e;
      fs::create_directories(fs::path(link).parent_path(), e);
      return !e && ::symlink(c.target.c_str(), link.c_str()) == 0;
    }));
    auto m = NewManagerFor(tmp_ + "/root-config/quvexd");
    ASSERT_TRUE(m->Owner().has_value());
    (void)m->GenerateServerCredentials("127.0.0.1");
    (void)m->StoredClientCertificate("client.pem", "Test Client");
    (void)m->RootCertificatePEM();
    ExpectVaultUntouched(c.label);
  }
}

TEST_F(SudoLinkTest, FolderSwappedForALinkMidWriteKeepsTheFilesInTheRealFolder) {
  const std::string tls = AliceConfig() + "/tls";
  ASSERT_TRUE(AsInvokingUser([&] {
    std::error_code e;
    fs::create_directories(tls, e);
    return !e;
  }));
  bool swapped = false;
  util::testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string&) -> Error {
    if (swapped || step != "created") return nullptr;
    swapped = true;
    const bool ok = AsInvokingUser([&] {
      return ::rename(tls.c_str(), (tls + ".moved").c_str()) == 0 &&
             ::symlink((vault_ + "/dir").c_str(), tls.c_str()) == 0;
    });
    return ok ? nullptr : errors::New("could not swap the folder");
  });
  auto m = NewManagerFor(tmp_ + "/root-config/quvexd");
  auto server = m->GenerateServerCredentials("127.0.0.1");
  util::testhooks::SetAtomicWriteHook(nullptr);
  ASSERT_TRUE(swapped);
  // What comes after the swap meets the link, and refuses it.
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(errors::TextOf(server.error()), HasSubstr(tls + " is a symbolic link"));
  ExpectVaultUntouched("swapped");
  // Both files went on into the folder the walk had opened, and are the
  // user's.
  for (const char* name : {"/root_ca.pem", "/root_ca.key"}) {
    auto st = LstatOf(tls + ".moved" + name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 4242u) << name;
  }
}

// A root shell that kept the user's HOME, without the variables sudo sets:
// the configuration folder is the user's, so root follows the same rules
// as under sudo there and gives what it makes to the folder's owner.
class RootShellLinkTest : public SudoLinkTest {
 protected:
  void SetUp() override {
    SudoLinkTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"SUDO_UID", "SUDO_GID"}) {
      env_.emplace_back(name, std::nullopt);
      ++pushed_;
    }
  }
  void TearDown() override {
    for (; pushed_ > 0; --pushed_) env_.pop_back();
    SudoLinkTest::TearDown();
  }
  int pushed_ = 0;
};

TEST_F(RootShellLinkTest, WhatRootMakesInTheUsersFolderIsTheirs) {
  ASSERT_TRUE(AsInvokingUser([&] {
    std::error_code e;
    fs::create_directories(home_ + "/.config", e);
    return !e;
  }));
  auto m = NewManagerFor(AliceConfig());
  // Whose home it is, is decided by the home folder's owner.
  ASSERT_TRUE(m->Owner().has_value());
  EXPECT_EQ(m->Owner()->UID, 4242);
  EXPECT_EQ(m->Owner()->HomeDir, home_);
  auto server = m->GenerateServerCredentials("127.0.0.1");
  ASSERT_TRUE(server.ok()) << errors::TextOf(server.error());
  ASSERT_TRUE(m->StoredClientCertificate("client.pem", "Test Client").ok());
  for (const std::string& p : {AliceConfig(), AliceConfig() + "/tls", AliceConfig() + "/tls/root_ca.pem",
                               AliceConfig() + "/tls/root_ca.key", AliceConfig() + "/tls/root_ca.lock",
                               AliceConfig() + "/tls/client.pem"}) {
    EXPECT_EQ(LstatOf(p).st_uid, 4242u) << p;
    EXPECT_EQ(LstatOf(p).st_gid, 4343u) << p;
  }
  // The user's own process then uses the authority root made.
  EXPECT_TRUE(AsInvokingUser([&] {
    auto mine = NewManager(AliceConfig());
    return mine.ok() && (*mine)->GenerateServerCredentials("127.0.0.1").ok();
  }));
}

// Folders an earlier root process left root's in the user's configuration
// folder (the user's own program then cannot use the authority) are given
// back to the home's owner, as under sudo; a folder elsewhere is not.
TEST_F(RootShellLinkTest, RootsFoldersLeftInTheUsersHomeAreGivenBack) {
  ASSERT_TRUE(AsInvokingUser([&] {
    std::error_code e;
    fs::create_directories(home_ + "/.config", e);
    return !e;
  }));
  fs::create_directories(AliceConfig() + "/tls");
  ASSERT_EQ(LstatOf(AliceConfig() + "/tls").st_uid, 0u);
  auto m = NewManagerFor(AliceConfig());
  ASSERT_TRUE(m->GenerateServerCredentials("127.0.0.1").ok());
  for (const std::string& p : {AliceConfig(), AliceConfig() + "/tls", AliceConfig() + "/tls/root_ca.pem",
                               AliceConfig() + "/tls/root_ca.key"}) {
    EXPECT_EQ(LstatOf(p).st_uid, 4242u) << p;
  }
  EXPECT_TRUE(AsInvokingUser([&] {
    auto mine = NewManager(AliceConfig());
    return mine.ok() && (*mine)->GenerateServerCredentials("127.0.0.1").ok();
  })) << "the user's own process cannot use the authority root made";
  // A folder not laid out as a home's stays root's.
  const std::string elsewhere = home_ + "/other/quvexd";
  ASSERT_TRUE(AsInvokingUser([&] {
    std::error_code e;
    fs::create_directories(home_ + "/other", e);
    return !e;
  }));
  auto there = NewManagerFor(elsewhere);
  EXPECT_FALSE(there->Owner().has_value());
}

TEST_F(RootShellLinkTest, LinksTheUserPlantsNeverGiveThemRootsFiles) {
  struct Case {
    const char* label;
    std::string link;    // relative to the user's home
    std::string target;  // what it names
  };
  const std::vector<Case> cases = {
      {"lock file", ".config/quvexd/tls/root_ca.lock", Secret()},
      {"certificate", ".config/quvexd/tls/root_ca.pem", Secret()},
      {"key", ".config/quvexd/tls/root_ca.key", Secret()},
      {"key naming nothing", ".config/quvexd/tls/root_ca.key", Unmade()},
      {"client certificate", ".config/quvexd/tls/client.pem", Secret()},
      {"tls folder", ".config/quvexd/tls", vault_ + "/dir"},
      {"configuration folder", ".config/quvexd", vault_ + "/dir"},
      {"configuration folder, relative", ".config/quvexd", "../../vault/dir"},
      {".config", ".config", vault_ + "/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(home_ + "/.config", ec);
    const std::string link = home_ + "/" + c.link;
    ASSERT_TRUE(AsInvokingUser([&] {
      std::error_code e;
      fs::create_directories(fs::path(link).parent_path(), e);
      return !e && ::symlink(c.target.c_str(), link.c_str()) == 0;
    }));
    auto m = NewManagerFor(AliceConfig());
    // The home is the user's, as its folder's owner says.
    ASSERT_TRUE(m->Owner().has_value());
    EXPECT_EQ(m->Owner()->UID, 4242);
    (void)m->GenerateServerCredentials("127.0.0.1");
    (void)m->StoredClientCertificate("client.pem", "Test Client");
    (void)m->RootCertificatePEM();
    ExpectVaultUntouched(c.label);
  }
}

TEST_F(RootShellLinkTest, AFolderSwappedForALinkWhileRootMakesItIsNotFollowed) {
  const std::string tls = AliceConfig() + "/tls";
  ASSERT_TRUE(AsInvokingUser([&] {
    std::error_code e;
    fs::create_directories(tls, e);
    return !e && ::symlink((vault_ + "/dir").c_str(), (tls + ".swap").c_str()) == 0;
  }));
  {
    testsupport::LinkSwapper swapper(tls, tls + ".swap", 4242, 4343);
    ASSERT_TRUE(swapper.Swapped(1));
    for (int i = 0; i < 50; ++i) {
      auto m = NewManagerFor(AliceConfig());
      (void)m->GenerateServerCredentials("127.0.0.1");
    }
    EXPECT_GT(swapper.Stop(), 1u);
  }
  ExpectVaultUntouched("swapped");
}

TEST_F(SudoLinkTest, LockFileWithASecondNameIsRefused) {
  // A hard link to a file of root: changing its owner would change root's.
  const std::string tls = AliceConfig() + "/tls";
  fs::create_directories(tls);
  ASSERT_EQ(::chown(AliceConfig().c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chown(tls.c_str(), 4242, 4343), 0);
  fs::create_directories(tmp_ + "/home/spare");
  const std::string root_file = tmp_ + "/home/spare/root-file";
  WriteAll(root_file, "x");
  ASSERT_EQ(::chmod(root_file.c_str(), 0600), 0);
  ASSERT_EQ(::link(root_file.c_str(), (tls + "/root_ca.lock").c_str()), 0);
  auto m = NewManagerFor(tmp_ + "/root-config/quvexd");
  auto server = m->GenerateServerCredentials("127.0.0.1");
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(errors::TextOf(server.error()), HasSubstr("hard links"));
  EXPECT_EQ(LstatOf(root_file).st_uid, 0u);
}

}  // namespace
}  // namespace lumetra::tlsconfig
