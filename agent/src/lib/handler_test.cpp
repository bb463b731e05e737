/*
 * Drives JitdumpHandler with a fake JVM and checks the records found in the dump file it writes.
 * The fixture opens a new dump in a temporary directory, load() reports a method whose code is a
 * 64-byte buffer, and file() parses what is on disk at that moment. Expected addresses are
 * computed from the same buffer through at() and entry(). InlineInfo builds the record chain for
 * inlined code, and ErrCapture collects error messages. The last test works without the fixture,
 * on a device that refuses writes.
 */
#include "agent/src/lib/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jvmticmlr.h>
#include <unistd.h>

#include "agent/src/testing/testing.h"
#include "jni/src/jvmti/fake_jvmti.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::agent {
namespace {

using jvmti::Method;
using jvmti::testing::FakeJvmti;
using jvmti::testing::FakeMethod;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::TempDir;
using testing::WalkedFile;
using testing::walk_jitdump;

std::vector<jvmtiLineNumberEntry> lines(std::initializer_list<std::pair<jlocation, jint>> l) {
  std::vector<jvmtiLineNumberEntry> out;
  for (auto [loc, line] : l) out.push_back({loc, line});
  return out;
}

// Captures standard error for the length of a scope.
class ErrCapture {
 public:
  ErrCapture() : file_(std::tmpfile()) {
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // redirected.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  // After an explicit take() saved_ is -1, so this doesn't restore and close a second time;
  // otherwise it puts standard error back when a test leaves early.
  ~ErrCapture() {
    if (saved_ >= 0) take();
  }
  // Ends the capture and may be called once: it closes both the saved descriptor and the temporary
  // file. A test that needs more output makes a second ErrCapture.
  std::string take() {
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    // The redirected descriptor shares its offset with file_, so after the writes the position is
    // at the end and must go back to the start.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Inlining information for one compiled method, as the JVM passes it.
class InlineInfo {
 public:
  // The two vectors run in parallel and must have the same length, because only the size of
  // methods is passed on as the frame count.
  struct Pc {
    std::uintptr_t pc;
    std::vector<jmethodID> methods;  // innermost first
    std::vector<jint> bcis;
  };
  // The JVM structures point into pcs_, infos_ and record_ of this same object. It must outlive
  // the load() that uses it, and a copy would still point into the original. Looping by reference
  // matters too: a copied element would leave pointers to vectors that are gone.
  explicit InlineInfo(std::vector<Pc> pcs) : pcs_(std::move(pcs)) {
    for (auto& p : pcs_) {
      infos_.push_back(PCStackInfo{reinterpret_cast<void*>(p.pc), static_cast<jint>(p.methods.size()),
                                   p.methods.data(), p.bcis.data()});
    }
    dummy_.kind = JVMTI_CMLR_DUMMY;
    // The chain runs from the dummy to the inline record and ends there, so the handler has to
    // follow next to find anything.
    dummy_.next = &record_.header;
    record_.header.kind = JVMTI_CMLR_INLINE_INFO;
    record_.header.next = nullptr;
    record_.numpcs = static_cast<jint>(infos_.size());
    record_.pcinfo = infos_.data();
  }
  const void* get() const { return &dummy_; }  // a dummy record first, which is skipped

 private:
  std::vector<Pc> pcs_;
  std::vector<PCStackInfo> infos_;
  jvmtiCompiledMethodLoadRecordHeader dummy_{};
  jvmtiCompiledMethodLoadInlineRecord record_{};
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_jitdump(path_);
    ASSERT_TRUE(opened);
    handler_ = std::make_unique<JitdumpHandler>(*opened);
  }
  // Can be called between events, since the handler's records go straight to the descriptor
  // without a buffer of their own.
  WalkedFile file() {
    auto f = walk_jitdump(ReadFile(path_));
    EXPECT_TRUE(f.tiles);
    return f;
  }
  // Calls the handler directly instead of through the JVM callback entry; the code is the same
  // buffer each time, so repeated loads share their start address.
  void load(jmethodID m, const std::vector<jvmtiAddrLocationMap>& map, const void* info = nullptr) {
    handler_->on_compiled_method_load(Method(jvmti::JvmtiEnv(fake_.env()), m), code_, map, info);
  }
  std::uintptr_t at(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(code_.data()) + offset; }
  jvmtiAddrLocationMap entry(std::size_t offset, jlocation loc) const {
    return {reinterpret_cast<const void*>(at(offset)), loc};
  }

  // Declared before path_, whose initializer uses it.
  TempDir dir_;
  std::string path_ = dir_ / "h.dump";
  FakeJvmti fake_;
  std::unique_ptr<JitdumpHandler> handler_;
  std::vector<std::uint8_t> code_ = std::vector<std::uint8_t>(64, 0x90);
};

TEST_F(HandlerTest, LinesTenTenTwelveGiveOneDebugRecord) {
  const jmethodID m = fake_.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}, {5, 12}})});
  load(m, {entry(0, 0), entry(4, 3), entry(8, 5)});
  auto f = file();
  ASSERT_EQ(f.records.size(), 2u);
  const auto& dbg = f.records[0];
  EXPECT_EQ(dbg.id, 2u);
  EXPECT_EQ(dbg.code_addr, at(0));
  ASSERT_EQ(dbg.entries.size(), 3u);
  const std::uint32_t want_lines[] = {10, 10, 12};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dbg.entries[i].line, want_lines[i]);
    EXPECT_EQ(dbg.entries[i].discrim, 0u);
    EXPECT_EQ(dbg.entries[i].file, "Main.java");
    EXPECT_EQ(dbg.entries[i].addr, at(i * 4));
  }
  const auto& load_rec = f.records[1];
  EXPECT_EQ(load_rec.id, 0u);
  EXPECT_EQ(load_rec.name, "Main::run()V");
  EXPECT_EQ(load_rec.code_index, 1u);
  EXPECT_EQ(load_rec.vma, at(0));
  EXPECT_EQ(load_rec.code_size, code_.size());
  // The 1 is the zero byte that ends the name in the file.
  EXPECT_EQ(load_rec.total_size, 56 + load_rec.name.size() + 1 + code_.size());
  EXPECT_EQ(load_rec.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_LE(dbg.timestamp, load_rec.timestamp);
  EXPECT_EQ(fake_.outstanding_allocations(), 0);
}

