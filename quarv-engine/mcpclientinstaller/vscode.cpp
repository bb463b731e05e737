// VS Code keeps its user-level MCP servers in mcp.json, JSON with comments,
// under "servers". The installer finds `code`, checks its version, and edits
// the file through JSON Patch operations so that the rest keeps its text.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/mcpclientinstaller/jsonc.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::mcpclientinstaller {

namespace fs = std::filesystem;

namespace {

// Used for the error text alone. The comparison in validateVSCodeVersion has its own numbers, so
// both places must change together.
constexpr const char* kMinimumVersion = "1.99.0";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A parsed configuration together with what is needed to write it back. The lock is declared after
// the file, so when the document goes away the lock is let go first. Whoever edits the document
// must keep it alive until Write has returned.
struct vscodeJSONCDocument {
  jsonc::Document value;
  mode_t mode = 0600;
  std::string bom;  // a byte order mark the file starts with, written back
  std::shared_ptr<util::UserFile> file;  // where it was read, and is written
  // Held from the read to the write: no other change of the same file in
  // this process comes in between.
  std::shared_ptr<std::unique_lock<std::mutex>> held;
  // Writes the document back where it was read.
  Error Write() const {
    // The mark was cut off before parsing, so value.Text() does not contain it and it has to be
    // put in front again.
    if (bom.empty()) return file->Write(value.Text(), mode);
    return file->Write(bom + value.Text(), mode);
  }
};

// Opens, locks and parses the file. A missing or blank file counts as an empty object, so a first
// install needs no case of its own; a root of another kind is refused, since the patches below
// need an object to work on.
Result<vscodeJSONCDocument> readVSCodeJSONC(const std::string& path, bool makeFolders = false) {
  std::string text = "{}";
  const mode_t mode = 0600;
  auto opened = util::UserFile::Open(path, makeFolders ? std::optional<mode_t>(0700) : std::nullopt);
  if (!opened.ok()) return opened.error();
  auto where = std::make_shared<util::UserFile>(std::move(opened).value());
  auto held = std::make_shared<std::unique_lock<std::mutex>>(where->LockInProcess());
  auto file = where->Read();
  if (!file.ok()) return file.error();
  if (file->exists) text = std::move(file->data);
  std::string bom;
  // The mark is removed before the blank test and the parse. A file holding nothing else therefore
  // becomes "{}" and still keeps its mark on writing. A text shorter than three bytes simply
  // compares unequal.
  if (text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    bom = std::string(kByteOrderMark);
    text.erase(0, kByteOrderMark.size());
  }
  if (isBlank(text)) text = "{}";
  auto doc = jsonc::Document::Parse(std::move(text));
  if (!doc.ok()) return doc.error();
  if (doc->Root().kind != jsonc::Kind::Object) return errors::New("MCP client configuration is not a JSON object");
  return vscodeJSONCDocument{std::move(doc).value(), mode, std::move(bom), std::move(where), std::move(held)};
}

// Sorts the document into one of four states without changing it. Not configured means that there
// is no entry of this name, conflict that there is one which differs from def, and unreadable that
// the entry or its parent cannot be understood. Install and uninstall both decide by this result,
// so a change here changes what they are willing to overwrite or remove.
stateResult vscodeJSONCRegistrationState(const vscodeJSONCDocument& doc, const ServerDefinition& def) {
  const jsonc::Node* servers = doc.value.Find("/servers");
  // A null "servers" counts as absent, which matches the install step that replaces it with a new
  // object.
  if (!servers || servers->kind == jsonc::Kind::Null) return {kStateNotConfigured, {}, nullptr};
  if (servers->kind != jsonc::Kind::Object) {
    return {kStateUnreadable, {}, errors::New("MCP client server configuration is not a JSON object")};
  }
  // The name is escaped because it becomes one step of a path: unescaped, "a/b" would be looked up
  // as member "b" inside "a".
  const jsonc::Node* entry = doc.value.Find("/servers/" + escapeJSONPointer(def.Name));
  if (!entry) return {kStateNotConfigured, {}, nullptr};
  // decodeVSCodeJSONCValue: a standard-JSON copy decoded as a server entry.
  auto standard = doc.value.ToStandard(*entry);
  if (!standard.ok()) return {kStateUnreadable, {}, standard.error()};
  auto text = util::SerializeJSON(*standard);
  if (!text.ok()) return {kStateUnreadable, {}, text.error()};
  auto decoded = util::DecodeJSON<jsonServerEntry>(*text);
  if (!decoded.ok()) return {kStateUnreadable, {}, decoded.error()};
  auto diffs = registrationDifferences(decoded->Type, decoded->Command, decoded->Args, decoded->Env, true, def);
  if (!diffs.empty()) return {kStateConflict, std::move(diffs), nullptr};
  return {kStateConfigured, {}, nullptr};
}

// The document is local, so its lock is released on return and the answer describes the file at
// the time of the read.
stateResult readVSCodeJSONCRegistrationState(const std::string& path, const ServerDefinition& def) {
  auto doc = readVSCodeJSONC(path);
  if (!doc.ok()) return {kStateUnreadable, {}, doc.error()};
  return vscodeJSONCRegistrationState(*doc, def);
}

// One operation of an RFC 6902 patch document.
struct jsonPatchOperation {
  std::string Operation;
  std::string Path;
  std::optional<util::OrderedJSON> Value;  // left out when absent
  util::OrderedJSON ToJSON() const {
    util::OrderedJSON j = util::OrderedJSON::object();
    j["op"] = Operation;
    j["path"] = Path;
    // A "remove" operation passes no value and so gets no "value" member.
    if (Value) j["value"] = *Value;
    return j;
  }
};

// A JSON Patch document is an array of operations, hence the vector around the single one. Only
// the document in memory changes; the file stays as it was until Write.
Error patchVSCodeJSONC(vscodeJSONCDocument& doc, const jsonPatchOperation& operation) {
  auto text = util::EncodeJSON(std::vector<jsonPatchOperation>{operation});
  if (!text.ok()) return text.error();
  return doc.value.ApplyPatch(*text);
}

Error ConflictError(const ServerDefinition& def) {
  return errors::New("MCP server " + util::QuoteText(def.Name) + " has a conflicting configuration");
}

// Reads, decides, patches and writes under one lock. Every early return comes before the write, so
// a conflict or a failed patch leaves the file's text alone.
Error installVSCodeJSONCOnce(const std::string& path, const ServerDefinition& def) {
  // The folders are made before the read: a missing folder holds no file.
  auto doc = readVSCodeJSONC(path, /*makeFolders=*/true);
  if (!doc.ok()) return doc.error();
  auto state = vscodeJSONCRegistrationState(*doc, def);
  if (state.Err) return state.Err;
  // An entry that already matches needs no write, which makes a repeated install harmless to the
  // file.
  if (state.State == kStateConfigured) return nullptr;
  if (state.State == kStateConflict) return ConflictError(def);
  util::OrderedJSON entry = util::OrderedJSON::object();
  entry["type"] = "stdio";
  entry["command"] = def.Command;
  entry["args"] = util::ToJSONValue(def.Args);
  const jsonc::Node* servers = doc->value.Find("/servers");
  Error err;
  // With an object present, just the one member is added and its neighbours stay. Otherwise the
  // whole "servers" object is added, and since "add" replaces an existing member, this also covers
  // null. The name is escaped in the path but not as a key of wrapped: "a/b" is "/servers/a~1b" in
  // the first case and plain "a/b" in the second.
  if (servers && servers->kind != jsonc::Kind::Null) {
    err = patchVSCodeJSONC(*doc, {"add", "/servers/" + escapeJSONPointer(def.Name), entry});
  } else {
    util::OrderedJSON wrapped = util::OrderedJSON::object();
    wrapped[def.Name] = entry;
    err = patchVSCodeJSONC(*doc, {"add", "/servers", wrapped});
  }
  if (err) return err;
  return doc->Write();
}

Error installVSCodeJSONC(const std::string& path, const ServerDefinition& def) {
  // The complete cycle of read, check and write is handed over as one callable, so each run of it
  // starts from the file's current text and not from an earlier parse.
  return changeUserFile([&] { return installVSCodeJSONCOnce(path, def); });
}

// Removes the entry only if it matches def. A missing entry is success without a write, and a
// differing one is refused, so that settings somebody changed by hand are not lost. The "servers"
// object itself stays, even when it becomes empty.
Error uninstallVSCodeJSONCOnce(const std::string& path, const ServerDefinition& def) {
  auto doc = readVSCodeJSONC(path);
  if (!doc.ok()) return doc.error();
  auto state = vscodeJSONCRegistrationState(*doc, def);
  if (state.Err) return state.Err;
  if (state.State == kStateNotConfigured) return nullptr;
  if (state.State == kStateConflict) return ConflictError(def);
  if (Error err = patchVSCodeJSONC(*doc, {"remove", "/servers/" + escapeJSONPointer(def.Name), std::nullopt})) {
    return err;
  }
  return doc->Write();
}

Error uninstallVSCodeJSONC(const std::string& path, const ServerDefinition& def) {
  return changeUserFile([&] { return uninstallVSCodeJSONCOnce(path, def); });
}

// Connects the free functions above to the client interface. The methods that touch the
// configuration take its path from the resolvedClient, not from configPath, so they depend on the
// value that Detect puts there.
class vscodeClient final : public client {
 public:
  explicit vscodeClient(clientDependencies deps) : dependencies(std::move(deps)), configPath(vscodeConfigPath(dependencies)) {}

