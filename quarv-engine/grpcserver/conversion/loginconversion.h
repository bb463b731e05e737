#pragma once
// The questions of a target login as stream messages and back. Both the
// daemon (which asks) and the command line (which reads the questions) use
// these, so both apply the same checks. Every text is trimmed of
// surrounding white space first; failures are plain errors.

#include <string>
#include <vector>

#include "api/authproto/auth.pb.h"
#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

// The `prompt` case of a server message for a secret question.
Result<auth::TargetLoginServerMessage> PromptConfigToProto(const conductor::PromptConfig& c);
// The secret question a received prompt asks; absent: "missing prompt".
Result<conductor::PromptConfig> ProtoToPromptConfig(const auth::TargetLoginPrompt* p);

Result<auth::TargetLoginFingerprintPrompt> HostKeyPromptConfigToProto(const conductor::HostKeyPromptConfig& c);
// Absent: "missing host key fingerprint prompt".
Result<conductor::HostKeyPromptConfig> ProtoToHostKeyPromptConfig(const auth::TargetLoginFingerprintPrompt* p);

// Every element trimmed, the empty ones dropped, order kept (an empty
// result stands for an absent list).
std::vector<std::string> trimStrings(const std::vector<std::string>& in);

}  // namespace lumetra::grpcserver
