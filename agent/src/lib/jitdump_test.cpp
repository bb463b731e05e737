/*
 * Exercises the jitdump writer through real descriptors: the header and record bytes, the error
 * text, a failing write, and the paths that open_jitdump refuses or accepts. The layout tests
 * write a dump into a temporary directory, close it, and take the bytes apart with walk_jitdump.
 * An OpenedJitdump releases nothing by itself, so a test either calls close_jitdump or hands it to
 * an owner such as JitdumpWriter, but not both. The failing write goes through JitdumpHandler,
 * with standard error redirected to a file while it runs.
 */
#include "agent/src/lib/jitdump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/src/lib/handler.h"
#include "agent/src/testing/testing.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::agent {
namespace {

using lumetra::testsupport::ReadFile;
using lumetra::testsupport::TempDir;
using testing::walk_jitdump;

// Reads the clock that jitdump_timestamp is declared to use. Another clock could drift against it
// and break the before and after bounds on the header's time.
std::uint64_t raw_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST(JitdumpOpen, FreshFileIsTheFortyByteHeader) {
  TempDir dir;
  const std::string path = dir / "j.dump";
  const std::uint64_t before = raw_now();
  auto opened = open_jitdump(path);
  const std::uint64_t after = raw_now();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_NE(opened->marker, nullptr);
  close_jitdump(opened->marker, opened->fd);
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 40u);
  // Looks at the raw bytes and not at a parsed number, so a wrong byte order would be noticed.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x44\x54\x69\x4A", 4));
  auto f = walk_jitdump(bytes);
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.header_size, 40u);
  EXPECT_EQ(f.elf_mach, 62u);
  EXPECT_EQ(f.pad, 0u);
  EXPECT_EQ(f.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_GE(f.timestamp, before);
  EXPECT_LE(f.timestamp, after);
  EXPECT_EQ(f.flags, 0u);
  EXPECT_TRUE(f.records.empty());
}

TEST(JitdumpRecords, SizesAndLayout) {
  TempDir dir;
  const std::string path = dir / "j.dump";
  auto opened = open_jitdump(path);
  ASSERT_TRUE(opened);
  // The bytes run from 0 to 99, all different, so a shifted, lost or repeated byte changes the
  // comparison.
  std::vector<std::uint8_t> code(100);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i);
  const std::string name = "StubRoutines::";  // 14 bytes
  ASSERT_EQ(name.size(), 14u);
  CodeLoadFields f;
  f.timestamp = 5;
  f.total_size = code_load_total_size(name.size(), code.size());
  // 56 + 14 + 1 + 100 = 171.
  EXPECT_EQ(f.total_size, 171u);
  f.record.pid = 7;
  f.record.tid = 8;
  f.record.vma = f.record.code_addr = 0x1000;
  f.record.code_size = code.size();
  f.record.code_index = 1;
  ASSERT_FALSE(write_code_load_record(opened->fd, f, name, code));

  std::vector<DebugEntry> entries = {{"Main.java", 0x1000, 10, 0}, {"com/example/Foo.java", 0x1004, 12, 7}};
  ASSERT_EQ(entries[0].file_name.size(), 9u);
  ASSERT_EQ(entries[1].file_name.size(), 20u);
  // 32 + (17 + 9) + (17 + 20) = 95.
  EXPECT_EQ(debug_info_total_size(entries), 95u);
  ASSERT_FALSE(write_debug_info_record(opened->fd, kJitCodeExtraDebugInfo, 6, 95, 0x1000, entries));
  ASSERT_FALSE(write_close_record(opened->fd, 9));
  close_jitdump(opened->marker, opened->fd);

  const std::string bytes = ReadFile(path);
  // Header, load, extra debug info and close record add up to 322 bytes, with no padding between
  // them.
  EXPECT_EQ(bytes.size(), 40u + 171 + 95 + 16);
  auto w = walk_jitdump(bytes);
  EXPECT_TRUE(w.tiles);
  ASSERT_EQ(w.records.size(), 3u);
  EXPECT_EQ(w.records[0].name, name);
  EXPECT_EQ(w.records[0].total_size, 171u);
  // The code starts at offset 111: after the header, the 56 fixed bytes, and the 14 name bytes
  // with their terminator.
  EXPECT_EQ(bytes.substr(40 + 56 + 15, 100), std::string(code.begin(), code.end()));
  EXPECT_EQ(w.records[1].id, 0xFFFFFFFFu);
  ASSERT_EQ(w.records[1].entries.size(), 2u);
  EXPECT_EQ(w.records[1].entries[1].file, "com/example/Foo.java");
  EXPECT_EQ(w.records[1].entries[1].discrim, 7u);
  EXPECT_EQ(w.records[2].id, 3u);
  EXPECT_EQ(w.records[2].total_size, 16u);
}

