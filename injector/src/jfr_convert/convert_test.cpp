// The conversion driver on crafted recordings: discovery, the special event
// handlers, failed files, the recordings table, the messages and the schema
// beside the program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include "injector/src/jfr_convert/convert.h"
#include "injector/src/jfr_parser/chunk_builder.h"
#include "injector/src/parquet/testing_tables.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

namespace fs = std::filesystem;
using jfr::testing::ByteWriter;
using jfr::testing::ChunkBuilder;
using jfr::testing::Element;

// Runs the conversion on recordings built byte by byte and checks the resulting tables with SQL
// queries. Helpers describe a small set of event classes, write event bodies to match, wrap them
// into chunks and join chunks into files; convert() then runs the driver with the built-in schema
// and captures both message streams. One test races the conversion against a second process that
// keeps renaming its input, and another runs a copied program to check the schema lookup beside
// it. The field order in classes() and the write order in the event helpers must agree, since the
// event bytes carry no field names.
constexpr std::int64_t kInt = 100, kLong = 101, kString = 108;
// Ids of the classes that classes() adds. Fields name their type by such an id and events are
// written under one, so they must differ from each other and from those of the primitive classes.
constexpr std::int64_t kTimestamp = 900, kJvmInfo = 400, kProperty = 401, kWhen = 402, kSpace = 403, kSummary = 404;

// An annotation names its class by id, as text. The reader needs it to learn the unit of a number.
Element timestamp(const std::string& unit) {
  return Element{"annotation", {{"class", std::to_string(kTimestamp)}, {"value", unit}}, {}};
}

// The metadata shared by all chunks here. A field added, removed or moved in a class needs the
// same change in the helper that writes its events.
std::vector<jfr::testing::ClassSpec> classes() {
  auto c = jfr::testing::primitive_classes();
  c.push_back({kTimestamp, "jdk.jfr.Timestamp", {}, {}});
  // The two times differ in unit on purpose: ticks for the event's own start, milliseconds since
  // the epoch for the start of the JVM.
  c.push_back({kJvmInfo,
               "jdk.JVMInformation",
               {{"startTime", kLong, false, false, {timestamp("TICKS")}},
                {"jvmName", kString},
                {"pid", kLong},
                {"jvmStartTime", kLong, false, false, {timestamp("MILLISECONDS_SINCE_EPOCH")}}},
               {}});
  c.push_back({kProperty, "jdk.InitialSystemProperty", {{"startTime", kLong}, {"key", kString}, {"value", kString}}, {}});
  // The text sits one level down, which gives the path when.when that the GC handler resolves.
  c.push_back({kWhen, "jdk.types.GCWhen", {{"when", kString}}, {}});
  c.push_back({kSpace,
               "jdk.types.VirtualSpace",
               {{"start", kLong}, {"committedEnd", kLong}, {"committedSize", kLong}, {"reservedEnd", kLong},
                {"reservedSize", kLong}},
               {}});
  // `when` is stored as an index into the constant pool that chunk() adds, whereas `heapSpace`
  // lies inline as its five numbers.
  c.push_back({kSummary,
               "jdk.GCHeapSummary",
               {{"startTime", kLong}, {"gcId", kInt}, {"when", kWhen, true}, {"heapUsed", kLong}, {"heapSpace", kSpace}},
               {}});
  return c;
}

