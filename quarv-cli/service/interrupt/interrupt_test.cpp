#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-cli/service/interrupt/interrupt.h"
#include "quarv-cli/service/interrupt/recipe_commands.h"
#include "quarv-cli/service/interrupt/signals.h"

namespace lumetra::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr auto kPatience = 5s;

// Input handed out in the chunks the test feeds; end of input once closed.
class FakeReader final : public byteReader {
 public:
  void Feed(std::string bytes) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_ += bytes;
    }
    cv_.notify_all();
  }
  void CloseInput(Error err = nullptr) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  ReadResult Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return ReadResult{0, err_, err_ == nullptr};
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    max_read_ = std::max(max_read_, n);
    return ReadResult{n, nullptr, false};
  }
  size_t MaxRead() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_read_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool closed_ = false;
  Error err_;
  size_t max_read_ = 0;
};

// Signal delivery under the test's control, with a log of every call.
class FakeNotifier final : public signalNotifier {
 public:
  // Simulates an interrupt that arrives while the default action is being
  // restored.
  bool interrupt_during_reset = false;

  void Notify(std::shared_ptr<SignalChannel> ch, const std::vector<int>& signals) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (int s : signals) log_.push_back("notify " + std::to_string(s));
    ch_ = std::move(ch);
  }
  void Reset(const std::vector<int>& signals) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (interrupt_during_reset && ch_) ch_->TrySend(SIGINT);
    for (int s : signals) log_.push_back("reset " + std::to_string(s));
    reset_ = true;
  }
  Error Signal(int signal) override {
    std::lock_guard<std::mutex> lk(mu_);
    log_.push_back("signal " + std::to_string(signal));
    return nullptr;
  }
  void Stop(const std::shared_ptr<SignalChannel>& ch) override {
    std::lock_guard<std::mutex> lk(mu_);
    log_.push_back(ch == ch_ ? "stop" : "stop unknown channel");
  }
  // An interrupt from the terminal; dropped when the channel is full or no
  // longer asked for, as the real delivery does.
  bool Interrupt() {
    std::lock_guard<std::mutex> lk(mu_);
    return ch_ && !reset_ && ch_->TrySend(SIGINT);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  bool WaitForLogSize(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Log().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<SignalChannel> ch_;
  std::vector<std::string> log_;
  bool reset_ = false;
};

// What the callbacks of a test were given, labelled by callback.
class Recorder {
 public:
  RecipeCommandCallback Callback(std::string label) {
    return [this, label](RecipeCommand cmd) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(label + ":" + (cmd == RecipeCommandStop ? "stop" : "cancel"));
      }
      cv_.notify_all();
    };
  }
  // Waits until at least `n` calls were recorded and returns them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

bool WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<RecipeCommandManager> KeysOnly(std::shared_ptr<FakeReader> reader) {
  std::vector<std::shared_ptr<receiver>> rs;
  rs.push_back(std::make_shared<stdinReceiver>(std::move(reader), RecipeCommandKeys()));
  return newRecipeCommandManager(std::move(rs), 1);
}

TEST(RecipeCommandKeysTest, OnlyTheThreeKeysCount) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"x", {}},
      {"S", {}},
      {"C", {}},
      {"Q", {}},
      {"\n", {}},
      {"\r\t \x03\x1b", {}},
      {"q", {"cb:cancel"}},
      {"c", {"cb:cancel"}},
      {"s", {"cb:stop"}},
      {"s\nxq\nc", {"cb:stop", "cb:cancel", "cb:cancel"}},
      {std::string(5000, 'x') + "q", {"cb:cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: " + c.typed.substr(0, 20));
    Recorder rec;  // outlives the manager, whose task calls it
    auto reader = std::make_shared<FakeReader>();
    auto m = KeysOnly(reader);
    m->Register(rec.Callback("cb"));
    m->Start();
    // A final "s" marks the end: everything typed before it has been
    // dispatched once it arrives.
    reader->Feed(c.typed + "s");
    reader->CloseInput();
    auto want = c.want;
    want.push_back("cb:stop");
    EXPECT_THAT(rec.WaitFor(want.size()), ElementsAreArray(want));
    EXPECT_LE(reader->MaxRead(), 4096u);
  }
}

