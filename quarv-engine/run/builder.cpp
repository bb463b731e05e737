/*
 * Builds up a run's lists in memory and renders them as its manifest. Components are encoded to
 * JSON when they are stored, so EncodeManifest() mostly joins ready text, while Manifest() builds
 * the same content as a structure. Lookups by path go through FindFirst() and the position index,
 * so code that adds or removes components must keep that index in step with the component list.
 * Paths are normalised before they are stored or looked up.
 */
#include "quarv-engine/run/builder.h"

#include <algorithm>

#include "quarv-engine/util/filepath.h"

namespace lumetra::run {
namespace {

std::string EncodeValue(const util::OrderedJSON& value) {
  // The engine serializer only fails for non-finite numbers, which a
  // manifest never holds.
  auto text = util::SerializeJSON(value);
  return text.ok() ? std::move(text).value() : std::string("null");
}

}  // namespace

// The flag set here makes a new run without components encode "entries" as []; a
// default-constructed builder leaves it false and gets null.
RunBuilder::RunBuilder(run::RunID id, std::string base_path, std::string run_path)
    : run_id_(std::move(id)),
      base_path_(std::move(base_path)),
      run_path_(std::move(run_path)),
      components_present_(true) {}

std::string RunBuilder::GenerateRunName(std::string_view prefix) const {
  std::string out(prefix.substr(0, std::min<size_t>(prefix.size(), 16)));
  out += "_";
  const std::string& id = run_id_.Value;
  out += id.size() <= 3 ? id : id.substr(id.size() - 3);
  return out;
}

// Walks the path one segment at a time, growing the running prefix: "tool/perf/2" tries "tool",
// "tool/perf" and "tool/perf/2", and prefixes already listed are skipped. Ancestors therefore come
// before their descendants in the list.
void RunBuilder::AddEntity(std::string_view dir) {
  if (dir.empty()) return;
  const std::string normalized = cdf::NormalizePath(dir);
  std::string running;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t slash = normalized.find('/', start);
    if (slash == std::string::npos) slash = normalized.size();
    std::string_view segment(normalized.data() + start, slash - start);
    if (segment.find_first_of("*?[") != std::string_view::npos) break;
    running = running.empty() ? std::string(segment) : running + "/" + std::string(segment);
    if (!ContainsEntity(running)) entities_.push_back(cdf::Entity{running});
    start = slash + 1;
  }
}

bool RunBuilder::ContainsEntity(std::string_view path) const {
  return std::any_of(entities_.begin(), entities_.end(), [&](const cdf::Entity& e) { return e.RelativePath == path; });
}

std::string RunBuilder::AddComponent(const cdf::ComponentType& type, std::string_view path) {
  return AddComponentWithFlags(type, path, ComponentFlags{});
}

std::string RunBuilder::AddComponentWithFlags(const cdf::ComponentType& type, std::string_view path,
                                              ComponentFlags flags) {
  std::string p = cdf::NormalizePath(path);
  size_t last = p.rfind('/');
  // The file name is cut off first, so a wildcard in it does not stop its directories from being
  // added.
  if (last != std::string::npos) AddEntity(std::string_view(p).substr(0, last + 1));
  std::string storage = flags.Compressed ? p + cdf::kCompressedSuffix : p;
  BuilderComponent c;
  c.Type = type;
  c.RelativePath = std::move(p);
  c.AbsolutePath = util::JoinPath({run_path_, storage});
  c.Compressed = flags.Compressed;
  c.Pending = flags.Pending;
  // Copied now because c is moved into the store below.
  std::string abs = c.AbsolutePath;
  // The size before the append is the index the new component gets, so this must come before the
  // push_back. It also keeps the positions for a path ascending.
  positions_[c.RelativePath].push_back(components_.size());
  components_.push_back(MakeStored(std::move(c)));
  components_present_ = true;
  return abs;
}

// Expects a path that is already normalised and returns -1 when nothing matches. With duplicates
// the two modes can differ: if the first entry is settled and the second pending, pending_only
// finds the second and the plain search the first.
int RunBuilder::FindFirst(std::string_view normalized, bool pending_only) const {
  auto it = positions_.find(std::string(normalized));
  if (it == positions_.end()) return -1;
  for (size_t i : it->second) {
    if (!pending_only || components_[i]->component.Pending) return static_cast<int>(i);
  }
  return -1;
}

