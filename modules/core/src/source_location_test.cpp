#include "core/source_location.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/assertion.h"

namespace corlith {
namespace {

struct strip_case {
    const char* file;
    const char* prefix;
    const char* expected;
};

void PrintTo(const strip_case& c, std::ostream* out) {
    *out << c.file;
}

class StripPathPrefix : public ::testing::TestWithParam<strip_case> {};

TEST_P(StripPathPrefix, KeepsTheRepositoryRelativePart) {
    const strip_case& c = GetParam();
    EXPECT_EQ(strip_path_prefix(c.file, c.prefix), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripPathPrefix,
    ::testing::Values(
        strip_case{"C:\\build\\repo\\modules\\core\\src\\logging\\console_log", "C:\\build\\repo\\",
                   "modules\\core\\src\\logging\\console_log"},
        // A prefix backslash also matches a forward slash in the file text.
        strip_case{"C:/build/repo/modules/core/x.cpp", "C:\\build\\repo\\", "modules/core/x.cpp"},
        strip_case{"C:/build\\repo/modules/x.cpp", "C:\\build\\repo\\", "modules/x.cpp"},
        // ...but not the other way round.
        strip_case{"/build\\repo\\x.cpp", "/build/repo/", "/build\\repo\\x.cpp"},
        strip_case{"D:\\other\\repo\\x.cpp", "C:\\build\\repo\\", "D:\\other\\repo\\x.cpp"},
        strip_case{"C:\\build\\rep", "C:\\build\\repo\\", "C:\\build\\rep"},
        strip_case{"/src/a.cpp", "", "/src/a.cpp"},
        strip_case{"/work/repo/", "/work/repo/", ""}));

TEST(SourceLocation, PathsInsideTheRepositoryBecomeRelative) {
    const std::string inside = std::string(LUMETRA_SOURCE_DIR) + "/modules/core/src/executors/pool.cpp";
    const source_location_t location = make_source_location(inside.c_str(), inside.size(), 12);
    EXPECT_EQ(location.file_name(), "modules/core/src/executors/pool.cpp");
    EXPECT_EQ(location.line, 12);
    // The file text is not copied: it points into the given text.
    EXPECT_EQ(location.file, inside.c_str() + (inside.size() - location.file_length));

    const std::string outside = "/usr/include/c++/12/bits/stl_vector.h";
    EXPECT_EQ(make_source_location(outside.c_str(), outside.size(), 3).file_name(), outside);
}

TEST(SourceLocation, MacroNamesThisFileRelativeToTheRoot) {
    const int line = __LINE__ + 1;
    const source_location_t location = CORLITH_SOURCE_LOCATION;
    EXPECT_EQ(location.file_name(), "modules/core/src/source_location_test.cpp");
    EXPECT_EQ(location.line, line);
    std::ostringstream text;
    text << location;
    EXPECT_EQ(text.str(), "modules/core/src/source_location_test.cpp:" + std::to_string(line));
}

TEST(AssertionFailure, NamesExpressionFileAndLine) {
    int line = 0;
    try {
        const int* current_state = nullptr;
        line = __LINE__ + 1;
        CORLITH_CHECK(current_state != nullptr);
        FAIL() << "the check did not throw";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "current_state != nullptr");
        EXPECT_EQ(failure.location().file_name(), "modules/core/src/source_location_test.cpp");
        EXPECT_EQ(failure.location().line, line);

        // A copy keeps message and location; it is also a runtime_error.
        const assertion_failure_t copy = failure;
        EXPECT_STREQ(copy.what(), "current_state != nullptr");
        EXPECT_EQ(copy.location().line, line);
        const std::runtime_error& base = copy;
        EXPECT_STREQ(base.what(), "current_state != nullptr");
    }
}

TEST(AssertionFailure, PassingCheckDoesNothingAndFailCarriesItsText) {
    EXPECT_NO_THROW(CORLITH_CHECK(1 + 1 == 2));
    try {
        CORLITH_FAIL("executor is in consumed state");
        FAIL() << "CORLITH_FAIL did not throw";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "executor is in consumed state");
    }
}

}  // namespace
}  // namespace corlith
