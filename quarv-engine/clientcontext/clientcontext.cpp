/*
 * Carries a caller's identity across a call: the sending side turns an Info into JSON once and
 * puts it into the metadata of each outgoing call, and the receiving side parses it, adds
 * operation identifiers and stores it in the call's context. Parse is the single gate for text
 * from outside, both from metadata and from the environment variable. On the server a refusal
 * there leaves the context as it was, so handlers have to expect FromContext to return false.
 */
#include "quarv-engine/clientcontext/clientcontext.h"

#include <nlohmann/json.hpp>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/uuid.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::clientcontext {
namespace {

constexpr const char* kContextKey = "lumetra.clientcontext.info";

// Decodes the code point at s[i] (already valid UTF-8); sets its length.
uint32_t CodePointAt(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // The lead byte gives the length, and the mask strips its length bits. For C2 A0, n is 2, the
  // mask is 0x1F, C2 leaves 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Removes white space at both ends (`s` is valid UTF-8).
std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(CodePointAt(s, start, &len))) break;
    start += len;
  }
  // `end` moves past each character that is not a space, so inner spaces survive: " 1 2 " gives
  // start 1 and end 4. Blank text leaves both equal and yields an empty string.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    uint32_t cp = CodePointAt(s, i, &len);
    i += len;
    if (!IsUnicodeSpace(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

bool HasControl(std::string_view s) {
  // Testing single bytes is enough, since the bytes of a multi-byte UTF-8 character are all 0x80
  // or above.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string ToJSON(const Info& info) {
  nlohmann::ordered_json j;
  // The conversion matters because dump() throws on invalid UTF-8 by default. Insertion order
  // becomes the member order of the text.
  j["client"] = rpc::ToValidUTF8(info.Client);
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = rpc::ToValidUTF8(v);
  };
  put("version", info.Version);
  put("runtime", info.Runtime);
  put("updateChannel", info.UpdateChannel);
  put("legacyGuiUUID", info.LegacyGUIUUID);
  std::string raw = j.dump();
  std::string out;
  out.reserve(raw.size());
  // Escaping the finished text works because in JSON these characters can occur only inside
  // strings. E2 80 A8 and E2 80 A9 are U+2028 and U+2029; the extra step of 2 skips the rest of
  // their three bytes.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<Info, bool> Parse(std::string_view text) {
  const std::pair<Info, bool> rejected{Info{}, false};
  if (text.size() > kMaxJSONBytes) return rejected;

  // Bytes that are not UTF-8 stand for themselves as ordinary characters.
  auto parsed = util::ParseJSON(rpc::ToValidUTF8(text));
  if (!parsed.ok()) return rejected;
  const util::OrderedJSON& doc = *parsed;
  // A bare null gets past this check but is refused below, as its client kind stays empty.
  if (!doc.is_object() && !doc.is_null()) return rejected;

  Info info;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      std::string* field = nullptr;
      const std::string k = util::LowerASCII(key);
      if (k == "client") field = &info.Client;
      else if (k == "version") field = &info.Version;
      else if (k == "runtime") field = &info.Runtime;
      else if (k == "updatechannel") field = &info.UpdateChannel;
      else if (k == "legacyguiuuid") field = &info.LegacyGUIUUID;
      // Null counts as absent, and an unknown member may have any type; a known one that is not a
      // string refuses the whole text.
      if (!field || value.is_null()) continue;
      if (!value.is_string()) return rejected;
      *field = value.get<std::string>();
    }
  }

  if (info.Client != kCLI && info.Client != kGUI && info.Client != kMCP) return rejected;
  for (std::string* f : {&info.Version, &info.Runtime, &info.UpdateChannel, &info.LegacyGUIUUID}) {
    // Size and control characters are checked before trimming, so a trailing line break is
    // refused, not removed. The size is that of the converted text, where one invalid byte has
    // become three.
    if (f->size() > kMaxFieldBytes || HasControl(*f)) return rejected;
    *f = TrimSpace(*f);
  }
  // Cleared only after the checks, so an overlong runtime refuses even a "cli" context.
  if (info.Client != kGUI) {
    info.Runtime.clear();
    info.UpdateChannel.clear();
    info.LegacyGUIUUID.clear();
  }
  return {info, true};
}

void SetNewOperationIDs(Info& info) {
  info.OperationID = util::NewUUIDv4Hex();
  info.OperationParentID = util::NewUUIDv4Hex().substr(0, 16);
}

Context RequestContext(const Context& ctx, const std::string& full_method) {
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  // With two entries there is no telling which one holds, so neither is used.
  if (!md || md->count(kMetadataKey) != 1) return ctx;
  auto [info, ok] = Parse(md->find(kMetadataKey)->second);
  if (!ok) return ctx;
  SetNewOperationIDs(info);
  info.OperationName = full_method;
  return WithInfo(ctx, info);
}

Context WithInfo(const Context& ctx, const Info& info) { return Context::WithValue(ctx, kContextKey, info); }

Error UnaryServerInterceptor(const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                             const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) {
  return handler(RequestContext(ctx, info.full_method), req, resp);
}

Error StreamServerInterceptor(rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                              const rpc::StreamHandler& handler) {
  // The wrapper lives only until the handler returns; the handler must not keep a reference to it.
  rpc::ServerStreamWithContext wrapped(stream, RequestContext(stream.context(), info.full_method));
  return handler(wrapped);
}

std::pair<Info, bool> FromContext(const Context& ctx) {
  const std::any* v = ctx.Value(kContextKey);
  if (!v) return {Info{}, false};
  // The pointer form of any_cast gives null for a value of another type instead of throwing.
  const Info* info = std::any_cast<Info>(v);
  if (!info) return {Info{}, false};
  return {*info, true};
}

Info ForCaller(std::string_view kind, std::string_view version) {
  if (!kind.empty()) return Info{.Client = std::string(kind), .Version = std::string(version)};
  if (const char* env = std::getenv(kEnvVar)) {
    auto [info, ok] = Parse(env);
    // A "gui" context is taken whole, with its own version in place of `version`.
    if (ok && info.Client == kGUI) return info;
  }
  return Info{.Client = kCLI, .Version = std::string(version)};
}

namespace {

Context WithContextMetadata(const Context& ctx, const std::string& json) {
  rpc::Metadata md = rpc::OutgoingMetadata(ctx);
  // The key may occur several times in metadata, and the receiver ignores a call with more than
  // one, so older values go first.
  md.erase(kMetadataKey);
  md.emplace(kMetadataKey, json);
  return rpc::WithOutgoingMetadata(ctx, std::move(md));
}

}  // namespace

rpc::UnaryClientInterceptor OutgoingUnaryInterceptor(const Info& info) {
  // The closure holds the encoded text, so later changes to `info` do not reach calls made through
  // it.
  return [json = ToJSON(info)](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                               rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker) {
    return invoker(WithContextMetadata(ctx, json), method, req, reply);
  };
}

rpc::StreamClientInterceptor OutgoingStreamInterceptor(const Info& info) {
  return [json = ToJSON(info)](const Context& ctx, const rpc::StreamDesc& desc, const std::string& method,
                               const rpc::Streamer& streamer) {
    return streamer(WithContextMetadata(ctx, json), desc, method);
  };
}

}  // namespace lumetra::clientcontext
