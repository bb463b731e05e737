/*
 * Writes the start and end log lines of gRPC calls through interceptors that hand state along in
 * the call's Context. The start interceptors store a fresh id and a logger carrying the call's
 * fields; the logging interceptors read that logger back, so they have to run after the start ones
 * for its id, method and client to appear. They also plant a shared failure-text slot that a
 * handler may fill while it runs and that is read once it returns. Request text is masked and
 * shortened before it is logged. The table of descriptor peers is shared by the whole process
 * under a mutex, while random bytes for ids are pooled per thread.
 */
#include "quarv-engine/grpclogging/grpclogging.h"

#include <sys/random.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>

#include "api/errorsproto/errors.pb.h"
#include "quarv-engine/grpclogging/throwtrace.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/mask.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::grpclogging {

namespace {

using Clock = std::chrono::system_clock;

using util::kMaskedValue;

// The kinds of google.protobuf.Value other than text, with the placeholder
// their masked form takes until it is written out. The control characters
// keep the placeholders apart from any text a caller sends.
constexpr std::pair<const char*, const char*> kMaskedKindPlaceholders[] = {
    {"bool_value", "\x01masked bool_value\x01"},
    {"number_value", "\x01masked number_value\x01"},
    {"list_value", "\x01masked list_value\x01"},
    {"struct_value", "\x01masked struct_value\x01"},
    {"null_value", "\x01masked null_value\x01"},
};

// Fills `buf` from the system's random source; falls back to a seeded
// generator only if the source keeps failing (ids need not be secret).
void RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues from the bytes
    // already received.
    ssize_t r = util::RetryOnEINTR([&] { return ::getrandom(buf + got, n - got, 0); });
    if (r < 0) break;
    got += static_cast<size_t>(r);
  }
  // Bytes that did arrive are kept; just the tail from `got` on is generated. Mixing the buffer's
  // address into the time makes two threads that get here at the same instant start from different
  // seeds.
  if (got < n) {
    uint64_t x = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ reinterpret_cast<uintptr_t>(buf);
    for (size_t i = got; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      buf[i] = static_cast<unsigned char>(x);
    }
  }
}

// "/quarv.Quarv/GetVersion" -> ("quarv.Quarv", "GetVersion").
std::pair<std::string, std::string> SplitMethod(const std::string& full_method) {
  std::string s = full_method;
  // One leading slash is dropped, then the first remaining slash separates the parts: "/a/b/c"
  // gives ("a", "b/c"), while a name without a second slash, such as "/GetVersion", gives
  // "unknown" for both.
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  auto slash = s.find('/');
  if (slash == std::string::npos) return {"unknown", "unknown"};
  return {s.substr(0, slash), s.substr(slash + 1)};
}

// Decodes %XX escapes in a single pass, so decoded output is not decoded again: "%2541" becomes
// "%41", not "A". A '%' without two hex digits after it is copied through unchanged, which means
// no input is rejected.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment steps past the '%'.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The call's fields at its start, and the context carrying its id and logger.
std::pair<Context, logging::Fields> StartCall(const Context& ctx, const std::string& full_method,
                                              const logging::FieldLogger& base) {
  Context with_id = WithRPCID(ctx, NewRPCID());
  logging::Fields fields = GenerateRPCFields(with_id, full_method);
  // The logger gets a copy of the fields because the caller also receives them and extends its own
  // set with entries meant for the start line alone, such as the request text.
  Context with_logger = logx::WithLogger(with_id, base.WithFields(fields));
  return {with_logger, std::move(fields)};
}

// The failure text a handler named for its call (SetFailureLogText).
struct FailureLog {
  // Guards `text`, since a handler may set it from a thread other than the one that ends the call.
  std::mutex mu;
  std::optional<std::string> text;
};
constexpr const char* kFailureLogKey = "grpclogging.ctxKey.failureLog";