  ClientDiscovery Discovery() const override { return {{"code"}, vscodeExecutablePaths(dependencies)}; }

  std::pair<resolvedClient, Error> Detect(const Context& ctx) const override {
    auto [rc, err] = detectExecutableWithVersionValidator(ctx, {"code"}, vscodeExecutablePaths(dependencies), true,
                                                          dependencies, "", validateVSCodeVersion);
    // Set whether or not detection succeeded, so the caller gets the configuration path along with
    // the error.
    rc.configurationPath = configPath;
    return {rc, err};
  }

  stateResult RegistrationState(const Context&, const ServerDefinition& def,
                                const resolvedClient& rc) const override {
    return readVSCodeJSONCRegistrationState(rc.configurationPath, def);
  }

  stateResult Install(const Context&, const ServerDefinition& def, const resolvedClient& rc) const override {
    // Every failure, a conflict included, comes back as kStateUnreadable with its error passed
    // through configurationWriteError.
    if (Error err = installVSCodeJSONC(rc.configurationPath, def)) {
      return {kStateUnreadable, {}, configurationWriteError(err)};
    }
    // The state returned is what a new read of the file shows, not an assumption that the write
    // worked. The document used for the write is gone by now, so its lock is free for this read.
    return readVSCodeJSONCRegistrationState(rc.configurationPath, def);
  }

