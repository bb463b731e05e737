// Drives the recipe-command dispatcher of a real process through a
// pseudo-terminal: keys typed without Enter, Ctrl-C as the terminal sends it,
// the terminal mode while the program runs and after it has ended.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

class PtyChild {
 public:
  explicit PtyChild(std::vector<std::string> args) {
    struct termios tio {};
    // The line discipline of an ordinary interactive terminal.
    tio.c_iflag = ICRNL | IXON;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cflag = CS8 | CREAD;
    tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    tio.c_cc[VINTR] = 0x03;
    tio.c_cc[VQUIT] = 0x1c;
    tio.c_cc[VERASE] = 0x7f;
    tio.c_cc[VKILL] = 0x15;
    tio.c_cc[VEOF] = 0x04;
    tio.c_cc[VMIN] = 1;
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    if (openpty(&master_, &slave_, nullptr, &tio, nullptr) != 0) return;
    args.insert(args.begin(), INTERRUPT_TEST_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(master_);
      if (login_tty(slave_) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads the program's output until it holds `text`; the output without
  // carriage returns and without the Ctrl-C that an echoing terminal shows.
  std::string WaitForOutput(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!ReadSome(50)) break;
    }
    return output_;
  }

  // Takes in whatever output is there already.
  void Drain() {
    while (ReadSome(0)) {
    }
  }

  // Waits for the program to end; its wait status.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        Drain();
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "program did not end; output so far:\n" << output_;
    return -1;
  }

  // False at end of output or when nothing came within `timeout_ms`.
  bool ReadSome(int timeout_ms) {
    struct pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return timeout_ms > 0;
    char buf[256];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r' && buf[i] != '\x03') output_.push_back(buf[i]);
    return true;
  }

  struct termios Mode() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

bool KeyInput(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_lflag & ISIG) != 0; }
bool LineInput(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }

TEST(InterruptTerminalTest, KeyTypedBeforeRegistrationReachesTheCallback) {
  PtyChild child({"keys", "1", "2"});
  ASSERT_TRUE(child.ok());
  child.WaitForOutput("ready\n");
  EXPECT_TRUE(KeyInput(child.Mode()));

  // No Enter: keys arrive one at a time. Only the "s" counts.
  child.Type("xS\ns");
  child.WaitForOutput("registered\n");
  child.Type("q");
  std::string out = child.WaitForOutput("run-1:cancel\n");
  EXPECT_EQ(out, "ready\nrun-1:stop\nregistered\nrun-1:cancel\n");

  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(LineInput(child.Mode()));
}

TEST(InterruptTerminalTest, ThirdCtrlCEndsTheProgramByTheSignal) {
  PtyChild child({"interrupts"});
  ASSERT_TRUE(child.ok());
  child.WaitForOutput("registered\n");
  EXPECT_TRUE(KeyInput(child.Mode()));

  child.Type("\x03");
  child.WaitForOutput("stop\n");
  child.Type("\x03");
  std::string out = child.WaitForOutput("cancel\n");
  EXPECT_EQ(out, "registered\nstop\ncancel\n");
  child.Type("\x03");

  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The terminal was put back before the default action ended the program.
  EXPECT_TRUE(LineInput(child.Mode()));
}

TEST(InterruptTerminalTest, CtrlCWorksWithoutStandardInput) {
  PtyChild child({"interrupts", "no-stdin"});
  ASSERT_TRUE(child.ok());
  child.WaitForOutput("registered\n");
  // Standard input is no terminal: the terminal's mode stays as it was.
  EXPECT_TRUE(LineInput(child.Mode()));

  child.Type("s\n");
  child.Type("\x03");
  child.WaitForOutput("stop\n");
  child.Type("\x03");
  std::string out = child.WaitForOutput("cancel\n");
  // Echoed by the terminal itself; the program never saw the keys.
  EXPECT_EQ(out.find("registered\n"), 0u);
  EXPECT_EQ(out.find("stop\n"), out.rfind("stop\n"));
  child.Type("\x03");
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// Keys come from a terminal only: a pipe on standard input that holds s, q
// and c gives no command, while Ctrl-C on the terminal still does.
TEST(InterruptTerminalTest, PipedStandardInputGivesNoKeys) {
  PtyChild child({"interrupts", "piped"});
  ASSERT_TRUE(child.ok());
  child.WaitForOutput("registered\n");
  // Read as keys, the pipe's bytes would be dispatched within milliseconds.
  std::this_thread::sleep_for(500ms);
  child.Type("\x03");
  child.WaitForOutput("stop\n");
  child.Type("\x03");
  std::string out = child.WaitForOutput("cancel\n");
  EXPECT_EQ(out, "registered\nstop\ncancel\n");
  child.Type("\x03");
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(InterruptTerminalTest, ContextWithInterruptAbsorbsOneInterruptThenRestores) {
  PtyChild child({"context"});
  ASSERT_TRUE(child.ok());
  child.WaitForOutput("watching\n");
  child.Type("\x03");
  std::string out = child.WaitForOutput("restored\n");
  EXPECT_EQ(out.substr(out.find("watching")), "watching\ninterrupted\nrestored\n");
  child.Type("\x03");
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
