#pragma once
// The one translation between the protocol's Target message and the
// engine's targets, used by the daemon's handlers and by the command line so
// that both sides agree field by field.
//
// Host-key policies: the message carries one connection-level policy (the
// first hop's) and, on each hop, that hop's own policy. Reading takes a
// hop's own policy when present, else the connection-level one, else
// strict; so a chain whose destination is stricter than its jump host keeps
// the stricter policy in transit, and an older peer that only sends the
// connection-level field still gets what it asked for.

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/target/target.h"

namespace lumetra::grpcserver {

// The engine target of a message. common.UNKNOWN_ERROR for an absent
// message or an unknown connection kind;
// engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID (metadata
// `targetString`: the message in one-line text form) for an SSH connection
// without hosts. Fields are copied as received, without defaults.
Result<target::TargetPtr> TargetFromProto(const quarv::Target* msg);
inline Result<target::TargetPtr> TargetFromProto(const quarv::Target& msg) { return TargetFromProto(&msg); }

// The message of an engine target; nullopt for an absent or unknown target.
// An Android target without a device address sends its last known bridge
// address in its place.
std::optional<quarv::Target> TargetToProto(const target::TargetPtr& t);

// TargetFromProto, then the target's JSON record.
Result<target::JSONTarget> JSONTargetFromProto(const quarv::Target* msg);

// The outcome of a connection test: OK without an error, else ERROR with the
// error's chain.
quarv::TargetTestConnection SSHConnectErrorToProto(const Error& err);

// The protocol form of an engine policy and back (unknown values: strict).
quarv::SSHHostKeyPolicy HostKeyPolicyToProto(target::HostKeyPolicy p);
target::HostKeyPolicy HostKeyPolicyFromProto(int p);

}  // namespace lumetra::grpcserver
