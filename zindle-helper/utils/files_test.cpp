/*
 * Compares files written by the helpers byte for byte, and checks the path tests, the directory
 * creation, the Windows path rules, and the ID and string tables. Tests that touch the disk work
 * in a directory of their own, which is deleted at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zindle-helper/utils/utils.h"

namespace zindle::utils {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zindle_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    // Binary mode keeps line ends as they were written.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(FilesTest, JsonKeepsHtmlCharactersAndEndsWithLineFeed) {
  // The key b stands before a on purpose: sorted output would turn them round and fail the
  // comparison.
  nlohmann::ordered_json v = {{"b", "<a & b>"}, {"a", {1, 2}}};
  auto p = (dir_ / "x.json").string();
  WriteToJSONFile(p, v);
  EXPECT_EQ(read(p), "{\n  \"b\": \"<a & b>\",\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CsvQuoting) {
  auto p = (dir_ / "x.csv").string();
  // The empty field stays unquoted and leaves only a comma before the line end. The last field
  // begins with a no-break space and is quoted like the one with a plain leading space.
  WriteCSVToFile(p, {{"a,b", "say \"hi\"", " lead", "plain", ""}, {"line\nbreak", "cr\r", "\\.", "\xC2\xA0x"}});
  EXPECT_EQ(read(p), "\"a,b\",\"say \"\"hi\"\"\",\" lead\",plain,\n\"line\nbreak\",\"cr\r\",\"\\.\",\"\xC2\xA0x\"\n");
}

TEST_F(FilesTest, WriteToFileReplacesContent) {
  auto p = (dir_ / "t.txt").string();
  WriteToFile(p, "first version");
  // The second text is shorter, so remains of the first would show up after it.
  WriteToFile(p, "second");
  EXPECT_EQ(read(p), "second");
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFails) {
  // Writing does not create missing parents; that is left to CreateDirs.
  EXPECT_THROW(WriteToFile((dir_ / "none" / "t.txt").string(), "x"), common::Error);
}

TEST_F(FilesTest, PathChecks) {
  auto file = (dir_ / "f").string();
  WriteToFile(file, "x");
  EXPECT_NO_THROW(DirExists(dir_.string()));
  EXPECT_NO_THROW(FileExists(file));
  try {
    DirExists(file);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "path is not a directory: " + file);
  }
  try {
    FileExists(dir_.string());
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "path is not a regular file: " + dir_.string());
  }
  auto missing = (dir_ / "missing").string();
  try {
    FileExists(missing);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("path does not exist: " + missing + ": ", 0), 0u);
    EXPECT_TRUE(e.IsNotExist());
  }
}

TEST_F(FilesTest, CreateDirsMakesParentsOnce) {
  auto deep = dir_ / "a" / "b" / "c";
  CreateDirs(deep.string());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_NO_THROW(CreateDirs(deep.string()));
  auto file = dir_ / "file";
  WriteToFile(file.string(), "x");
  // A plain file must be refused both as a parent and, in the next line, as the final element.
  EXPECT_THROW(CreateDirs((file / "sub").string()), common::Error);
  EXPECT_THROW(CreateDirs(file.string()), common::Error);
}

// The expected values hold on any host system, since the function handles backslashes and volumes
// itself.
TEST(CleanOSPath, WindowsRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:/a/b/../c", "C:\\a\\c"},
      {"a//b/./c", "a\\b\\c"},
      {"..\\..\\x", "..\\..\\x"},
      {"\\..\\x", "\\x"},
      {"C:\\dir\\", "C:\\dir"},
      {"//server/share/x/../y", "\\\\server\\share\\y"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanOSPath(c.in), c.want) << c.in;
}

TEST(NameIDAllocator, IdsInOrderOfFirstUse) {
  auto a = NewNameIDAllocator(1);
  EXPECT_EQ(a.GetID("x"), 1);
  EXPECT_EQ(a.GetID("y"), 2);
  EXPECT_EQ(a.GetID("x"), 1);
  // Allocators count independently, and the argument is the first ID given out.
  auto b = NewNameIDAllocator(0);
  EXPECT_EQ(b.GetID("z"), 0);
}

TEST(UniqueStringRegistry, SharesOneCopy) {
  UniqueStringRegistry r;
  auto a = r.GetString("mov");
  // The string is put together at run time, so equal pointers can only come from a lookup by
  // content.
  auto b = r.GetString(std::string("mo") + "v");
  EXPECT_EQ(a.get(), b.get());
  // The returned pointer is a temporary, but the registry still holds the string, so its address
  // cannot be reused for the comparison.
  EXPECT_NE(a.get(), r.GetString("add").get());
}

}  // namespace
}  // namespace zindle::utils
