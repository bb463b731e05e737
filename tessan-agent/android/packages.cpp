#include "tessan-agent/android/packages.h"

#include <algorithm>
#include <set>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::android {
namespace {

constexpr const char* kPackagesKey = "agent.grpcserver.api_target_agent.LIST_ANDROID_PACKAGES";
constexpr const char* kActivitiesKey = "agent.grpcserver.api_target_agent.LIST_ANDROID_PACKAGE_ACTIVITIES";

constexpr const char* kActivitiesQuery =
    "dumpsys package r | sed -z 's/\\n        / /g' | grep 'android.intent.action.MAIN:' | tr ' ' '\\n' | "
    "grep '/' | sort | uniq";
constexpr const char* kDetailsQuery =
    "dumpsys package packages | grep -E '^[[:space:]]*Package \\[|^[[:space:]]*flags=\\['";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Runs one command to completion; a failure to run it or a non-zero exit is
// the catalogue message `key`.
Result<std::string> Run(process::ProcessManager& pm, std::vector<std::string> argv, const char* key,
                        const std::string& what) {
  process::LaunchCommand lc;
  lc.Command = std::move(argv);
  auto [result, err] = pm.ExecCommand(Context::Background(), &lc);
  if (err) return message::Wrap(key, err);
  if (!result) return message::Wrap(key, errors::New(what + " did not run"));
  if (result->Rc != 0)
    return message::Wrap(key, errors::New(what + " exited with code " + std::to_string(result->Rc) + ": " +
                                          std::string(util::TrimASCII(result->Stderr))));
  return result->Stdout;
}

}  // namespace

std::vector<std::string> ParsePackageList(const std::string& text) {
  std::set<std::string> names;
  for (const auto& raw : Lines(text)) {
    std::string line = std::string(util::TrimASCII(raw));
    if (!StartsWith(line, "package:")) continue;
    std::string name = std::string(util::TrimASCII(std::string_view(line).substr(8)));
    auto eq = name.rfind('=');
    if (eq != std::string::npos) name = name.substr(eq + 1);
    if (!name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::optional<std::pair<std::string, std::string>> ParseComponentName(const std::string& line) {
  std::string t = std::string(util::TrimASCII(line));
  auto slash = t.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string pkg = t.substr(0, slash);
  std::string cls = t.substr(slash + 1);
  if (pkg.empty() || cls.empty()) return std::nullopt;
  if (cls[0] == '.') cls = pkg + cls;
  return std::make_pair(pkg, cls);
}

std::map<std::string, std::vector<std::string>> ParseMainActivityComponentsByPackage(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& line : Lines(text)) {
    auto c = ParseComponentName(line);
    if (!c) continue;
    auto& list = out[c->first];
    if (std::find(list.begin(), list.end(), c->second) == list.end()) list.push_back(c->second);
  }
  for (auto& [pkg, list] : out) std::sort(list.begin(), list.end());
  return out;
}

std::map<std::string, bool> ParseDebuggablePackages(const std::string& text) {
  std::map<std::string, bool> out;
  std::string current;
  for (const auto& raw : Lines(text)) {
    std::string line = std::string(util::TrimASCII(raw));
    if (StartsWith(line, "Package [")) {
      auto close = line.find(']', 9);
      if (close != std::string::npos) current = line.substr(9, close - 9);
    } else if (!current.empty() && StartsWith(line, "flags=[")) {
      out[current] = line.find("DEBUGGABLE") != std::string::npos;
      current.clear();
    }
  }
  return out;
}

Result<::AndroidPackageList> ListPackages(process::ProcessManager& pm) {
  auto packages = Run(pm, {"pm", "list", "packages", "-3"}, kPackagesKey, "pm list packages -3");
  if (!packages.ok()) return packages.error();
  auto activities = Run(pm, {"sh", "-c", kActivitiesQuery}, kActivitiesKey, "package activity query");
  if (!activities.ok()) return activities.error();
  auto details = Run(pm, {"sh", "-c", kDetailsQuery}, kPackagesKey, "package details query");
  if (!details.ok()) return details.error();

  auto names = ParsePackageList(packages.value());
  auto by_package = ParseMainActivityComponentsByPackage(activities.value());
  auto debuggable = ParseDebuggablePackages(details.value());
  ::AndroidPackageList list;
  for (const auto& name : names) {
    auto it = by_package.find(name);
    if (it == by_package.end() || it->second.empty()) continue;
    ::AndroidPackage* p = list.add_packages();
    p->set_name(name);
    for (const auto& cls : it->second) p->add_activities()->set_name(cls);
    auto d = debuggable.find(name);
    if (d != debuggable.end()) p->set_debuggable(d->second);
  }
  return list;
}

}  // namespace lumetra::android
