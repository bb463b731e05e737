/*
 * Drives the diagnostics reader through real pipes and checks what reaches the logger. A recording
 * hook on a logger set to Info stands in for the log output. The pipe tests write to a duplicate
 * of the write end, wait until the reader has finished, and only then take the entries, since the
 * reader logs from its own thread. The other tests call the parsing and re-logging functions
 * directly, without a pipe or thread.
 */
#include "tessan-agent/process/supervision/controllerlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::process {
namespace {

// A logger that keeps its entries.
class Recorder final : public logging::Hook {
 public:
  // The hook asks for every level, so what is missing from the entries was held back by the
  // logger's own level and not by the hook.
  std::vector<logging::Level> Levels() const override { return {logging::kAllLevels.begin(), logging::kAllLevels.end()}; }
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(e);
    return nullptr;
  }
  // Empties the store under the lock, so a second call returns only what was logged since the
  // first.
  std::vector<logging::Entry> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(entries, {});
  }
  std::mutex mu;
  std::vector<logging::Entry> entries;
};

// Produces no text and reports success: the tests look at the entries the hook receives, not at
// formatted output.
class NullFormatter final : public logging::Formatter {
 public:
  Error Format(const logging::Entry&, std::string&) const override { return nullptr; }
};

struct RecordingLogger {
  RecordingLogger() : hook(std::make_shared<Recorder>()) {
    // Info is the threshold that the debug test relies on.
    log = logging::Logger::Create(std::make_shared<NullFormatter>(), logging::Level::Info, nullptr);
    log->AddHook(hook);
  }
  std::shared_ptr<Recorder> hook;
  std::shared_ptr<logging::Logger> log;
};

// A pipe whose reader runs for controller `pid`, and a writer end of the
// controller's own.
struct StartedPipe {
  std::unique_ptr<controllerLogPipe> pipe;
  int controller_end = -1;
};
// On a failed pipe the result holds a null pointer and -1, which is why callers assert on the
// pointer before using it. The caller owns the returned descriptor and closes it.
StartedPipe StartPipe(const RecordingLogger& rl, int pid) {
  auto p = newControllerLogPipe(rl.log);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {};
  StartedPipe started{std::move(*p), -1};
  // The duplicate has to be taken before start(), which closes this process's write end and leaves
  // writerFd() at -1.
  started.controller_end = ::dup(started.pipe->writerFd());
  EXPECT_GE(started.controller_end, 0);
  started.pipe->start(pid);
  return started;
}

