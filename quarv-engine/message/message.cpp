/*
 * Represents errors as catalogue messages: constant objects that hold a dotted key, metadata, a
 * cause and a locale, and that are changed by making altered copies. Their wording lives in JSON
 * catalogues, flattened into one table per locale on first use and held for the life of the
 * process. A lookup tries the message's own locale, then the default one, and fills the
 * placeholders from metadata and product terms. Payload building and masking walk the tree of
 * causes recursively, the first to describe it for output, the second to rebuild just the nodes
 * whose texts change. Null errors and messages are passed through as null or an empty result.
 */
#include "quarv-engine/message/message.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "quarv-engine/terminology/terminology.h"

namespace lumetra::message {

// ---------------------------------------------------------------- messages

std::string GRPCCodeName(uint32_t code) {
  // The position in the table is the numeric gRPC code, so the order must not change. Code 1 gives
  // "Canceled"; 17, the first past the end, gives "Code(17)".
  static const char* const names[] = {
      "OK",          "Canceled",         "Unknown",           "InvalidArgument", "DeadlineExceeded",
      "NotFound",    "AlreadyExists",    "PermissionDenied",  "ResourceExhausted", "FailedPrecondition",
      "Aborted",     "OutOfRange",       "Unimplemented",     "Internal",        "Unavailable",
      "DataLoss",    "Unauthenticated",
  };
  if (code < std::size(names)) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

namespace {
const std::shared_ptr<const Metadata>& EmptyMetadata() {
  static const auto empty = std::make_shared<const Metadata>();
  return empty;
}
}  // namespace

// A null metadata pointer is replaced by one shared empty map, so metadata_ is non-null once
// construction ends.
MessageImpl::MessageImpl(std::string domain, std::string reason, Error cause,
                         std::shared_ptr<const Metadata> metadata, std::string locale, GRPCInfo grpc_info)
    : domain_(std::move(domain)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      metadata_(metadata ? std::move(metadata) : EmptyMetadata()),
      locale_(std::move(locale)),
      grpc_info_(std::move(grpc_info)) {}

// An unset locale reads as the default here, while copies are made from RawLocale, so that "not
// set" stays distinguishable from a chosen default.
std::string MessageImpl::Locale() const { return locale_.empty() ? std::string(kDefaultLocale) : locale_; }

// Built from the code and the cause without consulting the catalogue, so it works for codes that
// have no entry. The wording meant for users comes from LookupMessage.
std::string MessageImpl::Text() const {
  if (!cause_) return Code();
  return Code() + ": " + cause_->Text();
}

std::vector<Error> MessageImpl::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

// Identity is the domain and reason alone: two messages with the same key match even if their
// metadata, locale or cause differ. Any other error type fails the cast and does not match.
bool MessageImpl::Matches(const ErrorValue& target) const {
  const auto* t = dynamic_cast<const MessageImpl*>(&target);
  return t && t->domain_ == domain_ && t->reason_ == reason_;
}

// Splits at the last dot, so "agent.fsutil.RM_STAT_FAILED" has domain "agent.fsutil" and reason
// "RM_STAT_FAILED". A key without a dot gives null. Whether the catalogue has the key is not
// checked; CodeExists answers that.
Message New(std::string_view key) {
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return std::make_shared<const MessageImpl>(std::string(key.substr(0, dot)), std::string(key.substr(dot + 1)),
                                             nullptr, std::make_shared<const Metadata>(), "", GRPCInfo{});
}

Message Wrap(std::string_view key, Error cause) {
  auto m = New(key);
  if (!m) return nullptr;
  return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), std::move(cause), m->MetadataPtr(),
                                             m->RawLocale(), m->GetGRPCInfo());
}

Message Join(std::string_view key, std::vector<Error> errs) { return Wrap(key, errors::Join(std::move(errs))); }

Message WithCause(const Message& m, Error cause) {
  if (!m) return nullptr;
  // A null cause, or one with empty text, keeps the present cause, so this function cannot be used
  // to remove one.
  Error next = (cause && !cause->Text().empty()) ? std::move(cause) : m->Unwrap();
  return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), std::move(next), m->MetadataPtr(),
                                             m->RawLocale(), m->GetGRPCInfo());
}