// Returns nullopt both when the context has no slot and when the slot was never filled, so callers
// can fall back to the error's own text in either case. The pointer form of any_cast yields null
// on a type mismatch instead of throwing, so the slot must be stored as exactly
// shared_ptr<FailureLog>.
std::optional<std::string> FailureLogText(const Context& ctx) {
  const std::any* v = ctx.Value(kFailureLogKey);
  if (v == nullptr) return std::nullopt;
  const auto* log = std::any_cast<std::shared_ptr<FailureLog>>(v);
  if (log == nullptr || !*log) return std::nullopt;
  std::lock_guard lk((*log)->mu);
  return (*log)->text;
}

// The logger of a call in stage 3: the base with whatever the context's
// logger already carries (the call's id and name) and the call's fields.
std::pair<Context, logging::FieldLogger> CallLogger(const Context& ctx, const std::string& full_method,
                                                    const logging::FieldLogger& base, Clock::time_point start) {
  auto [service, method] = SplitMethod(full_method);
  // Starts from the fields already on the context's logger, because `base` knows nothing of the
  // id, method and client that StartCall added. The assignments below win over inherited fields of
  // the same name.
  logging::Fields fields = logx::FromContext(ctx).Data();
  fields["system"] = "grpc";
  fields["span.kind"] = "server";
  fields["grpc.service"] = service;
  fields["grpc.method"] = method;
  fields["grpc.start_time"] = util::LocalRFC3339(start);
  if (grpc::ServerContext* sc = rpc::ServerContextOf(ctx)) {
    // gRPC reports a call without a deadline as the largest time point, which would be meaningless
    // as a logged date.
    if (sc->deadline() != Clock::time_point::max()) fields["grpc.request.deadline"] = util::LocalRFC3339(sc->deadline());
  }
  logging::FieldLogger logger = base.WithFields(std::move(fields));
  // Each call gets its own slot. It is held by shared_ptr so that a handler working on a context
  // derived from this one still writes to the slot that FinishCall reads.
  Context with_log = Context::WithValue(ctx, kFailureLogKey, std::make_shared<FailureLog>());
  return {logx::WithLogger(with_log, logger), logger};
}

// Must be given the context made by CallLogger, not the incoming one: that context holds the
// failure slot and the logger the producer writes through.
void FinishCall(const Context& ctx, const MessageProducer& producer, const Error& err, Clock::time_point start) {
  auto st = rpc::StatusOf(err);
  // A status error supplies its own code number; any other error takes the code that ServerStatus
  // maps it to.
  uint32_t code = st ? st->CodeNumber() : static_cast<uint32_t>(rpc::ServerStatus(err).error_code());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  logging::Fields fields;
  fields["grpc.code"] = rpc::CodeName(code);
  // Measured in microseconds and then divided, so fractions survive: 1534 microseconds is logged
  // as 1.534.
  fields["grpc.time_ms"] = static_cast<double>(micros) / 1000.0;
  if (err) fields["error"] = FailureLogText(ctx).value_or(err->Text());
  if (producer) producer(ctx, "finished unary call", CodeToLevel(code), code, err, fields);
}

namespace pb = google::protobuf;

// A map field whose values are the workload's environment or a recipe's
// parameter values: named env, environment or parameters, whatever message
// holds it.
bool IsSecretMap(const pb::FieldDescriptor* f) {
  if (!f->is_map()) return false;
  const std::string& name = f->name();
  // The match is exact and case-sensitive; a map called "Env" or "env_vars" is not masked. A new
  // field that holds secret values needs its name added here.
  return name == "env" || name == "environment" || name == "parameters";
}

