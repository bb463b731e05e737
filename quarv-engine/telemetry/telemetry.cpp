/*
 * Turns telemetry JSON documents into Payload objects and serves them by CPU model name. A
 * TelemetryCatalog keeps the raw text per model, parses it when a model is first requested and
 * caches the result under a lock. Models on the generic list share one text. The free functions at
 * the end go through a process-wide catalog, which is the built-in one until another is installed.
 * Installed catalogs are never freed, so references to them stay valid after a replacement.
 */
#include "quarv-engine/telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::telemetry {

Error ProductConfiguration::FromJSON(const util::JSONObjectReader& r) { return r.Get("product_name", ProductName); }

// Reads stop at the first failing field and return its error, so an object may be partly filled
// after a failure. The other FromJSON methods here work the same way.
Error Event::FromJSON(const util::JSONObjectReader& r) {
  if (Error e = r.Get("code", Code)) return e;
  if (Error e = r.Get("title", Title)) return e;
  if (Error e = r.Get("description", Description)) return e;
  if (Error e = r.Get("common", Common)) return e;
  return r.Get("architectural", Architectural);
}

Error Metric::FromJSON(const util::JSONObjectReader& r) {
  if (Error e = r.Get("title", Title)) return e;
  if (Error e = r.Get("formula", Formula)) return e;
  if (Error e = r.Get("description", Description)) return e;
  if (Error e = r.Get("units", Units)) return e;
  if (Error e = r.Get("events", Events)) return e;
  return r.Get("sample_events", Samples);
}

Error MetricGroup::FromJSON(const util::JSONObjectReader& r) {
  if (Error e = r.Get("title", Title)) return e;
  if (Error e = r.Get("description", Description)) return e;
  return r.Get("metrics", Metrics);
}

// This map is keyed by group name and its values are whole groups, unlike Payload::Metrics, which
// is keyed by metric id.
Error Groups::FromJSON(const util::JSONObjectReader& r) { return r.Get("metrics", Metrics); }

Error Payload::FromJSON(const util::JSONObjectReader& r) {
  if (Error e = r.Get("product_configuration", ProductConfiguration)) return e;
  if (Error e = r.Get("events", Events)) return e;
  if (Error e = r.Get("metrics", Metrics)) return e;
  return r.Get("groups", Groups);
}

namespace {

// Next code point of UTF-8 text; an invalid byte stands for itself.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const util::UTF8Char c = util::DecodeUTF8(s, i);
  if (c.fault == util::UTF8Fault::kNone) {
    i += c.length;
    return c.code_point;
  }
  // Consumes exactly one byte, so a caller's loop moves on even through invalid text. The caller
  // must ensure i < s.size(). Byte 0xE9 gives 0xDCE9, which lies in the surrogate range and which
  // fold() leaves unchanged.
  const auto b0 = static_cast<unsigned char>(s[i++]);
  return 0xDC00 + b0;  // a lone byte, never equal to a decoded code point of valid text
}

// Simple case folding of the letters of the Latin-1, Latin Extended-A, basic
// Greek and basic Cyrillic blocks (and the Kelvin and Angstrom signs); other
// characters compare as they are.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // The micro sign folds to Greek small mu, the same value that capital mu reaches below: 0x39C +
  // 32 = 0x3BC.
  if (c == 0xB5) return 0x3BC;
  // Has to come before the Latin Extended-A rule, which would take this even value for the capital
  // of 0x179. Its small letter lies back in Latin-1.
  if (c == 0x178) return 0xFF;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  // 0xD7 is the multiplication sign, not a letter, so it is left out of the shift.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Capital and small letters alternate in this block. Mostly the capital is even (0x100 to
    // 0x101), but in these two stretches it is odd (0x139 to 0x13A). The code points excluded
    // above do not fit the pairing.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x17F) return 's';
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // Final sigma joins the ordinary small sigma, which capital sigma also reaches: 0x3A3 + 32 =
  // 0x3C3.
  if (c == 0x3C2) return 0x3C3;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // These capitals lie 80 below their small letters, not 32: 0x401 folds to 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