Message WithMetadata(const Message& m, const Metadata& metadata) {
  if (!m) return nullptr;
  // Merges into a fresh map, because the other copying functions share the metadata pointer
  // between messages. On a duplicate key the new value wins.
  auto merged = std::make_shared<Metadata>(m->GetMetadata());
  for (const auto& [k, v] : metadata) (*merged)[k] = v;
  return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), m->Unwrap(), std::move(merged),
                                             m->RawLocale(), m->GetGRPCInfo());
}

Message WithLocale(const Message& m, std::string locale) {
  if (!m) return nullptr;
  return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), m->Unwrap(), m->MetadataPtr(),
                                             std::move(locale), m->GetGRPCInfo());
}

Message WithGRPCInfo(const Message& m, GRPCInfo info) {
  if (!m) return nullptr;
  return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), m->Unwrap(), m->MetadataPtr(),
                                             m->RawLocale(), std::move(info));
}

// ---------------------------------------------------------------- entries

namespace {

// Product terms available to messages, captured once.
const std::map<std::string, std::string>& InterpolationTerms() {
  // The keys include the braces, as in the table Substitute searches. The "$" sets them apart from
  // metadata names.
  static const std::map<std::string, std::string> terms = {
      {"{$PRODUCT_FULL_NAME}", terminology::GetProductFullName()},
      {"{$MCP_SERVER_NAME}", terminology::GetMCPServerName()},
  };
  return terms;
}

// Replaces every "{name}" whose braces-included form is in `table`, in one
// pass from the left; replaced text is not scanned again.
std::string Substitute(const std::string& text, const std::map<std::string, std::string>& table) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      // The candidate runs to the nearest closing brace. When it is not in the table just one
      // character is copied and the scan goes on, so in "{{code}" the first brace is kept and
      // "{code}" is still replaced. Unknown placeholders stay in the text as written.
      size_t close = text.find('}', i + 1);
      if (close != std::string::npos) {
        auto it = table.find(text.substr(i, close - i + 1));
        if (it != table.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// Neither "$" nor "_" counts, so a product term such as "{$MCP_SERVER_NAME}" is not collected as a
// placeholder.
bool IsPlaceholderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names of "{name}" placeholders (ASCII letters and digits only).
void CollectPlaceholders(const std::string& text, std::set<std::string>& names) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    size_t j = i + 1;
    while (j < text.size() && IsPlaceholderChar(text[j])) ++j;
    // Requires at least one character and a closing brace directly after the name: "{}" and "{a
    // b}" are ignored.
    if (j > i + 1 && j < text.size() && text[j] == '}') names.insert(text.substr(i + 1, j - i - 1));
  }
}

}  // namespace

CatalogMessage CatalogMessage::Interpolate(const Metadata& metadata) const {
  std::map<std::string, std::string> table;
  for (const auto& [name, value] : metadata) {
    // Names that start with "$" are reserved for product terms; together with the terms being
    // added last, this keeps metadata from replacing them.
    if (name.empty() || name[0] == '$') continue;
    table["{" + name + "}"] = value;
  }
  for (const auto& [placeholder, value] : InterpolationTerms()) table[placeholder] = value;
  // Starts from a copy so that Code and Severity carry over; the three texts are then built from
  // this entry's unfilled ones.
  CatalogMessage out = *this;
  out.Message = Substitute(Message, table);
  out.Explanation = Substitute(Explanation, table);
  out.Advice = Substitute(Advice, table);
  return out;
}

