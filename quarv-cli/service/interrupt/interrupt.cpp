/*
 * Turns key presses and SIGINT into recipe commands and passes them to registered callbacks. Each
 * receiver runs a detached thread that sends into one shared channel, and a single dispatcher
 * thread drains that channel. The dispatcher calls the callbacks under the manager's mutex, or
 * buffers the command while no callback exists. ContextWithInterrupt stands apart from this path:
 * it watches SIGINT through its own notifier and channel.
 */
#include "quarv-cli/service/interrupt/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "quarv-cli/service/interrupt/recipe_commands.h"
#include "quarv-cli/service/interrupt/terminal.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::service {

const std::map<uint8_t, RecipeCommand>& RecipeCommandKeys() {
  static const std::map<uint8_t, RecipeCommand> keys = {
      {'s', RecipeCommandStop},
      {'c', RecipeCommandCancel},
      {'q', RecipeCommandCancel},
  };
  return keys;
}

const std::vector<RecipeCommand>& InterruptCommandSequence() {
  static const std::vector<RecipeCommand> seq = {RecipeCommandStop, RecipeCommandCancel};
  return seq;
}

// --- receivers ------------------------------------------------------------

ReadResult stdinReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    // The buffer must not be empty: a read of zero bytes returns 0, which is reported below as end
    // of input.
    ssize_t n = util::RetryOnEINTR([&] { return read(STDIN_FILENO, buf.data(), buf.size()); });
    if (n > 0) return ReadResult{static_cast<size_t>(n), nullptr, false};
    if (n == 0) return ReadResult{0, nullptr, true};
    return ReadResult{0, errors::New(std::string("read /dev/stdin: ") + std::strerror(errno)), false};
  }
}

void stdinReceiver::start(std::shared_ptr<CommandChannel> commands) {
  // The thread holds its own copies, so it does not depend on this receiver staying alive. It is
  // detached because Read may block for as long as nobody types.
  std::thread([reader = reader_, keys = byteMap_, commands = std::move(commands)] {
    std::array<uint8_t, 4096> buf;
    for (;;) {
      ReadResult r = reader->Read(buf);
      for (size_t i = 0; i < r.n && i < buf.size(); ++i) {
        auto it = keys.find(buf[i]);
        if (it == keys.end()) continue;
        if (!commands->Send(it->second)) return;
      }
      // Checked after the loop, so bytes that come together with an end or an error still count.
      if (r.eof || r.err) return;
    }
  }).detach();
}

void interruptReceiver::start(std::shared_ptr<CommandChannel> commands) {
  if (cmds_.empty()) return;
  auto sigs = std::make_shared<SignalChannel>(1);
  // Asked for on the caller's thread, so an interrupt right after start() returns is already
  // caught.
  notifier_->Notify(sigs, {SIGINT});
  std::thread([notifier = notifier_, cmds = cmds_, sigs, commands = std::move(commands)] {
    for (RecipeCommand cmd : cmds) {
      // One interrupt is used up per command: with {Stop, Cancel} the first sends Stop, the second
      // Cancel, and the loop ends.
      if (!sigs->Receive()) return;
      if (!commands->Send(cmd)) return;
    }
    notifier->Reset({SIGINT});
    notifier->Stop(sigs);
    // An interrupt that came in before the default action was back would
    // otherwise be lost: deliver it again, now with its default effect.
    if (sigs->TryReceive()) (void)notifier->Signal(SIGINT);
  }).detach();
}

// --- manager --------------------------------------------------------------

RecipeCommandManager::RecipeCommandManager(std::vector<std::shared_ptr<receiver>> receivers, size_t capacity)
    : receivers_(std::move(receivers)), commandCh_(std::make_shared<CommandChannel>(capacity)) {}