void RunBuilder::ClearPending(std::string_view path) {
  int i = FindFirst(cdf::NormalizePath(path), /*pending_only=*/true);
  if (i < 0) return;
  // Works on a copy because the stored object may be shared with other builders. Storing it anew
  // also refreshes its JSON, and since the index stays the same, positions_ remains valid.
  BuilderComponent c = components_[static_cast<size_t>(i)]->component;
  c.Pending = false;
  components_[static_cast<size_t>(i)] = MakeStored(std::move(c));
}

// Entities added for the component's directories stay. Rebuilding the index makes a removal cost
// time proportional to the number of components.
void RunBuilder::RemoveComponent(std::string_view path) {
  int i = FindFirst(cdf::NormalizePath(path), /*pending_only=*/false);
  if (i < 0) return;
  components_.erase(components_.begin() + i);
  // Positions after the removed one shift down by one.
  positions_.clear();
  for (size_t k = 0; k < components_.size(); ++k) positions_[components_[k]->component.RelativePath].push_back(k);
}

bool RunBuilder::IsComponentPending(std::string_view path) const {
  int i = FindFirst(cdf::NormalizePath(path), /*pending_only=*/false);
  return i >= 0 && components_[static_cast<size_t>(i)]->component.Pending;
}

void RunBuilder::AddToolOutput(std::string tool, std::string version, int64_t invocation) {
  tools_used_.push_back(cdf::ToolUsed{std::move(tool), std::move(version), invocation});
}

void RunBuilder::RemoveToolOutput(std::string_view tool, int64_t invocation) {
  auto it = std::find_if(tools_used_.begin(), tools_used_.end(),
                         [&](const cdf::ToolUsed& t) { return t.Tool == tool && t.Invocation == invocation; });
  if (it != tools_used_.end()) tools_used_.erase(it);
}

std::vector<BuilderComponent> RunBuilder::Components() const {
  std::vector<BuilderComponent> out;
  out.reserve(components_.size());
  for (const auto& s : components_) out.push_back(s->component);
  return out;
}

cdf::Manifest RunBuilder::Manifest() const {
  cdf::Manifest m;
  if (components_present_) m.Entries.MarkFilled();
  m.Entries.reserve(components_.size());
  for (const auto& s : components_) {
    const BuilderComponent& c = s->component;
    m.Entries.push_back(cdf::ManifestEntry{c.RelativePath, c.Type, c.Pending, c.Compressed});
  }
  m.ToolsUsed = tools_used_;
  return m;
}

std::string RunBuilder::EncodeManifest() const {
  // The fixed text with brackets takes 27 of these 64 bytes; the rest gives the tool list a start.
  // This is just a reservation, so a longer list still fits by growing the string.
  size_t total = 64;
  for (const auto& s : components_) total += s->json.size() + 1;
  std::string out;
  out.reserve(total);
  out += "{\"entries\":";
  if (!components_present_ && components_.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < components_.size(); ++i) {
      if (i) out += ',';
      out += components_[i]->json;
    }
    out += ']';
  }
  out += ",\"toolsUsed\":";
  out += EncodeValue(tools_used_.ToJSON());
  out += '}';
  return out;
}

bool RunBuilder::operator==(const RunBuilder& o) const {
  // Filled() is compared as well because an unset and an emptied tool list can hold the same
  // elements yet encode differently, as null and []. The position index and stored JSON are left
  // out, being derived from the components.
  if (run_id_ != o.run_id_ || base_path_ != o.base_path_ || run_path_ != o.run_path_ || entities_ != o.entities_ ||
      components_present_ != o.components_present_ || tools_used_ != o.tools_used_ ||
      tools_used_.Filled() != o.tools_used_.Filled() || components_.size() != o.components_.size())
    return false;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (components_[i]->component != o.components_[i]->component) return false;
  }
  return true;
}

std::shared_ptr<const RunBuilder::Stored> RunBuilder::MakeStored(BuilderComponent c) {
  auto s = std::make_shared<Stored>();
  // The encoding must be made before c is moved from on the next line.
  s->json = EncodeValue(cdf::ManifestEntry{c.RelativePath, c.Type, c.Pending, c.Compressed}.ToJSON());
  s->component = std::move(c);
  return s;
}

}  // namespace lumetra::run