// A chunk of the classes above; `events` adds its events; the chunk starts
// at `start_nanos` and lasts `duration`.
std::vector<std::uint8_t> chunk(const std::function<void(ChunkBuilder&)>& events,
                                std::int64_t start_nanos = 1700000000000000000, std::int64_t duration = 1000000) {
  ChunkBuilder b;
  b.set_classes(classes());
  // The bytes of one GCWhen value, which consist of its single string.
  auto text = [](const std::string& s) {
    ByteWriter w;
    w.utf8(s);
    return w.bytes;
  };
  // Pool entries 0, 1 and 2 are what heap_summary() takes as `when`. The third is a phase that the
  // handler takes for neither half.
  b.add_checkpoint({{kWhen, {{0, text("Before GC")}, {1, text("After GC")}, {2, text("During GC")}}}});
  events(b);
  auto bytes = b.build();
  // Start and duration of the chunk header, big-endian at bytes 32 and 40.
  for (int i = 0; i < 8; ++i) {
    // Writes the highest byte first: the shift is 56 for i = 0 and 0 for i = 7. A start of
    // 1000000000, which is 0x3b9aca00, leaves bytes 32 to 35 zero and puts 3b 9a ca 00 into bytes
    // 36 to 39. The cast to unsigned comes before the shift so that the bit pattern is what gets
    // moved.
    bytes[32 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(start_nanos) >> (56 - 8 * i));
    bytes[40 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(duration) >> (56 - 8 * i));
  }
  return bytes;
}

// Values in field order: startTime, jvmName, pid, jvmStartTime. The last one shows up in the
// recordings table as 1700000000123000000 ns.
void jvm_information(ChunkBuilder& b, std::int64_t pid) {
  auto e = b.body();
  e.i64(5000).utf8("TestVM").i64(pid).i64(1700000000123);
  b.add_event(kJvmInfo, e);
}

// Values in field order: startTime, key, value.
void property(ChunkBuilder& b, const std::string& key, const std::string& value) {
  auto e = b.body();
  e.i64(5000).utf8(key).utf8(value);
  b.add_event(kProperty, e);
}

// `when` is the pool index, not the text. The last five numbers are the heap space: start,
// committedEnd, committedSize as twice `used`, then -1 for reservedEnd and reservedSize, which as
// an address has all 64 bits set.
void heap_summary(ChunkBuilder& b, std::int32_t gc_id, std::int64_t when, std::int64_t used) {
  auto e = b.body();
  e.i64(5000).i32(gc_id).i64(when).i64(used).i64(0x1000).i64(0x2000).i64(used * 2).i64(-1).i64(-1);
  b.add_event(kSummary, e);
}

// A recording is simply its chunks one after the other, so joining their bytes gives a file of
// several chunks.
void write_file(const fs::path& path, const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::string bytes;
  for (const auto& c : chunks) bytes.append(c.begin(), c.end());
  lumetra::testsupport::WriteFile(path.string(), bytes);
}

using testing::query_lines;

// The table as text to put after FROM in a query.
std::string table(const fs::path& out, const std::string& name) { return testing::table_source(out, name); }

// Parsed from the built-in text, so that no schema file near the test program can change the
// results.
jfr::JfrSchema builtin_schema() { return std::move(*jfr::parse_jfr_schema(jfr::default_jfr_schema())); }

// What one run returned and what it wrote to each of its two streams.
struct Conversion {
  Status status = Ok();
  std::string out;
  std::string err;
};

// Calls the overload that takes a schema, which leaves the search beside the program to the tests
// that run a copy.
Conversion convert(const fs::path& in, const fs::path& out) {
  std::ostringstream o, e;
  Conversion run;
  run.status = convert_jfr_directory(builtin_schema(), in.string(), out.string(), o, e);
  run.out = o.str();
  run.err = e.str();
  return run;
}

// The tables are created before the first recording is read, so they exist, with their columns,
// even when there is nothing to convert.
TEST(jfr_convert, empty_directory_gives_every_table_without_rows) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  const Conversion run = convert(in, out);
  ASSERT_TRUE(run.status) << run.status.error().message;
  EXPECT_EQ(run.out, "Parsed all 0 JFR recording(s)\nWrote parquet output to " + out.string() + "\n");
  EXPECT_EQ(run.err, "");
  std::size_t tables = 0;
  for (const auto& entry : fs::directory_iterator(out / "events")) {
    ++tables;
    EXPECT_EQ(query_lines("SELECT count(*) FROM read_parquet(" + testing::sql_path(entry.path()) + ")"),
              std::vector<std::string>{"0"});
  }
  // One file for each table of the built-in schema. The recordings table is not among them and is
  // queried by itself below.
  EXPECT_EQ(tables, 17U);
  EXPECT_EQ(query_lines("SELECT count(*) FROM " + table(out, "jfr_recordings")), std::vector<std::string>{"0"});
}

