#pragma once
// The product's names. They come from one embedded document so that no code
// spells them out; read once at start, read-only afterwards.

#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::terminology {

struct Terms {
  std::string ProductFullName;
  std::string ProductBinaryName;
  std::string AgentBinaryName;
  std::string DaemonDirName;
  std::string EnvVarPrefix;
  std::string MCPServerName;
};

// Decodes a terminology document. Members not named above are ignored; a
// missing member leaves its field empty. Fails with
// "failed to parse terminology.json file: <reason>".
Result<Terms> ParseTerms(std::string_view document);

// The embedded document.
std::string_view EmbeddedDocument();

// The terms of the embedded document. The first call decodes it; a document
// that does not decode ends the process with the error above.
const Terms& Get();

const std::string& GetProductFullName();
const std::string& GetProductBinaryName();
const std::string& GetAgentBinaryName();
const std::string& GetDaemonDirName();
const std::string& GetEnvVarPrefix();
const std::string& GetMCPServerName();

// Ends the process after printing `err` on standard error; used for failures
// of embedded documents, which can only come from a broken build.
[[noreturn]] void FatalStartup(const Error& err);

}  // namespace lumetra::terminology
