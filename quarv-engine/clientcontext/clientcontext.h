#pragma once
// Who is calling the engine: the command line, a graphical front end or the
// MCP server. The caller sends its client context as JSON in the binary call
// metadata entry "lumetra-client-context-bin"; the daemon checks it, adds
// identifiers of the operation and keeps it in the call's context. A missing
// or invalid client context never fails a call: the call then has none.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "api/rpc/rpc.h"
#include "quarv-engine/context/context.h"

namespace lumetra::clientcontext {

// Client kinds.
inline constexpr const char* kCLI = "cli";
inline constexpr const char* kGUI = "gui";
inline constexpr const char* kMCP = "mcp";

inline constexpr const char* kMetadataKey = "lumetra-client-context-bin";
inline constexpr const char* kEnvVar = "LUMETRA_CLIENT_CONTEXT";
inline constexpr size_t kMaxJSONBytes = 4096;
inline constexpr size_t kMaxFieldBytes = 256;

struct Info {
  std::string Client = {};         // "client"; always written
  std::string Version = {};        // "version"
  std::string Runtime = {};        // "runtime"
  std::string UpdateChannel = {};  // "updateChannel"
  std::string LegacyGUIUUID = {};  // "legacyGuiUUID"
  // Set by the daemon for each call; never read from or written to JSON.
  std::string OperationID = {};        // 32 lower-case hexadecimal digits
  std::string OperationName = {};      // full method name, "/quarv.Quarv/GetVersion"
  std::string OperationParentID = {};  // 16 lower-case hexadecimal digits

  bool operator==(const Info&) const = default;
};

// The JSON text of a context: compact, members in field order, empty ones
// (other than "client") left out, "<", ">" and "&" escaped.
std::string ToJSON(const Info& info);

// The context a text holds, and whether it is a valid one; an empty record
// when it is not.
std::pair<Info, bool> Parse(std::string_view text);

// Fresh identifiers for one call: `OperationID` (a random version-4 UUID as
// 32 hexadecimal digits) and `OperationParentID` (the first 16 digits of
// another). Both come from the system's secure random source.
void SetNewOperationIDs(Info& info);

// The context of an incoming call extended with its client context, when
// the call carries exactly one valid one; else `ctx` unchanged.
Context RequestContext(const Context& ctx, const std::string& full_method);

// Server interceptors that put the caller's client context into the call's
// context.
Error UnaryServerInterceptor(const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                             const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler);
Error StreamServerInterceptor(rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                              const rpc::StreamHandler& handler);

// The client context of a call; false when it has none.
std::pair<Info, bool> FromContext(const Context& ctx);
// `ctx` carrying `info` as its client context (in-process callers).
Context WithInfo(const Context& ctx, const Info& info);

// ---- sending

// The context a caller sends: a given kind with `version`; with no kind, the
// context in LUMETRA_CLIENT_CONTEXT when it parses and names the client
// "gui"; otherwise "cli" with `version`.
Info ForCaller(std::string_view kind, std::string_view version);

// Client interceptors that set "lumetra-client-context-bin" of every call to
// the JSON of `info` (encoded once), replacing an earlier value of that key
// and keeping the other metadata.
rpc::UnaryClientInterceptor OutgoingUnaryInterceptor(const Info& info);
rpc::StreamClientInterceptor OutgoingStreamInterceptor(const Info& info);

}  // namespace lumetra::clientcontext
