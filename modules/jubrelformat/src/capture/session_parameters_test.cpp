/*
 * Tests reading and writing back session.xml on real files in a temporary capture directory. A
 * fixture creates the directory and routes the log into a recording sink, so tests can compare
 * both results and exact messages. The reading tests cover a missing, a valid and a broken
 * session.xml together with the switches that add the capture's own files. The write-back tests
 * compare file contents, and two of them fork a child to make a write fail or to kill it midway.
 */
#include "jubrelformat/capture/session_parameters.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/codec_exception.h"
#include "core/logging/recording_log_sink.h"
#include "jubrelformat/xml/session_xml.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace fs = std::filesystem;
using logging::log_level_t;

// Binary mode keeps the bytes unchanged, since several tests compare whole files.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of the statement, so the contents are flushed
    // and the file closed before the function returns. An existing file is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
}

/// The files beside session.xml that a write-back leaves while it works.
std::vector<std::string> partial_files(const fs::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // The dot after "xml" keeps session.xml itself out of the result. Both spellings count,
        // with and without a leading dot, because temporary files can be hidden.
        if (name.starts_with("session.xml.") || name.starts_with(".session.xml.")) {
            found.push_back(name);
        }
    }
    return found;
}

// Gives each test its own directory, a capture object on it and a recording log sink, and restores
// the previous sink afterwards.
class SessionParametersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directories.
        root_ = fs::temp_directory_path() / ("session-parameters-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that crashed may have left a directory of the same name when process ids
        // repeat.
        fs::remove_all(root_);
        fs::create_directories(root_);
        capture_ = std::make_unique<analysis::capture_directory_t>(root_);
        previous_sink_ = logging::set_log_sink(&sink_);
    }
    void TearDown() override {
        // Must happen before the fixture is destroyed, because sink_ is a member and the logger
        // would otherwise keep a pointer to a dead object.
        logging::set_log_sink(previous_sink_);
        fs::remove_all(root_);
    }

    analysis_session_parameters_t read(bool all_images = true, bool all_jitdumps = true) {
        analysis::analysis_options_t options;
        options.all_images = all_images;
        options.all_jitdumps = all_jitdumps;
        return read_session_parameters(*capture_, options);
    }

    // Each directory gets one file with contents and one empty file, and images also gets a
    // subdirectory. The tests expect only libapp.so and jit-7.dump to be picked up.
    void add_capture_files() {
        write_file(root_ / "images" / "libapp.so", "ELF");
        write_file(root_ / "images" / "empty.so", "");
        fs::create_directories(root_ / "images" / "debug-files");
        write_file(root_ / "jitdumps" / "jit-7.dump", "JiTD");
        write_file(root_ / "jitdumps" / "jit-8.dump", "");
    }

    fs::path root_;
    std::unique_ptr<analysis::capture_directory_t> capture_;
    logging::recording_log_sink_t sink_;
    // Lets debug messages through to the sink; the test without a session.xml compares one.
    logging::scoped_minimum_level_t level_{log_level_t::debug};
    logging::log_sink_t* previous_sink_ = nullptr;
};

TEST_F(SessionParametersTest, WithoutSessionXmlTheCapturesOwnFilesStillCount) {
    add_capture_files();
    const analysis_session_parameters_t all = read();
    EXPECT_FALSE(all.has_session_xml);
    EXPECT_EQ(all.image_names, (std::set<std::string>{"libapp.so"}));
    EXPECT_EQ(all.jitdump_paths, (std::set<fs::path>{capture_->root() / "jitdumps" / "jit-7.dump"}));
    // With both switches off and no session.xml there is no source left, so the result equals a
    // default-constructed value.
    EXPECT_EQ(read(false, false), analysis_session_parameters_t{});
    // A missing session.xml is a normal case and must not warn the user.
    EXPECT_TRUE(sink_.texts(log_level_t::warn).empty());
}

