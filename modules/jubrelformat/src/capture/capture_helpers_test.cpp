#include "jubrelformat/capture/capture_helpers.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {
namespace {

struct executable_t final : executable_record_view_t {
    std::uint64_t id_value = 0;
    std::string path_text;
    std::size_t offset = 0;
    std::optional<build_id_t> build;

    [[nodiscard]] std::uint64_t id() const noexcept override { return id_value; }
    [[nodiscard]] std::string_view path() const noexcept override { return path_text; }
    [[nodiscard]] std::size_t base_name_offset() const noexcept override { return offset; }
    [[nodiscard]] const build_id_t* build_id() const noexcept override { return build ? &*build : nullptr; }
};

struct thread_t final : thread_record_view_t {
    std::uint64_t utid = 0;
    std::uint64_t vm = 0;
    std::uint32_t tid_value = 0;
    std::string name;
    const thread_t* leader = nullptr;
    const executable_t* exe = nullptr;

    [[nodiscard]] unique_thread_id_t unique_thread_id() const noexcept override { return unique_thread_id_t{utid}; }
    [[nodiscard]] vm_uid_t vmuid() const noexcept override { return vm_uid_t{vm}; }
    [[nodiscard]] std::uint32_t tid() const noexcept override { return tid_value; }
    [[nodiscard]] std::string_view own_name() const noexcept override { return name; }
    [[nodiscard]] const thread_record_view_t* process() const noexcept override { return leader; }
    [[nodiscard]] const executable_record_view_t* executable() const noexcept override { return exe; }
};

std::string thread_text(const thread_record_view_t& thread) {
    std::ostringstream out;
    print_thread_model(out, thread);
    return out.str();
}

std::string executable_text(const executable_record_view_t& executable) {
    std::ostringstream out;
    print_executable_model(out, executable);
    return out.str();
}

TEST(CaptureHelpers, ThreadPrinter) {
    thread_t idle;
    idle.vm = 5;
    EXPECT_EQ(thread_text(idle), "{ utid=idle, vmuid=5, tid=0, name=, exe=<nullptr>, process=<nullptr> }");

    executable_t ls;
    ls.id_value = 10;
    ls.path_text = "/bin/ls";
    ls.offset = 5;
    thread_t leader;
    leader.utid = 100;
    leader.tid_value = 1234;
    leader.leader = &leader;
    leader.exe = &ls;
    EXPECT_EQ(thread_text(leader),
              "{ utid=100, vmuid=0, tid=1234, name=ls, exe=EXE { id=10, path=/bin/ls, name=ls }, process=this }");

    thread_t worker;
    worker.utid = 101;
    worker.tid_value = 1235;
    worker.name = "worker";
    worker.leader = &leader;
    EXPECT_EQ(thread_text(worker),
              "{ utid=101, vmuid=0, tid=1235, name=worker, exe=EXE { id=10, path=/bin/ls, name=ls }, process={ "
              "utid=100, vmuid=0, tid=1234, name=ls, exe=EXE { id=10, path=/bin/ls, name=ls }, process=this } }");

    // A leader with tid 0 runs the kernel; the system-wide pseudo thread.
    thread_t swapper;
    swapper.utid = ~std::uint64_t{0};
    swapper.leader = &swapper;
    EXPECT_EQ(thread_text(swapper),
              "{ utid=system_wide, vmuid=0, tid=0, name=<kernel>, exe=<kernel>, process=this }");
    // A leader without executable has no name.
    thread_t bare;
    bare.utid = 7;
    bare.tid_value = 7;
    bare.leader = &bare;
    EXPECT_EQ(thread_text(bare), "{ utid=7, vmuid=0, tid=7, name=, exe=<nullptr>, process=this }");
    // Process references that loop without a leader still print.
    thread_t a;
    thread_t b;
    a.utid = 1;
    b.utid = 2;
    a.leader = &b;
    b.leader = &a;
    const std::string looped = thread_text(a);
    EXPECT_TRUE(looped.starts_with("{ utid=1, vmuid=0, tid=0, name=, exe=<nullptr>, process={ utid=2")) << looped;
}

TEST(CaptureHelpers, ExecutablePrinter) {
    struct case_t {
        std::uint64_t id;
        const char* path;
        std::size_t offset;
        const char* expected;
    };
    const case_t cases[] = {
        {0, "/x", 1, "<none>"},
        {1, "/x", 1, "<idle>"},
        {2, "/x", 1, "<kernel>"},
        {3, "/x", 1, "<anon>"},
        {~std::uint64_t{0}, "/x", 1, "<invalid>"},
        {10, "/bin/ls", 5, "EXE { id=10, path=/bin/ls, name=ls }"},
        {11, "app.so", 0, "ABS { id=11, path=app.so, name=app.so }"},
        {12, "/short", 99, "EXE { id=12, path=/short, name= }"},
    };
    for (const case_t& c : cases) {
        executable_t executable;
        executable.id_value = c.id;
        executable.path_text = c.path;
        executable.offset = c.offset;
        EXPECT_EQ(executable_text(executable), c.expected) << c.id;
    }
    EXPECT_EQ(executable_text(kernel_executable()), "<kernel>");

    executable_t with_build_id;
    with_build_id.id_value = 20;
    with_build_id.path_text = "/lib/libc.so";
    with_build_id.offset = 5;
    with_build_id.build = build_id_from_hex("deadbeef");
    EXPECT_EQ(executable_text(with_build_id), "EXE { id=20, path=/lib/libc.so, name=libc.so, build_id=0xdeadbeef }");

    std::ostringstream ids;
    print_executable_id(ids, 2);
    ids << ' ';
    print_executable_id(ids, 4);
    EXPECT_EQ(ids.str(), "<kernel> 4");
}

TEST(CaptureHelpers, SmallEnumerationPrinters) {
    std::ostringstream out;
    for (const std::uint32_t value : {0U, 1U, 2U, 3U, 4U, 9U, 0x101U}) {
        print_spe_header_type(out, static_cast<spe_header_type_t>(value));
        out << ' ';
    }
    EXPECT_EQ(out.str(), "none u8 u16 u32 u64 spe_header_type_t(9) u8 ");

    std::ostringstream hex;
    print_hex_byte(hex, 0x0A);
    hex << ' ';
    print_hex_byte(hex, 0x1FF);
    hex << ' ';
    print_hex_byte(hex, 0);
    hex << ' ' << 255;  // left in decimal
    EXPECT_EQ(hex.str(), "0xa 0xff 0x0 255");
}

TEST(CaptureHelpers, AtraceByVersionAndCounter) {
    capture_xml_properties_t without;
    capture_xml_properties_t with;
    counter_record_t record;
    record.common.counter_name = "atrace_enable";
    record.key = mostek_key_t{3};
    (void)analysis::counter_definition_map_insert(with.counters, record);
    captured_xml_t captured;
    struct case_t {
        std::int32_t protocol;
        bool without_counter;
        bool with_counter;
    };
    const case_t cases[] = {
        {929, true, true},     // 9.2.9
        {920, true, true},     // 9.2.0
        {930, false, true},    // 9.3.0
        {969, false, true},
        {-1000, false, true},  // 10.0.0
        {260, true, true},     // 5.25.2
        {0, false, true},      // no version
        {100000, false, true},
    };
    for (const case_t& c : cases) {
        captured.protocol = c.protocol;
        EXPECT_EQ(capture_has_atrace(without, captured), c.without_counter) << c.protocol;
        EXPECT_EQ(capture_has_atrace(with, captured), c.with_counter) << c.protocol;
    }
}

TEST(CaptureHelpers, UnameKernelVersions) {
    struct case_t {
        const char* text;
        bool valid;
        std::uint32_t major, minor, patch;
    };
    const case_t cases[] = {
        {"Linux host 5.10.43-android12 #1 SMP", true, 5, 10, 43},
        {"Linux host 6.1", true, 6, 1, 0},
        {"Linux\thost\t4.19.0", true, 4, 19, 0},
        {"Linux host 6.1.x extra", true, 6, 1, 0},
        {"Linux host", false, 0, 0, 0},
        {"Linux host  6.1", false, 0, 0, 0},  // two blanks
        {"Linux host six", false, 0, 0, 0},
        {"Linux host 6", false, 0, 0, 0},
        {"Linux host 99999999999.1", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const case_t& c : cases) {
        const kernel_version_t version = parse_uname_kernel_version(c.text);
        EXPECT_EQ(version.valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(version.major, c.major) << c.text;
            EXPECT_EQ(version.minor, c.minor) << c.text;
            EXPECT_EQ(version.patch, c.patch) << c.text;
        }
    }
}

std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string text;
    std::array<char, 4096> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        text += buffer.data();
    }
    return text;
}