// Without a line table no address gets a line, the main list stays empty, and so no debug record
// is written at all.
TEST_F(HandlerTest, NoLineTableGivesOnlyTheCodeLoad) {
  const jmethodID m = fake_.add_method({"run", "()V", "LMain;", "Main.java", std::nullopt});
  load(m, {entry(0, 0), entry(4, 3)});
  auto f = file();
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].id, 0u);
}

TEST_F(HandlerTest, InlinedPcGivesInlinedLineAndCallSiteExtra) {
  const jmethodID outer = fake_.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}, {7, 11}})});
  const jmethodID inl =
      fake_.add_method({"step", "(I)I", "Lcom/x/Inl;", "Inl.java", lines({{0, 40}, {3, 41}})});
  // pc 0: outer only (bci 2 -> line 10); pc 8: step inlined at outer's bci 7.
  InlineInfo info({{at(0), {outer}, {2}}, {at(8), {inl, outer}, {3, 7}}});
  // The address map passed here goes unused, because the inline information already supplies
  // positions; both main entries come from info.
  load(outer, {entry(0, 0)}, info.get());
  auto f = file();
  ASSERT_EQ(f.records.size(), 3u);
  const auto& main = f.records[0];
  ASSERT_EQ(main.id, 2u);
  ASSERT_EQ(main.entries.size(), 2u);
  EXPECT_EQ(main.entries[0].file, "Main.java");
  EXPECT_EQ(main.entries[0].line, 10u);
  EXPECT_EQ(main.entries[1].file, "com/x/Inl.java");
  EXPECT_EQ(main.entries[1].line, 41u);
  EXPECT_EQ(main.entries[1].discrim, 0u);  // step never compiled on its own
  const auto& extra = f.records[1];
  ASSERT_EQ(extra.id, 0xFFFFFFFFu);
  // Both debug records of one event carry the same stamp.
  EXPECT_EQ(extra.timestamp, main.timestamp);
  EXPECT_EQ(extra.code_addr, main.code_addr);
  ASSERT_EQ(extra.entries.size(), 1u);
  EXPECT_EQ(extra.entries[0].file, "Main.java");
  EXPECT_EQ(extra.entries[0].addr, at(8));
  EXPECT_EQ(extra.entries[0].line, 11u);
  EXPECT_EQ(extra.entries[0].discrim, 0u);
  EXPECT_EQ(f.records[2].id, 0u);
}

