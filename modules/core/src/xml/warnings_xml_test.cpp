/*
 * Checks the exact bytes of the warnings.xml files produced by the writer, and how it behaves when
 * the file cannot be written. Each test works in a fresh temporary directory supplied by the
 * fixture. The failure cases cover a missing directory, a symbolic link at the target and a write
 * cut short by a size limit, and the last two also check that what was there before is kept.
 */
#include "core/xml/warnings_xml.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::xml {
namespace {

namespace fs = std::filesystem;

class WarningsXml : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // The random number keeps test processes that run at the same time out of each other's
        // directories.
        directory_ = fs::temp_directory_path() / ("warnings_xml_test_" + std::to_string(random()));
        fs::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        // Owner rights are restored first so that a test which took them away does not block the
        // removal. Errors go into the error code, so teardown does not throw because of them.
        fs::permissions(directory_, fs::perms::owner_all, ignored);
        fs::remove_all(directory_, ignored);
    }

    fs::path make_directory(const std::string& name) {
        const fs::path path = directory_ / name;
        fs::create_directories(path);
        return path;
    }

    static std::string read_file(const fs::path& path) {
        // Binary mode keeps the bytes as they are for exact comparison. A file that cannot be
        // opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path directory_;
};

// The compact output has no line break after the declaration, and a root without children closes
// itself.
TEST_F(WarningsXml, EmptyListIsDeclarationAndEmptyRootOnOneLine) {
    warnings_xml_writer_t writer;
    writer.write(directory_);
    EXPECT_EQ(read_file(directory_ / "warnings.xml"), R"(<?xml version="1.0" encoding="UTF-8"?><warnings/>)");
}

