#pragma once
// Runs a program (the real `quvex` in the command tests) as a child with
// exactly the given environment, in a given working directory, and
// collects its exit code and output.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::clitest {

struct Output {
  int code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string workdir;                          // "" keeps the current directory
  std::map<std::string, std::string> env;       // the child's whole environment
  std::optional<std::string> stdin_data;        // fed through a file; none inherits
  bool close_stdin = false;                     // /dev/null as standard input
  std::string scratch;                          // where the output files go
};

// The whole environment of a program run below `root`: its own home and XDG
// folders, a plain PATH, the sanitizer options of this test, and TMPDIR in
// `root`/tmp, so that temporary files of quvex and of the daemon it starts
// (which a forced stop leaves behind) go with the test's folder. Makes the
// home, tmp and work folders.
inline std::map<std::string, std::string> IsolatedEnvironment(const std::string& root) {
  std::map<std::string, std::string> env = {{"HOME", root + "/home"},
                                            {"XDG_CONFIG_HOME", root + "/home/.config"},
                                            {"XDG_DATA_HOME", root + "/home/.local/share"},
                                            {"XDG_STATE_HOME", root + "/home/.local/state"},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"TMPDIR", root + "/tmp"}};
  if (const char* asan = ::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  for (const char* sub : {"/home", "/tmp", "/work"}) std::filesystem::create_directories(root + sub);
  return env;
}

inline Output RunProgram(const std::string& bin, const std::vector<std::string>& args, const RunOptions& o) {
  const std::string out_path = o.scratch + "/run.stdout", err_path = o.scratch + "/run.stderr",
                    in_path = o.scratch + "/run.stdin";
  if (o.stdin_data) testsupport::WriteFile(in_path, *o.stdin_data);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (o.stdin_data || o.close_stdin) {
      int in = ::open(o.stdin_data ? in_path.c_str() : "/dev/null", O_RDONLY);
      ::dup2(in, 0);
    }
    if (!o.workdir.empty() && ::chdir(o.workdir.c_str()) != 0) ::_exit(126);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = bin;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Output r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::ReadFile(out_path);
  r.err = testsupport::ReadFile(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  if (o.stdin_data) ::unlink(in_path.c_str());
  return r;
}

}  // namespace lumetra::clitest
