// CopyFileSFTP of a 300 MB file to a loopback sshd against scp of the same
// file to the same sshd, in the same run, each to a fresh destination. A
// plain program (needs root for sshd): prints both throughputs and the
// ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/conductor/sftpfilesystem.h"
#include "quarv-engine/ssh/testing_peers.h"

using namespace lumetra;

namespace {

// Decimal megabytes: 300,000,000 bytes, so dividing by 1e6 at the end gives exactly 300 MB.
constexpr int64_t kSize = 300LL * 1000 * 1000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_ssh starts sshd and needs root\n");
    return 1;
  }
  testsupport::TempDir dir("lumetra-bench-ssh");
  const std::string key = dir / "id_ed25519";
  if (!ssh::testing::MakeKey(key)) return 1;
  ssh::testing::Sshd sshd;
  sshd.Authorize(key + ".pub");

  // The source: incompressible bytes, so neither side gains from
  // compression.
  const std::string src = dir / "src.bin";
  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    // The block size is a multiple of 8, so 131,072 words fill it exactly and no memcpy runs past
    // its end. The fixed seed gives the same bytes on each run.
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(src, std::ios::binary);
    for (int64_t left = kSize; left > 0; left -= static_cast<int64_t>(block.size())) {
      // 286 full blocks leave 107,264 bytes, and the min cuts the 287th write to that. The file is
      // then exactly kSize long, which the size checks below compare against.
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
    }
  }

  auto connector = conductor::NewSecureConnector();
  auto client = connector.SSHConnect(
      Context::Background(),
      target::SSHTarget({target::SSHHostConfig{"127.0.0.1", sshd.port(), "root", key, target::HostKeyPolicy::Ignore,
                                               target::SSHAuthMethod::Key}}),
      {}, 0);
  if (!client.ok()) {
    std::fprintf(stderr, "connect: %s\n", errors::TextOf(client.error()).c_str());
    return 1;
  }
  auto sftp = (*client)->SFTPClient();
  if (!sftp.ok()) {
    std::fprintf(stderr, "sftp: %s\n", errors::TextOf(sftp.error()).c_str());
    return 1;
  }
  conductor::SFTPFileSystem remote(*sftp);

  // Start values far above a real copy time, so the first round replaces them. The faster of the
  // two rounds counts for each tool.
  double best_sftp = 1e9, best_scp = 1e9;
  for (int round = 0; round < 2; ++round) {
    const std::string dst = dir / ("sftp-" + std::to_string(round) + ".bin");
    auto t0 = std::chrono::steady_clock::now();
    // The connection and the SFTP client exist before the clock starts, so this time covers the
    // copy alone. The scp time below also holds a shell, the scp process and its login.
    Error err = conductor::CopyFileSFTP(src, *cdf::HostFileSystem(), dst, remote, **sftp, {});
    double s = Seconds(std::chrono::steady_clock::now() - t0);
    // sshd runs on this machine, so the remote path can be checked as a local file.
    if (err || std::filesystem::file_size(dst) != static_cast<uintmax_t>(kSize)) {
      std::fprintf(stderr, "CopyFileSFTP failed: %s\n", errors::TextOf(err).c_str());
      return 1;
    }
    // Removed before the next copy, so at most the source and one copy take up disk space.
    std::filesystem::remove(dst);
    best_sftp = std::min(best_sftp, s);

    const std::string dst2 = dir / ("scp-" + std::to_string(round) + ".bin");
    // BatchMode makes scp fail instead of waiting at a password prompt.
    const std::string cmd = "scp -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                            key + "' -P " + std::to_string(sshd.port()) + " '" + src + "' root@127.0.0.1:'" + dst2 + "'";
    t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    s = Seconds(std::chrono::steady_clock::now() - t0);
    if (rc != 0 || std::filesystem::file_size(dst2) != static_cast<uintmax_t>(kSize)) {
      std::fprintf(stderr, "scp failed\n");
      return 1;
    }
    std::filesystem::remove(dst2);
    best_scp = std::min(best_scp, s);
  }
  (*client)->Close();

  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("CopyFileSFTP: %.1f MB/s (%.2f s for %.0f MB)\n", mb / best_sftp, best_sftp, mb);
  std::printf("scp:          %.1f MB/s (%.2f s for %.0f MB)\n", mb / best_scp, best_scp, mb);
  // Both copies move the same bytes, so the throughput ratio is the inverse of the time ratio: 3 s
  // for scp against 2 s for CopyFileSFTP gives 1.50.
  std::printf("ratio CopyFileSFTP/scp: %.2f\n", best_scp / best_sftp);
  return 0;
}