TEST(jfr_convert, discovery_ignores_other_entries_and_keeps_broken_files) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  const auto good = chunk([](ChunkBuilder& b) { jvm_information(b, 77); });
  // Only this file and broken.jfr count as recordings. The other entries of the directory fail on
  // the case of the extension, the leading dot, or being a directory or a link.
  write_file(in / "good.jfr", {good});
  write_file(in / "trace.JFR", {good});
  write_file(in / ".jfr", {good});
  write_file(tmp / "elsewhere.jfr", {good});
  fs::create_directory(in / "sub.jfr");
  fs::create_symlink(tmp / "elsewhere.jfr", in / "link.jfr");
  // Has the right name but not the content, so it is listed, gets an id and fails in the reader.
  lumetra::testsupport::WriteFile((in / "broken.jfr").string(), "this is not a recording");

  const Conversion run = convert(in, out);
  ASSERT_TRUE(run.status) << run.status.error().message;
  // With a failure the count of parsed files moves to the error stream, which leaves only the
  // closing line here.
  EXPECT_EQ(run.out, "Wrote parquet output to " + out.string() + "\n");
  // The id of each file is its place in the listing, which is not sorted.
  const auto ids = query_lines("SELECT recording_id, source_jfr_relative_path FROM " + table(out, "jfr_recordings") +
                         " ORDER BY source_jfr_relative_path");
  // Two rows show that the skipped entries are not merely marked as failed but absent.
  ASSERT_EQ(ids.size(), 2U);
  // The id is the text before the first bar of a row such as "0|broken.jfr". It is read from the
  // result because the listing may give either order.
  const std::string broken_id = ids[0].substr(0, ids[0].find('|'));
  EXPECT_EQ(ids[0], broken_id + "|broken.jfr");
  EXPECT_EQ(ids[1], (broken_id == "0" ? "1" : "0") + std::string("|good.jfr"));
  const std::string reader_text = "Invalid format";  // the reader's text for a wrong magic
  EXPECT_EQ(run.err, "Failed to parse JFR recording " + (in / "broken.jfr").string() + " (recording_id=" + broken_id +
                         "): " + reader_text +
                         "; rows parsed before the error are retained, so data for this recording may be partial\n"
                         "Parsed 1 of 2 JFR recording(s); 1 recording(s) failed\n");
  // The broken file fails before a chunk header is read, so its times stay NULL. For the good one
  // the end is the start plus the duration of 1000000 ns.
  EXPECT_EQ(query_lines("SELECT source_jfr_relative_path, jvm_pid, jvm_start_epoch_ns, recording_start_epoch_ns, "
                  "recording_end_epoch_ns, parse_complete, parse_error FROM " +
                  table(out, "jfr_recordings") + " ORDER BY 1"),
            (std::vector<std::string>{"broken.jfr|NULL|NULL|NULL|NULL|false|" + reader_text,
                                      "good.jfr|77|1700000000123000000|1700000000000000000|1700000000001000000|true|NULL"}));
  EXPECT_EQ(query_lines("SELECT jvm_name, jvm_pid FROM " + table(out, "jfr_jvm_information")),
            std::vector<std::string>{"TestVM|77"});
}

TEST(jfr_convert, file_names_that_are_not_utf8) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  // The byte e9 cannot stand alone before a dot in UTF-8, so the table shows the replacement
  // character, encoded as ef bf bd, in its place.
  write_file(in / "caf\xe9.jfr", {chunk([](ChunkBuilder& b) { jvm_information(b, 1); })});
  const Conversion run = convert(in, out);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(query_lines("SELECT source_jfr_relative_path FROM " + table(out, "jfr_recordings")),
            std::vector<std::string>{"caf\xef\xbf\xbd.jfr"});
}

