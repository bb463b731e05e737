/*
 * Writes small process models to applications.xml in a temporary directory, then checks the exact
 * text or what read_applications_metadata makes of it. The cases cover what is left out of the
 * file, ids wider than 32 bits, and failures: a save that cannot write throws, while reading a
 * missing or broken file returns an empty model.
 */
#include "analysis/db/write/metadata/applications_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/db/read/applications_metadata.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as stored, without newline translation, because the golden test
    // compares the entire text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_model(const std::filesystem::path& directory, const generic_process_model_t& model) {
    tinyxml2::XMLDocument document;
    db::write::build_applications_xml(document, model);
    db::write::save_applications_xml(document, directory);
}

TEST(ApplicationsXml, SingleProcessGolden) {
    const lumetra::testsupport::TempDir dir("applications-xml");
    generic_process_model_t model;
    // The explicit length 8 carries the NUL and the tail into the model. Without it the string
    // would already end at "app" and the cut in the writer would go untested.
    model.add_process(unique_process_id_t{10}, 2, 100, std::nullopt, std::string("app\0tail", 8));
    // The three flags are kernel, idle and unobserved; the last argument is is_active. The start
    // of -1 is the unknown marker, so neither time appears in the expected text, and nor does the
    // empty name.
    model.add_thread(unique_process_id_t{10}, unique_thread_id_t{11}, 101, true, false, false, "", -1,
                     unknown_end_timestamp, true);
    // Unobserved, so it is absent from the expected text although it has a name and both times.
    model.add_thread(unique_process_id_t{10}, unique_thread_id_t{12}, 102, false, false, true, "hidden", 5, 6, false);
    write_model(dir.path(), model);
    EXPECT_EQ(read_text(dir / "applications.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><applications version=\"1\">"
              "<process uid=\"10\" pid=\"100\" vmUID=\"2\" name=\"app\">"
              "<thread uid=\"11\" tid=\"101\" kernel=\"yes\" idle=\"no\" is_active=\"yes\"/></process></applications>");
}

TEST(ApplicationsXml, RoundTripsProcessesAndThreads) {
    const lumetra::testsupport::TempDir dir("applications-xml");
    // This id and the vm_uid of 2^40 below do not fit in 32 bits, so narrowing on the write or the
    // read side would change them.
    const unique_process_id_t parent{(1ULL << 32) + 5};
    generic_process_model_t model;
    model.add_process(parent, 0, 1, std::nullopt, "init");
    model.add_thread(parent, unique_thread_id_t{1}, 1, false, true, false, "swapper", 0, 100, false);
    model.add_process(unique_process_id_t{20}, 1ULL << 40, 4000, parent, "");
    model.add_thread(unique_process_id_t{20}, unique_thread_id_t{21}, 4000, false, false, false, "main", 7, 90, true);
    model.add_thread(unique_process_id_t{20}, unique_thread_id_t{22}, 4001, false, false, true, "hidden", 8, 9, false);
    // Absent from the file: all threads hidden, or none at all.
    model.add_process(unique_process_id_t{30}, 0, 3, std::nullopt, "ghost");
    model.add_thread(unique_process_id_t{30}, unique_thread_id_t{31}, 3, false, false, true, "", 1, 2, false);
    model.add_process(unique_process_id_t{40}, 0, 4, std::nullopt, "empty");
    write_model(dir.path(), model);

    const generic_process_model_t read = read_applications_metadata(dir.path());
    // Four processes went in; 30 and 40 have no visible thread and vanish whole.
    EXPECT_EQ(read.processes().size(), 2U);
    EXPECT_EQ(read.find_process(unique_process_id_t{30}), nullptr);
    EXPECT_EQ(read.find_process(unique_process_id_t{40}), nullptr);
    const process_properties_t* init = read.find_process(parent);
    ASSERT_NE(init, nullptr);
    EXPECT_FALSE(init->parent.has_value());
    EXPECT_EQ(init->name, "init");
    const process_properties_t* child = read.find_process(unique_process_id_t{20});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, parent);
    EXPECT_EQ(child->vm_uid, 1ULL << 40);
    EXPECT_EQ(child->process_id, 4000U);
    EXPECT_EQ(child->name, "");
    // Thread 22 is unobserved, which leaves 21.
    ASSERT_EQ(child->threads.size(), 1U);
    const thread_properties_t& main = child->threads.at(unique_thread_id_t{21});
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.start_timestamp, 7);
    EXPECT_EQ(main.end_timestamp, 90);
    EXPECT_TRUE(main.is_active);
    const thread_properties_t& swapper = init->threads.at(unique_thread_id_t{1});
    EXPECT_TRUE(swapper.is_idle);
    EXPECT_FALSE(swapper.is_kernel);
    // 0 is a known start and has to survive the round trip without being taken for the unknown
    // marker.
    EXPECT_EQ(swapper.start_timestamp, 0);
}

TEST(ApplicationsXml, UnknownTimesAreOmittedAndReadBack) {
    const lumetra::testsupport::TempDir dir("applications-xml");
    generic_process_model_t model;
    model.add_process(unique_process_id_t{1}, 0, 1, std::nullopt, "p");
    model.add_thread(unique_process_id_t{1}, unique_thread_id_t{2}, 2, false, false, false, "t",
                     unknown_start_timestamp, unknown_end_timestamp, false);
    write_model(dir.path(), model);
    // The text is checked as well, since reading back alone could not tell an omitted attribute
    // from a marker written out as a number.
    EXPECT_EQ(read_text(dir / "applications.xml").find("start="), std::string::npos);
    const generic_process_model_t read = read_applications_metadata(dir.path());
    const thread_properties_t& thread = read.find_process(unique_process_id_t{1})->threads.at(unique_thread_id_t{2});
    EXPECT_EQ(thread.start_timestamp, unknown_start_timestamp);
    EXPECT_EQ(thread.end_timestamp, unknown_end_timestamp);
}

TEST(ApplicationsXml, MissingDirectoryMalformedAndMissingFile) {
    const lumetra::testsupport::TempDir dir("applications-xml");
    tinyxml2::XMLDocument document;
    // An empty model gives a lone root element, which is enough because the save is what has to
    // fail.
    db::write::build_applications_xml(document, generic_process_model_t{});
    try {
        // Saving does not create the missing directory. The error must be a codec_exception_t
        // whose text names the file and carries the error number.
        db::write::save_applications_xml(document, std::filesystem::path(dir.path()) / "missing");
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_NE(std::string(error.what()).find("applications.xml could not be written due to 4"),
                  std::string::npos);
    }
    logging::recording_log_sink_t sink;
    // Installed after the failed save, so the sink records just the reads. Being declared after
    // sink it is destroyed first, so the sink outlives its installation.
    const logging::scoped_log_sink_t installed(&sink);
    // A missing file is a normal case: an empty model and no warning. This has to run before the
    // broken file is written below.
    EXPECT_TRUE(read_applications_metadata(dir.path()).empty());
    EXPECT_TRUE(sink.texts(logging::log_level_t::warn).empty());
    dir.Write("applications.xml", "<applications><process");
    // An unclosed tag gives an empty model as well, but with one warning that names the file, so
    // the log tells the two cases apart.
    EXPECT_TRUE(read_applications_metadata(dir.path()).empty());
    const auto warnings = sink.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("applications.xml"), std::string::npos);
}

}  // namespace
}  // namespace corlith::analysis
