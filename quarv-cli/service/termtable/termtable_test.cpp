/*
 * Checks the number and cell texts and the drawn tables through the public functions. Numbers are
 * compared with fixed texts and with forms built directly from std::to_chars. Tables are mostly
 * compared as whole strings, so a change in padding, alignment or borders shows up. The last two
 * tests compare two ways to the same table: cell by cell against whole rows, and Print against
 * Render.
 */
#include "quarv-cli/service/termtable/termtable.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

namespace lumetra::termtable {
namespace {

// Both limits are covered from either side: 999999 and 1000000, 0.0001 and 0.00001.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the text ends in 2.
TEST(TermTable, NumbersInShortestFormWithExponentOutsideTheMiddleRange) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1000000, "1e+06"},   {123456, "123456"},  {999999, "999999"},        {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {0.000015, "1.5e-05"}, {0.5, "0.5"},           {2, "2"},
      {1.234, "1.234"},     {-0.0, "-0"},        {9007199254740993.0, "9.007199254740992e+15"},
      {-1234567.5, "-1.2345675e+06"},             {12.25, "12.25"},         {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatNumber(v), want) << v;
}

TEST(TermTable, NumbersMatchTheirExponentAndPositionalConversions) {
  // The form a number takes, straight from the two conversions: the
  // exponent form when its exponent is below -4 or at least 6, otherwise
  // the shortest positional form.
  auto want = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // atoi takes the sign along, so "+06" gives 6.
    const int exp = std::atoi(s.c_str() + s.find('e') + 1);
    if (exp < -4 || exp >= 6) return s;
    // Reached only for exponents from -4 to 5, where the buffer is ample; the largest double would
    // need 309 digits in this form.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  // A fixed seed, so that a failure comes back with the same values.
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  // With a factor from 1 to 10 these powers fall on both sides of the limits -4 and 6.
  std::uniform_int_distribution<int> power(-6, 7);
  for (int i = 0; i < 200000; ++i) {
    // Values around every exponent, whole numbers, short decimals and
    // arbitrary bit patterns.
    const double scaled = unit(rng) * std::pow(10.0, power(rng)) * (i % 2 == 0 ? 1 : -1);
    const double whole = static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000);
    const double decimal = static_cast<double>(rng() % 100000000) / 1000.0;
    const uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    for (double v : {scaled, whole, decimal, any}) {
      // Arbitrary bits may be NaN or infinite, which have no exponent for `want` to find.
      if (std::isfinite(v)) { ASSERT_EQ(FormatNumber(v), want(v)) << v; }
    }
  }
  // Edges of the range: 999999.5 has exponent 5 and must not be rounded up to 1e+06, and the last
  // two are the smallest and largest positive doubles.
  for (double v : {0.0, -0.0, 1e-5, 9.99999e-5, 1e-4, 999999.0, 999999.5, 1e6, 123456.5, 0.1, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(FormatNumber(v), want(v)) << v;
  }
}

TEST(TermTable, CellForms) {
  EXPECT_EQ(FormatCell(nullptr), "<nil>");
  EXPECT_EQ(FormatCell(true), "true");
  EXPECT_EQ(FormatCell("a\tb"), "a    b");
  EXPECT_EQ(FormatCell("100%"), "100%");
  // The keys come in as b, a, c and have to come out sorted, with the nested null spelled as at
  // the top level.
  EXPECT_EQ(FormatCell(Cell::parse(R"({"b": 2.5, "a": null, "c": [1, "x"]})")), "map[a:<nil> b:2.5 c:[1 x]]");
  EXPECT_EQ(FormatCell(Cell::parse(R"([1000000.0, true, {"k": "v"}])")), "[1e+06 true map[k:v]]");
}

// The "mixed" column holds a number and a text, so its 1 stays on the left while column "n" goes
// to the right with its header.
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
  // A title and a row alone draw nothing, because the header determines the columns.
  EXPECT_EQ(none.Render(), "");
  // Without rows no column counts as numeric.
  Table empty;
  empty.SetHeader({"a", "long header"});
  EXPECT_EQ(empty.Render(),
            "┏━━━┳━━━━━━━━━━━━━┓\n"
            "┃ A ┃ LONG HEADER ┃\n"
            "┗━━━┻━━━━━━━━━━━━━┛\n");
}

// "größe ✓" takes 11 bytes but 7 columns, so padding by bytes would shift the bar. The 3 is
// left-aligned because the cell above it is text.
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

TEST(TermTable, RowsAddedCellByCellMatchAppendedRows) {
  // Rows short and long against the header, tabs, line breaks, numbers.
  const std::vector<std::vector<Cell>> rows = {
      {"a\tb", 1.5, "x"}, {"one\ntwo\nthree"}, {nullptr, 2.0, "y", "extra"}, {"größe", -0.0, "z"}};
  Table whole, cells;
  for (Table* t : {&whole, &cells}) {
    t->SetTitle("T\tITLE");
    t->SetHeader({"s", "n", "m"});
  }
  // The second row lacks two cells, which makes column "n" left-aligned although its other cells
  // are numbers; the fourth cell of the third row is not drawn.
  for (const auto& row : rows) {
    whole.AppendRow(row);
    // Strings go in with their tabs, so that AddCell has to expand them.
    for (const auto& c : row) cells.AddCell(c.is_string() ? c.get<std::string>() : FormatCell(c), c.is_number());
    cells.EndRow();
  }
  EXPECT_EQ(cells.RowCount(), 4u);
  EXPECT_EQ(cells.Render(), whole.Render());
  EXPECT_EQ(whole.Render(),
            "┏━━━━━━━━━━━━━━━━━━┓\n"
            "┃ T    ITLE        ┃\n"
            "┣━━━━━━━━┳━━━━━┳━━━┫\n"
            "┃ S      ┃ N   ┃ M ┃\n"
            "┣━━━━━━━━╋━━━━━╋━━━┫\n"
            "┃ a    b ┃ 1.5 ┃ x ┃\n"
            "┃ one    ┃     ┃   ┃\n"
            "┃ two    ┃     ┃   ┃\n"
            "┃ three  ┃     ┃   ┃\n"
            "┃ <nil>  ┃ 2   ┃ y ┃\n"
            "┃ größe  ┃ -0  ┃ z ┃\n"
            "┗━━━━━━━━┻━━━━━┻━━━┛\n");
}

TEST(TermTable, PrintWritesWhatRenderGivesForALargeTable) {
  // Well beyond the size at which Print hands its text on.
  Table t;
  t.SetHeader({"i", "text"});
  // Some rows have two lines and the others text beyond ASCII, so both ways of writing a row take
  // part as the text is handed on in pieces.
  for (int i = 0; i < 20000; ++i) t.AppendRow({static_cast<double>(i), i % 97 == 0 ? "two\nlines" : "ü" + std::to_string(i)});
  std::ostringstream out;
  t.Print(out);
  const std::string text = t.Render();
  // Four times the size at which text is handed on, so that happens more than once.
  EXPECT_GT(text.size(), size_t{1} << 18);
  EXPECT_EQ(out.str(), text);
  // The last row stands directly before the bottom border, so the end of the table is there too.
  EXPECT_NE(text.find("┃ 19999 ┃ ü19999 ┃\n┗"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::termtable
