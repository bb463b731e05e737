/*
 * Checks the virtual-machines.xml writer byte for byte and the matching reader by its parsed
 * timings. Some tests write through the writer and read the result back, while others put
 * hand-written XML into a temporary directory to reach input the writer would not produce. Failed
 * checks are observed through the text of the exception they throw.
 */
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

// Binary mode keeps line endings untranslated, so the comparison covers the exact bytes on disk.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the document the root element that the writer requires but does not create. The returned
// reference is the argument itself.
tinyxml2::XMLDocument& new_writer(tinyxml2::XMLDocument& document) {
    document.InsertFirstChild(document.NewElement("virtual-machines"));
    return document;
}

// Catches assertion failures and nothing else, so an exception of another type, such as a codec
// error, still reaches the test and fails it.
std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "";
}

TEST(VirtualMachinesXml, GoldenAndRoundTrip) {
    const lumetra::testsupport::TempDir dir("vm-xml");
    tinyxml2::XMLDocument document;
    new_writer(document);
    db::write::write_virtual_machine_element(document, vm_uid_t{0}, 1000, 0, 1000, 5000, std::nullopt, false, 0);
    // Start equal to end is the smallest range the writer accepts, and it reads back with a
    // duration of 0.
    db::write::write_virtual_machine_element(document, vm_uid_t{7}, 100, 3, 150, 150, 400U, true, 123456789);
    db::write::save_virtual_machines_xml(document, dir.path());
    EXPECT_EQ(read_text(dir / "virtual-machines.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><virtual-machines>"
              "<vm uid=\"0\" base=\"0\" start=\"1000\" end=\"5000\" earliest_monotonic_delta=\"1000\" "
              "start_capture_clock_realtime=\"0\"/>"
              "<vm uid=\"7\" appmode=\"yes\" base=\"3\" start=\"150\" end=\"150\" earliest_monotonic_delta=\"100\" "
              "start_capture_clock_realtime=\"123456789\" monotonic_start=\"400\"/></virtual-machines>");
    // The reader turns absolute values into offsets. For uid 7 the start offset is 150 - 100 = 50,
    // the duration is 150 - 150 = 0 and the monotonic offset is 400 - 50 = 350. For uid 0 they are
    // 0, 4000 and no clock.
    const db_virtual_machines_metadata_t machines = read_virtual_machines_metadata(dir.path());
    ASSERT_EQ(machines.size(), 2U);
    EXPECT_EQ(machines.at(vm_uid_t{0}), (db_virtual_machine_timing_t{0, 0, 1000, 4000, false, std::nullopt, 0}));
    EXPECT_EQ(machines.at(vm_uid_t{7}), (db_virtual_machine_timing_t{3, 50, 100, 0, true, 350, 123456789}));
}

TEST(VirtualMachinesXml, WriterChecksRunAfterUidAndAppmode) {
    tinyxml2::XMLDocument document;
    new_writer(document);
    EXPECT_NE(failure_text([&] {
                  db::write::write_virtual_machine_element(document, vm_uid_t{1}, 0, 0, 10, 5, std::nullopt, true, 0);
              }).find("start <= end"),
              std::string::npos);
    EXPECT_NE(failure_text([&] {
                  db::write::write_virtual_machine_element(document, vm_uid_t{2}, -1, 0, 0, 5, std::nullopt, false, 0);
              }).find("earliest_monotonic_delta >= delta_timestamp_t::zero"),
              std::string::npos);
    // The element of the first failed call is still in the document. It has appmode, set before
    // the check, but no start, which is set after it.
    const tinyxml2::XMLElement* first = document.FirstChildElement()->FirstChildElement("vm");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->Attribute("appmode"), "yes");
    EXPECT_EQ(first->Attribute("start"), nullptr);
}