std::string CatalogMessage::Text() const {
  std::string out;
  for (const std::string* part : {&Message, &Explanation, &Advice}) {
    if (part->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *part;
  }
  return out;
}

std::string CatalogMessage::StringWithIndent(int indent) const {
  // A negative indent counts as zero; converted to size_t directly it would become a huge length.
  const std::string I(indent > 0 ? static_cast<size_t>(indent) : 0, ' ');
  if (Severity == "Error") {
    return I + "[" + Severity + "]: " + Message + "\n" + I + "[Explanation]: " + Explanation + "\n" + I +
           "[Advice]: " + Advice + "\n" + I + "[Code]: " + Code;
  }
  if (Severity == "Warning") {
    return I + "[" + Severity + "]: " + Message + "\n" + I + "[Explanation]: " + Explanation + "\n" + I +
           "[Advice]: " + Advice;
  }
  if (Severity == "Info") return I + "[" + Severity + "]: " + Message;
  // A severity other than the three above prints nothing at all.
  return "";
}

// ---------------------------------------------------------------- catalogue

bool IsCatalogMetadataKey(std::string_view name) { return name == "metadata" || (!name.empty() && name[0] == '_'); }

namespace {

// A missing or non-string member reads as empty, so an entry without, say, "Advice" still loads
// instead of throwing.
std::string StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Joins nested object names with dots: {"agent": {"fsutil": {"RM_STAT_FAILED": {"Message": ...}}}}
// becomes the key "agent.fsutil.RM_STAT_FAILED". Metadata keys and values that are not objects are
// passed over.
void Flatten(const nlohmann::json& obj, const std::string& prefix, KeyTable& out) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IsCatalogMetadataKey(it.key())) continue;
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    const auto& v = it.value();
    if (!v.is_object()) continue;
    // Having a "Message" member makes an object an entry, and entries are not searched for further
    // ones. Without it the object is just a level of the key.
    if (v.contains("Message")) {
      out[key] = CatalogMessage{key, StringMember(v, "Severity"), StringMember(v, "Message"),
                                StringMember(v, "Explanation"), StringMember(v, "Advice")};
      continue;
    }
    Flatten(v, key, out);
  }
}

using CatalogTables = std::map<std::string, KeyTable, std::less<>>;

CatalogTables BuildTablesOrDie(const std::map<std::string, std::string_view>& documents) {
  CatalogTables tables;
  for (const auto& [locale, doc] : documents) {
    auto r = LoadCatalogDocument(locale, doc);
    // The next line takes the value out of r, so this relies on FatalStartup not returning.
    if (!r.ok()) terminology::FatalStartup(r.error());
    tables[locale] = std::move(*r);
  }
  return tables;
}

const CatalogTables& Tables() {
  // Initialised once, on the first lookup, even with several threads. It holds just the default
  // locale, so a message with another locale takes the fallback in Lookup. Pointers from TableFor
  // stay valid because the tables are static and constant.
  static const CatalogTables tables = BuildTablesOrDie({{kDefaultLocale, EmbeddedCatalogEnUS()}});
  return tables;
}