TEST(jfr_convert, a_file_that_fails_midway_keeps_its_earlier_rows) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  auto first = chunk([](ChunkBuilder& b) { property(b, "a", "1"); });
  // Starts one second after the first chunk, so a start taken from the wrong chunk would show in
  // the recordings table.
  auto second = chunk([](ChunkBuilder& b) { property(b, "b", "2"); }, 1700000001000000000);
  second.resize(second.size() - 10);  // the second chunk ends early
  write_file(in / "cut.jfr", {first, second});
  const Conversion run = convert(in, out);
  // A failed file does not fail the run; the message and the row tell of it.
  ASSERT_TRUE(run.status);
  EXPECT_NE(run.err.find("Failed to parse JFR recording " + (in / "cut.jfr").string() + " (recording_id=0): "),
            std::string::npos);
  // The first chunk was complete, so its row stays although the file ended in an error.
  EXPECT_EQ(query_lines("SELECT property_key FROM " + table(out, "jfr_initial_system_property")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(query_lines("SELECT recording_start_epoch_ns, parse_complete, parse_error IS NOT NULL FROM " +
                  table(out, "jfr_recordings")),
            std::vector<std::string>{"1700000000000000000|false|true"});
}

TEST(jfr_convert, repeated_events_and_the_gc_summary_pairs) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  // Three chunks, each repeating the JVM information and a property; the
  // chunks start at 1, 2 and 3 seconds and last 0.5 s.
  std::vector<std::vector<std::uint8_t>> chunks;
  for (int n = 0; n < 3; ++n) {
    // `n` is captured by value. The chunks carry the process ids 100, 101 and 102, of which only
    // the first may reach the tables.
    chunks.push_back(chunk(
        [n](ChunkBuilder& b) {
          jvm_information(b, 100 + n);
          property(b, "java.home", "/jdk");
          if (n == 0) {
            property(b, "java.home", "/jdk");
            heap_summary(b, 1, 0, 10);   // before, never after
            heap_summary(b, 2, 0, 20);   // first before
            heap_summary(b, 3, 2, 30);   // neither phase
          }
          if (n == 1) {
            heap_summary(b, 2, 0, 21);   // second before
            heap_summary(b, 2, 1, 22);   // after
            heap_summary(b, 3, 1, 31);   // after without before
          }
        },
        (n + 1) * 1000000000LL, 500000000));
  }
  write_file(in / "one.jfr", chunks);
  // Reuses the key and a GC id of the other file, so state kept from one file to the next would
  // drop the property or complete a false pair.
  write_file(in / "two.jfr", {chunk([](ChunkBuilder& b) {
               property(b, "java.home", "/other");
               heap_summary(b, 1, 1, 11);  // the first file's before does not carry over
             })});
  const Conversion run = convert(in, out);
  ASSERT_TRUE(run.status) << run.status.error().message;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Parsed all 2 JFR recording(s)\nWrote parquet output to " + out.string() + "\n");

  // Looked up by name, since either file may come first in the listing.
  const auto one = query_lines("SELECT recording_id FROM " + table(out, "jfr_recordings") +
                         " WHERE source_jfr_relative_path = 'one.jfr'")[0];
  EXPECT_EQ(query_lines("SELECT recording_id, jvm_pid FROM " + table(out, "jfr_jvm_information")),
            std::vector<std::string>{one + "|100"});
  // The key was written four times in one.jfr and yields one row; the same key in two.jfr yields
  // its own.
  EXPECT_EQ(query_lines("SELECT property_value FROM " + table(out, "jfr_initial_system_property") + " ORDER BY 1"),
            (std::vector<std::string>{"/jdk", "/other"}));
  // The start comes from the first chunk and the end from the last: 3 s plus 0.5 s. The process id
  // is that of the first event.
  EXPECT_EQ(query_lines("SELECT recording_start_epoch_ns, recording_end_epoch_ns, jvm_pid FROM " +
                  table(out, "jfr_recordings") + " WHERE recording_id = " + one),
            std::vector<std::string>{"1000000000|3500000000|100"});
  // Only GC 2 has both halves, and they come from chunk two: 21 has replaced the 20 of chunk one.
  // The committed size is 2 * 22 = 44, and the reserved end of -1 prints as an unsigned address.
  EXPECT_EQ(query_lines("SELECT recording_id, gc_id, before_used_bytes, after_used_bytes, before_heap_space_start_address, "
                  "after_heap_space_committed_size_bytes, after_heap_space_reserved_end_address FROM " +
                  table(out, "jfr_gc_heap_summary")),
            std::vector<std::string>{one + "|2|21|22|0x0000000000001000|44|0xffffffffffffffff"});
}