TEST_F(HandlerTest, DiscriminatorNamesTheInlinedMethodsOwnCodeIndex) {
  const jmethodID outer = fake_.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}, {7, 11}})});
  const jmethodID inl = fake_.add_method({"step", "(I)I", "Lcom/x/Inl;", "Inl.java", lines({{0, 40}})});
  // Six stubs use up indices 1 to 6, so that step gets 7, a value that can't be mistaken for a
  // default.
  for (int i = 0; i < 6; ++i) handler_->on_dynamic_code_generated("stub", at(0), 4);
  load(inl, {entry(0, 0)});  // index 7
  InlineInfo info({{at(8), {inl, outer}, {0, 7}}});
  load(outer, {}, info.get());  // index 8
  auto f = file();
  // The last load wrote three records, main, extra and code load, so its main record is third from
  // the end.
  const auto& main = f.records[f.records.size() - 3];
  ASSERT_EQ(main.id, 2u);
  ASSERT_EQ(main.entries.size(), 1u);
  EXPECT_EQ(main.entries[0].discrim, 7u);
  EXPECT_EQ(f.records.back().code_index, 8u);
}

TEST_F(HandlerTest, LocationBeforeFirstStartAndEqualStarts) {
  const jmethodID late = fake_.add_method({"late", "()V", "LMain;", "Main.java", lines({{5, 20}})});
  load(late, {entry(0, 2)});
  const jmethodID twice = fake_.add_method({"twice", "()V", "LMain;", "Main.java", lines({{0, 10}, {0, 15}})});
  load(twice, {entry(0, 0), entry(4, 9)});
  auto f = file();
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(f.records[0].id, 0u);  // nothing before location 5
  ASSERT_EQ(f.records[1].id, 2u);
  ASSERT_EQ(f.records[1].entries.size(), 2u);
  EXPECT_EQ(f.records[1].entries[0].line, 15u);
  EXPECT_EQ(f.records[1].entries[1].line, 15u);
}

// Neither gap stops the event: a method without a source path still gives its line, and a failed
// name query is reported and replaced by a placeholder. The extra entry shows that the path of run
// is looked up separately from its name.
TEST_F(HandlerTest, UnknownNameAndUnknownSourceFile) {
  const jmethodID outer = fake_.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}})});
  const jmethodID nosrc = fake_.add_method({"hidden", "()V", "LGen;", std::nullopt, lines({{0, 3}})});
  fake_.method(outer).name_error = JVMTI_ERROR_INVALID_METHODID;
  InlineInfo info({{at(4), {nosrc, outer}, {0, 0}}});
  ErrCapture err;
  load(outer, {}, info.get());
  EXPECT_EQ(err.take(), "[JVM Agent][ERROR] Error getting method full name: Invalid method ID\n");
  auto f = file();
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(f.records[0].entries[0].file, "<unknown>");
  EXPECT_EQ(f.records[0].entries[0].line, 3u);
  EXPECT_EQ(f.records[1].entries[0].file, "Main.java");
  EXPECT_EQ(f.records[2].name, "<unknown>");
  EXPECT_EQ(fake_.outstanding_allocations(), 0);
}

TEST_F(HandlerTest, StubsGetConsecutiveIndicesAndNoDebugInfo) {
  const std::uint8_t stub[100] = {};
  handler_->on_dynamic_code_generated("StubRoutines::", reinterpret_cast<std::uintptr_t>(stub), 100);
  handler_->on_dynamic_code_generated("interpreter", reinterpret_cast<std::uintptr_t>(stub), 16);
  auto f = file();
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[0].code_index, 1u);
  // 56 fixed bytes, 14 for the name, 1 for its closing zero and 100 of code make 171.
  EXPECT_EQ(f.records[0].total_size, 171u);
  EXPECT_EQ(f.records[1].code_index, 2u);
  EXPECT_EQ(f.records[1].name, "interpreter");
}