TEST(JitdumpIoError, TextCarriesTheOsError) {
  // from_errno leaves fixed_text empty and the number is shown; a fixed text comes out alone,
  // without an "os error" part.
  EXPECT_EQ(IoError::from_errno(ENOSPC).text(), "No space left on device (os error 28)");
  EXPECT_EQ(IoError::fixed("failed to write whole buffer").text(), "failed to write whole buffer");
}

// A writer whose records go to /dev/full.
OpenedJitdump full_device() {
  // Opening this device succeeds and each write to it fails with ENOSPC. The marker is null
  // because nothing is mapped.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  return OpenedJitdump{nullptr, fd};
}

// Points descriptor 2 at a temporary file, which catches direct writes to the descriptor as well
// as stdio output. Call take() exactly once: it restores standard error and closes the file, and
// there is no destructor to do so.
struct StderrFile {
  StderrFile() : file(std::tmpfile()) {
    // Sends out text that is already buffered, so that it does not land in the capture.
    std::fflush(stderr);
    saved = ::dup(2);
    ::dup2(::fileno(file), 2);
  }
  std::string take() {
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with this stream, so after the writes the
    // position is at the end.
    std::rewind(file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    std::fclose(file);
    return out;
  }
  std::FILE* file;
  int saved;
};

// The exact text comparison also shows that a failed record is reported once, on a single line.
TEST(JitdumpHandlerWrites, FailedCodeLoadGivesTheIndexBack) {
  JitdumpHandler handler(full_device());
  const std::uint8_t code[4] = {1, 2, 3, 4};
  StderrFile err;
  handler.on_dynamic_code_generated("stub", reinterpret_cast<std::uintptr_t>(code), 4);
  const std::string text = err.take();
  EXPECT_EQ(text, "[JVM Agent][ERROR] Error writing code load record: No space left on device (os error 28)\n");
  EXPECT_EQ(handler.code_index(), 0u);  // the next record reuses index 1
}

TEST(JitdumpOpen, MappingIsRemovedWhenTheWriterGoes) {
  TempDir dir;
  auto opened = open_jitdump(dir / "m.dump");
  ASSERT_TRUE(opened);
  const std::string maps_before = ReadFile("/proc/self/maps");
  // The kernel lists a file mapping under its path, so the path's presence here tells whether the
  // marker is mapped.
  EXPECT_NE(maps_before.find(dir / "m.dump"), std::string::npos);
  { JitdumpWriter w(*opened); }
  // The writer's destructor ran at the end of its block. opened still holds the old descriptor
  // number, which must not be closed again.
  EXPECT_EQ(ReadFile("/proc/self/maps").find(dir / "m.dump"), std::string::npos);
  EXPECT_EQ(::fcntl(opened->fd, F_GETFD), -1);  // descriptor closed
}

// ---- the safe form of opening ------------------------------------------------

TEST(JitdumpOpenSafely, RefusesWhatCouldRedirectTheWrite) {
  TempDir dir;
  const std::string target = dir.Write("target", "precious");
  struct Case {
    std::string name;
    // Run just before the open, so each obstacle is set up only for its own case.
    std::function<std::string()> prepare;  // returns the dump path
  };
  const Case cases[] = {
      {"symlink",
       [&] {
         const std::string p = dir / "link.dump";
         std::filesystem::create_symlink(target, p);
         return p;
       }},
      {"two links",
       [&] {
         const std::string p = dir / "hard.dump";
         // The target is a regular file of the same user, so only its link count of 2 gives it
         // away.
         std::filesystem::create_hard_link(target, p);
         return p;
       }},
      {"fifo",
       [&] {
         // With no reader on the fifo, a blocking write-only open would hang the test and not
         // merely fail it.
         const std::string p = dir / "fifo.dump";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       }},
      {"directory open to all without sticky bit",
       [&] {
         const std::string d = dir.Mkdir("open");
         ::chmod(d.c_str(), 0777);
         // The dump itself does not exist yet, so the refusal has to come from the directory's
         // mode.
         return d + "/j.dump";
       }},
      {"missing directory", [&] { return dir / "missing/j.dump"; }},
      {"empty path", [&] { return std::string(); }},
  };
  for (const auto& c : cases) {
    const std::string path = c.prepare();
    auto opened = open_jitdump(path);
    EXPECT_FALSE(opened) << c.name;
    if (opened) close_jitdump(opened->marker, opened->fd);
  }
  // Truncating through either link would have emptied this file.
  EXPECT_EQ(ReadFile(target), "precious");
}

// A file or folder of another user: only a user who may give files away
// (root) can set these up, so elsewhere the test is skipped.
TEST(JitdumpOpenSafely, RefusesWhatAnotherUserOwns) {
  TempDir dir;
  const std::string theirs = dir.Write("nobody.dump", "theirs");
  // nobody's ids, or others when this is nobody.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(theirs.c_str(), other, other) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here: " << std::strerror(errno);
  }
  const std::string folder = dir.Mkdir("theirs");
  ASSERT_EQ(::chown(folder.c_str(), other, other), 0) << std::strerror(errno);
  // Mode 0755 rules out the open-to-all refusal, which leaves the directory's owner as the reason.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The first path tests the file's owner inside a directory of our own, the second the
  // directory's owner with no file in it.
  for (const std::string& path : {theirs, folder + "/j.dump"}) {
    auto opened = open_jitdump(path);
    EXPECT_FALSE(opened) << path;
    if (opened) close_jitdump(opened->marker, opened->fd);
  }
  EXPECT_EQ(ReadFile(theirs), "theirs");
  // The directory must be refused before anything is created in it.
  EXPECT_FALSE(std::filesystem::exists(folder + "/j.dump"));
}

