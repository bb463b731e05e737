#include "tessan-version/versions/versions.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "quarv-engine/util/ascii/ascii.h"

#ifndef TESSAN_BUILD_VERSION
#error "TESSAN_BUILD_VERSION must name the build-time version"
#endif

namespace lumetra::versions {

namespace {

struct Effective {
  std::string text;
  semver::SemVer sem;
};

const Effective& Get() {
  static const Effective e = [] {
    Effective out;
    out.text = ComputeEffectiveVersion(TESSAN_BUILD_VERSION, EmbeddedVersionFile());
    auto sem = ParseEffectiveVersion(out.text);
    if (!sem.ok()) {
      std::fprintf(stderr, "%s\n", sem.error()->Text().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    out.sem = *sem;
    return out;
  }();
  return e;
}

// Settles the version before any command runs.
[[maybe_unused]] const bool kInitialised = (Get(), true);

}  // namespace

std::string VersionFromFile(std::string_view text) {
  static const std::regex line(R"re(^[ \t]*VERSION[ \t]*=[ \t]*"([^"]+)"[ \t]*$)re", std::regex::multiline);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, line)) return "";
  return std::string(util::TrimASCII(std::string_view(&*m[1].first, static_cast<size_t>(m[1].length()))));
}

std::string ComputeEffectiveVersion(std::string_view build_version, std::string_view version_file) {
  std::string v = std::string(util::TrimASCII(build_version));
  if (v.empty() || v == "0.0.0-dev") {
    std::string fromFile = VersionFromFile(version_file);
    if (!fromFile.empty()) return fromFile;
  }
  return v;
}

Result<semver::SemVer> ParseEffectiveVersion(const std::string& version) {
  auto sem = semver::ParseSemVer(version);
  if (!sem.ok()) return errors::New("current engine version '" + version + "' isn't a valid semver");
  return *sem;
}

const std::string& EffectiveVersionString() { return Get().text; }
const semver::SemVer& EffectiveVersionSemVer() { return Get().sem; }

}  // namespace lumetra::versions
