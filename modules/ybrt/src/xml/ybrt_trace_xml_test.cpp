#include "ybrt/xml/ybrt_trace_xml.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "libybrt/ybrt_trace.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;

class YbrtTraceXml : public ::testing::Test {
protected:
    YbrtTraceXml() : dir_(create_temporary_directory("ybrt-xml-%%%%%%%%")) {}

    fs::path write(const std::string& text, const std::string& name = "ybrt-trace.xml") {
        const fs::path path = dir_.path() / name;
        std::ofstream(path) << text;
        return path;
    }

    /// A real trace file with the given content flags.
    fs::path trace(const std::string& name, std::uint64_t content_flags) {
        const fs::path path = dir_.path() / name;
        libybrt::ybrt_trace_handle_t writer;
        libybrt::make_trace_handle(writer, 2);
        EXPECT_EQ(libybrt::open_write(writer, path.c_str(), content_flags), libybrt::YBRT_OK);
        EXPECT_EQ(libybrt::close(writer), libybrt::YBRT_OK);
        return path;
    }

    /// The message of the exception that reading `text` raises.
    std::string failure(const std::string& text) {
        try {
            (void)read_ybrt_trace_xml(write(text));
        } catch (const ybrt_exception_t& error) {
            return error.what();
        }
        return "no exception";
    }

    static std::string document(const std::string& clusters, const std::string& rest = "") {
        return "<ybrt-trace name=\"t\" created-on=\"1700000000\"><clusters>" + clusters + "</clusters>" + rest +
               "</ybrt-trace>";
    }

    temporary_directory_t dir_;
};

TEST_F(YbrtTraceXml, RefusedDocuments) {
    const std::string core = "<core id=\"0\" name=\"c\" cpuid=\"0\"/>";
    struct case_t {
        std::string text;
        std::string message;
    };
    const std::vector<case_t> cases = {
        {"<ybrt-trace", "Invalid ybrt-trace.xml file"},
        {"<other/>", "Missing root tag in ybrt-trace.xml"},
        {"<ybrt-trace created-on=\"1\"><clusters/></ybrt-trace>", "Missing 'name' attribute in ybrt-trace.xml"},
        {"<ybrt-trace name=\"t\"><clusters/></ybrt-trace>", "Missing 'created-on' attribute in ybrt-trace.xml"},
        {"<ybrt-trace name=\"t\" created-on=\"1\"/>", "Missing 'clusters' element in ybrt-trace.xml"},
        {document("<cluster name=\"a\"/>"), "Missing 'id' attribute on 'cluster' element"},
        {document("<cluster id=\"0\"/>"), "Missing 'name' attribute on 'cluster' element"},
        {document("<cluster id=\"0\" name=\"a\"><core name=\"c\" cpuid=\"0\"/></cluster>"),
         "Missing 'id' attribute on 'core' element"},
        {document("<cluster id=\"0\" name=\"a\"><core id=\"0\" cpuid=\"0\"/></cluster>"),
         "Missing 'name' attribute on 'core' element"},
        {document("<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\"/></cluster>"),
         "Missing 'cpuid' attribute on 'core' element"},
        {document("<cluster id=\"1\" name=\"a\"/><cluster id=\"0x1\" name=\"b\"/>"),
         "Duplicate cluster definition in ybrt-trace.xml"},
        {document("<cluster id=\"0\" name=\"a\"><core id=\"3\" name=\"x\" cpuid=\"0\"/></cluster>"
                  "<cluster id=\"1\" name=\"b\"><core id=\"3\" name=\"y\" cpuid=\"1\"/></cluster>"),
         "Duplicate core ID"},
        {document(""), "No cluster definitions in ybrt-trace.xml"},
        {document("<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\" cpuid=\"0\"><data-files>"
                  "<data-file>missing.ybrt</data-file></data-files></core></cluster>"),
         (dir_.path() / "missing.ybrt").string() + " doesn't exist."},
        {document("<cluster id=\"0\" name=\"a\">" + core + "</cluster>", "<pid-tid-mapping-file>.</pid-tid-mapping-file>"),
         (dir_.path() / ".").string() + " doesn't exist."},
        {document("<cluster id=\"0\" name=\"a\">" + core + "</cluster>",
                  "<memory-mapping-file>maps.yaml</memory-mapping-file>"),
         (dir_.path() / "maps.yaml").string() + " doesn't exist."},
        {document("<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\" cpuid=\"0\"><data-files>"
                  "<data-file/></data-files></core></cluster>"),
         "Empty 'data-file' element in ybrt-trace.xml"},
        {document("<cluster id=\"0\" name=\"a\">" + core + "</cluster>", "<pid-tid-mapping-file/>"),
         "Empty 'pid-tid-mapping-file' element in ybrt-trace.xml"},
        {document("<cluster id=\"0\" name=\"a\">" + core + "</cluster>", "<memory-mapping-file></memory-mapping-file>"),
         "Empty 'memory-mapping-file' element in ybrt-trace.xml"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text), c.message);
    }
}