// Checks which entries of session.xml count: the disabled libm.so, the unused jit-7.dump and the
// jit-10.dump that does not exist must all be left out.
TEST_F(SessionParametersTest, SessionImagesAndJitdumps) {
    add_capture_files();
    write_file(root_ / "maps" / "jit-9.dump", "JiTD");
    write_file(root_ / "session.xml", R"(<?xml version="1.0"?>
<session version="2" buffer_mode="large">
  <image path="/system/lib/libc.so"/>
  <image path="/system/lib/libm.so" enabled="off"/>
  <jitdump path="maps/jit-9.dump"/>
  <jitdump path="maps/jit-10.dump"/>
  <jitdump path="jitdumps/jit-7.dump" use="no"/>
</session>)");
    const analysis_session_parameters_t parameters = read(false, false);
    EXPECT_TRUE(parameters.has_session_xml);
    EXPECT_EQ(parameters.image_names, (std::set<std::string>{"/system/lib/libc.so"}));
    // The relative path in the XML is resolved against the capture directory, and the result is
    // expected in canonical form.
    EXPECT_EQ(parameters.jitdump_paths, (std::set<fs::path>{fs::canonical(root_ / "maps" / "jit-9.dump")}));

    const analysis_session_parameters_t with_all = read();
    // all_images adds libapp.so from the capture but does not bring back libm.so, which is
    // disabled in session.xml and not among the capture's files.
    EXPECT_EQ(with_all.image_names, (std::set<std::string>{"/system/lib/libc.so", "libapp.so"}));
    // These are maps/jit-9.dump from the XML and jitdumps/jit-7.dump. The latter is marked
    // use="no", but all_jitdumps adds it again from the directory listing.
    EXPECT_EQ(with_all.jitdump_paths.size(), 2U);
    EXPECT_TRUE(with_all.jitdump_paths.contains(capture_->root() / "jitdumps" / "jit-7.dump"));
}

TEST_F(SessionParametersTest, UnreadableSessionXmlIsReportedAndGivesEmptyParameters) {
    add_capture_files();
    struct case_t {
        const char* contents;
        const char* warning;
    };
    // The first two cases fail while the XML is loaded and report the error number; the last two
    // are well-formed XML that is rejected when the session's attributes are parsed.
    const case_t cases[] = {
        {"<session version=\"2\"><image path=\"a\"/>",
         "Failed to parse session xml :session.xml could not be parsed. XMLError=15: Invalid session.xml contents"},
        {"", "Failed to parse session xml :session.xml could not be parsed. XMLError=13: Invalid session.xml contents"},
        {"<session version=\"3\"/>", "Failed to parse session xml :the version is invalid: Invalid session.xml contents"},
        {"<session version=\"2\" sample_rate=\"fast\"/>",
         "Failed to parse session xml :invalid sample_rate: Invalid session.xml contents"},
    };
    for (const case_t& c : cases) {
        // Each round compares the complete list of warnings, so those of the round before have to
        // go.
        sink_.clear();
        write_file(root_ / "session.xml", c.contents);
        // Whatever the switches say: nothing from the capture either.
        EXPECT_EQ(read(), analysis_session_parameters_t{}) << c.contents;
        EXPECT_EQ(sink_.texts(log_level_t::warn), std::vector<std::string>{c.warning}) << c.contents;
    }
}

