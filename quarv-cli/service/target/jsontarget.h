#pragma once
// The command line's view of targets received from the daemon: a protocol
// target turned into the engine's JSON form (quarv-engine/target), and the
// host text shown for a target in that form.

#include <string>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/jsontarget.h"

namespace lumetra::target {

// The text the command line shows as a target's host (Target::DisplayHost).
// No record fails with "unknown target type: nil", a record of no known
// kind with "unknown target type: <its type word>".
Result<std::string> DisplayHost(const JSONTarget& target);

// The JSON form of a target received in protocol form, by the daemon's own
// conversion: each hop takes its own host-key policy when the message gives
// one, else the connection-level policy, else strict. Fails with
// common.UNKNOWN_ERROR for a missing target or an unknown connection kind
// and with engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID (metadata
// `targetString`) for an SSH connection without hosts.
Result<JSONTarget> JSONTargetFromProto(const quarv::Target* target);

}  // namespace lumetra::target