// Writes all of `text`; false when the reader's end refused some.
bool WriteWhole(int fd, const std::string& text) {
  // A single write may take only part of the text, so the loop goes on from the offset reached.
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

TEST(ControllerLog, RecordsAreRelogged) {
  struct Case {
    const char* record;
    logging::Level level;
    std::string msg;
  };
  // A missing level and an unknown one ("shouting") both come out as Warn, while "fatal" and
  // "panic" are lowered to Error. A record without "msg" is still logged, with an empty message.
  const Case cases[] = {
      {R"({"msg":"only a message"})", logging::Level::Warn, "only a message"},
      {R"({"level":"fatal","msg":"bad","time":"2026-01-02T03:04:05Z"})", logging::Level::Error, "bad"},
      {R"({"level":"panic","msg":"worse"})", logging::Level::Error, "worse"},
      {R"({"level":"warning","msg":"w"})", logging::Level::Warn, "w"},
      {R"({"level":"info","msg":"hi","pgid":42,"time":"2026-01-02T03:04:05+01:00"})", logging::Level::Info, "hi"},
      {R"({"level":"shouting","msg":"odd"})", logging::Level::Warn, "odd"},
      {R"({"level":"error"})", logging::Level::Error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    RecordingLogger rl;
    relogControllerRecord(*rl.log, nlohmann::json::parse(c.record), 777);
    auto got = rl.hook->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, c.level);
    EXPECT_EQ(got[0].message, c.msg);
    EXPECT_EQ(got[0].data.at("controller_pid"), 777);
    // The sum is zero only if none of the three keys was carried over as an ordinary field.
    EXPECT_EQ(got[0].data.count("level") + got[0].data.count("msg") + got[0].data.count("time"), 0u);
    auto in = nlohmann::json::parse(c.record);
    if (in.contains("time")) {
      EXPECT_EQ(got[0].data.at("controller_time"), in["time"]);
    } else {
      // The key is present even for a record without a time, holding null.
      EXPECT_TRUE(got[0].data.at("controller_time").is_null());
    }
    if (in.contains("pgid")) { EXPECT_EQ(got[0].data.at("pgid"), 42); }
  }
}

TEST(ControllerLog, DebugRecordsFollowTheAgentsLevel) {
  RecordingLogger rl;
  relogControllerRecord(*rl.log, nlohmann::json::parse(R"({"level":"debug","msg":"quiet"})"), 1);
  EXPECT_TRUE(rl.hook->Take().empty());
}

TEST(ControllerLog, PipeRelogsUntilEndOfInput) {
  RecordingLogger rl;
  auto p = newControllerLogPipe(rl.log);
  ASSERT_TRUE(p.ok()) << p.error()->Text();
  auto& pipe = **p;
  // The controller's copy of the write end.
  int controller_end = ::dup(pipe.writerFd());
  ASSERT_GE(controller_end, 0);
  pipe.start(4242);
  EXPECT_EQ(pipe.writerFd(), -1);
  std::string text =
      R"({"level":"info","msg":"first","time":"2026-01-02T03:04:05Z"})"
      "\n\n"
      R"({"level":"warning","msg":"second","pgid":7})"
      "\n";
  // Written in two pieces that split a record.
  ASSERT_EQ(::write(controller_end, text.data(), 20), 20);
  // The first 20 bytes end inside the key "msg" of the first record. The pause gives the reader
  // time to see that fragment alone, so that it has to keep it until the rest arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::write(controller_end, text.data() + 20, text.size() - 20), static_cast<ssize_t>(text.size() - 20));
  ::close(controller_end);
  pipe.waitDone();
  auto got = rl.hook->Take();
  // The empty line between the records yields neither an entry nor a warning.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[0].data.at("controller_time"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(got[1].message, "second");
  EXPECT_EQ(got[1].level, logging::Level::Warn);
  EXPECT_EQ(got[1].data.at("controller_pid"), 4242);
  // Closing after the reader has already finished is allowed, and resets the read end to -1.
  pipe.close();
  EXPECT_EQ(pipe.reader, -1);
}

TEST(ControllerLog, MalformedInputEndsTheReaderWithOneWarning) {
  RecordingLogger rl;
  auto [p, controller_end] = StartPipe(rl, 99);
  ASSERT_NE(p, nullptr);
  std::string text = "{\"msg\":\"ok\"}\nthis is not json\n{\"msg\":\"never\"}\n";
  ASSERT_EQ(::write(controller_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The controller's end is still open here, so it is the malformed line and not an end of input
  // that lets this return. The valid third line is never logged.
  p->waitDone();
  ::close(controller_end);
  auto got = rl.hook->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "ok");
  EXPECT_EQ(got[1].message, "failed to read controller diagnostics");
  EXPECT_EQ(got[1].level, logging::Level::Warn);
  EXPECT_EQ(got[1].data.at("controller_pid"), 99);
  EXPECT_TRUE(got[1].data.count("error"));
}

// A line longer than any record is not held without bound: past the bound
// the reader ends with its one warning while the writer is still open.
TEST(ControllerLog, ALineLongerThanAnyRecordEndsTheReader) {
  RecordingLogger rl;
  auto [p, controller_end] = StartPipe(rl, 99);
  ASSERT_NE(p, nullptr);
  // The second line has no line end and is 8 + 1048576 = 1048584 bytes long, just over the bound.
  const std::string text = "{\"msg\":\"ok\"}\n{\"msg\":\"" + std::string(kMaxControllerRecordBytes, 'x');
  ASSERT_TRUE(WriteWhole(controller_end, text)) << std::strerror(errno);
  p->waitDone();
  ::close(controller_end);
  auto got = rl.hook->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "ok");
  EXPECT_EQ(got[1].message, "failed to read controller diagnostics");
  EXPECT_NE(got[1].data.at("error").get<std::string>().find("longer than"), std::string::npos) << got[1].data.at("error").dump();
}

// Text the reader must not take for a record: bytes after a NUL, and nesting
// deep enough that copying the value would exhaust the stack. Each ends the
// reader with its warning and re-logs nothing, on a line of its own and as
// the last record without its line end.
TEST(ControllerLog, ANulOrDeepNestingIsNoRecord) {
  const int kDeep = 100000;
  const std::string deep_object = R"({"msg":"deep","x":)" + [&] {
    std::string s;
    for (int i = 0; i < kDeep; ++i) s += R"({"a":)";
    s += "1";
    s.append(kDeep, '}');
    return s;
  }() + "}";
  const std::string deep_list = R"({"msg":"deep","x":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL; a string built from a plain char pointer
  // would stop there.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a NUL after a record", "{\"msg\":\"shown\"}\0{\"msg\":\"hidden\"}\n"s},
      {"a NUL after the last record", "{\"msg\":\"shown\"}\0{\"msg\":"s},
      {"a NUL inside a string", "{\"msg\":\"sh\0own\"}\n"s},
      {"a deep object", deep_object + "\n"},
      {"a deep object as the last record", deep_object},
      {"a deep list", deep_list + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger rl;
    auto [p, controller_end] = StartPipe(rl, 31);
    ASSERT_NE(p, nullptr);
    // The deep texts run to hundreds of kilobytes, more than a pipe holds by default, so they are
    // written while the reader runs. The result is ignored because the reader may give up before
    // taking everything.
    std::thread writer([&, fd = controller_end] {
      (void)WriteWhole(fd, c.text);
      ::close(fd);
    });
    p->waitDone();
    // The thread refers to this iteration's case, so it must end before the loop moves on.
    writer.join();
    auto got = rl.hook->Take();
    // The single entry is the warning: the valid text in front of a NUL is not logged either.
    ASSERT_EQ(got.size(), 1u) << (got.empty() ? "" : got.front().message);
    EXPECT_EQ(got[0].message, "failed to read controller diagnostics");
    EXPECT_EQ(got[0].data.at("controller_pid"), 31);
  }
}

TEST(ControllerLog, ARecordIsAnObjectTheOneReaderAccepts) {
  using namespace std::string_literals;
  EXPECT_TRUE(parseControllerRecord(R"({"msg":"ok","n":[1,{"a":2}]})"));
  // Covers JSON values that are not objects, a trailing NUL, 600 nested lists, a second value
  // after the first, and plain text.
  for (const std::string& line : {"[1]"s, "\"text\""s, "{\"msg\":\"ok\"}\0"s, std::string(600, '[') + std::string(600, ']'),
                                  "{\"msg\":\"ok\"} {}"s, "not json"s}) {
    EXPECT_FALSE(parseControllerRecord(line)) << line.substr(0, 40);
  }
}

TEST(ControllerLog, CloseEndsAReaderWhoseWriterIsStillOpen) {
  RecordingLogger rl;
  auto p = newControllerLogPipe(rl.log);
  ASSERT_TRUE(p.ok());
  // While this duplicate is open the pipe cannot reach end of input, so only close() can end the
  // reader.
  int controller_end = ::dup((*p)->writerFd());
  (*p)->start(5);
  (*p)->close();  // returns although the controller's end is still open
  (*p)->waitDone();
  ::close(controller_end);
  EXPECT_TRUE(rl.hook->Take().empty()) << "closing is not worth a warning";
}

}  // namespace
}  // namespace lumetra::process
