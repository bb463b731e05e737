// The Windows services behind platform.h: CreateProcessW with a console and
// process group of the child's own, the console attach and CTRL+C procedures,
// the process image query, HKEY_CLASSES_ROOT and the system directory.

#include "zindle-helper/platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zindle::platform {
namespace {

// Has to be called right after the failed call, since the next Windows call on this thread may
// overwrite the code.
std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Converts in two passes: the first call only returns the length, the second fills the buffer. The
// size is passed explicitly, so no terminator is counted. Empty input returns early because the
// conversion call treats a length of zero as an error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The counterpart of widen, with the same two passes. The byte count has to be asked for, as one
// wide character may need several bytes: é is one unit in UTF-16 and two bytes in UTF-8.
std::string narrow(const wchar_t* w, std::size_t len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

// Sole owner of a Windows handle. Both null and INVALID_HANDLE_VALUE count as empty, because
// OpenProcess reports failure with the first and CreateFileW with the second.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    // The source is emptied before the old handle is closed, so a move onto itself keeps the
    // handle.
    reset(o.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  // Gives up ownership; the caller then has to close the handle.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

private:
  HANDLE h_ = nullptr;
};

// Reads until ReadFile fails, which is how a pipe reports that its last write end was closed. It
// therefore also waits for descendants that inherited that end.
void readAll(HANDLE pipe, std::string* sink) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
}

class WindowsChild : public Child {
public:
  WindowsChild(Handle process, DWORD pid, Handle out, Handle err)
      : process_(std::move(process)), pid_(pid), outPipe_(std::move(out)), errPipe_(std::move(err)) {}

  int Pid() const override { return static_cast<int>(pid_); }

  // Drains both pipes at the same time and only then waits for the process. Read one after the
  // other, a child that filled the second pipe would block on its write and never exit. The lock
  // is taken only at the end, so Terminate can be called from another thread meanwhile.
  ExitStatus Wait() override {
    std::thread errReader;
    if (errPipe_) errReader = std::thread([this] { readAll(errPipe_.get(), &err_); });
    if (outPipe_) readAll(outPipe_.get(), &out_);
    if (errReader.joinable()) errReader.join();
    ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    std::lock_guard<std::mutex> lock(mtx_);
    ended_ = true;
    ExitStatus st;
    st.exited = true;
    // Codes above 0x7FFFFFFF turn negative: 0xC0000005 becomes -1073741819.
    st.code = static_cast<int>(code);
    return st;
  }

  // Hands over the text by moving it, so take it once and only after Wait, which fills it.
  std::string TakeStdout() override { return std::move(out_); }
  std::string TakeStderr() override { return std::move(err_); }

  // Only requests the end, with exit code 1; the process may live a moment longer, so callers
  // still have to Wait.
  std::error_code Terminate() override {
    std::lock_guard<std::mutex> lock(mtx_);
    if (ended_) return std::make_error_code(std::errc::no_such_process);
    return ::TerminateProcess(process_.get(), 1) ? std::error_code{} : lastError();
  }

private:
  Handle process_;
  DWORD pid_;
  Handle outPipe_, errPipe_;
  // During Wait the reader thread fills err_ and the calling thread out_. They share no buffer,
  // and the join comes before either is taken.
  std::string out_, err_;
  std::mutex mtx_;
  bool ended_ = false;
};

class WindowsConsole : public Console {
public:
  std::error_code Free() override { return ::FreeConsole() ? std::error_code{} : lastError(); }
  // A process has at most one console, so this fails with access denied until Free has been
  // called.
  std::error_code Attach(int pid) override {
    DWORD id = pid == kAttachParentProcess ? ATTACH_PARENT_PROCESS : static_cast<DWORD>(pid);
    return ::AttachConsole(id) ? std::error_code{} : lastError();
  }
  // A null handler switches the process's own ignore flag. Child processes inherit the flag, so it
  // should not stay set longer than needed.
  std::error_code SetIgnoreCtrlC(bool ignore) override {
    return ::SetConsoleCtrlHandler(nullptr, ignore ? TRUE : FALSE) ? std::error_code{} : lastError();
  }
  std::error_code GenerateCtrlC() override {
    // Group 0 addresses each process on the current console, the caller included, which is why the
    // caller sets the ignore flag first.
    return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? std::error_code{} : lastError();
  }
};

// The event the active routing's console handler sets.
std::atomic<HANDLE> g_interruptEvent{nullptr};

// Windows runs this on a thread of its own, so it only sets the event and leaves the callback to
// the listener. FALSE passes the event on to the next handler, by default the one that ends the
// process.
BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  HANDLE ev = g_interruptEvent.load();
  if (!ev) return FALSE;
  ::SetEvent(ev);
  return TRUE;
}

}  // namespace