  stateResult Uninstall(const Context&, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err = uninstallVSCodeJSONC(rc.configurationPath, def)) {
      return {kStateUnreadable, {}, configurationWriteError(err)};
    }
    return readVSCodeJSONCRegistrationState(rc.configurationPath, def);
  }

 private:
  // Must stay declared before configPath: members are initialised in order of declaration, and
  // configPath is computed from this one.
  clientDependencies dependencies;
  std::string configPath;
};

}  // namespace

// Paths are chosen and joined by d.goos, not by the system this was built for, so a test can ask
// for the paths of another platform. Any other value of goos gets the Linux list.
std::vector<std::string> vscodeExecutablePaths(const clientDependencies& d) {
  if (d.goos == "darwin") {
    return {"/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code",
            joinPath(d.goos, {d.home, "Applications", "Visual Studio Code.app", "Contents", "Resources", "app", "bin",
                              "code"})};
  }
  if (d.goos == "windows") {
    return {joinPath(d.goos, {d.getenv("LOCALAPPDATA"), "Programs", "Microsoft VS Code", "bin", "code.cmd"}),
            joinPath(d.goos, {d.getenv("ProgramFiles"), "Microsoft VS Code", "bin", "code.cmd"})};
  }
  return {"/usr/bin/code", "/usr/local/bin/code", "/snap/bin/code"};
}

