// The file fixtures fail loudly: a test must not go on with a fixture that
// is shorter than it asked for or was never written.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/fullfs.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::testsupport {
namespace {

// A run ID is twelve lower-case hex digits; about one in 280 has no letter.
// Its spelling of another case differs from it even then.
TEST(OtherCaseOf, DiffersFromTheNameEvenWithoutALetter) {
  struct Case {
    const char* name;
    const char* other;
  };
  for (const Case c : {Case{"0123456789ab", "0123456789AB"}, Case{"abcdefabcdef", "ABCDEFABCDEF"},
                       Case{"440150839796", "A40150839796"}, Case{"", ""}}) {
    EXPECT_EQ(OtherCaseOf(c.name), c.other) << c.name;
  }
}

TEST(FileFixtures, WriteAndReadBackWholeBinaryData) {
  TempDir dir;
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("sub/dir/f.bin", data);
  EXPECT_EQ(path, dir / "sub/dir/f.bin");
  EXPECT_TRUE(ReadFile(path) == data);
  WriteFile(path, "short");
  EXPECT_EQ(ReadFile(path), "short");
  try {
    WriteFile(dir / "missing/d.bin", "d");
    ADD_FAILURE() << "WriteFile into a missing folder: no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir / "missing/d.bin"), std::string::npos) << e.what();
  }
}

TEST(FileFixtures, WriteThrowsWhereTheFileCannotBeWritten) {
  TempDir dir;
  FullFilesystem full(dir / "full");
  if (!full.Ready()) GTEST_SKIP() << full.Reason();
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string path;
  };
  const std::string big(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"TempDir::Write on a full disk", [&] { dir.Write("full/a.bin", big); }, dir / "full/a.bin"},
      {"TempDir::Write of a small file on a full disk", [&] { dir.Write("full/deeper/b.bin", std::string(8192, 'y')); },
       dir / "full/deeper/b.bin"},
      {"WriteFile on a full disk", [&] { WriteFile(dir / "full/c.bin", big); }, dir / "full/c.bin"},
  };
  for (const auto& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(FileFixtures, BytesDifferSaysWhereAndStaysShort) {
  const std::string big(3 << 20, 'a');
  std::string other = big;
  other[123456] = 'b';
  struct Case {
    std::string got, want, text;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {big, big, ""},
      {other, big, "got 3145728 bytes, want 3145728; first difference at byte 123456 (got 98, want 97)"},
      {big.substr(0, 10), big, "got 10 bytes, want 3145728; first difference at byte 10 (got (end), want 97)"},
      {big, "", "got 3145728 bytes, want 0; first difference at byte 0 (got 97, want (end))"},
      {std::string("\0x", 2), std::string("\0y", 2), "got 2 bytes, want 2; first difference at byte 1 (got 120, want 121)"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesDiffer(c.got, c.want), c.text);
}

}  // namespace
}  // namespace lumetra::testsupport