RecipeCommandManager::~RecipeCommandManager() {
  // Closing comes before the join because the dispatcher loop ends only when Receive yields
  // nothing. Callbacks may still run until the join returns, so what they use must outlive the
  // manager.
  commandCh_->Close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

// Call at most once: assigning over a dispatcher thread that is still joinable terminates the
// process.
void RecipeCommandManager::Start() {
  for (auto& r : receivers_) r->start(commandCh_);
  dispatcher_ = std::thread([this] {
    while (auto cmd = commandCh_->Receive()) dispatch(*cmd);
  });
}

void RecipeCommandManager::dispatch(RecipeCommand cmd) {
  // Held while the callbacks run, so a registration falls between two commands, never inside one.
  // A callback that calls Register or BufferedCount would deadlock.
  std::lock_guard<std::mutex> lk(mu_);
  if (callbacks_.empty()) {
    bufferedCommands_.push_back(cmd);
    return;
  }
  for (auto& cb : callbacks_) cb(cmd);
}

void RecipeCommandManager::Register(RecipeCommandCallback fn) {
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.push_back(std::move(fn));
  auto& added = callbacks_.back();
  // Replayed under the lock, so newer commands wait their turn. With Stop and Cancel buffered, the
  // first callback gets both before Register returns, and a second one gets neither.
  for (RecipeCommand cmd : bufferedCommands_) added(cmd);
  bufferedCommands_.clear();
}

size_t RecipeCommandManager::BufferedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bufferedCommands_.size();
}

std::unique_ptr<RecipeCommandManager> newRecipeCommandManager(std::vector<std::shared_ptr<receiver>> receivers,
                                                              size_t capacity) {
  return std::make_unique<RecipeCommandManager>(std::move(receivers), capacity);
}

std::unique_ptr<RecipeCommandManager> newDefaultRecipeCommandManager() {
  EnterKeyInputMode(STDIN_FILENO);
  std::vector<std::shared_ptr<receiver>> receivers;
  // Keys are what a user types on a terminal. Redirected input is data (an
  // answer piped for a login that did not ask, a file): its bytes are no
  // stop or cancel, and they stay unread.
  if (::isatty(STDIN_FILENO) == 1) {
    receivers.push_back(std::make_shared<stdinReceiver>(std::make_shared<stdinReader>(), RecipeCommandKeys()));
  }
  receivers.push_back(
      std::make_shared<interruptReceiver>(std::make_shared<osSignalNotifier>(), InterruptCommandSequence()));
  return newRecipeCommandManager(std::move(receivers), 1);
}

// --- process-wide dispatcher ----------------------------------------------

namespace {
std::once_flag g_init_once;
std::atomic<RecipeCommandManager*> g_manager{nullptr};
}  // namespace

void InitRecipeCommandManager() {
  std::call_once(g_init_once, [] {
    // Lives for the rest of the process; never destroyed.
    RecipeCommandManager* m = newDefaultRecipeCommandManager().release();
    m->Start();
    // Published only after Start, so a non-null pointer means a running dispatcher. Concurrent
    // callers wait in call_once until this is done.
    g_manager.store(m);
  });
}

RecipeCommandManager* ProcessRecipeCommandManager() { return g_manager.load(); }

void RegisterCallback(RecipeCommandCallback fn) {
  InitRecipeCommandManager();
  g_manager.load()->Register(std::move(fn));
}

// --- interrupt-bound contexts ---------------------------------------------

std::pair<Context, std::function<void()>> ContextWithInterrupt(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  auto sigs = std::make_shared<SignalChannel>(1);
  auto notifier = std::make_shared<osSignalNotifier>();
  notifier->Notify(sigs, {SIGINT});
  std::thread([sigs, cancel = cancel] {
    // Receives once and then ends. The notifier stays registered, so later interrupts are still
    // absorbed until stop runs.
    if (sigs->Receive()) cancel();
  }).detach();
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> stop = [once, sigs, notifier, cancel = cancel] {
    std::call_once(*once, [&] {
      notifier->Stop(sigs);
      // Wakes a watcher still blocked in Receive, so its thread can end.
      sigs->Close();
      cancel();
    });
  };
  return {ctx, stop};
}

}  // namespace lumetra::service