// The images cover the possible states: disabled and found, disabled and not found, found without
// an enabled attribute, and without a path.
TEST_F(SessionParametersTest, WriteBackEnablesAndAppendsFoundImages) {
    write_file(root_ / "session.xml",
               "<session version=\"1\" high_resolution=\"yes\">\n"
               "  <image path=\"/lib/libm.so\" enabled=\"off\"/>\n"
               "  <image path=\"/lib/libz.so\" enabled=\"no\"/>\n"
               "  <image path=\"/bin/app\"/>\n"
               "  <image enabled=\"no\"/>\n"
               "</session>\n");
    ::chmod((root_ / "session.xml").c_str(), 0640);
    // Three names are real: two are listed and libnew.so has to be appended. The empty name must
    // be ignored and must not create an element.
    update_session_xml_found_files(*capture_, {"/lib/libm.so", "/bin/app", "libnew.so", ""});

    const std::string written = read_file(root_ / "session.xml");
    EXPECT_TRUE(written.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << written;
    EXPECT_NE(written.find(R"(<image path="/lib/libm.so" enabled="yes"/>)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(<image path="/lib/libz.so" enabled="no"/>)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(<image path="/bin/app" enabled="yes"/>)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(<image path="libnew.so" enabled="yes"/>)"), std::string::npos) << written;
    EXPECT_EQ(written.find(R"(<image path="" )"), std::string::npos) << written;
    struct stat status{};
    ASSERT_EQ(::stat((root_ / "session.xml").c_str(), &status), 0);
    // 0640 differs from the 0644 used when there is no file to copy the mode from, so this shows
    // that the mode was really carried over.
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    EXPECT_TRUE(partial_files(root_).empty());

    // The result reads back, and a second write-back changes nothing.
    const analysis_session_parameters_t parameters = read(false, false);
    EXPECT_TRUE(parameters.has_session_xml);
    // libz.so is missing because it is still disabled, and the image without a path adds no name.
    EXPECT_EQ(parameters.image_names, (std::set<std::string>{"/bin/app", "/lib/libm.so", "libnew.so"}));
    update_session_xml_found_files(*capture_, {"/lib/libm.so", "/bin/app", "libnew.so"});
    // All three names are listed and enabled by now, so the same document is printed again, byte
    // for byte.
    EXPECT_EQ(read_file(root_ / "session.xml"), written);
}

TEST_F(SessionParametersTest, WriteBackKeepsAnExistingDeclaration) {
    write_file(root_ / "session.xml", "<?xml version=\"1.0\"?><session version=\"2\"/>");
    update_session_xml_found_files(*capture_, {"a.so"});
    // The declaration has no encoding, unlike the one that the write-back inserts itself, so a
    // replaced declaration would show here.
    EXPECT_EQ(read_file(root_ / "session.xml"),
              "<?xml version=\"1.0\"?><session version=\"2\"><image path=\"a.so\" enabled=\"yes\"/></session>");
}

TEST_F(SessionParametersTest, WriteBackWithoutSessionXmlOnlyLogs) {
    update_session_xml_found_files(*capture_, {"a.so"});
    EXPECT_FALSE(fs::exists(root_ / "session.xml"));
    // The function returns before it creates a temporary file, so the directory stays empty.
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_EQ(sink_.texts(log_level_t::debug),
              std::vector<std::string>{"Did not update session.xml with found files, file not found"});
}

// The cases fail at different stages: loading the XML, checking the name of the root element, and
// checking its version.
TEST_F(SessionParametersTest, WriteBackRefusesUnreadableFilesAndLeavesThem) {
    struct case_t {
        const char* contents;
        const char* message;
    };
    const case_t cases[] = {
        {"<session version=\"2\">", "session.xml could not be parsed. XMLError=14: Invalid session.xml contents"},
        {"<other/>", "the specified path is invalid: Invalid session.xml contents"},
        {"<session version=\"0\"/>", "the version is invalid: Invalid session.xml contents"},
    };
    for (const case_t& c : cases) {
        write_file(root_ / "session.xml", c.contents);
        try {
            update_session_xml_found_files(*capture_, {"a.so"});
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.contents;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_session_xml);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // The exception comes before any writing starts, so the contents must be identical.
        EXPECT_EQ(read_file(root_ / "session.xml"), c.contents);
    }
}

TEST_F(SessionParametersTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    // The write-back runs in a child whose files may not grow beyond 64
    // bytes, so writing the new document fails (also for root).
    std::string original = "<session version=\"2\">";
    // Twenty images make the document far longer than the 64 bytes allowed below.
    for (int i = 0; i < 20; ++i) {
        original += "<image path=\"/lib/lib" + std::to_string(i) + ".so\" enabled=\"no\"/>";
    }
    original += "</session>";
    write_file(root_ / "session.xml", original);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit. Returning from the test body instead would run TearDown
    // in the child and delete the directory that the parent still checks.
    if (child == 0) {
        logging::set_log_sink(nullptr);
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored by the line before, a write beyond the limit fails with EFBIG,
        // "File too large", instead of killing the process.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            update_session_xml_found_files(*capture_, {"/lib/lib3.so"});
        } catch (const codec_exception_t& error) {
            // Compares the error code and the whole message, which shows that the system's reason
            // reaches the caller.
            const bool expected =
                error.codec_code() == codec_error_code_t::could_not_write_metadata_file &&
                std::string(error.what()) ==
                    "session.xml could not be written due to File too large: Could not write metadata file to db";
            ::_exit(expected ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: other error, 3: other exception, 4: no error";
    EXPECT_EQ(read_file(root_ / "session.xml"), original);
    // A write that fails must also remove its own temporary file, not leave it to the next
    // write-back.
    EXPECT_TRUE(partial_files(root_).empty());
}

// Kills a process at random moments while it keeps rewriting session.xml, and checks after each
// kill that the file is completely old or completely new.
TEST_F(SessionParametersTest, KilledWriteBackNeverDamagesSessionXml) {
    // A 5 MB session: many disabled images, one of which is found.
    std::string original = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><session version=\"2\">";
    for (int i = 0; original.size() < 5 * 1024 * 1024; ++i) {
        original += "<image path=\"/system/lib/library-number-" + std::to_string(i) + ".so\" enabled=\"off\"/>";
    }
    original += "</session>";
    // One name is listed and one is new. With a single appended image, the unordered set cannot
    // change the order of the output, so the result can be compared byte for byte.
    const std::unordered_set<std::string> found{"/system/lib/library-number-17.so", "found-elsewhere.so"};

    // The new document, and how long one write-back takes here.
    const fs::path copy_root = root_ / "copy";
    write_file(copy_root / "session.xml", original);
    const auto started = std::chrono::steady_clock::now();
    update_session_xml_found_files(analysis::capture_directory_t(copy_root), found);
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                started);
    const std::string updated = read_file(copy_root / "session.xml");
    // If both documents were equal, the comparisons in the loop below would prove nothing.
    ASSERT_NE(updated, original);

    std::mt19937 random(std::random_device{}());
    // The delay ranges from zero to three times the measured duration, so a kill can land before,
    // during or after the first write-back. A duration of 40,000 µs gives 0 to 120,000 µs;
    // durations under 1,000 µs count as 1,000.
    std::uniform_int_distribution<std::int64_t> delay(0, 3 * std::max<std::int64_t>(duration.count(), 1000));
    // Only recorded as a test property, since how often a child gets that far depends on timing.
    int saw_new = 0;
    for (int run = 0; run < 20; ++run) {
        write_file(root_ / "session.xml", original);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            logging::set_log_sink(nullptr);
            // From the second round on, the child rewrites the updated document with identical
            // contents, so only two contents are ever valid.
            for (;;) {
                update_session_xml_found_files(*capture_, found);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping the child also matters for the cleanup: until then its process id still exists
        // for kill(pid, 0), and its temporary file would count as that of a running writer.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::string now = read_file(root_ / "session.xml");
        // A truncated or mixed file matches neither document. The message gives the size only, as
        // the contents are megabytes long.
        ASSERT_TRUE(now == original || now == updated) << "run " << run << ": " << now.size() << " bytes";
        saw_new += now == updated ? 1 : 0;
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.LoadFile((root_ / "session.xml").c_str()), tinyxml2::XML_SUCCESS);
        EXPECT_NO_THROW((void)xml::parse_session_xml(document));
    }
    RecordProperty("runs_that_saw_the_new_document", saw_new);
    // The next write-back clears what the killed ones left behind.
    update_session_xml_found_files(*capture_, found);
    // Holds whichever document the last kill left behind, because updating either of them gives
    // the same result.
    EXPECT_EQ(read_file(root_ / "session.xml"), updated);
    EXPECT_TRUE(partial_files(root_).empty());
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
