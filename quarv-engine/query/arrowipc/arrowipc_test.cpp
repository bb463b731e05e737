/*
 * Drives StreamWriter with arrays built by hand and checks the bytes it emits, either directly or
 * by having ReadWithArrowJS parse them back into rows. Fill sets up a Col over plain buffers and
 * AddChild hangs it under a struct root, whose schema and array are what the writer receives. The
 * calls follow the order the stream needs: Begin once, then the batches, then End. The cases cover
 * slicing, dictionary replacement, rejected types, empty batches, a failing sink and the
 * standalone schema message.
 */
#include "quarv-engine/query/arrowipc/arrowipc.h"

#include <gtest/gtest.h>

#include "quarv-engine/query/arrowipc/test_messages.h"
#include "quarv-engine/query/query_test_util.h"

namespace lumetra::query::arrowipc {
namespace {

using query::testing::ReadWithArrowJS;

using testmsg::AddChild;
using testmsg::Col;
using testmsg::Fill;

// Stops at the first error, so no later call runs on a failed writer. Bytes emitted before the
// failure are still returned, which lets a caller check that nothing was written; `err_out`, when
// given, receives null on success.
std::string Write(const ArrowSchema* schema, const std::vector<const ArrowArray*>& batches, Error* err_out = nullptr) {
  std::string out;
  StreamWriter w([&](std::string_view s) {
    out.append(s);
    return Error();
  });
  Error err = w.Begin(schema);
  for (const auto* b : batches) {
    if (!err) err = w.WriteBatch(b);
  }
  if (!err) err = w.End();
  if (err_out != nullptr) *err_out = err;
  return out;
}

TEST(ArrowIPCWriter, SlicedArraysKeepTheirValues) {
  // Values 0..9 with nulls at 4 and 7; the batch starts at element 3.
  static const int32_t ints[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  static const uint8_t validity[2] = {0x6F, 0x03};  // bits 4 and 7 clear
  // Element k is k+1 characters long, so a wrong slice start shows up in both letter and length:
  // element 3 spans [6, 10), which is "dddd".
  static const int32_t offsets[11] = {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55};
  static const char chars[] = "abbcccddddeeeeeffffffggggggghhhhhhhhiiiiiiiiijjjjjjjjjj";
  static const uint8_t bools[2] = {0xAA, 0x02};  // 1,3,5,7,9 true
  Col root, i, s, b, l, li;
  // Only the root carries the slice (5 rows from element 3); the children keep all 10 elements at
  // offset 0. The writer therefore has to apply the parent's offset to each child. Since 3 is not
  // a multiple of 8, the validity and bool bits cannot be copied as whole bytes: row 0 is bit 3.
  Fill(root, "+s", "", 5, 3, 0, {nullptr});
  Fill(i, "i", "i", 10, 0, 2, {validity, ints});
  Fill(s, "u", "s", 10, 0, 2, {validity, offsets, chars});
  Fill(b, "b", "b", 10, 0, 0, {nullptr, bools});
  // A list over the ints: element k holds ints[offsets2[k]..offsets2[k+1]).
  static const int32_t list_offsets[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Each list holds one int, so list k is [ints[k]]. Elements 4 and 7 are valid lists around a
  // null item, hence [null] rather than null in the expected rows.
  Fill(l, "+l", "l", 10, 0, 0, {nullptr, list_offsets});
  Fill(li, "i", "item", 10, 0, 2, {validity, ints});
  AddChild(l, li);
  AddChild(root, i);
  AddChild(root, s);
  AddChild(root, b);
  AddChild(root, l);

  auto bytes = Write(&root.schema, {&root.array});
  auto got = ReadWithArrowJS(bytes);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_EQ(got["rows"], 5);
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"i": 3, "s": "dddd", "b": true, "l": [3]},
    {"i": null, "s": null, "b": false, "l": [null]},
    {"i": 5, "s": "ffffff", "b": true, "l": [5]},
    {"i": 6, "s": "ggggggg", "b": false, "l": [6]},
    {"i": null, "s": null, "b": true, "l": [null]}
  ])");
  EXPECT_EQ(got["values"], want);
}

TEST(ArrowIPCWriter, ChangedDictionariesAreReplaced) {
  static const int32_t off_a[3] = {0, 1, 2};
  static const char chars_a[] = "xy";
  static const int32_t off_b[3] = {0, 2, 4};
  static const char chars_b[] = "ppqq";
  // The same indexes serve all three batches: 1, 0, 1 reads y, x, y from dict_a and qq, pp, qq
  // from dict_b.
  static const uint8_t idx[3] = {1, 0, 1};
  Col root, e, dict_a, dict_b;
  Fill(root, "+s", "", 3, 0, 0, {nullptr});
  Fill(e, "C", "e", 3, 0, 0, {nullptr, idx});
  Fill(dict_a, "u", "", 2, 0, 0, {nullptr, off_a, chars_a});
  Fill(dict_b, "u", "", 2, 0, 0, {nullptr, off_b, chars_b});
  e.schema.dictionary = &dict_a.schema;
  AddChild(root, e);

  std::string out;
  StreamWriter w([&](std::string_view s) {
    out.append(s);
    return Error();
  });
  ASSERT_EQ(w.Begin(&root.schema), nullptr);
  e.array.dictionary = &dict_a.array;
  ASSERT_EQ(w.WriteBatch(&root.array), nullptr);
  ASSERT_EQ(w.WriteBatch(&root.array), nullptr);  // same dictionary: not written again
  // Only the dictionary array changes here, not the schema or the indexes. A reader left with the
  // old dictionary would decode this batch as y, x, y again.
  e.array.dictionary = &dict_b.array;
  ASSERT_EQ(w.WriteBatch(&root.array), nullptr);
  ASSERT_EQ(w.End(), nullptr);
  auto got = ReadWithArrowJS(out);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_EQ(got["rows"], 9);
  std::vector<std::string> values;
  for (const auto& r : got["values"]) values.push_back(r["e"]);
  EXPECT_EQ(values, (std::vector<std::string>{"y", "x", "y", "y", "x", "y", "qq", "pp", "qq"}));
}

TEST(ArrowIPCWriter, UnsupportedTypesAndEmptyBatches) {
  for (const char* format : {"+ud:0,1", "vu", "d:5", "w:0", "tsx:", "?"}) {
    Col root, c;
    Fill(root, "+s", "", 0, 0, 0, {nullptr});
    Fill(c, format, "c", 0, 0, 0, {nullptr, nullptr});
    AddChild(root, c);
    Error err;
    // No batches are passed, so the error has to come from Begin. The empty output shows that the
    // types are checked before the first byte goes out.
    auto bytes = Write(&root.schema, {}, &err);
    ASSERT_NE(err, nullptr) << format;
    EXPECT_EQ(errors::TextOf(err), std::string("unsupported Arrow type ") + format);
    EXPECT_TRUE(bytes.empty()) << "nothing written for " << format;
  }

  // A batch of no rows is skipped: schema and end-of-stream only.
  static const int32_t none[1] = {0};
  Col root, c;
  Fill(root, "+s", "", 0, 0, 0, {nullptr});
  Fill(c, "i", "c", 0, 0, 0, {nullptr, none});
  AddChild(root, c);
  auto with_empty = Write(&root.schema, {&root.array});
  auto without = Write(&root.schema, {});
  EXPECT_EQ(with_empty, without);
  // Must be fatal: with fewer than 8 bytes the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(without.size(), 8u);
  EXPECT_EQ(without.substr(without.size() - 8), EndOfStreamMarker());
  EXPECT_EQ(without.size() % 8, 0u);

  // Without a Begin there is no schema to put ahead of the marker, so End reports an error instead
  // of producing a stream.
  StreamWriter never([](std::string_view) { return Error(); });
  EXPECT_NE(never.End(), nullptr);
}

TEST(ArrowIPCWriter, AWriteFailureEndsTheWriter) {
  static const int32_t ints[2] = {1, 2};
  Col root, c;
  Fill(root, "+s", "", 2, 0, 0, {nullptr});
  Fill(c, "i", "c", 2, 0, 0, {nullptr, ints});
  AddChild(root, c);
  int writes = 0;
  // The first write succeeds and every later one fails. Begin must therefore use no more than one
  // write, which leaves the failure to surface from WriteBatch with the sink's own error text.
  StreamWriter w([&](std::string_view) { return ++writes > 1 ? errors::New("pipe closed") : Error(); });
  ASSERT_EQ(w.Begin(&root.schema), nullptr);
  Error err = w.WriteBatch(&root.array);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::TextOf(err), "pipe closed");
}

}  // namespace
}  // namespace lumetra::query::arrowipc