TEST(RecipeCommandManagerTest, CommandsBeforeRegistrationGoToTheFirstCallback) {
  Recorder rec;  // outlives the manager, whose task calls it
  auto reader = std::make_shared<FakeReader>();
  auto m = KeysOnly(reader);
  m->Start();
  reader->Feed("s");
  ASSERT_TRUE(WaitUntil([&] { return m->BufferedCount() == 1; }));
  reader->Feed("q");
  ASSERT_TRUE(WaitUntil([&] { return m->BufferedCount() == 2; }));

  m->Register(rec.Callback("first"));
  // Replayed on the registering task, before Register returns, in order.
  EXPECT_THAT(rec.Seen(), ElementsAre("first:stop", "first:cancel"));
  EXPECT_EQ(m->BufferedCount(), 0u);

  m->Register(rec.Callback("second"));
  EXPECT_THAT(rec.Seen(), ElementsAre("first:stop", "first:cancel"));

  reader->Feed("c");
  EXPECT_THAT(rec.WaitFor(4), ElementsAre("first:stop", "first:cancel", "first:cancel", "second:cancel"));
  reader->Feed("s");
  EXPECT_THAT(rec.WaitFor(6), ElementsAre("first:stop", "first:cancel", "first:cancel", "second:cancel",
                                          "first:stop", "second:stop"));
  reader->CloseInput();
}

TEST(RecipeCommandManagerTest, ReadErrorEndsKeysQuietly) {
  Recorder rec;  // outlives the manager, whose task calls it
  auto reader = std::make_shared<FakeReader>();
  auto m = KeysOnly(reader);
  m->Register(rec.Callback("cb"));
  m->Start();
  reader->Feed("s");
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("cb:stop"));
  reader->CloseInput(errors::New("read /dev/stdin: input/output error"));
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(rec.Seen(), ElementsAre("cb:stop"));
}

TEST(InterruptReceiverTest, StopThenCancelThenDefaultAction) {
  Recorder rec;  // outlives the manager, whose task calls it
  auto notifier = std::make_shared<FakeNotifier>();
  std::vector<std::shared_ptr<receiver>> rs;
  rs.push_back(std::make_shared<interruptReceiver>(notifier, InterruptCommandSequence()));
  auto m = newRecipeCommandManager(std::move(rs), 1);
  m->Register(rec.Callback("cb"));
  m->Start();
  EXPECT_THAT(notifier->Log(), ElementsAre("notify 2"));

  ASSERT_TRUE(notifier->Interrupt());
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("cb:stop"));
  ASSERT_TRUE(notifier->Interrupt());
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("cb:stop", "cb:cancel"));

  ASSERT_TRUE(notifier->WaitForLogSize(3));
  std::this_thread::sleep_for(20ms);
  // Nothing was waiting: the default is back and no signal is re-sent.
  EXPECT_THAT(notifier->Log(), ElementsAre("notify 2", "reset 2", "stop"));
  EXPECT_FALSE(notifier->Interrupt());
}

TEST(InterruptReceiverTest, InterruptDuringResetIsSentAgain) {
  Recorder rec;  // outlives the manager, whose task calls it
  auto notifier = std::make_shared<FakeNotifier>();
  notifier->interrupt_during_reset = true;
  std::vector<std::shared_ptr<receiver>> rs;
  rs.push_back(std::make_shared<interruptReceiver>(notifier, InterruptCommandSequence()));
  auto m = newRecipeCommandManager(std::move(rs), 1);
  m->Register(rec.Callback("cb"));
  m->Start();
  ASSERT_TRUE(notifier->Interrupt());
  ASSERT_TRUE(rec.WaitFor(1).size() == 1);
  ASSERT_TRUE(notifier->Interrupt());
  ASSERT_TRUE(notifier->WaitForLogSize(4));
  EXPECT_THAT(notifier->Log(), ElementsAre("notify 2", "reset 2", "stop", "signal 2"));
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("cb:stop", "cb:cancel"));
}

TEST(InterruptReceiverTest, EmptySequenceLeavesSignalsAlone) {
  auto notifier = std::make_shared<FakeNotifier>();
  interruptReceiver r(notifier, {});
  r.start(std::make_shared<CommandChannel>(1));
  EXPECT_THAT(notifier->Log(), IsEmpty());
}

TEST(RecipeCommandManagerTest, InterruptsStillWorkAfterInputEnds) {
  Recorder rec;  // outlives the manager, whose task calls it
  auto reader = std::make_shared<FakeReader>();
  auto notifier = std::make_shared<FakeNotifier>();
  std::vector<std::shared_ptr<receiver>> rs;
  rs.push_back(std::make_shared<stdinReceiver>(reader, RecipeCommandKeys()));
  rs.push_back(std::make_shared<interruptReceiver>(notifier, InterruptCommandSequence()));
  auto m = newRecipeCommandManager(std::move(rs), 1);
  reader->CloseInput();
  m->Start();
  ASSERT_TRUE(notifier->Interrupt());
  ASSERT_TRUE(WaitUntil([&] { return m->BufferedCount() == 1; }));
  m->Register(rec.Callback("cb"));
  ASSERT_TRUE(notifier->Interrupt());
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("cb:stop", "cb:cancel"));
}