// Compares one code point from each side at a time, so equal texts may differ in byte length: the
// three-byte Kelvin sign matches "k". A size check up front would therefore be wrong. A text that
// is only a prefix of the other fails at the final test.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// Trims the stored title but not the name passed in, so a caller has to trim its own input. The
// first match in map order wins, and the metric is returned as a copy.
std::tuple<std::string, Metric, bool> Payload::FindMetricByName(std::string_view name) const {
  for (const auto& [id, m] : Metrics)
    if (EqualFold(util::TrimASCII(m.Title), name)) return {id, m, true};
  return {"", Metric{}, false};
}

std::vector<std::string> Payload::GetGroupNamesByMetricID(std::string_view metric_id) const {
  std::vector<std::string> out;
  for (const auto& [name, g] : Groups.Metrics)
    if (std::find(g.Metrics.begin(), g.Metrics.end(), metric_id) != g.Metrics.end()) out.push_back(name);
  return out;
}

std::pair<std::string, bool> Payload::GetGroupDescriptionByName(std::string_view group_name) const {
  // Matches the exact spelling, unlike the metric lookup by name. The bool tells an unknown group
  // from one whose description is empty.
  auto it = Groups.Metrics.find(std::string(group_name));
  if (it == Groups.Metrics.end()) return {"", false};
  return {it->second.Description, true};
}

Result<Payload> ParseTelemetryJSON(std::string_view text) { return util::DecodeJSON<Payload>(text); }

TelemetryCatalog::TelemetryCatalog(std::map<std::string, std::string> models, std::vector<std::string> generic_models,
                                   std::string generic_text)
    : models_(std::move(models)), genericText_(std::move(generic_text)) {
  // Without a generic text the names are dropped, so such models count as unknown instead of
  // leading to an empty document. The test reads the member because the parameter has already been
  // moved from.
  if (!genericText_.empty()) genericModels_ = std::move(generic_models);
}

Result<std::shared_ptr<TelemetryCatalog>> TelemetryCatalog::FromTables(std::string_view models_json,
                                                                       std::string_view generic_models_json,
                                                                       std::string generic_text) {
  auto models = util::ParseJSON(models_json);
  if (!models.ok()) return errors::Wrap("failed to parse the telemetry model table", models.error());
  if (!models->is_object()) return errors::New("the telemetry model table is not a JSON object");
  std::map<std::string, std::string> texts;
  for (const auto& [name, doc] : models->items()) {
    if (!doc.is_object()) return errors::New("the telemetry document of '" + name + "' is not a JSON object");
    // Only the outer shape is checked here. A document that does not fit Payload is reported
    // later, when its model is requested.
    texts[name] = doc.dump();
  }
  auto generic = util::ParseJSON(generic_models_json);
  if (!generic.ok()) return errors::Wrap("failed to parse the generic telemetry model list", generic.error());
  if (!generic->is_array()) return errors::New("the generic telemetry model list is not a JSON list");
  std::vector<std::string> names;
  for (const auto& n : *generic) {
    if (!n.is_string()) return errors::New("the generic telemetry model list holds a value that is not a text");
    const std::string name = n.get<std::string>();
    // A name in both places would be listed twice by SupportedCPUModels, and textOf would ignore
    // the generic entry.
    if (texts.contains(name))
      return errors::New("model '" + name + "' is both in the model table and the generic list");
    names.push_back(name);
  }
  return std::make_shared<TelemetryCatalog>(std::move(texts), std::move(names), std::move(generic_text));
}

namespace {
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New("failed to open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::New("failed to read " + path);
  return ss.str();
}
}  // namespace

Result<std::shared_ptr<TelemetryCatalog>> TelemetryCatalog::FromDirectory(const std::string& dir) {
  auto models = readFile(dir + "/models.json");
  if (!models.ok()) return models.error();
  auto generic_models = readFile(dir + "/generic-models.json");
  if (!generic_models.ok()) return generic_models.error();
  // An unreadable generic document leaves its text empty.
  auto generic = readFile(dir + "/generic-calveth.json");
  return FromTables(*models, *generic_models, generic.ok() ? *generic : std::string());
}

