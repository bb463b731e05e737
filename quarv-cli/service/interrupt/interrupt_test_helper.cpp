// Test program for the terminal tests: runs the process-wide recipe-command
// dispatcher (or an interrupt-bound context) on whatever terminal it is given
// and prints what it receives, one line each.
//
//   interrupt_test_helper keys <buffered-before-register> <commands-then-exit>
//   interrupt_test_helper interrupts [no-stdin | piped]
//   interrupt_test_helper context

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarv-cli/service/interrupt/interrupt.h"
#include "quarv-cli/service/interrupt/recipe_commands.h"

using namespace lumetra;
using namespace lumetra::service;

namespace {

std::mutex g_out_mu;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* Name(RecipeCommand cmd) {
  switch (cmd) {
    case RecipeCommandStop:
      return "stop";
    case RecipeCommandCancel:
      return "cancel";
  }
  return "unknown";
}

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

struct FakeClient {
  std::string run;
};

int Keys(int buffered_before, int total) {
  // Everyone asks for the dispatcher at once; only one may exist.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { InitRecipeCommandManager(); });
  for (auto& t : ts) t.join();
  Say("ready");

  auto* m = ProcessRecipeCommandManager();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m->BufferedCount() < static_cast<size_t>(buffered_before)) {
    if (std::chrono::steady_clock::now() > deadline) {
      Say("timed out waiting for keys");
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The callback stays registered while the process ends: it only touches
  // state that outlives main.
  static std::mutex mu;
  static std::condition_variable cv;
  static int seen = 0;
  RegisterCallback(
      [](FakeClient& client, RecipeCommand cmd) {
        Say(client.run + ":" + Name(cmd));
        std::lock_guard<std::mutex> lk(mu);
        ++seen;
        cv.notify_all();
      },
      FakeClient{"run-1"});
  Say("registered");
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return seen >= total; });
  return 0;
}

int Interrupts(const std::string& input) {
  if (input == "no-stdin") {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) return 4;
    close(fd);
  } else if (input == "piped") {
    // A pipe that holds the keys and stays open, as a piped password does
    // while its writer still runs.
    int p[2];
    if (pipe(p) != 0 || dup2(p[0], STDIN_FILENO) < 0) return 4;
    const char line[] = "secret-sqc\n";
    if (write(p[1], line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return 4;
  }
  RegisterCallback([](RecipeCommand cmd) { Say(Name(cmd)); });
  Say("registered");
  WaitForever();
}

int WatchContext() {
  auto [ctx, stop] = ContextWithInterrupt(Context::Background());
  Say("watching");
  ctx.Wait();
  Say("interrupted");
  stop();
  Say("restored");
  WaitForever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "keys") return Keys(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  if (!args.empty() && args[0] == "interrupts") return Interrupts(args.size() > 1 ? args[1] : "");
  if (args.size() == 1 && args[0] == "context") return WatchContext();
  Say("usage: interrupt_test_helper keys N M | interrupts [no-stdin | piped] | context");
  return 2;
}