TEST(CaptureHelpers, ThisMachinesUname) {
    std::string text = command_output("uname -a");
    std::string release = command_output("uname -r");
    ASSERT_FALSE(text.empty());
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    const int fields = std::sscanf(release.c_str(), "%u.%u.%u", &major, &minor, &patch);
    ASSERT_GE(fields, 2) << release;
    const kernel_version_t version = parse_uname_kernel_version(text);
    ASSERT_TRUE(version.valid) << text;
    EXPECT_EQ(version.major, major);
    EXPECT_EQ(version.minor, minor);
    EXPECT_EQ(version.patch, fields == 3 ? patch : 0U);
}

TEST(CaptureHelpers, ExecutableMappingsOfATextListing) {
    const boost::regex pattern{std::string(executable_mapping_pattern)};
    const std::string listing =
        "7f00-7f10 rw-p 00000000 fd:01 42 /lib/libc.so\n"
        "7f00-7f10 r-xp 00001000 fd:01 42 /lib/libc.so\n"
        "not a mapping\n"
        "8000-9000 --xs 0 00:00 0    \n"
        "ffffffffffffffffff-1 r-xp 0 00:00 0 /too/big\n"
        "a000-b000 r-xp 10 00:00 0  /last";
    std::vector<executable_mapping_t> mappings;
    std::string_view rest = listing;
    while (const std::optional<executable_mapping_t> mapping = next_executable_mapping(&pattern, rest)) {
        mappings.push_back(*mapping);
        rest = mapping->rest;
    }
    ASSERT_EQ(mappings.size(), 3U);
    EXPECT_EQ(mappings[0].start, 0x7f00U);
    EXPECT_EQ(mappings[0].end, 0x7f10U);
    EXPECT_EQ(mappings[0].offset, 0x1000U);
    EXPECT_EQ(mappings[0].path, "/lib/libc.so");
    EXPECT_EQ(mappings[1].start, 0x8000U);
    EXPECT_EQ(mappings[1].path, "");
    EXPECT_EQ(mappings[2].offset, 0x10U);
    EXPECT_EQ(mappings[2].path, "/last");
    EXPECT_TRUE(mappings[2].rest.empty());

    EXPECT_FALSE(next_executable_mapping(nullptr, listing).has_value());
    const boost::regex empty;
    EXPECT_FALSE(next_executable_mapping(&empty, listing).has_value());
}