// The pointer refers to text owned by the catalog and is valid only while the catalog lives. Null
// means the model is unknown.
const std::string* TelemetryCatalog::textOf(const std::string& model) const {
  if (auto it = models_.find(model); it != models_.end()) return &it->second;
  if (std::find(genericModels_.begin(), genericModels_.end(), model) != genericModels_.end()) return &genericText_;
  return nullptr;
}

Result<std::shared_ptr<const Payload>> TelemetryCatalog::GetTelemetryData(const std::string& model) const {
  const std::string* text = textOf(model);
  // An unknown model is a success holding a null pointer, not an error, so callers must check
  // both.
  if (text == nullptr) return std::shared_ptr<const Payload>();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(model); it != cache_.end()) return it->second;
  }
  // Parsed without the lock: documents are large, and a racing first
  // request for the same model only parses an equal document.
  auto parsed = ParseTelemetryJSON(*text);
  // Failures are not cached, so the next request for this model parses the text again.
  if (!parsed.ok()) return parsed.error();
  auto doc = std::make_shared<const Payload>(std::move(parsed).value());
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(model, doc);
  return doc;
}

std::vector<std::string> TelemetryCatalog::SupportedCPUModels() const {
  std::vector<std::string> out;
  out.reserve(models_.size() + genericModels_.size());
  for (const auto& [name, text] : models_) out.push_back(name);
  out.insert(out.end(), genericModels_.begin(), genericModels_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> TelemetryCatalog::SpecificationText(const std::string& cpu_name) const {
  const std::string* text = textOf(cpu_name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::shared_ptr<const TelemetryCatalog> BuiltinCatalog() {
  // Initialised once, even when several threads arrive together. If the built-in tables are
  // invalid, the error is logged and an empty catalog is used, so the result is never null.
  static const std::shared_ptr<const TelemetryCatalog> builtin = [] {
    auto catalog = TelemetryCatalog::FromTables(EmbeddedModelsTable(), EmbeddedGenericModelsTable(),
                                                std::string(EmbeddedGenericDocument()));
    if (!catalog.ok()) {
      logging::ProcessLogger()->Error("invalid built-in telemetry tables: " + errors::TextOf(catalog.error()));
      return std::make_shared<const TelemetryCatalog>(std::map<std::string, std::string>{},
                                                      std::vector<std::string>{}, "");
    }
    return std::shared_ptr<const TelemetryCatalog>(std::move(catalog).value());
  }();
  return builtin;
}

namespace {
// Guards the list of installed catalogs. Readers skip this lock and load the atomic pointer
// instead.
std::mutex installedMu;
std::atomic<const TelemetryCatalog*> current{nullptr};

std::vector<std::shared_ptr<const TelemetryCatalog>>& installed() {
  static auto* keep = new std::vector<std::shared_ptr<const TelemetryCatalog>>();  // never freed: see ProcessCatalog
  return *keep;
}
}  // namespace

const TelemetryCatalog& ProcessCatalog() {
  if (const TelemetryCatalog* c = current.load(std::memory_order_acquire)) return *c;
  return *BuiltinCatalog();
}

void InstallProcessCatalog(std::shared_ptr<const TelemetryCatalog> catalog) {
  if (catalog == nullptr) catalog = BuiltinCatalog();
  std::lock_guard lock(installedMu);
  // The catalog is stored in the list before its pointer is published, so a reader can only see a
  // pointer whose owner is already kept. The release store pairs with the acquire load in
  // ProcessCatalog.
  installed().push_back(catalog);
  current.store(catalog.get(), std::memory_order_release);
}

Result<std::shared_ptr<const Payload>> GetTelemetryData(const std::string& model) {
  return ProcessCatalog().GetTelemetryData(model);
}

std::vector<std::string> SupportedCPUModels() { return ProcessCatalog().SupportedCPUModels(); }

}  // namespace lumetra::telemetry
