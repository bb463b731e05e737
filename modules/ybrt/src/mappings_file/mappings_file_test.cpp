/*
 * Feeds small YAML texts through a real file in a temporary directory and checks either the
 * resulting contexts or the exact refusal. Refusals are split by exception type: the format's own
 * rules are compared by message, the YAML library's errors only by type. The remaining tests cover
 * accepted oddities, such as number bases, narrowing and unknown keys, and the warnings logged for
 * symbol files outside the directory.
 */
#include "ybrt/mappings_file/mappings_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include <yaml-cpp/yaml.h>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;

class MappingsFile : public ::testing::Test {
protected:
    MappingsFile() : dir_(create_temporary_directory("ybrt-maps-%%%%%%%%")) {}

    // Each call overwrites the same file. The temporary stream is destroyed at the end of its
    // statement, so the text is flushed and closed before the reader opens the path.
    fs::path write(const std::string& text) {
        const fs::path path = dir_.path() / "maps.yaml";
        std::ofstream(path) << text;
        return path;
    }

    // Catches only ybrt_exception_t. An exception of the YAML library passes through and fails the
    // test, which keeps the two kinds of error apart. An accepted text gives "no exception", so
    // the comparison then shows a readable mismatch.
    std::string failure(const std::string& text) {
        try {
            (void)read_mappings_file(write(text));
        } catch (const ybrt_exception_t& error) {
            return error.what();
        }
        return "no exception";
    }

    temporary_directory_t dir_;
};

TEST_F(MappingsFile, RefusedFiles) {
    // A valid mapping, used where the fault lies in the context's keys, so that reading the
    // mappings cannot fail first.
    const std::string named = "  - named: {start: 0x1000, size: 0x100, name: app}\n";
    struct case_t {
        std::string text;
        std::string message;
    };
    // The expected messages depend on the order of the reader's checks. A map such as {pid: 1} has
    // one element, so it gets past the test for emptiness and reaches the one for a sequence. In
    // the last case the range would end at 0xFFFFFFFFFFFFFFF0 + 31, which wraps past the top.
    const std::vector<case_t> cases = {
        {"- 1\n- 2\n", "YAML document is not a map"},
        {"just text\n", "YAML document is not a map"},
        {"contexts: []\n", "key 'version' is missing"},
        {"version: [1]\n", "key 'version' is not a scalar"},
        {"version: 2\n", "Unsupported file version: 2"},
        {"version: 1\ncontexts: {pid: 1}\n", "'contexts' key is not a sequence"},
        {"version: 1\ncontexts:\n- pid: [1]\n", "key 'pid' is not a scalar"},
        {"version: 1\ncontexts:\n- pid:\n", "key 'pid' is not a scalar"},
        {"version: 1\ncontexts:\n- exception-level: {a: 1}\n", "key 'exception-level' is not a scalar"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings: {named: {}}\n", "'mappings' key is not a sequence"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - named: {start: 1, size: 1, name: a}\n"
         "    relative: {start: 1, size: 1, symbols: s}\n",
         "mapping must contain a single entry"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - just-a-value\n", "mapping must contain a single entry"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - named: {start: 1, size: 1, name: a, symbols: s}\n",
         "'symbols' key cannot be defined in named mapping"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - relative: {start: 1, size: 1, symbols: s, name: a}\n",
         "'name' key cannot be defined in symbols mapping"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - absolute: {start: 1, size: 1, symbols: s, name: a}\n",
         "'name' key cannot be defined in symbols mapping"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - shared: {start: 1, size: 1}\n", "Invalid mapping type"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - named: {start: 1, name: a}\n", "key 'size' is missing"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - absolute: {size: 1, symbols: s}\n",
         "key 'start' is missing"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - relative: {start: 1, size: 1}\n",
         "key 'symbols' is missing"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - named: {start: 1, size: ~, name: a}\n",
         "key 'size' is not a scalar"},
        {"version: 1\ncontexts:\n- pid: 1\n  exception-level: 1\n  mappings:\n" + named,
         "'pid' and 'exception-level' keys are not exclusive"},
        {"version: 1\ncontexts:\n- pid: 1\n  exception-level: 1\n", "'pid' and 'exception-level' keys are not exclusive"},
        {"version: 1\ncontexts:\n- mappings:\n" + named, "'pid' or 'exception-level' keys are missing"},
        {"version: 1\ncontexts:\n- pid: 1\n  mappings:\n  - named: {start: 0xFFFFFFFFFFFFFFF0, size: 32, name: a}\n",
         "Invalid mapping range in mappings file: start 0xfffffffffffffff0, size 0x20"},
    };
    for (const case_t& c : cases) {
        // Adds the YAML text to a failure message, since all cases share the same line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text), c.message);
    }
}