// The owner of the input directory, another user when the test runs as
// root, swaps each recording for a link to a root-only recording or for a
// FIFO and back, without pause, while the conversion runs. Whatever the
// timing, nothing is read through a link, no FIFO holds the conversion up,
// and every recording either converts or fails as what it was when opened.
TEST(jfr_convert, recordings_swapped_for_links_and_fifos_meanwhile_are_refused) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path in = tmp.Mkdir("in"), out = tmp / "out";
  // Without root the test still runs the race, but as a single user who owns everything.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  // Others may pass through this directory but not list it, which the swapping process needs to
  // reach the input once it is no longer root.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const fs::path secret = tmp / "secret.jfr";
  // The process id 999 is the marker: it reaches a table only if a link to this file was followed.
  write_file(secret, {chunk([](ChunkBuilder& b) { jvm_information(b, 999); })});
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const auto plain = chunk([](ChunkBuilder& b) { jvm_information(b, 1); });
  constexpr int kFiles = 300;
  std::vector<std::string> fifos;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = in / ("rec" + std::to_string(i) + ".jfr");
    // These names lack the extension, so the listing skips them until a swap puts their content
    // under a recording's name.
    const fs::path other = in / ("alt" + std::to_string(i));
    write_file(file, {plain});
    // Every third partner is a FIFO, 100 in all; the other 200 are links to the secret recording.
    if (i % 3 == 0) {
      ASSERT_EQ(::mkfifo(other.c_str(), 0644), 0);
      fifos.push_back(other.string());
    } else {
      fs::create_symlink(secret, other);
    }
    // lchown changes a link itself; chown would follow it and give the secret file away.
    ASSERT_EQ(::lchown(file.c_str(), owner, group), 0);
    ASSERT_EQ(::lchown(other.c_str(), owner, group), 0);
  }
  ASSERT_EQ(::chown(in.c_str(), owner, group), 0);

  // The child reports through this pipe whether it could open the directory, so the conversion
  // starts only once the swapper is known to have got that far.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::close(ready[0]);
    // The user id goes last: without root the process could no longer change its groups.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(owner) != 0)) ::_exit(3);
    const int dir = ::open(in.c_str(), O_RDONLY | O_DIRECTORY);
    (void)!::write(ready[1], dir >= 0 ? "y" : "n", 1);
    if (dir < 0) ::_exit(4);
    // Has no end of its own; the parent kills the process.
    for (;;) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string file = "rec" + std::to_string(i) + ".jfr", other = "alt" + std::to_string(i);
        ::renameat2(dir, file.c_str(), dir, other.c_str(), RENAME_EXCHANGE);
      }
    }
  }
  ::close(ready[1]);
  char answer = 0;
  // A child that exits before writing closes the last write end, since the parent closed its own
  // first. The read then returns 0 instead of waiting.
  const bool reached = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  ::close(ready[0]);
  // Waits after the kill, so no rename can still happen once this returns.
  const auto stop_swapper = [&] {
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
  };
  if (!reached) {
    stop_swapper();
    GTEST_SKIP() << "the directory's owner cannot reach " << in.string();
  }

  // Runs in its own thread so that the wait below can time out.
  auto conversion = std::async(std::launch::async, [&] { return convert(in, out); });
  // Reached only if the conversion hangs. The future of std::async waits for its thread when
  // destroyed, so a stuck reader has to be released or the test itself would not end.
  if (conversion.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    stop_swapper();
    // A reader stuck on a FIFO gets a writer, and so its end of file; the
    // FIFOs left at recordings' names are met later and let go the same way.
    do {
      for (const auto& fifo : fifos) {
        // After the swaps a FIFO may lie under either name of its pair, so both are tried: "alt12"
        // gives the number 12 and with it "rec12.jfr".
        for (const fs::path& name : {fs::path(fifo), in / ("rec" + fifo.substr(fifo.rfind("alt") + 3) + ".jfr")}) {
          // Opening a FIFO this way fails at once if nobody reads it. If somebody does, the open
          // and the close give that reader its end of file.
          const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      }
    } while (conversion.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    ADD_FAILURE() << "the conversion was still running two minutes on";
  }
  stop_swapper();
  const Conversion run = conversion.get();
  // Refused recordings are failures of single files, so the run as a whole still succeeds.
  ASSERT_TRUE(run.status) << run.status.error().message;

  EXPECT_EQ(query_lines("SELECT count(*) FROM " + table(out, "jfr_jvm_information") + " WHERE jvm_pid <> 1"),
            std::vector<std::string>{"0"});
  // A plain file converts, an opened FIFO fails the type check and a link fails in the open
  // itself. Which of them occur depends on timing, so the outcomes must lie in this set but need
  // not fill it.
  const std::set<std::string> allowed = {"true|NULL", "false|not a regular file",
                                         "false|Too many levels of symbolic links (os error 40)"};
  const auto outcomes = query_lines("SELECT DISTINCT CAST(parse_complete AS VARCHAR) || '|' || coalesce(parse_error, 'NULL') FROM " +
                                    table(out, "jfr_recordings"));
  for (const auto& outcome : outcomes) EXPECT_TRUE(allowed.count(outcome)) << outcome;
  // Each recording that converted has its process id and each refused one has none, so nothing was
  // read from a file that was then reported as failed.
  EXPECT_EQ(query_lines("SELECT count(*) FROM " + table(out, "jfr_recordings") +
                        " WHERE parse_complete <> (jvm_pid IS NOT NULL)"),
            std::vector<std::string>{"0"});
}

TEST(jfr_convert, input_that_is_not_a_directory) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path file = tmp.Write("file.jfr", "x");
  // A plain file and a missing path fail with different system errors, which the driver reports
  // with the same message.
  for (const fs::path& in : {file, fs::path(tmp / "missing")}) {
    const Conversion run = convert(in, tmp / "out");
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(run.status.error().message, "JFR input path must be a directory");
  }
  // The input is checked before the output tables are created.
  EXPECT_FALSE(fs::exists(tmp / "out"));
  // A link to a directory is followed.
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_TRUE(convert(tmp / "link", tmp / "out").status);
}

