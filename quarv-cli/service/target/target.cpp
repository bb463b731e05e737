#include "quarv-cli/service/target/target.h"

#include <mutex>
#include <random>

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

constexpr int kNameAttempts = 10;
constexpr int kNumberSuffixBound = 999;  // suffixes 0 to 998

}  // namespace

RandomIntn DefaultRandom() {
  return [](int n) {
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lk(mu);
    return std::uniform_int_distribution<int>(0, n - 1)(gen);
  };
}

const std::vector<std::string>& ColourWords() {
  static const std::vector<std::string> words = {"Red", "Blue", "Green", "Yellow", "Purple", "Orange", "Cyan",
                                                 "Magenta"};
  return words;
}

const std::vector<std::string>& BeeWords() {
  static const std::vector<std::string> words = {"Honey", "Bumble", "Carpenter", "Leafcutter",
                                                 "Sweat", "Mason",  "Mining",    "Orchid"};
  return words;
}

std::string generateTargetName(const RandomIntn& rand) {
  const auto& colours = ColourWords();
  const auto& bees = BeeWords();
  const std::string& colour = colours[static_cast<size_t>(rand(static_cast<int>(colours.size())))];
  const std::string& bee = bees[static_cast<size_t>(rand(static_cast<int>(bees.size())))];
  return colour + bee;
}

Result<std::string> GenerateUniqueTargetName(TargetManagerService& targets) {
  return GenerateUniqueTargetName(targets, DefaultRandom());
}

Result<std::string> GenerateUniqueTargetName(TargetManagerService& targets, const RandomIntn& rand) {
  auto config = targets.ReadTargetConfig();
  if (!config.ok()) return config.error();
  const std::string base = generateTargetName(rand);
  std::string candidate = base;
  for (int attempt = 1;; ++attempt) {
    if (config->Targets.find(candidate) == config->Targets.end()) return candidate;
    if (attempt == kNameAttempts) break;
    candidate = base + std::to_string(rand(kNumberSuffixBound));
  }
  return message::WithMetadata(message::New("cli.cmd.target.add.GENERATE_NAME_FAILED"),
                               {{"numAttempts", std::to_string(kNameAttempts)}});
}

Result<TestTargetResponse> ConcreteTargetTester::TestTarget(const Context& ctx, const quarvproto::QuarvClient& client,
                                                            const quarv::Target& target) const {
  quarv::TargetTestRequest req;
  *req.mutable_target() = target;
  auto resp = client.TargetTest(ctx, req);
  if (!resp.ok()) return resp.error();
  TestTargetResponse out;
  const auto& conn = resp->connection();
  out.Connection.ConnectionStatus = conn.status();
  if (conn.has_error()) out.Connection.Error = message::ReconstructFromChain(conn.error());
  return out;
}

Result<quarv::TargetInfoResponse> ConcreteTargetInfoCollector::CollectTargetInfo(
    const quarvproto::QuarvClient& client, const quarv::Target& target,
    const std::vector<std::string>& collectors) const {
  quarv::TargetInfoRequest req;
  *req.mutable_target() = target;
  for (const auto& c : collectors) req.add_collectors(c);
  return client.TargetInfoCollector(Context::Background(), req);
}

}  // namespace lumetra::target
