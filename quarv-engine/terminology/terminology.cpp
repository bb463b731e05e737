/*
 * Decodes the product's names from an embedded JSON document and serves them by reference. The
 * first accessor call goes through `Get`, which parses the document once; a failure there ends the
 * process, so callers have no error to handle.
 */
#include "quarv-engine/terminology/terminology.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace lumetra::terminology {

Result<Terms> ParseTerms(std::string_view document) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("failed to parse terminology.json file: ") + e.what());
  }
  if (!j.is_object()) {
    return errors::New("failed to parse terminology.json file: document is not a JSON object");
  }
  Terms t;
  // Pairs a JSON key with the field it fills, so one loop applies the same checks to every name. A
  // new term needs a row here as well as its field.
  struct Field {
    const char* key;
    std::string Terms::*member;
  };
  static const Field fields[] = {
      {"PRODUCT_FULL_NAME", &Terms::ProductFullName}, {"PRODUCT_BINARY_NAME", &Terms::ProductBinaryName},
      {"AGENT_BINARY_NAME", &Terms::AgentBinaryName}, {"DAEMON_DIR_NAME", &Terms::DaemonDirName},
      {"ENV_VAR_PREFIX", &Terms::EnvVarPrefix},       {"MCP_SERVER_NAME", &Terms::MCPServerName},
  };
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    // An explicit null counts as missing and leaves the field empty.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return errors::New(std::string("failed to parse terminology.json file: member ") + f.key +
                         " is not a string");
    }
    t.*(f.member) = it->get<std::string>();
  }
  return t;
}

void FatalStartup(const Error& err) {
  std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str());
  std::fflush(stderr);
  std::exit(1);
}

const Terms& Get() {
  // Initialization of a function-local static runs once even when threads race, and the object
  // lasts until exit, so the returned references stay valid.
  static const Terms terms = [] {
    auto r = ParseTerms(EmbeddedDocument());
    if (!r.ok()) FatalStartup(r.error());
    return *r;
  }();
  return terms;
}

const std::string& GetProductFullName() { return Get().ProductFullName; }
const std::string& GetProductBinaryName() { return Get().ProductBinaryName; }
const std::string& GetAgentBinaryName() { return Get().AgentBinaryName; }
const std::string& GetDaemonDirName() { return Get().DaemonDirName; }
const std::string& GetEnvVarPrefix() { return Get().EnvVarPrefix; }
const std::string& GetMCPServerName() { return Get().MCPServerName; }

}  // namespace lumetra::terminology