// Whether `m` holds a non-empty secret map, itself or in any message below it.
bool CarriesSecrets(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // only the fields that are set
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // ListFields reports a map only when it has at least one entry, so reaching this line already
    // means there is something to mask.
    if (IsSecretMap(f)) return true;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (CarriesSecrets(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (CarriesSecrets(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// Replaces the value of one entry of a secret map: a text by the mask, a
// google.protobuf.Value by the mask as its string, anything else by its
// empty form.
void MaskEntryValue(pb::Message* entry) {
  const pb::FieldDescriptor* vf = entry->GetDescriptor()->map_value();
  const pb::Reflection* r = entry->GetReflection();
  if (vf->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
    // The entry's key is left alone, so the log still shows which names were sent.
    r->SetString(entry, vf, kMaskedValue);
    return;
  }
  if (vf->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    pb::Message* v = r->MutableMessage(entry, vf);
    const pb::FieldDescriptor* text = v->GetDescriptor()->FindFieldByName("string_value");
    const bool value = v->GetDescriptor()->full_name() == "google.protobuf.Value" && text;
    // A value that is not a text keeps its kind, so that a masked checkbox
    // is not read as a text: a placeholder stands in its place until
    // RequestLogText writes the kind with the mask.
    const char* placeholder = kMaskedValue;
    if (value) {
      const pb::Reflection* vr = v->GetReflection();
      // The kinds belong to a oneof, so at most one of them is set. With none set, or with
      // string_value set, the plain mask stays.
      for (const auto& [kind, stand_in] : kMaskedKindPlaceholders) {
        const pb::FieldDescriptor* kf = v->GetDescriptor()->FindFieldByName(kind);
        if (kf && vr->HasField(*v, kf)) placeholder = stand_in;
      }
    }
    // Clearing comes after the kind has been read, since it erases the kind too. A message of
    // another type simply ends up empty.
    v->Clear();
    if (value) v->GetReflection()->SetString(v, text, placeholder);
    return;
  }
  r->ClearField(entry, vf);
}

// Masks in place and recursively, so it must be given a copy and never the request the handler
// will receive. The walk follows the same fields as CarriesSecrets; a change to which fields one
// visits belongs in both.
void MaskSecrets(pb::Message* m) {
  const pb::Reflection* r = m->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const bool secret = IsSecretMap(f);
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        // Reflection presents a map as repeated entry messages. For a map that is not secret, the
        // recursion enters the entry and from there reaches its value if that is a message.
        pb::Message* item = r->MutableRepeatedMessage(m, f, i);
        if (secret) {
          MaskEntryValue(item);
        } else {
          MaskSecrets(item);
        }
      }
    } else {
      MaskSecrets(r->MutableMessage(m, f));
    }
  }
}


// The one-line text of `m` as ShortDebugString writes it, without the
// fields the message type does not know (whatever a caller adds to a
// request) and with each text or bytes value cut at
// kMaxLoggedValueBytes.
std::string BoundedShortText(const pb::Message& m) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  printer.SetHideUnknownFields(true);
  // The mask placeholders have to stay shorter than this limit, or RequestLogText could not find
  // them whole in the printed text.
  printer.SetTruncateStringFieldLongerThan(kMaxLoggedValueBytes);
  std::string out;
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// `text` cut at kMaxLoggedRequestBytes, saying how much was left out.
std::string BoundedRequestText(std::string text) {
  if (text.size() <= kMaxLoggedRequestBytes) return text;
  // The count is taken before the resize. A text of 5000 bytes keeps its first 4096 and ends in
  // "... (904 bytes more)", so the result is slightly longer than the limit.
  const size_t more = text.size() - kMaxLoggedRequestBytes;
  text.resize(kMaxLoggedRequestBytes);
  return text + "... (" + std::to_string(more) + " bytes more)";
}

}  // namespace

// Copies the request only if it carries secrets; otherwise it is printed directly. Masking and
// placeholder replacement both finish before the overall cut, so the cut cannot split a
// placeholder and leave it unreplaced.
std::string RequestLogText(const rpc::ProtoMessage& req) {
  if (!CarriesSecrets(req)) return BoundedRequestText(BoundedShortText(req));
  // New() creates an empty message of the request's concrete type, which the caller owns, hence
  // the unique_ptr.
  std::unique_ptr<rpc::ProtoMessage> copy(req.New());
  copy->CopyFrom(req);
  MaskSecrets(copy.get());
  std::string out = BoundedShortText(*copy);
  // `string_value: "<placeholder>"` becomes `bool_value: ********` (and so
  // for the other kinds).
  for (const auto& [kind, stand_in] : kMaskedKindPlaceholders) {
    // Printing a probe with the same printer gives the placeholder exactly as it appears in `out`,
    // with its control characters escaped, so the search needs no escaping rules of its own.
    pb::Value probe;
    probe.set_string_value(stand_in);
    const std::string written = BoundedShortText(probe);
    const std::string masked = std::string(kind) + ": " + kMaskedValue;
    // Resumes after the inserted text, so replaced parts are not scanned again.
    for (size_t at = out.find(written); at != std::string::npos; at = out.find(written, at + masked.size())) {
      out.replace(at, written.size(), masked);
    }
  }
  return BoundedRequestText(std::move(out));
}

std::string NewRPCID() {
  // The system's random bytes are taken a few hundred at a time, not with a
  // system call for every call.
  thread_local unsigned char pool[512];
  // Starting at the pool's full size makes the first call on a thread fill it. One fill of 512
  // bytes serves 32 ids of 16 bytes.
  thread_local size_t used = sizeof pool;
  unsigned char b[16];
  if (used + sizeof b > sizeof pool) {
    RandomBytes(pool, sizeof pool);
    used = 0;
  }
  std::memcpy(b, pool + used, sizeof b);
  // Advancing past the bytes just taken is what keeps later ids on this thread from repeating
  // them.
  used += sizeof b;
  // Sets the version and variant bits of a version 4 UUID and leaves the rest random: 0xab in byte
  // 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 36 characters and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Stores the text in the call's shared slot, so it takes effect although `ctx` is const. A later
// call replaces an earlier text, and it must happen before the handler returns, because FinishCall
// reads the slot right after.
void SetFailureLogText(const Context& ctx, std::string text) {
  const std::any* v = ctx.Value(kFailureLogKey);
  if (v == nullptr) return;
  const auto* log = std::any_cast<std::shared_ptr<FailureLog>>(v);
  if (log == nullptr || !*log) return;
  std::lock_guard lk((*log)->mu);
  (*log)->text = std::move(text);
}

// The id is stored as a std::string, the exact type RPCIDFromContext casts to; a value of another
// type under this key would read as no id.
Context WithRPCID(const Context& ctx, std::string id) { return Context::WithValue(ctx, kRPCIDKey, std::move(id)); }

std::optional<std::string> RPCIDFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(kRPCIDKey);
  if (!v) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return std::nullopt;
}

logging::FieldLogger LoggerFromContext(const Context& ctx) {
  logging::Fields fields;
  if (auto id = RPCIDFromContext(ctx)) fields["rpcID"] = *id;
  return logging::ProcessLogger()->WithFields(fields);
}

namespace {

// Maps a descriptor number to the address the program named for it. `mu` must be held for every
// access to `names`.
struct DescriptorPeers {
  std::mutex mu;
  std::map<int, std::string> names;
};

DescriptorPeers& Peers() {
  // Allocated once and never destroyed, so calls still running while the process exits can use the
  // table.
  static DescriptorPeers* peers = new DescriptorPeers();
  return *peers;
}

// Answers only for "fd:" followed by nothing but digits and a number that is in the table; "fd:",
// "fd:7x" and an unnamed descriptor all give nullopt.
std::optional<std::string> DescriptorPeer(const std::string& peer) {
  static const std::string prefix = "fd:";
  if (peer.rfind(prefix, 0) != 0 || peer.size() == prefix.size()) return std::nullopt;
  int fd = 0;
  for (size_t i = prefix.size(); i < peer.size(); ++i) {
    // The bound is tested before another digit is added: the largest value that can result is
    // 100000000 * 10 + 9 = 1000000009, which still fits a 32-bit int.
    if (peer[i] < '0' || peer[i] > '9' || fd > 100000000) return std::nullopt;
    fd = fd * 10 + (peer[i] - '0');
  }
  DescriptorPeers& peers = Peers();
  std::lock_guard<std::mutex> lock(peers.mu);
  auto it = peers.names.find(fd);
  if (it == peers.names.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void SetDescriptorPeer(int fd, std::string address) {
  DescriptorPeers& peers = Peers();
  std::lock_guard<std::mutex> lock(peers.mu);
  // Forgetting the name when a connection closes matters because the system reuses descriptor
  // numbers; a stale entry would be reported for the next connection with that number.
  if (address.empty()) {
    peers.names.erase(fd);
  } else {
    peers.names[fd] = std::move(address);
  }
}

std::optional<std::string> PeerAddress(const Context& ctx) {
  grpc::ServerContext* sc = rpc::ServerContextOf(ctx);
  if (!sc) return std::nullopt;
  // gRPC escapes the brackets of IPv6 peers, so "ipv6:%5B::1%5D:4242" is decoded here and ends as
  // "[::1]:4242" once the scheme is removed.
  std::string peer = PercentDecode(sc->peer());
  if (peer.empty()) return std::nullopt;
  if (auto named = DescriptorPeer(peer)) return named;
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    const std::string prefix = scheme;
    if (peer.rfind(prefix, 0) == 0) return peer.substr(prefix.size());
  }
  // Any other form, such as a unix socket or a descriptor without a name, is returned whole with
  // its scheme.
  return peer;
}

logging::Fields GenerateRPCFields(const Context& ctx, const std::string& full_method) {
  logging::Fields fields;
  fields["method"] = full_method;
  if (auto peer = PeerAddress(ctx)) fields["client"] = *peer;
  if (auto id = RPCIDFromContext(ctx)) fields["rpcID"] = *id;
  return fields;
}

std::string StreamType(const rpc::StreamServerInfo& info) {
  if (info.is_client_stream && info.is_server_stream) return "bidirectional_stream";
  if (info.is_client_stream) return "client_stream";
  if (info.is_server_stream) return "server_stream";
  return "unknown";
}

rpc::UnaryServerInterceptor UnaryRPCStartInterceptor(logging::FieldLogger base) {
  // The lambda owns its copy of `base`, since it outlives this function and serves many calls.
  return [base = std::move(base)](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                  const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    auto [call_ctx, fields] = StartCall(ctx, info.full_method, base);
    fields["request"] = RequestLogText(req);
    // Logs through `base` plus the extended fields rather than the call's logger, so the request
    // text appears on this line and is not repeated on the handler's lines.
    base.WithFields(std::move(fields)).Info("Starting gRPC engine API call");
    return handler(call_ctx, req, resp);
  };
}

rpc::StreamServerInterceptor StreamRPCStartInterceptor(logging::FieldLogger base) {
  return [base = std::move(base)](rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                                  const rpc::StreamHandler& handler) -> Error {
    auto [call_ctx, fields] = StartCall(stream.context(), info.full_method, base);
    fields["stream_type"] = StreamType(info);
    base.WithFields(std::move(fields)).Info("Starting gRPC engine API stream");
    // A stream handler gets its context from the stream, so the new one is passed on through a
    // wrapper. The wrapper lives on this stack frame and is valid only until the handler returns.
    rpc::ServerStreamWithContext wrapped(stream, call_ctx);
    return handler(wrapped);
  };
}

logging::Level CodeToLevel(uint32_t code) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::UNAUTHENTICATED:
      return logging::Level::Info;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
      return logging::Level::Warn;
    // Takes in Unknown, Unimplemented, Internal and DataLoss, and also numbers outside gRPC's own
    // set, which a status may carry.
    default:
      return logging::Level::Error;
  }
}

rpc::UnaryServerInterceptor UnaryServerLoggingInterceptor(logging::FieldLogger base, MessageProducer producer) {
  return [base = std::move(base), producer = std::move(producer)](
             const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
             const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    // Taken before the handler runs; it serves both as the logged start time and as the origin of
    // the duration.
    const auto start = Clock::now();
    auto [call_ctx, logger] = CallLogger(ctx, info.full_method, base, start);
    Error err = handler(call_ctx, req, resp);
    FinishCall(call_ctx, producer, err, start);
    return err;
  };
}

rpc::StreamServerInterceptor StreamServerLoggingInterceptor(logging::FieldLogger base, MessageProducer producer) {
  return [base = std::move(base), producer = std::move(producer)](
             rpc::ServerStream& stream, const rpc::StreamServerInfo& info, const rpc::StreamHandler& handler) -> Error {
    const auto start = Clock::now();
    auto [call_ctx, logger] = CallLogger(stream.context(), info.full_method, base, start);
    rpc::ServerStreamWithContext wrapped(stream, call_ctx);
    Error err = handler(wrapped);
    FinishCall(call_ctx, producer, err, start);
    return err;
  };
}

std::vector<std::string> StringifyDetails(const Error& err) {
  std::vector<std::string> out;
  // A null error or one that is not itself a StatusError gives a null pointer here, and so an
  // empty list.
  auto st = std::dynamic_pointer_cast<const rpc::StatusError>(err);
  if (!st) return out;
  for (const auto& any : st->Details()) {
    ::errors::ErrorMessage m;
    // Details of other types are skipped, so the result may be shorter than the status's list of
    // details.
    if (any.Is<::errors::ErrorMessage>() && any.UnpackTo(&m)) out.push_back(m.message());
  }
  return out;
}

void GRPCLogErrorProducer(const Context& ctx, const std::string& /*msg*/, logging::Level level, uint32_t /*code*/,
                          const Error& err, const logging::Fields& fields) {
  logging::Fields all = fields;
  const std::optional<std::string> named = err ? FailureLogText(ctx) : std::nullopt;
  // When the handler named a failure text, the details are left out as well, because they could
  // reveal what that text was meant to replace.
  if (err && !named) {
    auto details = StringifyDetails(err);
    if (!details.empty()) all["grpc.error_details"] = details;
  }
  if (auto id = RPCIDFromContext(ctx)) all["rpcID"] = *id;
  std::string text = "Finished gRPC engine API call";
  if (err) {
    const std::string why = named.value_or(err->Text());
    // Replaces any "error" already in the given fields, so the field and the message text always
    // agree.
    all["error"] = why;
    text += " with error: " + why;
  }
  logx::FromContext(ctx).WithFields(std::move(all)).Log(level, text);
}

Error LogPanicCallStackFunc(std::exception_ptr ex) {
  Error err = rpc::DefaultPanicError(ex);
  // Cuts the 17-character prefix so the field holds just the cause. This relies on
  // DefaultPanicError starting its text with that prefix; substr throws if the text is shorter.
  std::string what = err->Text().substr(std::string("panic recovered: ").size());
  // The trace kept at the throw begins at the throwing function; without one
  // the whole current stack is shown.
  std::vector<std::string> lines = ThrowSiteTrace(ex);
  // This fallback shows the stack of the handler running now, not the place of the throw.
  if (lines.empty()) lines = CurrentTrace();
  auto log = logging::ProcessLogger();
  log->WithField("panic", what).Error("panic stack trace");
  for (const auto& line : lines) {
    if (line.empty()) continue;
    std::string out;
    for (char c : line) {
      if (c == '\t')
        out += "  ";
      else
        out += c;
    }
    log->Error(out);
  }
  return err;
}

}  // namespace lumetra::grpclogging
