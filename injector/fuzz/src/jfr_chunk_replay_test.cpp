// Replays the seed inputs of the JFR fuzzer through the same input function,
// so that the normal build compiles and runs it. The crafted seeds are made
// here too: LUM_WRITE_JFR_SEEDS=<folder> writes them as files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/jfr_chunk_input.h"
#include "injector/src/jfr_parser/chunk_builder.h"

// Declared by hand because the fuzzer's source has no header; the signature must match the
// definition there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lumetra::injector::fuzz {
namespace {

namespace fs = std::filesystem;
using jfr::testing::ByteWriter;
using jfr::testing::ChunkBuilder;
using jfr::testing::ClassSpec;

const fs::path corpus_folder = fs::path(LUMETRA_SOURCE_DIR) / "injector" / "fuzz" / "corpus" / "jfr_chunk";

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The field specs below name their types by class id, and ids such as 100 and 108 come from the
// primitive classes put in front here.
std::vector<ClassSpec> with(std::vector<ClassSpec> extra) {
  auto classes = jfr::testing::primitive_classes();
  classes.insert(classes.end(), extra.begin(), extra.end());
  return classes;
}

// The crafted seeds, by file name ("<outcome>-<what>.bin").
std::map<std::string, std::vector<std::uint8_t>> crafted_seeds() {
  std::map<std::string, std::vector<std::uint8_t>> seeds;
  for (bool compressed : {false, true}) {
    const std::string z = compressed ? "-compressed" : "";
    // Each call makes a fresh builder, so a seed can damage its own copy without touching the
    // others.
    auto pooled = [&] {
      ChunkBuilder b(compressed);
      b.set_classes(with({{200, "java.lang.Thread", {{"javaName", 108}, {"osThreadId", 101}}, {}},
                          {201, "test.Sample",
                           {{"startTime", 101}, {"thread", 200, true}, {"name", 108, true}, {"tags", 100, false, true},
                            {"c", 103}, {"f", 106}, {"d", 107}, {"b", 105}, {"s", 102}, {"y", 104}},
                           {}}}));
      auto str = [&](const std::string& s) {
        ByteWriter w(compressed);
        w.utf8(s);
        return w.bytes;
      };
      // A pool entry holds its fields in the order of the class: javaName, then osThreadId.
      ByteWriter t(compressed);
      t.utf8("main").i64(11);
      b.add_checkpoint({{108, {{1, str("old")}, {2, str("two")}}}, {200, {{5, t.bytes}}}});
      // Key 1 of the string pool is now defined in two checkpoints with different texts. The
      // outcome shows only that this is accepted, not which text is used.
      b.add_checkpoint({{108, {{1, str("first")}}}});
      auto e = b.body();
      // The body follows the field order of test.Sample: startTime, key 5 of the thread pool, key
      // 1 of the string pool, then tags as a count of 2 with the elements 7 and 8.
      e.i64(1000).i64(5).i64(1).i32(2).i32(7).i32(8);
      // Field c, and s below, take a varint in the compressed form and two fixed bytes otherwise.
      // The wrong form would shift every field after it.
      if (compressed) {
        e.varint(0x41);
      } else {
        e.u16(0x41);
      }
      e.u32(0x3FC00000).u64(0).u8(1);
      if (compressed) {
        e.varint(3);
      } else {
        e.u16(3);
      }
      e.u8(4);
      b.add_event(201, e);
      return b;
    };
    seeds["ok-pools-and-events" + z] = pooled().build();
    {
      auto b = pooled();
      b.set_checkpoint_delta(1, -1);  // lands inside the first checkpoint
      seeds["chunk-checkpoint-chain-broken" + z] = b.build();
    }
    for (bool with_bytes : {false, true}) {
      ChunkBuilder b(compressed);
      std::vector<jfr::testing::FieldSpec> fields;
      if (with_bytes) fields.emplace_back("v", 100);
      // The class contains itself by value, not through a pool, so decoding has no natural end.
      // Without v a level uses up no bytes, and running out of input cannot stop the recursion;
      // with v each level takes one of the 80 integers.
      fields.emplace_back("next", 300);
      b.set_classes(with({{300, "test.Node", fields, {}}}));
      auto body = b.body();
      for (int i = 0; i < 80 && with_bytes; ++i) body.i32(i);
      b.add_event(300, body);
      seeds[std::string("event-self-recursive") + (with_bytes ? "-with-bytes" : "") + z] = b.build();
    }
    // Neither size can carry the walk forward by itself. For -8 the minus sign becomes part of the
    // name, "event-record-size-8", and the text before the first dash is still "event".
    for (std::int32_t size : {0, -8}) {
      ChunkBuilder b(compressed);
      b.set_classes(with({{200, "test.E", {{"v", 100}}, {}}}));
      b.add_event(200, b.body().i32(1));
      b.add_raw_record(size, 200, {0, 0, 0, 1});
      seeds["event-record-size" + std::to_string(size) + z] = b.build();
    }
    {
      ChunkBuilder b(compressed);
      b.set_classes(with({{200, "test.E", {{"a", 100, false, true}}, {}}}));
      // The count claims 2147483647 elements but only one follows, so memory must not be reserved
      // on the word of the count.
      b.add_event(200, b.body().i32(0x7FFFFFFF).i32(1));
      seeds["event-array-count-max" + z] = b.build();
    }
    {
      ChunkBuilder b(compressed);
      b.set_classes(with({{200, "test.E", {{"s", 108}}, {}}}));
      // The length after the leading byte is -1; taken as an unsigned 32-bit size it would be
      // 4294967295.
      b.add_event(200, b.body().u8(3).i32_wide(-1));
      seeds["event-string-length-minus-one" + z] = b.build();
    }
    {
      ByteWriter w(compressed);
      // Two strings, then the root element: name index 0, no attributes, one child. Each element
      // below has name index 1 and one child, except the last, whose child count is 0, so a reader
      // that recurses needs a limit on depth.
      w.i32(2).utf8("root").utf8("region").i32(0).i32(0).i32(1);
      for (int i = 0; i < 10000; ++i) w.i32(1).i32(0).i32(i + 1 < 10000 ? 1 : 0);
      ChunkBuilder b(compressed);
      b.set_raw_metadata(w.bytes);
      seeds["chunk-metadata-nested-10000" + z] = b.build();
    }
    {
      ChunkBuilder b(compressed);
      b.set_classes(with({{200, "test.E", {{"v", 100}}, {}}}));
      b.add_event(200, b.body().i32(3));
      b.add_event(777, b.body().i32(3));
      // The declared size is far beyond the real bytes, yet the expected outcome is "event": the
      // chunk has to load, and the failure has to come from walking its records, where type 777 is
      // not among the classes added here.
      b.set_declared_size(std::int64_t{1} << 62);
      seeds["event-chunk-size-2-62" + z] = b.build();
    }
  }
  {
    // A checkpoint that points back at an earlier one.
    ChunkBuilder b;
    b.set_classes(with({}));
    // The two checkpoints are adjacent, so going back 41 bytes from the second lands exactly on
    // the first. That distance holds only for fixed-width fields, so this seed cannot share the
    // loop over both forms.
    b.add_checkpoint({});
    b.add_checkpoint({});
    // Each empty checkpoint here is 4+8+8+8+8+1+4 = 41 bytes.
    b.set_checkpoint_delta(1, -41);
    seeds["chunk-checkpoint-loop"] = b.build();
  }
  return seeds;
}

TEST(jfr_chunk_fuzz_replay, crafted_seeds_give_their_named_outcome) {
  const char* out = std::getenv("LUM_WRITE_JFR_SEEDS");
  for (const auto& [name, bytes] : crafted_seeds()) {
    SCOPED_TRACE(name);
    // The expected outcome is the name up to its first dash: "chunk-checkpoint-loop" gives
    // "chunk". A mismatch does not stop the test, so the seed is still written below.
    EXPECT_EQ(std::string(jfr_input_outcome_name(process_jfr_chunk_input(bytes))), name.substr(0, name.find('-')));
    if (out) {
      // The stream does not create folders, so the one named in the variable must already exist.
      std::ofstream file(fs::path(out) / (name + ".bin"), std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

std::vector<fs::path> seed_files() {
  std::vector<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(corpus_folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".bin") seeds.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes every run replay the seeds in the same order.
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

TEST(jfr_chunk_fuzz_replay, seeds_give_their_named_outcome) {
  const auto seeds = seed_files();
  // Without this check an empty corpus would skip the loop below.
  ASSERT_GE(seeds.size(), 10U) << corpus_folder;
  std::vector<std::string> seen;
  for (const auto& seed : seeds) {
    const std::string name = seed.filename().string();
    SCOPED_TRACE(name);
    const std::string expected = name.substr(0, name.find('-'));
    const auto bytes = read_file(seed);
    EXPECT_EQ(std::string(jfr_input_outcome_name(process_jfr_chunk_input(bytes))), expected);
    seen.push_back(expected);
    // The same bytes go through the libFuzzer entry too, which drops the outcome and returns 0, so
    // this mainly checks that the entry links and does not throw.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
  for (const char* outcome : {"ok", "chunk", "event"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), outcome), seen.end()) << outcome;
  }
  // A real chunk is among the seeds.
  EXPECT_TRUE(std::any_of(seeds.begin(), seeds.end(),
                          [](const fs::path& p) { return p.filename().string().starts_with("ok-real"); }));
}

TEST(jfr_chunk_fuzz_replay, prefixes_of_the_seeds_are_handled) {
  for (const auto& seed : seed_files()) {
    SCOPED_TRACE(seed.filename().string());
    const auto bytes = read_file(seed);
    // Every prefix of the small seeds; 200 spread over the large ones.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 200);
    // A seed of 50,000 bytes gives a step of 250 and 201 lengths, from 0 to the whole file. The
    // minimum step of 1 keeps the loop moving for seeds under 200 bytes.
    for (std::size_t length = 0; length <= bytes.size(); length += step) {
      // A cut may fall anywhere, so no particular outcome is expected; what fails here is an
      // exception, such as the one for a walk that stops advancing.
      EXPECT_NO_THROW((void)process_jfr_chunk_input({bytes.data(), length})) << length;
    }
  }
}

}  // namespace
}  // namespace lumetra::injector::fuzz
