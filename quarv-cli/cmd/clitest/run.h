#pragma once
// Runs a command-line program as a child process with a fixed environment
// and working directory, standard input from a file or /dev/null, and
// collects its exit code and both outputs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::clitest {

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

struct Invocation {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string workdir;
  // Where the outputs are collected (two files are written there).
  std::string scratch;
  // Standard input; /dev/null when empty.
  std::string stdin_path;
};

inline Output Run(const Invocation& call) {
  const std::string out_path = call.scratch + "/stdout", err_path = call.scratch + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open(call.stdin_path.empty() ? "/dev/null" : call.stdin_path.c_str(), O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(in, 0);
    if (!call.workdir.empty() && ::chdir(call.workdir.c_str()) != 0) ::_exit(126);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : call.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = call.binary;
    argv.push_back(bin.data());
    std::vector<std::string> copy = call.args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Output r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::ReadFile(out_path);
  r.err = testsupport::ReadFile(err_path);
  return r;
}

}  // namespace lumetra::clitest