std::string vscodeConfigPath(const clientDependencies& d) {
  if (d.goos == "darwin") return joinPath(d.goos, {d.home, "Library", "Application Support", "Code", "User", "mcp.json"});
  if (d.goos == "windows") return joinPath(d.goos, {d.getenv("APPDATA"), "Code", "User", "mcp.json"});
  // An empty XDG_CONFIG_HOME is treated like an unset one and gives the .config folder under the
  // home.
  std::string base = d.getenv("XDG_CONFIG_HOME");
  if (base.empty()) base = joinPath(d.goos, {d.home, ".config"});
  return joinPath(d.goos, {base, "Code", "User", "mcp.json"});
}

// Takes the first line of the output, drops everything from the first '-', and wants exactly three
// numbers. "1.100.0-insider" followed by further lines gives {1, 100, 0}, while "1.99" has two
// parts and is invalid.
Result<vscodeVersion> parseVSCodeVersion(const std::string& output) {
  std::string line = trimSpace(output);
  // The second trim removes what is left at the end of the line, such as a carriage return.
  // Without a newline, find gives npos and the whole text is kept.
  line = trimSpace(line.substr(0, line.find('\n')));
  std::string core = line.substr(0, line.find('-'));
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t e = core.find('.', start);
    parts.push_back(core.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) break;
    start = e + 1;
  }
  Error invalid = errors::New("VS Code returned invalid version " + util::QuoteText(line));
  if (parts.size() != 3) return invalid;
  int nums[3];
  for (int i = 0; i < 3; ++i) {
    const auto& p = parts[i];
    // Nine digits are at most 999999999, which fits a 32-bit int, so std::stoi below cannot throw
    // for range.
    if (p.empty() || p.size() > 9) return invalid;
    for (char c : p) {
      // Checked by hand because std::stoi would accept a sign or leading spaces and stop quietly
      // at the first other character.
      if (c < '0' || c > '9') return invalid;
    }
    nums[i] = std::stoi(p);
  }
  return vscodeVersion{nums[0], nums[1], nums[2]};
}

Error validateVSCodeVersion(const std::string& output) {
  auto v = parseVSCodeVersion(output);
  if (!v.ok()) return v.error();
  const int have[3] = {v->major, v->minor, v->patch};
  const int need[3] = {1, 99, 0};
  // The first part that differs decides. For 1.100.0 the majors are equal and 100 > 99 accepts it,
  // though as text "1.100" sorts before "1.99". For 1.98.9 the middle part refuses it and the
  // patch number is not looked at.
  for (int i = 0; i < 3; ++i) {
    if (have[i] > need[i]) return nullptr;
    if (have[i] < need[i]) {
      std::string line = trimSpace(output);
      line = trimSpace(line.substr(0, line.find('\n')));
      return std::make_shared<unsupportedClientVersionError>(line, kMinimumVersion);
    }
  }
  // All three parts are equal: the minimum version itself is supported.
  return nullptr;
}

// Escapes a name for use as one step of a JSON Pointer. Both characters are handled in a single
// pass, so the '~' written for a slash is not escaped again: "a/b~c" becomes "a~1b~0c".
std::string escapeJSONPointer(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<client> newVSCodeClient(const clientDependencies& deps) { return std::make_unique<vscodeClient>(deps); }

}  // namespace lumetra::mcpclientinstaller