// The second load finds the table in the database, so the request count stays at 1, while the code
// index still moves on to 2.
TEST_F(HandlerTest, LineTablesAreFetchedOncePerCompiledMethod) {
  const jmethodID m = fake_.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}})});
  load(m, {entry(0, 0)});
  load(m, {entry(0, 0)});
  EXPECT_EQ(fake_.line_table_requests(m), 1);
  auto f = file();
  EXPECT_EQ(f.records.back().code_index, 2u);
}

// The close record is a bare 16-byte prefix and uses no code index, so the counter stays at the
// stub's 1.
TEST_F(HandlerTest, CloseRecordAtUnload) {
  handler_->on_dynamic_code_generated("s", at(0), 1);
  handler_->agent_unload();
  auto f = file();
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[1].id, 3u);
  EXPECT_EQ(f.records[1].total_size, 16u);
  EXPECT_EQ(handler_->code_index(), 1u);
}

// The name is asked before anything is written, so the failed event gives back index 1 and the
// next method gets it.
TEST_F(HandlerTest, ThrowingJvmCallDropsOnlyThatEvent) {
  const jmethodID bad = fake_.add_method({"bad", "()V", "LMain;", "Main.java", lines({{0, 10}})});
  const jmethodID good = fake_.add_method({"good", "()V", "LMain;", "Main.java", lines({{0, 10}})});
  fake_.method(bad).throw_on_name = true;
  // handler_ is empty from here on, so load() can't be used; events have to go through the
  // dispatch functions.
  jvmti::install_event_handler(std::move(handler_));
  ErrCapture err;
  // Through the JVM's callback entry, as a JVM thread would call it.
  jvmti::dispatch_compiled_method_load(fake_.env(), bad, static_cast<jint>(code_.size()), code_.data(), 0, nullptr,
                                       nullptr);
  jvmti::dispatch_compiled_method_load(fake_.env(), good, static_cast<jint>(code_.size()), code_.data(), 0,
                                       nullptr, nullptr);
  EXPECT_EQ(err.take(),
            "[JVM Agent][ERROR] Error handling CompiledMethodLoad event: fake GetMethodName failure\n");
  jvmti::clear_event_handler();
  auto f = file();
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].name, "Main::good()V");
  EXPECT_EQ(f.records[0].code_index, 1u);
}

// Writes to /dev/full fail with ENOSPC. The first event fails in its debug record, after wrote was
// set, and keeps index 1.
TEST(HandlerFailures, FailedDebugInfoKeepsTheIndexUsed) {
  FakeJvmti fake;
  const jmethodID m = fake.add_method({"run", "()V", "LMain;", "Main.java", lines({{0, 10}})});
  JitdumpHandler handler(OpenedJitdump{nullptr, ::open("/dev/full", O_WRONLY | O_CLOEXEC)});
  std::vector<std::uint8_t> code(8);
  const jvmtiAddrLocationMap map[] = {{code.data(), 0}};
  ErrCapture err;
  handler.on_compiled_method_load(Method(jvmti::JvmtiEnv(fake.env()), m), code, map, nullptr);
  EXPECT_EQ(err.take(),
            "[JVM Agent][ERROR] Error writing debug info record: No space left on device (os error 28)\n");
  EXPECT_EQ(handler.code_index(), 1u);
  ErrCapture err2;
  // With an empty map there is no debug record, so this event reaches the code load write. When
  // that fails, the counter drops from 2 back to 1.
  handler.on_compiled_method_load(Method(jvmti::JvmtiEnv(fake.env()), m), code, {}, nullptr);
  EXPECT_EQ(err2.take(),
            "[JVM Agent][ERROR] Error writing code load record: No space left on device (os error 28)\n");
  EXPECT_EQ(handler.code_index(), 1u);  // index 2 given back
}

}  // namespace
}  // namespace lumetra::agent
