#pragma once
// Catalogue messages: the structured error values that users see. A message
// names a catalogue entry by its dotted key, fills the entry's placeholders
// from string metadata and may wrap a cause. Entries come from the embedded
// catalogue document of each locale.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::message {

using Metadata = std::map<std::string, std::string>;

inline constexpr const char* kDefaultLocale = "en-US";
inline constexpr const char* kLookupFailedCode = "engine.message.LOOKUP_FAILED";

// Status kept by a message that was rebuilt from a gRPC status.
struct GRPCInfo {
  uint32_t GRPCCode = 0;
  std::string GRPCMessage;
  bool operator==(const GRPCInfo&) const = default;
};

// The name of a gRPC status code as the framework spells it ("OK",
// "FailedPrecondition", ...); "Code(<n>)" for codes it does not know.
std::string GRPCCodeName(uint32_t code);

class MessageImpl;
using Message = std::shared_ptr<const MessageImpl>;

class MessageImpl final : public ErrorValue {
 public:
  MessageImpl(std::string domain, std::string reason, Error cause,
              std::shared_ptr<const Metadata> metadata, std::string locale, GRPCInfo grpc_info);

  // The key: domain, ".", reason.
  std::string Code() const { return domain_ + "." + reason_; }
  const std::string& Domain() const { return domain_; }
  const std::string& Reason() const { return reason_; }
  const Metadata& GetMetadata() const { return *metadata_; }
  std::shared_ptr<const Metadata> MetadataPtr() const { return metadata_; }
  // "en-US" when the message carries no locale.
  std::string Locale() const;
  // The locale exactly as stored (possibly empty).
  const std::string& RawLocale() const { return locale_; }
  std::string GRPCCode() const { return GRPCCodeName(grpc_info_.GRPCCode); }
  const std::string& GRPCMessage() const { return grpc_info_.GRPCMessage; }
  const GRPCInfo& GetGRPCInfo() const { return grpc_info_; }
  const Error& Unwrap() const { return cause_; }

  // ErrorValue: the key, or "<key>: <cause text>".
  std::string Text() const override;
  std::vector<Error> Causes() const override;
  // A node matches a target message with the same key.
  bool Matches(const ErrorValue& target) const override;

 private:
  std::string domain_;
  std::string reason_;
  Error cause_;
  std::shared_ptr<const Metadata> metadata_;
  std::string locale_;
  GRPCInfo grpc_info_;
};

// One catalogue entry.
struct CatalogMessage {
  std::string Code;
  std::string Severity;  // "Error", "Warning" or "Info"
  std::string Message;
  std::string Explanation;
  std::string Advice;

  bool operator==(const CatalogMessage&) const = default;

  // A copy with placeholders filled from `metadata` and the product terms.
  CatalogMessage Interpolate(const Metadata& metadata) const;
  // Message, explanation and advice that are not empty, joined by one space.
  std::string Text() const;
  // The terminal layout, each line indented by `indent` spaces.
  std::string StringWithIndent(int indent) const;
  std::string String() const { return StringWithIndent(0); }
};

// ---- construction ----

// A message for `key`; null when the key holds no ".".
Message New(std::string_view key);
// New(key) with `cause` stored as given.
Message Wrap(std::string_view key, Error cause);
// Wrap(key, joined present errors); no cause when none is present.
Message Join(std::string_view key, std::vector<Error> errs);
// A copy whose cause is `cause` when that is present with non-empty text.
Message WithCause(const Message& m, Error cause);
// A copy whose metadata is the message's own entries overlaid by `metadata`.
Message WithMetadata(const Message& m, const Metadata& metadata);
// A copy with the given locale (used when rebuilding messages from the wire).
Message WithLocale(const Message& m, std::string locale);
// A copy that keeps a gRPC status (used when rebuilding from the wire).
Message WithGRPCInfo(const Message& m, GRPCInfo info);

// ---- catalogue ----

// A copy of the entry for the message's key, falling back to en-US with a
// logged warning for other locales; nullopt when not found.
std::optional<CatalogMessage> Lookup(const MessageImpl& m);
// The first message in the error's tree, or null.
Message IsMessage(const Error& err);
// The interpolated entry for the first message in the tree; see the
// fallbacks to engine.message.LOOKUP_FAILED in the implementation.
std::pair<CatalogMessage, Error> LookupMessage(const Error& err);
bool CodeExists(std::string_view key);
// Lookup() severity is Info or Warning.
bool IsInfoOrWarning(const MessageImpl& m);
// The built-in entry used when a key cannot be found.
const CatalogMessage& LookupFailedEntry();

// Every key of a locale's table, sorted (for checks and completion).
std::vector<std::string> CatalogKeys(std::string_view locale = kDefaultLocale);

// ---- catalogue loading ----

using KeyTable = std::map<std::string, CatalogMessage, std::less<>>;

// True for member names the loader skips at every depth: "metadata" and
// names starting with "_".
bool IsCatalogMetadataKey(std::string_view name);
// Parses and flattens one locale's document; fails with
// "failed to parse <locale> catalog: <parse error>".
Result<KeyTable> LoadCatalogDocument(std::string_view locale, std::string_view document);
// The embedded en-US document.
std::string_view EmbeddedCatalogEnUS();
// Builds the process tables from documents; a document that does not parse
// ends the process with the loader's error (exit status 1).
void InitCatalogsOrDie(const std::map<std::string, std::string_view>& documents);

// ---- error trees ----

std::vector<Error> DirectChildren(const Error& err);

struct ErrorPayload {
  std::string Code;
  std::string Severity;
  std::string Message;
  std::string Explanation;
  std::string Advice;
  std::string Locale;
  std::optional<Metadata> Meta;  // absent for errors that are no message
  std::vector<ErrorPayload> Children;
};

struct ErrorPayloadOptions {
  std::function<std::pair<CatalogMessage, Error>(const Error&)> Lookup;
  std::function<std::string(const Error&)> PlainText;
};

std::optional<ErrorPayload> BuildErrorPayload(const Error& err, const ErrorPayloadOptions* options = nullptr);
// JSON form with the keys message_code, severity, message, explanation,
// advice, locale, metadata and (when not empty) children, in that order.
nlohmann::ordered_json ToJSON(const ErrorPayload& p);

// ---- cancellation and checks ----

// engine.common.USER_CANCELED when `ctx` was cancelled or `err` stands for a
// cancellation (context cancelled, gRPC status CANCELLED); null otherwise.
Message CancellationError(const Context* ctx, const Error& err);
// A plain error naming placeholders the message's metadata leaves unfilled.
Error ValidateMetadataPlaceholders(const Error& err);
// The error with `mask` applied to every text of its tree: the text of each
// plain node, and each message's metadata values and gRPC text. A node that
// the mask leaves as it was is kept as it is (so sentinels still match);
// one it changes is rebuilt with the same key, locale, code and causes, the
// causes masked the same way.
Error MaskError(const Error& err, const std::function<std::string(std::string)>& mask);

}  // namespace lumetra::message
