#pragma once
// Small target services of the command line and the MCP tools: a target name
// that is not taken yet, and the connection test and information collection
// that the daemon performs for a target.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/target/jsontarget.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/manager.h"

namespace lumetra::target {

// A uniformly random integer in [0, n).
using RandomIntn = std::function<int(int n)>;
// The process's random source.
RandomIntn DefaultRandom();

// The words generated names are made of.
const std::vector<std::string>& ColourWords();
const std::vector<std::string>& BeeWords();

// A colour and a bee word, each picked at random, joined: "RedHoney",
// "MagentaLeafcutter" (64 possible names).
std::string generateTargetName(const RandomIntn& rand);

// A name that no stored target has: a generated base name, or the base name
// followed by a random number from 0 to 998, trying 10 candidates in all.
// Fails with the error of ReadTargetConfig, or with
// cli.cmd.target.add.GENERATE_NAME_FAILED (metadata numAttempts "10").
Result<std::string> GenerateUniqueTargetName(TargetManagerService& targets);
Result<std::string> GenerateUniqueTargetName(TargetManagerService& targets, const RandomIntn& rand);

// The outcome of a connection test that reached the daemon.
struct TargetTestConnection {
  quarv::ConnectionStatus ConnectionStatus = quarv::CONNECTION_STATUS_OK;
  ::lumetra::Error Error;  // the failure the daemon reported, rebuilt; null when none
};

struct TestTargetResponse {
  TargetTestConnection Connection;
};

class ConcreteTargetTester {
 public:
  // Asks the daemon to connect to `target` (in protocol form) under `ctx`.
  // A failed call is the error; a connection that failed on the daemon's
  // side is a response with status error and the rebuilt failure.
  Result<TestTargetResponse> TestTarget(const Context& ctx, const quarvproto::QuarvClient& client,
                                        const quarv::Target& target) const;
};

class ConcreteTargetInfoCollector {
 public:
  // Runs the named collectors on the daemon for `target`; the daemon skips
  // names it does not know. No deadline applies.
  Result<quarv::TargetInfoResponse> CollectTargetInfo(const quarvproto::QuarvClient& client,
                                                      const quarv::Target& target,
                                                      const std::vector<std::string>& collectors) const;
};

}  // namespace lumetra::target