// Quotes are escaped in attributes but stay plain in element text, while the ampersand and angle
// brackets are escaped in both.
TEST_F(WarningsXml, WarningsInOrderAddedWithEscapedTexts) {
    warnings_xml_writer_t writer;
    writer.add_warning_element(
        warning_t{"Say \"hi\" & 'bye' <now>", "a & b < c > d \"e\" 'f'", warning_category_t::cam,
                  warning_severity_t::high});
    writer.add_warning_element("Second", "  spaced\ntext  ", warning_category_t::ybrt, warning_severity_t::low);
    // Numbers without a matching enumerator are written as "unknown" and do not make the write
    // fail.
    writer.add_warning_element("Odd", "", static_cast<warning_category_t>(26), static_cast<warning_severity_t>(3));
    writer.add_warning_element("Utf8 \xC3\xA9", "\xE2\x82\xAC", warning_category_t::elf_dwarf,
                               warning_severity_t::medium);
    writer.write(directory_);
    EXPECT_EQ(read_file(directory_ / "warnings.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><warnings>)"
              R"(<warning title="Say &quot;hi&quot; &amp; &apos;bye&apos; &lt;now&gt;" category_id="cam" )"
              R"(severity="high">a &amp; b &lt; c &gt; d "e" 'f'</warning>)"
              R"(<warning title="Second" category_id="ybrt" severity="low">  spaced)"
              "\n"
              R"(text  </warning>)"
              // An empty description is still a (empty) text child.
              R"(<warning title="Odd" category_id="unknown" severity="unknown"></warning>)"
              "<warning title=\"Utf8 \xC3\xA9\" category_id=\"elf_dwarf\" severity=\"medium\">\xE2\x82\xAC</warning>"
              R"(</warnings>)");
}

TEST_F(WarningsXml, WrittenTextsReadBackUnchanged) {
    const std::string title = "Say \"hi\" & 'bye' <now>";
    // The line break, the indent and the trailing space would reveal any trimming or collapsing of
    // whitespace.
    const std::string description = "line one\n  line & two ";
    warnings_xml_writer_t writer;
    writer.add_warning_element(warning_t{title, description, warning_category_t::opencl, warning_severity_t::low});
    writer.write(directory_);

    // The document is read with the same whitespace mode the writer uses, as another mode could
    // change the description while loading.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.LoadFile((directory_ / "warnings.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* warning = document.FirstChildElement("warnings")->FirstChildElement("warning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(std::string(warning->Attribute("title")), title);
    EXPECT_EQ(std::string(warning->GetText()), description);
    EXPECT_EQ(parse_warning_category(warning->Attribute("category_id")), warning_category_t::opencl);
    EXPECT_EQ(parse_warning_severity(warning->Attribute("severity")), warning_severity_t::low);
}

TEST_F(WarningsXml, WritingTwiceGivesIdenticalFilesWithOneDeclaration) {
    warnings_xml_writer_t writer;
    writer.add_warning_element("t", "d", warning_category_t::misc, warning_severity_t::medium);
    const fs::path first = make_directory("first");
    const fs::path second = make_directory("second");
    writer.write(first);
    writer.write(second);
    const std::string text = read_file(first / "warnings.xml");
    EXPECT_EQ(text, read_file(second / "warnings.xml"));
    EXPECT_EQ(text.find("<?xml"), 0u);
    // The search starts at position 1 to skip the declaration found at 0, so a hit would be a
    // second one.
    EXPECT_EQ(text.find("<?xml", 1), std::string::npos);
}

TEST_F(WarningsXml, ReplacesAnExistingFile) {
    {
        std::ofstream existing(directory_ / "warnings.xml", std::ios::binary);
        // The old content is much longer than the new document, so any rest of it left behind
        // would show in the comparison.
        existing << std::string(500, 'x');
    }
    warnings_xml_writer_t writer;
    writer.write(directory_);
    EXPECT_EQ(read_file(directory_ / "warnings.xml"), R"(<?xml version="1.0" encoding="UTF-8"?><warnings/>)");
}

// The element already holds a text, which must be replaced and not joined by a second one.
TEST_F(WarningsXml, ElementFilledByCallerReplacesItsFirstText) {
    warnings_xml_writer_t writer;
    tinyxml2::XMLElement* element = writer.root().InsertNewChildElement("warning");
    element->SetText("old");
    write_warning_xml_element(*element, "T", "new", warning_category_t::live, warning_severity_t::low);
    writer.write(directory_);
    EXPECT_EQ(read_file(directory_ / "warnings.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><warnings>)"
              R"(<warning title="T" category_id="live" severity="low">new</warning></warnings>)");
}

TEST_F(WarningsXml, UnwritableTargetRaisesCode0AndCanBeRetried) {
    warnings_xml_writer_t writer;
    writer.add_warning_element("t", "d", warning_category_t::misc, warning_severity_t::low);
    // None of the three levels exists, and the writer is expected to fail and not to create them.
    const fs::path missing = directory_ / "no" / "such" / "dir";
    try {
        writer.write(missing);
        ADD_FAILURE() << "wrote into a missing directory";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::could_not_write_metadata_file);
        // The 4 is the value of XML_ERROR_FILE_COULD_NOT_BE_OPENED, and the part after the colon
        // comes from the exception's error code.
        EXPECT_EQ(std::string(e.what()),
                  "warnings.xml could not be written due to 4: Could not write metadata file to db");
    }
    // The same writer is used again, which shows that a failed write leaves its warnings in place.
    writer.write(directory_);
    EXPECT_EQ(read_file(directory_ / "warnings.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><warnings>)"
              R"(<warning title="t" category_id="misc" severity="low">d</warning></warnings>)");
}

TEST_F(WarningsXml, ALinkedTargetIsRefusedAndItsTargetKeptByteForByte) {
    const fs::path victim = directory_ / "victim";
    {
        std::ofstream out(victim, std::ios::binary);
        out << "precious\n";
    }
    const fs::path db = make_directory("db");
    // A relative link is resolved from the directory that holds it, so "../victim" in db means the
    // file created above.
    fs::create_symlink("../victim", db / "warnings.xml");
    logging::recording_log_sink_t sink;
    // The sink has to be installed before the write, because the warning is logged during it.
    const logging::scoped_log_sink_t installed(&sink);
    warnings_xml_writer_t writer;
    writer.add_warning_element("t", "d", warning_category_t::misc, warning_severity_t::low);
    try {
        writer.write(db);
        ADD_FAILURE() << "wrote through a symbolic link";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::could_not_write_metadata_file);
        EXPECT_TRUE(std::string(e.what()).starts_with("warnings.xml could not be written due to 4")) << e.what();
    }
    // The reason for the refusal is found in the log, while the exception gives the number 4.
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              std::vector<std::string>{"Failed to open \"" + (db / "warnings.xml").string() + "\": is a symbolic link"});
    EXPECT_EQ(read_file(victim), "precious\n");
    // The link must also still be a link, as moving a new file over it would keep the victim
    // intact but replace the link.
    EXPECT_TRUE(fs::is_symlink(db / "warnings.xml"));
}

TEST_F(WarningsXml, AFailedWriteIsNotReportedAsSuccessAndLeavesTheOldFile) {
    // A file-size limit in a child process fails the writes as a full disk
    // would; the child exits 0 when the error was raised and the old file kept.
    {
        std::ofstream out(directory_ / "warnings.xml", std::ios::binary);
        out << "old";
    }
    warnings_xml_writer_t writer;
    // A title of 20000 characters makes the document far larger than the limit of 4096 bytes set
    // below.
    writer.add_warning_element(std::string(20000, 't'), "d", warning_category_t::misc, warning_severity_t::low);
    // The limit is set in a child so that the test process keeps its own. A process without
    // privileges could not raise the hard limit again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ ends the process by default. Once it is ignored, the write returns an error that
        // the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code tells the outcomes apart: 1 means no error was raised, 2 a different
        // message, and 3 that the old file was changed.
        int code = 1;
        try {
            writer.write(directory_);
        } catch (const codec_exception_t& e) {
            code = std::string(e.what()).starts_with("warnings.xml could not be written due to 4") ? 0 : 2;
        }
        if (code == 0 && read_file(directory_ / "warnings.xml") != "old") {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent reads the file once more, after the child has gone and without the limit.
    EXPECT_EQ(read_file(directory_ / "warnings.xml"), "old");
}

}  // namespace
}  // namespace corlith::xml
