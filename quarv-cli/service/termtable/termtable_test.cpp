#include "quarv-cli/service/termtable/termtable.h"

#include <gtest/gtest.h>

namespace lumetra::termtable {
namespace {

TEST(TermTable, NumbersInShortestFormWithExponentOutsideTheMiddleRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1000000, "1e+06"},   {123456, "123456"},  {999999, "999999"},        {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {0.000015, "1.5e-05"}, {0.5, "0.5"},           {2, "2"},
      {1.234, "1.234"},     {-0.0, "-0"},        {9007199254740993.0, "9.007199254740992e+15"},
      {-1234567.5, "-1.2345675e+06"},             {12.25, "12.25"},         {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatNumber(v), want) << v;
}

TEST(TermTable, CellForms) {
  EXPECT_EQ(FormatCell(nullptr), "<nil>");
  EXPECT_EQ(FormatCell(true), "true");
  EXPECT_EQ(FormatCell("a\tb"), "a    b");
  EXPECT_EQ(FormatCell("100%"), "100%");
  EXPECT_EQ(FormatCell(Cell::parse(R"({"b": 2.5, "a": null, "c": [1, "x"]})")), "map[a:<nil> b:2.5 c:[1 x]]");
  EXPECT_EQ(FormatCell(Cell::parse(R"([1000000.0, true, {"k": "v"}])")), "[1e+06 true map[k:v]]");
}

TEST(TermTable, BoxWithTitleHeaderAndAlignment) {
  Table t;
  t.SetTitle("SELECT * FROM t WHERE s LIKE '%x'");
  t.SetHeader({"name", "n", "mixed"});
  t.AppendRow({"a", 1000000.0, 1.0});
  t.AppendRow({"long\tname", 0.5, "x"});
  EXPECT_EQ(t.Render(),
            "┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓\n"
            "┃ SELECT * FROM t WHERE s LIKE '%x' ┃\n"
            "┣━━━━━━━━━━━━━━┳━━━━━━━┳━━━━━━━━━━━━┫\n"
            "┃ NAME         ┃     N ┃ MIXED      ┃\n"
            "┣━━━━━━━━━━━━━━╋━━━━━━━╋━━━━━━━━━━━━┫\n"
            "┃ a            ┃ 1e+06 ┃ 1          ┃\n"
            "┃ long    name ┃   0.5 ┃ x          ┃\n"
            "┗━━━━━━━━━━━━━━┻━━━━━━━┻━━━━━━━━━━━━┛\n");
}

TEST(TermTable, NoRowsNoTitleAndNoColumns) {
  Table t;
  t.SetHeader({"Session ID", "DB key"});
  EXPECT_EQ(t.Render(),
            "┏━━━━━━━━━━━━┳━━━━━━━━┓\n"
            "┃ SESSION ID ┃ DB KEY ┃\n"
            "┗━━━━━━━━━━━━┻━━━━━━━━┛\n");
  Table none;
  none.SetTitle("x");
  none.AppendRow({1.0});
  EXPECT_EQ(none.Render(), "");
  // Without rows no column counts as numeric.
  Table empty;
  empty.SetHeader({"a", "long header"});
  EXPECT_EQ(empty.Render(),
            "┏━━━┳━━━━━━━━━━━━━┓\n"
            "┃ A ┃ LONG HEADER ┃\n"
            "┗━━━┻━━━━━━━━━━━━━┛\n");
}

TEST(TermTable, WideTextAndLineBreaks) {
  Table t;
  t.SetHeader({"k", "v"});
  t.AppendRow({"größe ✓", "one\ntwo"});
  t.AppendRow({nullptr, 3.0});
  EXPECT_EQ(t.Render(),
            "┏━━━━━━━━━┳━━━━━┓\n"
            "┃ K       ┃ V   ┃\n"
            "┣━━━━━━━━━╋━━━━━┫\n"
            "┃ größe ✓ ┃ one ┃\n"
            "┃         ┃ two ┃\n"
            "┃ <nil>   ┃ 3   ┃\n"
            "┗━━━━━━━━━┻━━━━━┛\n");
}

}  // namespace
}  // namespace lumetra::termtable