TEST(RecipeCommandManagerTest, RegisteringRacesWithDispatchWithoutLossOrDuplicates) {
  // Many commands while callbacks come and go: each callback sees a
  // contiguous tail of the command stream, the first one sees all of it.
  for (int round = 0; round < 20; ++round) {
    Recorder rec;  // outlives the manager, whose task calls it
    auto reader = std::make_shared<FakeReader>();
    auto m = KeysOnly(reader);
    m->Start();
    std::string typed;
    for (int i = 0; i < 200; ++i) typed += (i % 3 == 0) ? 's' : 'c';
    std::thread typist([&] {
      for (char ch : typed) reader->Feed(std::string(1, ch));
    });
    m->Register(rec.Callback("a"));
    m->Register(rec.Callback("b"));
    typist.join();
    ASSERT_TRUE(WaitUntil([&] {
      auto seen = rec.Seen();
      return std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s[0] == 'a'; }) == 200;
    }));
    // The manager's lock is held through a whole dispatch: once it can be
    // taken, "b" has had the last command too.
    EXPECT_EQ(m->BufferedCount(), 0u);
    std::vector<std::string> a, b;
    for (auto& s : rec.Seen()) (s[0] == 'a' ? a : b).push_back(s.substr(2));
    ASSERT_EQ(a.size(), typed.size());
    for (size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(a[i], typed[i] == 's' ? "stop" : "cancel");
    ASSERT_LE(b.size(), a.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.end() - static_cast<std::ptrdiff_t>(b.size())));
    reader->CloseInput();
  }
}

// The real signal delivery, with a signal nobody else here uses.
TEST(OsSignalNotifierTest, DeliversToChannelsAndRestoresPreviousHandling) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &before), 0);

  osSignalNotifier n;
  auto a = std::make_shared<SignalChannel>(1);
  auto b = std::make_shared<SignalChannel>(1);
  n.Notify(a, {SIGUSR2});
  n.Notify(b, {SIGUSR2});
  ASSERT_EQ(n.Signal(SIGUSR2), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return a->Size() == 1 && b->Size() == 1; }));
  EXPECT_EQ(a->TryReceive(), SIGUSR2);

  // b is full: a second signal reaches a only.
  raise(SIGUSR2);
  EXPECT_TRUE(WaitUntil([&] { return a->Size() == 1; }));
  EXPECT_EQ(b->Size(), 1u);

  n.Stop(a);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_IGN);  // b still wants it
  n.Stop(b);
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
}

TEST(OsSignalNotifierTest, ResetRestoresDefaultAndKeepsWhatAlreadyArrived) {
  osSignalNotifier n;
  auto ch = std::make_shared<SignalChannel>(1);
  n.Notify(ch, {SIGURG});
  // Delivered to this task before raise returns; Reset must not lose it even
  // when the delivering task has not passed it on yet.
  raise(SIGURG);
  n.Reset({SIGURG});
  EXPECT_EQ(ch->TryReceive(), SIGURG);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGURG, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  n.Stop(ch);
}

// A handler entered just before the handling came back passes its signal on
// only after Reset or Stop has read what was waiting: the signal then gets
// the handling that is back (here the default action, which ends the
// process), instead of vanishing with no channel left to take it.
TEST(OsSignalNotifierDeathTest, SignalPassedOnAfterTheHandlingCameBackGetsThatHandling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int signal;
    bool reset;  // Reset (the default action) rather than Stop (the handling before Notify)
  };
  for (const Case& c : {Case{"Reset", SIGINT, true}, Case{"Stop", SIGUSR2, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          struct sigaction dfl {};
          dfl.sa_handler = SIG_DFL;
          sigemptyset(&dfl.sa_mask);
          sigaction(c.signal, &dfl, nullptr);
          osSignalNotifier n;
          auto ch = std::make_shared<SignalChannel>(1);
          n.Notify(ch, {c.signal});
          if (c.reset) n.Reset({c.signal});
          n.Stop(ch);
          RunSignalHandlerForTest(c.signal);
          std::this_thread::sleep_for(kPatience);
          std::_Exit(ch->TryReceive() ? 3 : 0);
        },
        ::testing::KilledBySignal(c.signal), "");
  }
}

TEST(ContextWithInterruptTest, InterruptEndsTheContextNotTheProcess) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);

  auto [ctx, stop] = ContextWithInterrupt(Context::Background());
  EXPECT_FALSE(ctx.Done());
  raise(SIGINT);
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  EXPECT_TRUE(errors::Is(ctx.Err(), errors::Canceled()));
  // Still watching: a second interrupt is absorbed as well.
  raise(SIGINT);
  stop();
  stop();

  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ContextWithInterruptTest, StopEndsTheWatchAndTheContext) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [ctx, stop] = ContextWithInterrupt(parent);
  EXPECT_FALSE(ctx.Done());
  stop();
  EXPECT_TRUE(ctx.Done());

  auto [ctx2, stop2] = ContextWithInterrupt(parent);
  cancel_parent();
  EXPECT_TRUE(ctx2.Done());
  stop2();
}

}  // namespace
}  // namespace lumetra::service
