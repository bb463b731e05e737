#include "analysis/db/write/metadata/db_device_metadata_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_devices(const std::filesystem::path& directory, const db_device_metadata_t& metadata) {
    tinyxml2::XMLDocument document;
    db::write::build_devices_xml(document, metadata);
    db::write::save_devices_xml(document, directory);
}

db_cpu_description_t cpu(std::uint32_t cluster, std::uint32_t cpuid, std::optional<cpu_topology_t> topology = {},
                          std::string name = {}, std::uint32_t relative_core_id = 0) {
    return db_cpu_description_t{cluster_no_t{cluster}, topology, std::move(name), cpuid, relative_core_id};
}

TEST(DevicesXml, TwoClustersGoldenAndRoundTrip) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    db_device_metadata_t metadata;
    metadata.cluster_names = {{cluster_no_t{0}, "little"}, {cluster_no_t{1}, ""}};
    metadata.cpus[vm_uid_t{0}] = {{0, cpu(0, 0x41d05, {}, "Cortex-A55", 0)},
                                  {4, cpu(1, 1, cpu_topology_t{1, 1, 0, 0}, "", 2)}};
    metadata.cpus[vm_uid_t{1ULL << 40}] = {{0, cpu(1, 0)}};
    write_devices(dir.path(), metadata);
    EXPECT_EQ(read_text(dir / "devices.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><devices><clusters>"
              "<cluster id=\"0\" name=\"little\"><cpu vm=\"0\" no=\"0\" cpuid=\"0x41d05\" name=\"Cortex-A55\" "
              "relativecoreid=\"0\"/></cluster>"
              "<cluster id=\"1\"><cpu vm=\"0\" no=\"4\" cpuid=\"0x00001\" relativecoreid=\"2\">"
              "<topology id=\"1\" cluster=\"1\" core=\"0\" thread=\"0\"/></cpu>"
              "<cpu vm=\"1099511627776\" no=\"0\" relativecoreid=\"0\"/></cluster></clusters></devices>");
    EXPECT_EQ(read_device_metadata(dir.path()), metadata);
}

TEST(DevicesXml, EmptyClusterMapWritesNoCpu) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    db_device_metadata_t metadata;
    metadata.cpus[vm_uid_t{0}] = {{0, cpu(0, 0)}, {1, cpu(0, 0)}};
    write_devices(dir.path(), metadata);
    EXPECT_EQ(read_text(dir / "devices.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><devices><clusters/></devices>");
    EXPECT_EQ(read_device_metadata(dir.path()), db_device_metadata_t{});
}

TEST(DevicesXml, CpuOutsideTheNamedClustersFailsBeforeSaving) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    const std::string expression =
        "(cluster_names.empty() && (cluster_no == cluster_no_t(0))) || (cluster_names.count(cluster_no) > 0)";
    db_device_metadata_t named;
    named.cluster_names = {{cluster_no_t{0}, "a"}, {cluster_no_t{1}, "b"}};
    named.cpus[vm_uid_t{0}] = {{0, cpu(3, 0)}};
    db_device_metadata_t unnamed;
    unnamed.cpus[vm_uid_t{0}] = {{0, cpu(2, 0)}};
    for (const db_device_metadata_t& metadata : {named, unnamed}) {
        tinyxml2::XMLDocument document;
        try {
            db::write::build_devices_xml(document, metadata);
            FAIL() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_NE(std::string(failure.what()).find(expression), std::string::npos) << failure.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "devices.xml"));
}

TEST(DevicesXml, SaveIntoMissingDirectoryFailsWithErrorNumber) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    tinyxml2::XMLDocument document;
    db::write::build_devices_xml(document, {});
    try {
        db::write::save_devices_xml(document, std::filesystem::path(dir.path()) / "missing");
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_NE(std::string(error.what()).find("devices.xml could not be written due to 4"), std::string::npos);
    }
}

TEST(DevicesXml, ReaderToleratesHexBlanksAndMissingParts) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    dir.Write("devices.xml",
              "<devices><clusters><cluster id=\"0x2\"><cpu vm=\" 3\" no=\"0X1\" cpuid=\"0x41D05\"/></cluster>"
              "</clusters></devices>");
    const db_device_metadata_t metadata = read_device_metadata(dir.path());
    ASSERT_EQ(metadata.cluster_names.size(), 1U);
    EXPECT_EQ(metadata.cluster_names.begin()->first, cluster_no_t{2});
    const db_cpu_description_t& read = metadata.cpus.at(vm_uid_t{3}).at(1);
    EXPECT_EQ(read.cpuid, 0x41d05U);
    EXPECT_EQ(read.cluster_no, cluster_no_t{2});
    EXPECT_FALSE(read.topology.has_value());

    dir.Write("devices.xml", "<devices/>");
    EXPECT_EQ(read_device_metadata(dir.path()), db_device_metadata_t{});
}

TEST(DevicesXml, MissingFileIsSilentAndMalformedFileWarnsOnce) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    EXPECT_EQ(read_device_metadata(dir.path()), db_device_metadata_t{});
    EXPECT_TRUE(sink.texts(logging::log_level_t::warn).empty());
    dir.Write("devices.xml", "<devices><clusters>");
    EXPECT_EQ(read_device_metadata(dir.path()), db_device_metadata_t{});
    const auto warnings = sink.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("devices.xml"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("XML_ERROR"), std::string::npos) << warnings[0];
}

TEST(DevicesXml, DuplicatesFailTheInsertCheck) {
    const lumetra::testsupport::TempDir dir("devices-xml");
    for (const char* text :
         {"<devices><clusters><cluster id=\"1\"/><cluster id=\"1\"/></clusters></devices>",
          "<devices><clusters><cluster id=\"1\"><cpu vm=\"0\" no=\"2\"/></cluster>"
          "<cluster id=\"2\"><cpu vm=\"0\" no=\"2\"/></cluster></clusters></devices>"}) {
        dir.Write("devices.xml", text);
        try {
            (void)read_device_metadata(dir.path());
            FAIL() << "no failure for " << text;
        } catch (const assertion_failure_t& failure) {
            EXPECT_NE(std::string(failure.what()).find("inserted"), std::string::npos) << failure.what();
        }
    }
}

}  // namespace
}  // namespace corlith::analysis