TEST(VirtualMachinesXml, ReaderTable) {
    struct case_t {
        const char* elements;
        const char* failure;  // nullptr: reads
        bool application_mode;
    };
    // An appmode word is matched without regard to case or surrounding blanks, and an unknown word
    // reads as false instead of failing. The last row is a duplicate, because "0x1" is parsed as
    // hexadecimal and gives uid 1 again.
    const case_t cases[] = {
        {"<vm uid=\"1\" appmode=\"TRUE\"/>", nullptr, true},
        {"<vm uid=\"1\" appmode=\" on \"/>", nullptr, true},
        {"<vm uid=\"1\" appmode=\"maybe\"/>", nullptr, false},
        {"<vm uid=\"1\" start=\"10\" end=\"5\"/>", "start <= end", false},
        {"<vm uid=\"1\" start=\"5\" end=\"9\" earliest_monotonic_delta=\"10\"/>",
         "start >= earliest_monotonic_delta", false},
        {"<vm uid=\"1\"/><vm uid=\"0x1\"/>", "inserted", false},
    };
    for (const case_t& c : cases) {
        // A new directory for each row keeps the file of one row from being read by the next.
        const lumetra::testsupport::TempDir dir("vm-xml");
        dir.Write("virtual-machines.xml", std::string("<virtual-machines>") + c.elements + "</virtual-machines>");
        if (c.failure != nullptr) {
            EXPECT_NE(failure_text([&] { (void)read_virtual_machines_metadata(dir.path()); }).find(c.failure),
                      std::string::npos)
                << c.elements;
            continue;
        }
        const auto machines = read_virtual_machines_metadata(dir.path());
        ASSERT_EQ(machines.size(), 1U) << c.elements;
        EXPECT_EQ(machines.at(vm_uid_t{1}).application_mode, c.application_mode) << c.elements;
    }
}

TEST(VirtualMachinesXml, ExtremeValuesWrapInsteadOfOverflowing) {
    const lumetra::testsupport::TempDir dir("vm-xml");
    dir.Write("virtual-machines.xml",
              "<virtual-machines><vm uid=\"18446744073709551615\" start=\"18446744073709551615\" "
              "end=\"18446744073709551615\" earliest_monotonic_delta=\"18446744073709551615\" "
              "monotonic_start=\"18446744073709551615\"/></virtual-machines>");
    const auto machines = read_virtual_machines_metadata(dir.path());
    const db_virtual_machine_timing_t& timing = machines.at(vm_uid_t{UINT64_MAX});
    // The subtraction is modulo 2^64. Start less delta is 0, the largest unsigned delta becomes -1
    // as a signed value, and the monotonic start less the start offset of 0 becomes -1 in the same
    // way.
    EXPECT_EQ(timing.start_offset, 0U);
    EXPECT_EQ(timing.earliest_monotonic_delta, -1);
    EXPECT_EQ(timing.monotonic_offset, -1);
}

TEST(VirtualMachinesXml, AMonotonicStartAtTheMachinesStartIsAnOffsetOfZero) {
    // The monotonic clock read 50 at the capture's time zero (start 150 less
    // the earliest delta 100): offset 0, which is a clock; no
    // "monotonic_start" at all is no clock.
    const lumetra::testsupport::TempDir dir("vm-xml");
    dir.Write("virtual-machines.xml",
              "<virtual-machines><vm uid=\"1\" start=\"150\" end=\"900\" earliest_monotonic_delta=\"100\" "
              "monotonic_start=\"50\"/><vm uid=\"2\" start=\"150\" end=\"900\" earliest_monotonic_delta=\"100\"/>"
              "</virtual-machines>");
    const auto machines = read_virtual_machines_metadata(dir.path());
    ASSERT_EQ(machines.size(), 2U);
    ASSERT_TRUE(machines.at(vm_uid_t{1}).monotonic_offset.has_value());
    EXPECT_EQ(*machines.at(vm_uid_t{1}).monotonic_offset, 0);
    EXPECT_FALSE(machines.at(vm_uid_t{2}).monotonic_offset.has_value());
}

TEST(VirtualMachinesXml, MissingFileAndDirectory) {
    const lumetra::testsupport::TempDir dir("vm-xml");
    // A missing file is an empty result for the reader, whereas a missing directory is an error
    // for the writer.
    EXPECT_TRUE(read_virtual_machines_metadata(dir.path()).empty());
    tinyxml2::XMLDocument document;
    new_writer(document);
    try {
        db::write::save_virtual_machines_xml(document, std::filesystem::path(dir.path()) / "missing");
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        // The 4 is tinyxml2's code for a file that could not be opened, which the save function
        // reports for an I/O failure.
        EXPECT_NE(std::string(error.what()).find("virtual-machines.xml could not be written due to 4"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace corlith::analysis
