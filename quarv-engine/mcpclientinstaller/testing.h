/*
 * Builds a pretend machine on disk and hands it to the installer code as injected dependencies. A
 * test fills the environment and PATH maps and writes scripts into the temporary folder, then asks
 * for the dependencies or for a manager made from them. Both are built from the maps as they stand
 * at that moment, so the machine has to be set up first. The free functions give the matching
 * server definition and read back file contents and permissions for comparison.
 */
#pragma once
// Test helpers of the MCP client installer: a temporary home, fake client
// programs written as shell scripts, and the machine dependencies pointed at
// them.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <openssl/sha.h>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpclientinstaller::testing {

// A fake machine: its home, environment and PATH are in the test's hands.
struct FakeMachine {
  testsupport::TempDir dir{"mcpclients"};
  std::string goos = "linux";
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> path;  // command -> executable
  CommandRunner run = runCommand;

  std::string home() const { return dir / "home"; }

  // An executable shell script at `rel` under the test folder.
  std::string Script(const std::string& rel, const std::string& body) {
    const std::string p = dir.Write(rel, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  clientDependencies Deps() const {
    clientDependencies d;
    d.home = home();
    d.goos = goos;
    auto e = env;
    // The lambda holds its own copy of the map: a variable set on the machine after Deps() is not
    // seen by dependencies already made. An unset name gives an empty string.
    d.getenv = [e](const std::string& n) {
      auto it = e.find(n);
      return it == e.end() ? std::string() : it->second;
    };
    auto p = path;
    d.lookupPath = [p](const std::string& c) -> Result<std::string> {
      auto it = p.find(c);
      if (it == p.end()) return errors::New("exec: \"" + c + "\": executable file not found in $PATH");
      return it->second;
    };
    d.run = run;
    d.stat = [](const std::string& path) -> Result<FileInfo> {
      std::error_code ec;
      auto st = std::filesystem::status(path, ec);
      // Tested before ec, so that a missing path gives an error wrapping ErrNotExist, which
      // callers can tell from other stat failures.
      if (st.type() == std::filesystem::file_type::not_found) {
        return errors::WrapSentinel(ErrNotExist(), errors::New("stat " + path));
      }
      if (ec) return errors::New("stat " + path + ": " + ec.message());
      return FileInfo{st.type(), static_cast<mode_t>(st.permissions()) & 0777};
    };
    return d;
  }

  Result<std::shared_ptr<Manager>> NewManager(const std::string& command = "/abs/quvex") const {
    auto d = Deps();
    return NewWithConfig("orvane-lumetra", command, {"mcp", "start"}, d.home, d.goos, d.getenv, d.lookupPath, d.run,
                         d.stat);
  }
};

inline ServerDefinition Definition() { return {"orvane-lumetra", "/abs/quvex", {"mcp", "start"}}; }

inline std::string Sha256(const std::string& path) {
  const std::string data = testsupport::ReadFile(path);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    // Two hex digits and the terminating zero fill buf exactly; byte 10 gives "0a".
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace lumetra::mcpclientinstaller::testing