TEST_F(YbrtTraceXml, FullDescription) {
    trace("a.ybrt", 0x40);
    trace("b.ybrt", 0x40);
    trace("c.ybrt", 0x40);
    write("1 2\n", "pidtid.txt");
    write("version: 1\n", "maps.yaml");
    const fs::path path = write(
        "<?xml version=\"1.0\"?>\n"
        "<ybrt-trace name=\"capture one\" created-on=\"0x10\" unknown=\"x\">\n"
        "  <clusters>\n"
        "    <cluster id=\"7\" name=\"big\">\n"
        "      <core id=\"2\" name=\"A78\" cpuid=\"0x410fd420\" relativeid=\"1\">\n"
        "        <data-files><data-file>a.ybrt</data-file><data-file>b.ybrt</data-file></data-files>\n"
        "        <data-files><data-file>c.ybrt</data-file></data-files>\n"
        "      </core>\n"
        "      <core id=\"1\" name=\"A55\" cpuid=\"3\"/>\n"
        "    </cluster>\n"
        "    <cluster id=\"0\" name=\"empty\"/>\n"
        "  </clusters>\n"
        "  <clusters><cluster id=\"9\" name=\"ignored\"/></clusters>\n"
        "  <pid-tid-mapping-file>pidtid.txt</pid-tid-mapping-file>\n"
        "  <memory-mapping-file>maps.yaml</memory-mapping-file>\n"
        "  <collect-linux-syscalls>True</collect-linux-syscalls>\n"
        "  <sampling-period>0x10</sampling-period>\n"
        "  <random-jitter>1</random-jitter>\n"
        "</ybrt-trace>\n");
    const ybrt_trace_description_t d = read_ybrt_trace_xml(path);
    EXPECT_EQ(d.name, "capture one");
    EXPECT_EQ(d.created_on, 16U);
    EXPECT_EQ(d.clusters, (std::map<std::uint32_t, std::string>{{0, "empty"}, {7, "big"}}));
    ASSERT_EQ(d.cores.size(), 2U);
    EXPECT_EQ(d.cores.begin()->first, 1U) << "ascending identifiers";
    const core_description_t& a78 = d.cores.at(2);
    EXPECT_EQ(a78.cluster_id, 7U);
    EXPECT_EQ(a78.name, "A78");
    EXPECT_EQ(a78.cpuid, 0x410fd420U);
    EXPECT_EQ(a78.relativeid, 1U);
    EXPECT_EQ(d.cores.at(1).relativeid, 0xFFFFFFFFU);
    EXPECT_EQ(d.data_files.at(2), (std::vector<fs::path>{dir_.path() / "a.ybrt", dir_.path() / "b.ybrt",
                                                         dir_.path() / "c.ybrt"}));
    EXPECT_TRUE(d.data_files.at(1).empty());
    EXPECT_EQ(d.pid_tid_mapping_file, dir_.path() / "pidtid.txt");
    EXPECT_EQ(d.memory_mapping_file, dir_.path() / "maps.yaml");
    EXPECT_TRUE(d.collect_linux_syscalls);
    EXPECT_EQ(d.sampling_period, 16);
    EXPECT_TRUE(d.random_jitter);
    EXPECT_TRUE(all_data_files_have_timestamps(d));
}

