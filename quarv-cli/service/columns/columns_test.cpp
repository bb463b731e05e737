/*
 * Compares the whole printed text with the expected bytes, so padding, line breaks and the
 * character count all show at once. Lines go in through Line or Write and nothing is printed
 * before Flush.
 */
#include "quarv-cli/service/columns/columns.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lumetra::service::columns {
namespace {

TEST(AlignedWriter, BlockFormAlignsEveryLineTogetherCountingCharacters) {
  std::ostringstream out;
  AlignedWriter w(out);
  // The first column is 3 characters (abc) plus 2 blanks, 5 in all, so the two-byte ä gets 4
  // blanks.
  w.Line("ä\tx\tlast");
  w.Line("heading");
  w.Line("abc\ty");
  w.Flush();
  EXPECT_EQ(out.str(), "ä    x  last\nheading\nabc  y\n");
}

TEST(AlignedWriter, ElasticFormAlignsOnlyRunsOfLinesWithTabs) {
  std::ostringstream out;
  AlignedWriter w(out, /*elastic=*/true);
  w.Write("  CLIENT\tORVANE LUMETRA MCP\n✓ cursor\tconfigured\n– claude-code\tnot configured\n");
  w.Write("\nSupported MCP clients not detected:\n  a-very-long-identifier\n\n");
  w.Write("Key:\tv\nLonger key:\tw\n");
  w.Flush();
  EXPECT_EQ(out.str(),
            "  CLIENT       ORVANE LUMETRA MCP\n"
            "✓ cursor       configured\n"
            "– claude-code  not configured\n"
            "\n"
            "Supported MCP clients not detected:\n"
            "  a-very-long-identifier\n"
            "\n"
            "Key:         v\n"
            "Longer key:  w\n");
}

TEST(AlignedWriter, WritePiecesJoinIntoLinesAndFlushForgetsThem) {
  std::ostringstream out;
  AlignedWriter w(out, /*elastic=*/true);
  w.Write("a\t");
  w.Write("b\nlonger\tc\n");
  // No line break ends this text, yet Flush prints it as a full line, aligned with the two before.
  w.Write("open\tend");
  w.Flush();
  EXPECT_EQ(out.str(), "a       b\nlonger  c\nopen    end\n");
  w.Flush();
  EXPECT_EQ(out.str(), "a       b\nlonger  c\nopen    end\n");
}

}  // namespace
}  // namespace lumetra::service::columns
