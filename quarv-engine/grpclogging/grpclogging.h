#pragma once
// Logging of the engine daemon's calls. Every call gets a call id (`rpcID`,
// a random UUID) in its context; the call-start interceptors log the start
// of each call and give it a logger carrying "rpcID", "method" and
// "client"; the call-logging interceptors log its end with the status code,
// the duration and the failure, at a level chosen from the status code.
//
//   opts.unary = {..., UnaryRPCStartInterceptor(entry),
//                 UnaryServerLoggingInterceptor(entry, GRPCLogErrorProducer), ...};

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/rpc/rpc.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::grpclogging {

// The context key under which a call's id is kept.
inline constexpr const char* kRPCIDKey = "grpclogging.ctxKey.rpcID";

// A call's handler may name the text its failure is logged with, in place of
// the error's own text and details, which may hold what the client sent (a
// query's SQL); the call's end is then logged with `text` alone. Outside a
// call started by the logging interceptors it does nothing.
void SetFailureLogText(const Context& ctx, std::string text);

// A new random (version 4) UUID in its 36-character text form.
std::string NewRPCID();
Context WithRPCID(const Context& ctx, std::string id);
// The call id of `ctx`, if it has one.
std::optional<std::string> RPCIDFromContext(const Context& ctx);

// The process logger with the field "rpcID" when `ctx` carries a call id,
// otherwise the process logger itself. Call handlers log through it under
// their call's id.
logging::FieldLogger LoggerFromContext(const Context& ctx);

// The caller's network address ("127.0.0.1:4242", "[::1]:4242") of the
// incoming call of `ctx`; nullopt outside a call or when the framework does
// not know it.
std::optional<std::string> PeerAddress(const Context& ctx);

// A connection that the program hands to the framework as a descriptor is
// known to the framework only as "fd:<n>"; the program names its real peer
// here when it accepts it, and PeerAddress answers that name for calls on
// the connection. A later connection on the same descriptor number replaces
// the name; an empty `address` forgets it.
void SetDescriptorPeer(int fd, std::string address);

// The fields that name a call: "method" (the full method name), "client"
// (only when the peer address is known) and "rpcID" (only when the context
// carries one).
logging::Fields GenerateRPCFields(const Context& ctx, const std::string& full_method);

// The one-line text form of a request as the call start logs it: the
// values of every map field named env, environment or parameters (a
// workload's environment, a recipe's parameter values), in the request or
// in any message it holds, read "********"; their names and every other
// field stay as they are. Fields the request's type does not know are left
// out, each text or bytes value is cut at kMaxLoggedValueBytes and the whole
// at kMaxLoggedRequestBytes (saying how many bytes were left out): a caller
// decides what it sends, not how much of the log it takes.
inline constexpr size_t kMaxLoggedValueBytes = 256;
inline constexpr size_t kMaxLoggedRequestBytes = 4096;
std::string RequestLogText(const rpc::ProtoMessage& req);

// Call start: give the call a new id, log "Starting gRPC engine API call"
// (with the request as RequestLogText gives it) or "Starting gRPC engine API
// stream" (with "stream_type") at info level, and pass on a context whose
// logger is `base` with the call's fields.
rpc::UnaryServerInterceptor UnaryRPCStartInterceptor(logging::FieldLogger base);
rpc::StreamServerInterceptor StreamRPCStartInterceptor(logging::FieldLogger base);

// "bidirectional_stream", "client_stream", "server_stream" or "unknown".
std::string StreamType(const rpc::StreamServerInfo& info);

// Writes the line that ends a call.
using MessageProducer = std::function<void(const Context& ctx, const std::string& msg, logging::Level level,
                                           uint32_t code, const Error& err, const logging::Fields& fields)>;

// The level at which a call that ended with `code` is logged: info for OK,
// Canceled, InvalidArgument, NotFound, AlreadyExists and Unauthenticated;
// warning for DeadlineExceeded, PermissionDenied, ResourceExhausted,
// FailedPrecondition, Aborted, OutOfRange and Unavailable; error for the rest.
logging::Level CodeToLevel(uint32_t code);

// Call logging: gives the call a logger with "system", "span.kind",
// "grpc.service", "grpc.method", "grpc.start_time" and, with a deadline,
// "grpc.request.deadline"; when the call ends, adds "grpc.code",
// "grpc.time_ms" and, for a failure, "error", and hands the line to
// `producer` at the level of CodeToLevel.
rpc::UnaryServerInterceptor UnaryServerLoggingInterceptor(logging::FieldLogger base, MessageProducer producer);
rpc::StreamServerInterceptor StreamServerLoggingInterceptor(logging::FieldLogger base, MessageProducer producer);

// The end-of-call line: "Finished gRPC engine API call", or "<that> with
// error: <error text>", with "grpc.error_details" (the texts of the
// ErrorMessage details of a status), "rpcID" and "error" added, written at
// `level` through the logger of `ctx`. `msg` is not used.
void GRPCLogErrorProducer(const Context& ctx, const std::string& msg, logging::Level level, uint32_t code,
                          const Error& err, const logging::Fields& fields);

// The `message` of every errors.ErrorMessage detail of the status that `err`
// is, in order; empty for an error that is no status.
std::vector<std::string> StringifyDetails(const Error& err);

// Panic handler of the recovery interceptors: logs "panic stack trace" with
// field "panic", then the stack from the function that threw the exception
// on (or, when no trace of the throw was kept, the whole current stack), one
// error line per line of the trace with each tab written as two blanks, and
// returns "panic recovered: <what>".
Error LogPanicCallStackFunc(std::exception_ptr ex);

}  // namespace lumetra::grpclogging