// As root, another user's link in a folder open to all leads to a folder
// only root may read: its recordings are not converted into tables.
TEST(jfr_convert, input_through_another_users_link_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  lumetra::testsupport::TempDir tmp("jfr-convert-link");
  // The unprivileged user needs to pass through here to reach the shared folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const std::string shared = tmp.Mkdir("shared"), secret = tmp.Mkdir("secret");
  // Open to all, with the sticky bit, in the manner of /tmp.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  tmp.Write("secret/a.jfr", "x");
  // One link leads straight to the secret folder. The other leads to its parent, so that it stands
  // in the middle of the input path and not at its end.
  ASSERT_TRUE(lumetra::testsupport::RunUnprivileged([&] {
    return ::symlink(secret.c_str(), (shared + "/in").c_str()) == 0 &&
           ::symlink(tmp.path().c_str(), (shared + "/up").c_str()) == 0;
  }));
  for (const std::string& in : {shared + "/in", shared + "/up/secret"}) {
    SCOPED_TRACE(in);
    const Conversion run = convert(in, tmp / "out");
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().kind, ErrorKind::InvalidInput);
    // The message names the link, not the whole path: "/in" is the last part and stays whole,
    // while "/up/secret" is cut after "/up".
    EXPECT_EQ(run.status.error().message,
              "the JFR input folder's path " + in.substr(0, in.find('/', shared.size() + 1)) +
                  " is a link of another user");
  }
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Runs the check program copied into a directory of its own, so that a
// schema can lie beside it.
clitest::Output run_copy(const fs::path& program_dir, const fs::path& in, const fs::path& out) {
  clitest::RunOptions options;
  options.scratch = program_dir.string();
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return clitest::RunProgram((program_dir / "jfr_convert_check").string(), {in.string(), out.string()}, options);
}

