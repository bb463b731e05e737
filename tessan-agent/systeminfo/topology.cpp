#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::systeminfo {
namespace {

constexpr const char* kCPUDir = "/sys/devices/system/cpu";

struct CPUInfo {
  std::string modelName, cpuImplementer, cpuPart;
};

bool ReadTrimmedFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  *out = std::string(util::TrimASCII(data));
  return true;
}

// An unsigned 32-bit number with the base taken from its prefix: "0x" hex,
// "0b" binary, "0o" or a leading "0" octal, else decimal.
std::optional<uint32_t> ParseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> ParseUintField(const std::string& text) { return ParseUint32(std::string(util::TrimASCII(text))); }

std::string CPUFile(const std::string& root, int cpu, const char* rel) {
  return util::JoinPath({root, kCPUDir, "cpu" + std::to_string(cpu), rel});
}

std::optional<uint32_t> ReadClusterID(const std::string& root, int cpu) {
  std::string text;
  if (ReadTrimmedFile(CPUFile(root, cpu, "topology/cluster_id"), &text) && !text.empty()) {
    auto v = ParseUint32(text);
    if (v && *v != kNoCluster) return v;
  }
  if (ReadTrimmedFile(CPUFile(root, cpu, "topology/physical_package_id"), &text)) {
    if (auto v = ParseUint32(text)) return v;
  }
  return std::nullopt;
}

std::string ReadMIDR(const std::string& root, int cpu) {
  std::string text;
  if (!ReadTrimmedFile(CPUFile(root, cpu, "regs/identification/midr_el1"), &text) || text.empty()) return "";
  if (auto v = ParseUint32(text)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", *v);
    return buf;
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::map<int, CPUInfo> ParseCPUInfo(const std::string& path) {
  std::map<int, CPUInfo> out;
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<int> processor;
  CPUInfo block;
  auto store = [&] {
    if (processor) out[*processor] = block;
    processor.reset();
    block = CPUInfo{};
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    std::string line = std::string(util::TrimASCII(std::string_view(data).substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (line.empty()) {
      store();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string key = std::string(util::TrimASCII(std::string_view(line).substr(0, colon)));
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = std::string(util::TrimASCII(std::string_view(line).substr(colon + 1)));
      if (key == "processor") {
        int n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) processor = n;
      } else if (key == "model name") {
        block.modelName = value;
      } else if (key == "cpu implementer") {
        block.cpuImplementer = value;
      } else if (key == "cpu part") {
        block.cpuPart = value;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  store();
  return out;
}

std::string ResolveCPUName(const orvanecpus::CPUNameTable& table, const CPUInfo& info, const std::string& midr) {
  if (auto v = ParseUintField(midr)) {
    std::string name = orvanecpus::Lookup(table, (*v >> 24) & 0xFF, (*v >> 4) & 0xFFF);
    if (!name.empty()) return name;
  }
  auto impl = ParseUintField(info.cpuImplementer);
  auto part = ParseUintField(info.cpuPart);
  if (impl && part) {
    std::string name = orvanecpus::Lookup(table, *impl, *part);
    if (!name.empty()) return name;
  }
  if (!info.modelName.empty()) return info.modelName;
  return "Unknown CPU";
}

}  // namespace

Result<CPUTopology> SysfsCPUTopologyProvider::GetCPUTopology() const {
  const std::string dir = util::JoinPath({root_, kCPUDir});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::NewSysError("open", dir, errno);
  std::vector<int> ids;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("cpu", 0) != 0 || name.size() == 3) continue;
    int n = 0;
    auto [p, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    ids.push_back(n);
  }
  ::closedir(d);
  if (ids.empty()) return errors::New(std::string("found no CPU directories under ") + kCPUDir);
  std::sort(ids.begin(), ids.end());

  auto cpuinfo = ParseCPUInfo(util::JoinPath({root_, "proc/cpuinfo"}));
  CPUTopology topo;
  std::set<uint32_t> clusters;
  for (int n : ids) {
    auto cluster = ReadClusterID(root_, n);
    std::string midr = ReadMIDR(root_, n);
    CPUInfo info;
    if (auto it = cpuinfo.find(n); it != cpuinfo.end()) info = it->second;
    CPUDescription cpu;
    cpu.CoreNumber = static_cast<uint32_t>(n);
    cpu.ClusterID = cluster.value_or(kNoCluster);
    cpu.Midr = midr;
    cpu.Name = ResolveCPUName(names_, info, midr);
    clusters.insert(cpu.ClusterID);
    topo.CPUs.push_back(std::move(cpu));
  }
  int pos = 0;
  for (uint32_t id : clusters) topo.ClusterInfo.push_back({id, "Cluster " + std::to_string(pos++)});
  topo.PrimaryCPUName = topo.CPUs.front().Name;
  return topo;
}

}  // namespace lumetra::systeminfo