TEST(CaptureHelpers, ExecutableMappingsOfThisProcess) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream contents;
    contents << maps.rdbuf();
    const std::string text = contents.str();
    ASSERT_FALSE(text.empty());

    // What awk lists for the same text: the lines with x in the third
    // permission place.
    char path_template[] = "/tmp/maps-XXXXXX";
    const int descriptor = ::mkstemp(path_template);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    std::ofstream(path_template, std::ios::binary) << text;
    const std::string expected = command_output(std::string("awk '$2 ~ /^..x/' ") + path_template);
    std::remove(path_template);

    const boost::regex pattern{std::string(executable_mapping_pattern)};
    std::ostringstream found;
    std::string_view rest = text;
    std::size_t count = 0;
    while (const std::optional<executable_mapping_t> mapping = next_executable_mapping(&pattern, rest)) {
        const std::string_view line(rest.data(), static_cast<std::size_t>(mapping->rest.data() - rest.data()));
        // The line the mapping came from: the one just before its rest.
        const std::string_view matched = line.substr(0, line.size() - 1);
        const std::size_t start = matched.rfind('\n') == std::string_view::npos ? 0 : matched.rfind('\n') + 1;
        const std::string_view own = matched.substr(start);
        found << own << '\n';
        std::ostringstream numbers;
        numbers << std::hex << mapping->start << '-' << mapping->end;
        EXPECT_TRUE(own.starts_with(numbers.str()) || own.find(numbers.str()) != std::string_view::npos) << own;
        EXPECT_EQ(std::stoull(std::string(own.substr(own.find(' ', own.find(' ') + 1) + 1, 8)), nullptr, 16),
                  mapping->offset)
            << own;
        rest = mapping->rest;
        ++count;
    }
    EXPECT_GT(count, 0U);
    EXPECT_EQ(found.str(), expected);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