TEST_F(MappingsFile, ValuesTheYamlLibraryRefuses) {
    // These pass the reader's own shape checks or never reach them. A negative number, trailing
    // letters, a word and a prefix without digits fail in conversion to an unsigned number, and
    // the unclosed list fails in the parser.
    for (const std::string text : {"version: 1\ncontexts:\n- pid: -1\n", "version: 1\ncontexts:\n- pid: 12x\n",
                                   "version: one\n", "version: 1\ncontexts:\n- pid: 1\n  mappings:\n"
                                                     "  - named: {start: 1, size: 0x, name: a}\n",
                                   "version: 1\ncontexts: [\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)read_mappings_file(write(text)), YAML::Exception);
    }
    // A file that cannot be opened has its own exception type, raised by the library before any
    // check of the reader.
    EXPECT_THROW((void)read_mappings_file(dir_.path() / "absent.yaml"), YAML::BadFile);
}

TEST_F(MappingsFile, ContextsAndMappingsInFileOrder) {
    // Only the directory is created, not app.elf, because the reader never checks that a symbols
    // file exists.
    fs::create_directory(dir_.path() / "sym");
    // The unknown keys "other" and "extra" are skipped without error. The numbers mix hexadecimal,
    // octal and decimal, and the scalar given for "mappings" has no elements, so it counts as an
    // empty list.
    const std::vector<mapping_context_t> contexts = read_mappings_file(write(
        "version: 1\n"
        "other: ignored\n"
        "contexts:\n"
        "- pid: 0x10\n"
        "- exception-level: 257\n"
        "  mappings:\n"
        "  - named: {start: 010, size: 0xFFFFFFFFFFFFFFF8, name: ~, extra: 1}\n"
        "  - relative: {start: 0x400000, size: 4096, symbols: sym/app.elf}\n"
        "  - absolute: {start: 0, size: 0, symbols: kernel.elf}\n"
        "- pid: 4294967297\n"
        "  mappings: plain\n"
        "- pid: 7\n"
        "  mappings: []\n"));
    ASSERT_EQ(contexts.size(), 4U);
    EXPECT_EQ(contexts[0].pid, 16U);
    EXPECT_FALSE(contexts[0].exception_level);
    EXPECT_TRUE(contexts[0].mappings.empty());
    EXPECT_FALSE(contexts[1].pid);
    // 257 is 0x101 and only its low 8 bits are kept.
    EXPECT_EQ(contexts[1].exception_level, 1U);
    ASSERT_EQ(contexts[1].mappings.size(), 3U);
    const memory_mapping_t& named = contexts[1].mappings[0];
    // The leading zero makes 010 octal.
    EXPECT_EQ(named.start, 8U);
    // The largest start allowed for this size is the maximum minus 0xFFFFFFFFFFFFFFF7, which is 8,
    // so a start of 8 just passes.
    EXPECT_EQ(named.size, 0xFFFFFFFFFFFFFFF8U) << "ends exactly at the top of the address space";
    // The string getter accepts a null, and the library converts it to this text.
    EXPECT_EQ(named.name, "null");
    EXPECT_FALSE(named.symbols_file);
    const memory_mapping_t& relative = contexts[1].mappings[1];
    EXPECT_EQ(relative.start, 0x400000U);
    EXPECT_EQ(relative.size, 4096U);
    EXPECT_FALSE(relative.name);
    ASSERT_TRUE(relative.symbols_file);
    EXPECT_EQ(relative.symbols_file->type, mapping_type_t::relative);
    EXPECT_EQ(relative.symbols_file->path, dir_.path() / "sym/app.elf");
    ASSERT_TRUE(contexts[1].mappings[2].symbols_file);
    EXPECT_EQ(contexts[1].mappings[2].symbols_file->type, mapping_type_t::absolute);
    // 4294967297 is 2 to the power 32, plus 1.
    EXPECT_EQ(contexts[2].pid, 1U) << "low 32 bits";
    EXPECT_TRUE(contexts[2].mappings.empty());
    EXPECT_EQ(contexts[3].pid, 7U);

    // A missing, null, empty or scalar "contexts" all mean that there are no contexts, and none of
    // them is an error.
    for (const std::string text : {"version: 1\n", "version: 1\ncontexts:\n", "version: 1\ncontexts: []\n",
                                   "version: 1\ncontexts: none\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_mappings_file(write(text)).empty());
    }
}

TEST_F(MappingsFile, SymbolsOutsideTheCaptureAreNamed) {
    // Declared before the object that installs it, so it is destroyed after that object, which was
    // given its address.
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    // Four mappings give two warnings: the third repeats the first path and is not named again,
    // and the last lies inside the directory. The "../" path is reported in its normalised form.
    const std::vector<mapping_context_t> contexts = read_mappings_file(
        write("version: 1\ncontexts:\n- pid: 1\n  mappings:\n"
              "  - absolute: {start: 0, size: 1, symbols: /usr/lib/libc.so}\n"
              "  - relative: {start: 1, size: 1, symbols: ../libm.so}\n"
              "  - relative: {start: 2, size: 1, symbols: /usr/lib/libc.so}\n"
              "  - relative: {start: 3, size: 1, symbols: in/side.so}\n"));
    ASSERT_EQ(contexts[0].mappings.size(), 4U);
    EXPECT_EQ(contexts[0].mappings[0].symbols_file->path, "/usr/lib/libc.so") << "an absolute path replaces the directory";
    // The quotation marks come from streaming a filesystem path.
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              (std::vector<std::string>{
                  "reading \"/usr/lib/libc.so\" from outside the capture directory",
                  "reading \"" + (dir_.path().parent_path() / "libm.so").string() +
                      "\" from outside the capture directory"}));
}

}  // namespace
}  // namespace corlith::ybrt