TEST(jfr_convert, schema_beside_the_program) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  const fs::path bin = tmp.Mkdir("bin"), in = tmp.Mkdir("in");
  // The program finds its directory through /proc/self/exe, which gives the real file behind a
  // link; a copy therefore is needed to have a schema of its own beside it.
  fs::copy_file(LUM_TEST_CONVERT_CHECK, bin / "jfr_convert_check");
  write_file(in / "a.jfr", {chunk([](ChunkBuilder& b) {
               jvm_information(b, 5);
               property(b, "k", "v");
             })});

  // Without a schema file: the built-in tables.
  auto builtin = run_copy(bin, in, tmp / "out1");
  EXPECT_EQ(builtin.code, 0) << builtin.err;
  EXPECT_EQ(builtin.out, "Parsed all 1 JFR recording(s)\nWrote parquet output to " + (tmp / "out1") + "\n");
  EXPECT_TRUE(fs::exists(tmp / "out1/events/jfr_gc_heap_summary.parquet"));

  // A schema file replaces them.
  tmp.Write("bin/jfr_schema.xml", R"(<quvexJfrSchema version="1">
      <event name="jdk.InitialSystemProperty"><field name="k" source="key" type="string"/></event>
    </quvexJfrSchema>)");
  auto custom = run_copy(bin, in, tmp / "out2");
  EXPECT_EQ(custom.code, 0) << custom.err;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(tmp / "out2/events")) files.push_back(entry.path().filename());
  // The file's schema is used in place of the built-in one, not in addition, so its single event
  // makes the only table.
  EXPECT_EQ(files, std::vector<std::string>{"jfr_initial_system_property.parquet"});
  // The row has the recording id and the one declared field, whose source is the event's key. The
  // value "v" has no column.
  EXPECT_EQ(query_lines("SELECT * FROM " + table(tmp / "out2", "jfr_initial_system_property")),
            std::vector<std::string>{"0|k"});

  // A schema the reader refuses, and one that cannot be read, end the run.
  tmp.Write("bin/jfr_schema.xml", "<quvexJfrSchema/>");
  auto refused = run_copy(bin, in, tmp / "out3");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: InvalidInput: schema must define at least one event\n");
  fs::remove(bin / "jfr_schema.xml");
  // A directory of that name opens but cannot be read. Since the error is not ENOENT, the built-in
  // schema does not step in.
  fs::create_directory(bin / "jfr_schema.xml");
  auto unreadable = run_copy(bin, in, tmp / "out4");
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "Error: System: Is a directory (os error 21)\n");
  // The schema is loaded before anything is created, so neither refusal leaves an output folder.
  EXPECT_FALSE(fs::exists(tmp / "out3"));
  EXPECT_FALSE(fs::exists(tmp / "out4"));
}

TEST(jfr_convert, gc_summary_event_without_gc_id_is_refused) {
  lumetra::testsupport::TempDir tmp("jfr-convert");
  tmp.Write("jfr_schema.xml", R"(<quvexJfrSchema version="1">
      <event name="jdk.GCHeapSummary" native_handler="gc_heap_summary"><field name="used" source="heapUsed" type="uint64"/></event>
    </quvexJfrSchema>)");
  // Called directly with the temporary directory, so no copied program is needed. The schema
  // declares the handler but only a "used" column, which leaves the pairing of rows without its
  // key.
  auto schema = load_jfr_schema(tmp.path());
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(schema.error().message, "gc_heap_summary event 'jdk.GCHeapSummary' must have a field named gc_id");
}

}  // namespace
}  // namespace lumetra::injector