TEST(JitdumpOpenSafely, AcceptsStickyDirectoryAndOwnEarlierFile) {
  TempDir dir;
  const std::string sticky = dir.Mkdir("sticky");
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  auto a = open_jitdump(sticky + "/j.dump");
  ASSERT_TRUE(a);
  close_jitdump(a->marker, a->fd);

  // Longer than a header, so without truncation the file would still be 500 bytes at the end.
  const std::string own = dir.Write("own.dump", std::string(500, 'x'));
  auto b = open_jitdump(own);
  ASSERT_TRUE(b);
  close_jitdump(b->marker, b->fd);
  EXPECT_EQ(ReadFile(own).size(), 40u);  // truncated and rewritten
}

TEST(JitdumpOpenSafely, NewFileModeFollowsTheUmask) {
  TempDir dir;
  // A mask of 0 still gives 0644, so the mode asked for is 0644 itself; a mask of 077 cuts it to
  // 0600.
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {0, 0644}, {077, 0600}}) {
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t old = ::umask(mask);
    // The mask is printed in decimal, so 022 gives "m18.dump". Each pass needs a new name because
    // an existing file would keep its old mode.
    const std::string path = dir / ("m" + std::to_string(mask) + ".dump");
    auto opened = open_jitdump(path);
    ::umask(old);
    ASSERT_TRUE(opened);
    close_jitdump(opened->marker, opened->fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want) << mask;
  }
}

}  // namespace
}  // namespace lumetra::agent