const KeyTable* TableFor(std::string_view locale) {
  const auto& t = Tables();
  // The map's std::less<> allows the search by string_view without building a string.
  auto it = t.find(locale);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

Result<KeyTable> LoadCatalogDocument(std::string_view locale, std::string_view document) {
  nlohmann::json j;
  try {
    // Malformed JSON throws, and is turned into an error that names the locale. A document that
    // parses but is not an object gives an empty table, not an error.
    j = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    return errors::Wrap("failed to parse " + std::string(locale) + " catalog", errors::New(e.what()));
  }
  KeyTable table;
  Flatten(j, "", table);
  return table;
}

// Parses the documents to stop startup on a bad one, then drops the result; lookups keep using
// Tables().
void InitCatalogsOrDie(const std::map<std::string, std::string_view>& documents) { (void)BuildTablesOrDie(documents); }

const CatalogMessage& LookupFailedEntry() {
  // Written in code so that it is at hand when the catalogue has no entry. LookupMessage fills in
  // "{code}".
  static const CatalogMessage entry{kLookupFailedCode, "Error", "There was an issue finding this message.",
                                    "An internal error occurred while trying to find the message with code '{code}'.",
                                    "Contact Orvane support."};
  return entry;
}

std::optional<CatalogMessage> Lookup(const MessageImpl& m) {
  const std::string key = m.Code();
  const std::string locale = m.Locale();
  if (const auto* t = TableFor(locale)) {
    auto it = t->find(key);
    if (it != t->end()) return it->second;
  }
  // The default table has just been searched, so a second search and a fallback warning would be
  // pointless.
  if (locale == kDefaultLocale) return std::nullopt;
  spdlog::warn("Catalog message {} not found in locale {}, falling back to {}", key, locale, kDefaultLocale);
  if (const auto* t = TableFor(kDefaultLocale)) {
    auto it = t->find(key);
    if (it != t->end()) return it->second;
  }
  return std::nullopt;
}

Message IsMessage(const Error& err) { return errors::As<MessageImpl>(err); }

// The error in the pair is set when err holds no message. A message whose code is unknown is not
// reported that way: it gets the lookup-failed entry with its code filled in and a null error. A
// null err also gives a null second value, so callers who care must compare the entry's code.
std::pair<CatalogMessage, Error> LookupMessage(const Error& err) {
  if (auto m = IsMessage(err)) {
    if (auto entry = Lookup(*m)) return {entry->Interpolate(m->GetMetadata()), nullptr};
    return {LookupFailedEntry().Interpolate({{"code", m->Code()}}), nullptr};
  }
  return {LookupFailedEntry().Interpolate({{"code", "nil"}}), err};
}

bool CodeExists(std::string_view key) {
  // Checks the default locale, the one each lookup can fall back to.
  const auto* t = TableFor(kDefaultLocale);
  return t && t->find(key) != t->end();
}

bool IsInfoOrWarning(const MessageImpl& m) {
  auto entry = Lookup(m);
  return entry && (entry->Severity == "Info" || entry->Severity == "Warning");
}

std::vector<std::string> CatalogKeys(std::string_view locale) {
  std::vector<std::string> keys;
  if (const auto* t = TableFor(locale))
    for (const auto& [k, v] : *t) keys.push_back(k);
  return keys;
}

// ---------------------------------------------------------------- error trees

std::vector<Error> DirectChildren(const Error& err) {
  if (!err) return {};
  return err->Causes();
}

std::optional<ErrorPayload> BuildErrorPayload(const Error& err, const ErrorPayloadOptions* options) {
  if (!err) return std::nullopt;
  ErrorPayload p;
  // The cast looks at this node alone; a message further down gets its own payload when the
  // recursion reaches it.
  if (auto m = std::dynamic_pointer_cast<const MessageImpl>(err)) {
    p.Code = m->Code();
    p.Locale = m->Locale();
    p.Meta = m->GetMetadata();
    auto [entry, lookup_err] = (options && options->Lookup) ? options->Lookup(err) : LookupMessage(err);
    if (lookup_err) {
      p.Severity = "Error";
      p.Message = m->Text();
    } else {
      p.Severity = entry.Severity;
      p.Message = entry.Message;
      p.Explanation = entry.Explanation;
      p.Advice = entry.Advice;
    }
  } else {
    p.Severity = "Error";
    p.Message = (options && options->PlainText) ? options->PlainText(err) : err->Text();
  }
  for (const auto& child : DirectChildren(err)) {
    // Null children yield no payload and are left out, so Children can be shorter than the list of
    // causes.
    if (auto c = BuildErrorPayload(child, options)) p.Children.push_back(std::move(*c));
  }
  return p;
}

nlohmann::ordered_json ToJSON(const ErrorPayload& p) {
  // The ordered type writes the fields in the order they are assigned here.
  nlohmann::ordered_json j;
  j["message_code"] = p.Code;
  j["severity"] = p.Severity;
  j["message"] = p.Message;
  j["explanation"] = p.Explanation;
  j["advice"] = p.Advice;
  j["locale"] = p.Locale;
  // Tells two cases apart: a catalogue message without metadata gives {}, a plain error gives
  // null.
  if (p.Meta) {
    j["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *p.Meta) j["metadata"][k] = v;
  } else {
    j["metadata"] = nullptr;
  }
  if (!p.Children.empty()) {
    // arr refers into j, so no other key may be added to j while it is in use: the ordered type
    // may move its members when it grows. "children" is absent when there are none.
    auto& arr = j["children"] = nlohmann::ordered_json::array();
    for (const auto& c : p.Children) arr.push_back(ToJSON(c));
  }
  return j;
}

// ---------------------------------------------------------------- cancellation

Message CancellationError(const Context* ctx, const Error& err) {
  // The context comes first: once it is cancelled, the result is a cancellation whatever err says.
  // A passed deadline does not count as one.
  if (ctx) {
    Error ctx_err = ctx->Err();
    if (ctx_err && errors::Is(ctx_err, errors::Canceled()))
      return WithCause(New("engine.common.USER_CANCELED"), ctx_err);
  }
  // A cancellation that came through gRPC may carry just its status code, 1 for CANCELLED, so the
  // error tree is searched for that as well.
  bool cancelled = errors::Is(err, errors::Canceled()) || errors::Walk(err, [](const Error& e) {
                     auto code = e->GrpcStatusCode();
                     return code && *code == 1;
                   });
  if (cancelled) return WithCause(New("engine.common.USER_CANCELED"), err);
  return nullptr;
}

Error ValidateMetadataPlaceholders(const Error& err) {
  auto [entry, lookup_err] = LookupMessage(err);
  // The lookup-failed entry has no metadata of the caller's to check, so it is not reported on.
  if (lookup_err || entry.Code == kLookupFailedCode) return nullptr;
  // The entry is already interpolated, so what is left had no value. Metadata values are not
  // expanded again: a value of "{id}" is listed as "id" too. The set names a placeholder used in
  // several texts once, in sorted order.
  std::set<std::string> names;
  CollectPlaceholders(entry.Message, names);
  CollectPlaceholders(entry.Explanation, names);
  CollectPlaceholders(entry.Advice, names);
  if (names.empty()) return nullptr;
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return errors::New("message '" + entry.Code + "' has the following unset placeholders: " + list);
}

}  // namespace lumetra::message

namespace lumetra::message {

// Returns the very same pointer when nothing was masked. The recursion depends on this, since a
// parent sees a changed cause by comparing pointers.
Error MaskError(const Error& err, const std::function<std::string(std::string)>& mask) {
  if (!err || !mask) return err;
  if (auto m = std::dynamic_pointer_cast<const MessageImpl>(err)) {
    Error cause = MaskError(m->Unwrap(), mask);
    bool changed = cause != m->Unwrap();
    // Works on a copy, as the map may be shared with other messages. Values are masked but keys
    // are not, and the domain and reason stay too, so the result still matches the original
    // message.
    auto md = std::make_shared<Metadata>(m->GetMetadata());
    for (auto& [key, value] : *md) {
      std::string masked = mask(value);
      if (masked != value) {
        value = std::move(masked);
        changed = true;
      }
    }
    GRPCInfo info = m->GetGRPCInfo();
    if (std::string masked = mask(info.GRPCMessage); masked != info.GRPCMessage) {
      info.GRPCMessage = std::move(masked);
      changed = true;
    }
    if (!changed) return err;
    return std::make_shared<const MessageImpl>(m->Domain(), m->Reason(), std::move(cause), std::move(md),
                                               m->RawLocale(), std::move(info));
  }
  std::vector<Error> causes = err->Causes();
  bool changed = false;
  for (auto& c : causes) {
    Error masked = MaskError(c, mask);
    if (masked != c) {
      c = std::move(masked);
      changed = true;
    }
  }
  // The node's text is masked as a whole, apart from its causes. A change in either is enough to
  // rebuild the node with WithCauses, so a secret found only in a cause still replaces its parents
  // up to the root.
  const std::string text = err->Text();
  std::string masked = mask(text);
  if (masked == text && !changed) return err;
  return errors::WithCauses(std::move(masked), std::move(causes));
}

}  // namespace lumetra::message