TEST_F(YbrtTraceXml, ValueForms) {
    const std::string one_core = "<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\" cpuid=\"0\"/></cluster>";
    struct case_t {
        std::string created_on;
        std::string rest;
        std::uint64_t created;
        std::int64_t period;
        bool syscalls;
        bool jitter;
    };
    for (const case_t& c : {
             case_t{"abc", "", 0, 1000, false, false},
             case_t{"12abc", "<sampling-period>0</sampling-period>", 12, 1, false, false},
             case_t{" 5", "<sampling-period>-5</sampling-period>", 5, 1, false, false},
             case_t{"1", "<sampling-period>1</sampling-period>", 1, 1, false, false},
             case_t{"1", "<sampling-period/>", 1, 1, false, false},
             case_t{"1", "<sampling-period>soon</sampling-period>", 1, 1, false, false},
             case_t{"1", "<sampling-period>250</sampling-period>", 1, 250, false, false},
             case_t{"1", "<collect-linux-syscalls>1</collect-linux-syscalls><random-jitter>yes</random-jitter>", 1,
                    1000, true, false},
             case_t{"1", "<collect-linux-syscalls>TRUE</collect-linux-syscalls><random-jitter>0</random-jitter>", 1,
                    1000, true, false},
             case_t{"1", "<collect-linux-syscalls>tRuE</collect-linux-syscalls><random-jitter>2</random-jitter>", 1,
                    1000, false, true},
             case_t{"1", "<collect-linux-syscalls/><random-jitter>true</random-jitter>", 1, 1000, false, true},
         }) {
        SCOPED_TRACE(c.created_on + " " + c.rest);
        const ybrt_trace_description_t d = read_ybrt_trace_xml(
            write("<ybrt-trace name=\"\" created-on=\"" + c.created_on + "\"><clusters>" + one_core + "</clusters>" +
                  c.rest + "</ybrt-trace>"));
        EXPECT_EQ(d.name, "");
        EXPECT_EQ(d.created_on, c.created);
        EXPECT_EQ(d.sampling_period, c.period);
        EXPECT_EQ(d.collect_linux_syscalls, c.syscalls);
        EXPECT_EQ(d.random_jitter, c.jitter);
        EXPECT_FALSE(d.pid_tid_mapping_file);
        EXPECT_FALSE(d.memory_mapping_file);
    }
    // Attribute text that is not a number reads as 0, relativeid too.
    const ybrt_trace_description_t d = read_ybrt_trace_xml(write(document(
        "<cluster id=\"x\" name=\"a\"><core id=\"y\" name=\"c\" cpuid=\"z\" relativeid=\"none\"/></cluster>")));
    EXPECT_EQ(d.clusters.count(0), 1U);
    EXPECT_EQ(d.cores.at(0).cpuid, 0U);
    EXPECT_EQ(d.cores.at(0).relativeid, 0U);
}

TEST_F(YbrtTraceXml, TimestampsNeededInEveryDataFile) {
    trace("0a", 0x40);
    trace("1a", 0x41);
    trace("2a", 0x40);
    trace("2b", 0x01);
    const std::string xml = document(
        "<cluster id=\"0\" name=\"a\">"
        "<core id=\"0\" name=\"c\" cpuid=\"0\"><data-files><data-file>0a</data-file></data-files></core>"
        "<core id=\"1\" name=\"c\" cpuid=\"1\"><data-files><data-file>1a</data-file></data-files></core>"
        "<core id=\"2\" name=\"c\" cpuid=\"2\"><data-files><data-file>2a</data-file><data-file>2b</data-file>"
        "</data-files></core></cluster>");
    EXPECT_FALSE(all_data_files_have_timestamps(read_ybrt_trace_xml(write(xml))));
    trace("2b", 0x40);
    EXPECT_TRUE(all_data_files_have_timestamps(read_ybrt_trace_xml(write(xml))));
    // A data file that is a directory passes the description but not the
    // opening.
    fs::create_directory(dir_.path() / "dir");
    const ybrt_trace_description_t d = read_ybrt_trace_xml(write(document(
        "<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\" cpuid=\"0\"><data-files><data-file>dir</data-file>"
        "</data-files></core></cluster>")));
    EXPECT_THROW((void)all_data_files_have_timestamps(d), ybrt_exception_t);
}

TEST_F(YbrtTraceXml, FilesOutsideTheCaptureAreReadAndNamed) {
    const temporary_directory_t elsewhere = create_temporary_directory("ybrt-xml-other-%%%%%%%%");
    const fs::path foreign = elsewhere.path() / "foreign.ybrt";
    {
        libybrt::ybrt_trace_handle_t writer;
        libybrt::make_trace_handle(writer, 2);
        ASSERT_EQ(libybrt::open_write(writer, foreign.c_str(), 0x40), libybrt::YBRT_OK);
        ASSERT_EQ(libybrt::close(writer), libybrt::YBRT_OK);
    }
    trace("inside.ybrt", 0x40);
    const fs::path up = fs::path("..") / elsewhere.path().filename() / "foreign.ybrt";
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    const ybrt_trace_description_t d = read_ybrt_trace_xml(write(document(
        "<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c\" cpuid=\"0\"><data-files>"
        "<data-file>" + foreign.string() + "</data-file><data-file>" + up.string() + "</data-file>"
        "<data-file>inside.ybrt</data-file><data-file>" + (dir_.path() / "inside.ybrt").string() + "</data-file>"
        "<data-file>" + foreign.string() + "</data-file></data-files></core></cluster>")));
    ASSERT_EQ(d.data_files.at(0).size(), 5U);
    EXPECT_EQ(d.data_files.at(0)[0], foreign);
    EXPECT_TRUE(all_data_files_have_timestamps(d));
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              std::vector<std::string>{"reading \"" + foreign.string() + "\" from outside the capture directory"});
}

}  // namespace
}  // namespace corlith::ybrt