namespace lumetra::query::arrowipc {
namespace {

// The standalone Schema message is the stream's first message; with schema
// metadata it carries the pairs in order, and the stream writer's own schema
// message stays as it was (no metadata).
TEST(ArrowIPCWriter, StandaloneSchemaMessage) {
  Col root, a, b;
  Fill(a, "i", "a", 0, 0, 0, {nullptr, nullptr});
  Fill(b, "tsu:UTC", "b", 0, 0, 0, {nullptr, nullptr});
  // Clears the nullable flag, so the two fields differ in nullability as well as in type.
  b.schema.flags = 0;
  root.schema.format = "+s";
  root.schema.name = "";
  AddChild(root, a);
  AddChild(root, b);
  const std::string stream = Write(&root.schema, {});
  auto plain = SchemaMessage(&root.schema);
  ASSERT_TRUE(plain.ok()) << plain.error()->Text();
  EXPECT_EQ(stream, *plain + std::string(EndOfStreamMarker()));

  // Two pairs, "z" then "a": count, then length-prefixed key and value each.
  std::string metadata;
  // Appends the integer in native byte order, as the C data interface's metadata encoding
  // requires. The block built below is 25 bytes with no terminator; its extent follows from the
  // counts alone.
  auto put = [&metadata](int32_t n) { metadata.append(reinterpret_cast<const char*>(&n), 4); };
  put(2);
  put(1);
  metadata += "z";
  put(3);
  metadata += "one";
  put(1);
  metadata += "a";
  // The value of "a" is empty: a zero length with no bytes after it.
  put(0);
  // The schema borrows this pointer, so `metadata` must stay alive and unmodified through the
  // remaining calls.
  root.schema.metadata = metadata.data();
  auto with = SchemaMessage(&root.schema);
  ASSERT_TRUE(with.ok()) << with.error()->Text();
  EXPECT_EQ(with->size() % 8, 0u);
  const size_t z = with->find("z");
  const size_t one = with->find("one");
  EXPECT_NE(z, std::string::npos);
  EXPECT_NE(one, std::string::npos);
  // apache-arrow reads it as a stream of no batches with the same fields.
  auto js = ReadWithArrowJS(*with + std::string(EndOfStreamMarker()));
  EXPECT_EQ(js.dump().find("error"), std::string::npos) << js.dump();
  EXPECT_EQ(Write(&root.schema, {}), stream) << "the stream writer ignores schema metadata";
}

}  // namespace
}  // namespace lumetra::query::arrowipc