std::unique_ptr<Child> StartChild(const std::vector<std::string>& args, const StartOptions& options) {
  if (args.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  // Makes the pipe ends and the NUL handle inheritable; without that the child could not use them
  // as its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (options.captureOutput) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::system_error(lastError(), "CreatePipe");
    // Owned at once, so the first pipe is closed if creating the second one fails.
    outRead.reset(r);
    outWrite.reset(w);
    if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::system_error(lastError(), "CreatePipe");
    errRead.reset(r);
    errWrite.reset(w);
    // Only the write ends go to the child.
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  }
  // A child that reads its standard input sees the end of file at once instead of waiting for a
  // user.
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));
  if (!nul) throw std::system_error(lastError(), "open NUL");

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = options.captureOutput ? outWrite.get() : ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = options.captureOutput ? errWrite.get() : ::GetStdHandle(STD_ERROR_HANDLE);

  std::wstring commandLine = widen(JoinWindowsCommandLine(args));
  // Given as the application name, so Windows does not search PATH for it; args[0] has to be a
  // path.
  std::wstring program = widen(args[0]);
  std::wstring envBlock;
  if (options.environment) {
    // The block is a run of NUL-terminated entries with one more NUL at the end: A=1 and B=2
    // become A=1\0B=2\0\0.
    for (const auto& e : *options.environment) {
      envBlock += widen(e);
      envBlock.push_back(L'\0');
    }
    envBlock.push_back(L'\0');
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  // With a console of its own the child can be sent CTRL+C without this program's console being
  // involved.
  if (options.newConsole) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE;
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        options.environment ? envBlock.data() : nullptr, nullptr, &si, &pi))
    throw std::system_error(lastError(), "CreateProcess " + args[0]);
  ::CloseHandle(pi.hThread);
  // The child holds its own copies now. If these stayed open, readAll would never see the end of
  // the pipe and Wait would hang.
  outWrite.reset();
  errWrite.reset();
  return std::make_unique<WindowsChild>(Handle(pi.hProcess), pi.dwProcessId, std::move(outRead), std::move(errRead));
}

Console& SystemConsole() {
  static WindowsConsole console;
  return console;
}

bool IsAccessDenied(const std::error_code& err) {
  // The category is compared as well, since the same number means something else in another
  // category.
  return err.category() == std::system_category() && err.value() == ERROR_ACCESS_DENIED;
}

struct InterruptRouting::State {
  HANDLE interrupt = nullptr;
  HANDLE quit = nullptr;
  std::thread listener;
};

InterruptRouting::InterruptRouting(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  state_->interrupt = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state_->quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Published before the handler is registered, so an early CTRL+C already finds the event.
  g_interruptEvent = state_->interrupt;
  ::SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
  // Quit comes first because the lowest signalled index wins: when both are set, the callback is
  // not run.
  HANDLE events[2] = {state_->quit, state_->interrupt};
  state_->listener = std::thread([events, onInterrupt = std::move(onInterrupt)] {
    // Waits a single time, so the callback runs at most once. Later CTRL+C events are still
    // swallowed by the handler.
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onInterrupt();
  });
}

// The handler goes first, then the listener is stopped and joined, and only then are the events it
// waits on closed. The join also waits for a running callback, so the callback must not destroy
// its own routing.
InterruptRouting::~InterruptRouting() {
  ::SetConsoleCtrlHandler(onConsoleCtrl, FALSE);
  g_interruptEvent = nullptr;
  ::SetEvent(state_->quit);
  state_->listener.join();
  ::CloseHandle(state_->interrupt);
  ::CloseHandle(state_->quit);
}

std::string ExecutablePathFromPID(int pid) {
  if (pid <= 0) throw std::runtime_error("invalid pid: " + std::to_string(pid));
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) throw std::runtime_error("OpenProcess: " + lastError().message());
  std::wstring buf(8192, L'\0');
  // Goes in as the capacity and comes back as the length without the terminator.
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size))
    throw std::runtime_error("QueryFullProcessImageNameW: " + lastError().message());
  return narrow(buf.data(), size);
}

std::string SelfExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW: " + lastError().message());
    // A path that does not fit is cut off and fills the whole buffer, so a result equal to the
    // size means another try with twice the room: 260, 520, 1040 characters.
    if (n < buf.size()) return narrow(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

// A key that cannot be opened gives nullopt, whereas a key whose default value is missing or not a
// string throws.
std::optional<std::string> ReadClassesRootDefault(const std::string& subKey) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, widen(subKey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  struct Close {
    HKEY k;
    ~Close() { ::RegCloseKey(k); }
  } close{key};
  DWORD bytes = 0;
  LSTATUS rc = ::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("RegGetValueW: " + std::system_category().message(rc));
  // Sizes are in bytes and include the terminator. For "shown" the first query gives 12, so 7
  // characters are reserved; the second gives 12 again, and trimming cuts 6 characters to 5.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = ::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("RegGetValueW: " + std::system_category().message(rc));
  std::size_t len = bytes / sizeof(wchar_t);
  while (len > 0 && value[len - 1] == L'\0') --len;
  return narrow(value.data(), len);
}

std::string SystemToolPath(SystemTool tool) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a path that was written.
  if (n == 0 || n >= MAX_PATH) throw std::runtime_error("GetSystemDirectoryW: " + lastError().message());
  std::string system = narrow(dir, n);
  return system + (tool == SystemTool::PowerShell ? "\\WindowsPowerShell\\v1.0\\powershell.exe" : "\\regsvr32.exe");
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  // Entries lie back to back and an empty one ends the block, so each step skips the text and its
  // NUL.
  for (const wchar_t* p = block; *p;) {
    std::size_t len = std::wcslen(p);
    env.push_back(narrow(p, len));
    p += len + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace zindle::platform
