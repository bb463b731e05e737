// The real cr-vavuziz over YBRT captures made from this machine's own
// inputs: its kernel symbol list, the C library's dynamic symbols as nm
// lists them, and its process listing as ps prints it. Also the program
// killed at random moments of a generation: a rerun reuses only a database
// that reads back completely.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/warning_tracker.h"
#include "core/filesystem_utils.h"
#include "db/db_feature_flags.h"
#include "libybrt/ybrt_record.h"
#include "libybrt/ybrt_trace.h"
#include "modules/ybrt/src/analysis/testing/run_program.h"
#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"

// Handed to posix_spawn in start_program so that the child inherits this test's environment.
extern char** environ;

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;
using testing::program_output;

constexpr std::uint64_t timed = 1ULL << 6;

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. A file that can't be opened gives an empty string, not an error, so
// callers check the content.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed ASSERT returns from this helper only, and the calling test then runs on with a missing
// or short trace. The helper must stay void for those macros to compile.
void write_trace(const fs::path& path, const std::vector<ybrt_record_t>& records, bool zlib) {
    libybrt::ybrt_trace_handle_t writer;
    libybrt::make_trace_handle(writer, 0);
    if (zlib) {
        ASSERT_EQ(libybrt::configure(writer, libybrt::YBRT_CFG_ZLIB_MODE, 1), libybrt::YBRT_OK);
    }
    ASSERT_EQ(libybrt::open_write(writer, path.c_str(), timed), libybrt::YBRT_OK);
    ASSERT_EQ(libybrt::write(writer, records.data(), records.size()), libybrt::YBRT_OK);
    // The program reads the file by path once this helper has returned, so the close is checked
    // like the writes.
    ASSERT_EQ(libybrt::close(writer), libybrt::YBRT_OK);
}

// The two data-file names are fixed and must match the files the tests pass to write_trace. `rest`
// goes in after the clusters, as further children of the root element. The temporary stream closes
// at the end of the statement, so the file is complete on return.
void write_description(const fs::path& root, const std::string& rest) {
    std::ofstream(root / "ybrt-trace.xml")
        << "<ybrt-trace name=\"machine\" created-on=\"1700000000\"><clusters>"
           "<cluster id=\"0\" name=\"a\"><core id=\"0\" name=\"c0\" cpuid=\"1\" relativeid=\"0\">"
           "<data-files><data-file>core0.ybrt</data-file></data-files></core></cluster>"
           "<cluster id=\"1\" name=\"b\"><core id=\"1\" name=\"c1\" cpuid=\"2\" relativeid=\"0\">"
           "<data-files><data-file>core1.ybrt</data-file></data-files></core></cluster>"
           "</clusters>"
        << rest << "</ybrt-trace>";
}

/// cr-vavuziz's output (both streams) and exit code; it runs in `directory`,
/// where its reports go.
// Two cores' compressed traces of `count` instructions over one 2 KiB loop,
// with a timestamp and a context switch every thousand, and the capture's
// description.
void write_two_core_trace(const fs::path& root, std::uint64_t count) {
    std::vector<ybrt_record_t> records;
    records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Every thousandth step writes two records and no instruction, so a core gets count -
        // count / 1000 instructions: 999,000 for a count of 1,000,000. The tests' expected totals
        // rest on this. Step 0 is one of them, so a time and a context come before the first
        // instruction.
        if (i % 1000 == 0) {
            records.push_back(make_timestamp_record(1000 + i / 1000));
            // Both identifiers move together through seven pairs, 10/20 up to 16/26, and then
            // start again.
            records.push_back(make_context_record(0xC0, 10 + (i / 1000) % 7, 20 + (i / 1000) % 7));
        } else {
            // Addresses run from 0x1000 to 0x17FC in steps of 4; step 512 would be back at 0x1000.
            records.push_back(make_instruction_record(0xd503201f, 0x1000 + 4 * (i % 512)));
        }
    }
    // Both cores get the same records, which is why the tests expect twice one core's
    // instructions.
    write_trace(root / "core0.ybrt", records, true);
    write_trace(root / "core1.ybrt", records, true);
    write_description(root, "");
}

// The command goes through a shell and each part is wrapped in single quotes, so no path or
// argument may contain one. program_output yields text only; the exit code is therefore echoed as
// a last line and cut off again here.
std::pair<std::string, int> run_program(const fs::path& directory, const std::vector<std::string>& arguments) {
    std::string command = "cd '" + directory.string() + "' && '" CR_VAVUZIZ_PATH "'";
    for (const auto& a : arguments) {
        command += " '" + a + "'";
    }
    const std::string output = program_output(command + " 2>&1; echo \"exit=$?\"");
    // The search runs from the end, so an "exit=" printed by the program itself does no harm. For
    // "...exit=0\n" the text before the marker is returned, and stoi reads the 0 and stops at the
    // newline.
    const auto at = output.rfind("exit=");
    return {output.substr(0, at), std::stoi(output.substr(at + 5))};
}

/// Addresses (hexadecimal first fields) and names of nm-style lines.
std::map<std::uint64_t, std::string> listed_symbols(const std::string& text) {
    std::map<std::uint64_t, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Lines with fewer than three fields are dropped, as are those whose first field isn't
        // lower-case hexadecimal, on which stoull could throw.
        if (fields >> address >> type >> name && address.find_first_not_of("0123456789abcdef") == std::string::npos) {
            // emplace keeps the first name when several symbols share an address, so the map's
            // size is the number of distinct addresses.
            out.emplace(std::stoull(address, nullptr, 16), name);
        }
    }
    return out;
}

TEST(YbrtProgram, MachineInputsThroughTheRealProgram) {
    const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    const std::string kallsyms = read_text("/proc/kallsyms");
    // The kernel prints all zeros in place of addresses it hides from the reader. rfind with
    // position 0 is a plain "starts with" test, so only the first line decides.
    if (!fs::exists(libc) || kallsyms.rfind("0000000000000000", 0) == 0) {
        GTEST_SKIP() << "needs the C library and readable kernel addresses";
    }
    const temporary_directory_t dir = create_temporary_directory("ybrt-program-%%%%%%%%");
    const fs::path root = dir.path() / "capture";
    fs::create_directories(root);

    // The kernel's symbols at kernel addresses only.
    std::string kernel_text;
    // The bounds start inverted, so the first symbol kept sets both of them.
    std::uint64_t lowest = ~0ULL;
    std::uint64_t highest = 0;
    std::set<std::string> text_symbols;
    {
        std::istringstream in(kallsyms);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string address, type, name;
            if (!(fields >> address >> type >> name)) continue;
            const std::uint64_t value = std::stoull(address, nullptr, 16);
            // Lower values would drag `lowest` down, and the kernel mapping built from it would
            // stretch over user addresses as well.
            if (value < 0xFFF0000000000000ULL) continue;
            kernel_text += line + "\n";
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
    }
    ASSERT_FALSE(kernel_text.empty());
    std::ofstream(root / "kallsyms") << kernel_text;
    // The same nm text is both the program's input and, through listed_symbols, the source of the
    // expected values, so the two can't differ.
    const std::string nm = program_output("nm -D --defined-only " + libc.string());
    std::ofstream(root / "libc.so.6.sym") << nm;
    const std::string ps = program_output("ps -eLww -o pid,tid,comm");
    std::ofstream(root / "pidmap.txt") << ps;
    const auto libc_size = fs::file_size(libc);
    {
        std::ostringstream maps;
        // The numbers are streamed in decimal apart from the literal library base. The kernel
        // range gets 4096 extra bytes so that the highest symbol lies inside it; highest - lowest
        // alone would end exactly at that symbol's start.
        maps << "version: 1\ncontexts:\n- pid: 4242\n  mappings:\n  - relative: {start: 0x7f0000000000, size: "
             << libc_size << ", symbols: libc.so.6.sym}\n- exception-level: 1\n  mappings:\n"
             << "  - absolute: {start: " << lowest << ", size: " << (highest - lowest + 4096)
             << ", symbols: kallsyms}\n";
        std::ofstream(root / "maps.yaml") << maps.str();
    }

    // Core 0: process 4242 runs at nm addresses of the library; core 1: this
    // test's own thread at EL0, then the kernel at EL1.
    const std::map<std::uint64_t, std::string> libc_symbols = listed_symbols(nm);
    ASSERT_GT(libc_symbols.size(), 100U);
    std::vector<std::uint64_t> offsets;
    // Takes every 37th symbol, 40 at most, to spread the samples over the library.
    for (auto it = libc_symbols.begin(); it != libc_symbols.end() && offsets.size() < 40; std::advance(it, 37)) {
        // Four bytes past the symbol's start, so the lookup must find the covering symbol and not
        // just an equal address. Offsets beyond the file size would fall outside the mapping in
        // maps.yaml.
        if (it->first + 4 < libc_size) offsets.push_back(it->first + 4);
        // Leaves before std::advance could step past end(), which is undefined. With 101 symbols
        // the positions are 0, 37 and 74; from 74 only 27 remain, so the loop stops there.
        if (std::distance(it, libc_symbols.end()) <= 37) break;
    }
    std::vector<ybrt_record_t> core0 = {make_timestamp_record(1000), make_context_record(0xC0, 4242, 4242)};
    // Counted by hand beside the records and later compared with the total in the database.
    // Whoever adds an instruction record to either core must raise it too.
    std::uint64_t instructions = 0;
    for (const std::uint64_t offset : offsets) {
        core0.push_back(make_instruction_record(0xd503201f, 0x7f0000000000 + offset));
        ++instructions;
    }
    core0.push_back(make_instruction_record(0xD28007E8, 0x7f0000000000 + offsets[0]));
    core0.push_back(make_instruction_record(0xD4000001, 0x7f0000000000 + offsets[0]));
    core0.push_back(make_registers_record(true, 8, 63));
    core0.push_back(make_event_record(0x10));
    // Of the four records just added only two are instructions; the register and event records
    // don't count.
    instructions += 2;
    core0.push_back(make_timestamp_record(1010));
    // The test runs on the process's main thread, whose thread id equals the process id on Linux,
    // so one number serves as both.
    const auto self = static_cast<std::uint64_t>(::getpid());
    std::vector<ybrt_record_t> core1 = {make_timestamp_record(1002), make_context_record(0xC0, self, self),
                                        make_instruction_record(0xd503201f, 0x1234), make_context_record(0x01, 0),
                                        make_instruction_record(0xd503201f, lowest + 8), make_timestamp_record(1012)};
    instructions += 2;
    // One trace is plain and the other compressed, so a single run has to read both forms.
    write_trace(root / "core0.ybrt", core0, false);
    write_trace(root / "core1.ybrt", core1, true);
    // The file names are those written into the capture directory above and must be kept in step
    // with them.
    write_description(root, "<pid-tid-mapping-file>pidmap.txt</pid-tid-mapping-file>"
                            "<memory-mapping-file>maps.yaml</memory-mapping-file>"
                            "<collect-linux-syscalls>true</collect-linux-syscalls>"
                            "<sampling-period>1</sampling-period>");

    const auto [output, code] = run_program(dir.path(), {root.string()});
    // Attaches the program's output to each failure reported from here on.
    SCOPED_TRACE(output);
    const fs::path db = root / "db";
    for (const char* name : {"virtual-machines.xml", "applications.xml", "counters.xml", "devices.xml",
                             "executable_paths.xml", "kernel-symbols.xml", "state.xml", "warnings.xml", "index.db",
                             "data.db"}) {
        EXPECT_TRUE(fs::is_regular_file(db / name)) << name;
    }
    const fs::path image = db / "image-metadata" / "libc.so.6.sym";
    ASSERT_TRUE(fs::is_directory(image));

    // kernel-symbols.xml: exactly the T, t, W and w lines of the copy.
    std::size_t kernel_text_lines = 0;
    {
        std::istringstream in(kernel_text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string address, type;
            fields >> address >> type;
            // The comparison yields 0 or 1, which is added to the count.
            kernel_text_lines += type == "T" || type == "t" || type == "W" || type == "w";
        }
    }
    const std::string kernel_xml = read_text(db / "kernel-symbols.xml");
    std::size_t written_symbols = 0;
    for (std::size_t at = kernel_xml.find("<symbol"); at != std::string::npos; at = kernel_xml.find("<symbol", at + 1)) {
        ++written_symbols;
    }
    EXPECT_EQ(written_symbols, kernel_text_lines);

    // applications.xml names this test's thread as ps does (15 characters)
    // when ps pads its command heading to the column's width; without the
    // padding the listing gives processes but no names.
    const std::string comm = program_output("ps -o comm= -p " + std::to_string(self));
    // Cuts trailing blanks and the newline, then limits the name to 15 characters. If ps printed
    // nothing, find_last_not_of gives npos, npos + 1 wraps to 0 and the name is empty.
    const std::string own_name = comm.substr(0, std::min<std::size_t>(comm.find_last_not_of(" \n") + 1, 15));
    const std::string applications = read_text(db / "applications.xml");
    // Looks at the heading line only. "COMMAND" and eight blanks make 15 characters, the full
    // width of a name.
    const bool padded = ps.substr(0, ps.find('\n')).find("COMMAND        ") != std::string::npos;
    // Compares two truth values: the name must be present when the heading is padded and absent
    // when it isn't.
    EXPECT_EQ(applications.find("name=\"" + own_name + "\"") != std::string::npos, padded)
        << own_name << "\n" << applications;
    EXPECT_NE(applications.find("tid=\"" + std::to_string(self) + "\""), std::string::npos) << applications;

    // counters.xml: keys 1 and 2 over the two cores.
    const std::string counters = read_text(db / "counters.xml");
    EXPECT_NE(counters.find("Context Switches"), std::string::npos);
    EXPECT_NE(counters.find("Instructions"), std::string::npos);
    // The cores are numbered 0 and 1, so the highest device number is 1.
    EXPECT_NE(counters.find("max_device_no=\"1\""), std::string::npos) << counters;

    const auto read = testing::read_root_t::open(corlith::db::dbgen_feature_flags_t(true, true, true, true, true),
                                                 db / "index.db", db / "data.db");
    std::int64_t counted = 0;
    // The sum takes in both cores, as `instructions` does.
    for (const auto& r : testing::test_db::value_records(read, 2)) {
        counted += r.value;
    }
    EXPECT_EQ(counted, static_cast<std::int64_t>(instructions));

    // functions.bin: one function per distinct nm address below the extent,
    // names as llvm-cxxfilt prints them.
    const std::atomic<bool> cancel{false};
    analysis::images::warning_tracker_t warnings;
    const auto map = analysis::images::read_image_metadata(
        analysis::images::image_instance_uid_t::first_free_uid,
        analysis::images::image_description_t{image, "libc.so.6.sym", ""}, cancel, warnings);
    ASSERT_NE(map, nullptr);
    std::size_t below_extent = 0;
    for (const auto& [address, name] : libc_symbols) {
        // The extent is measured from the lowest symbol, not from zero. The map is sorted, so the
        // first key is the smallest and the subtraction can't wrap.
        below_extent += address - libc_symbols.begin()->first < libc_size;
    }
    EXPECT_EQ(map->symbols().size(), below_extent);
    {
        // The inner scope closes the file, and so flushes it, before llvm-cxxfilt reads it.
        std::ofstream names(dir.path() / "names.txt");
        for (const auto& f : map->symbols()) names << f.name << "\n";
    }
    std::istringstream demangled(program_output("llvm-cxxfilt-22 < '" + (dir.path() / "names.txt").string() + "'"));
    // One name per line goes in and one comes out in the same order, so line n belongs to symbol
    // n. `line` is new on each pass, so output that ends early gives empty strings and fails the
    // comparison.
    for (const auto& f : map->symbols()) {
        std::string line;
        std::getline(demangled, line);
        ASSERT_EQ(f.unmangled_name, line) << f.name;
    }
    // Every sample in the library resolves to the nm symbol that covers it.
    std::size_t resolved = 0;
    for (const auto& node : testing::call_tree_nodes(read)) {
        const auto found = map->find_function_record_by_address(node.address);
        if (node.address < 0x1000 || found.record == nullptr) continue;
        // upper_bound finds the first symbol past the address, and the one before it covers the
        // address. With symbols at 0x2000 and 0x2040, address 0x2004 leads to 0x2040 and back to
        // 0x2000.
        const auto covering = std::prev(libc_symbols.upper_bound(node.address));
        EXPECT_EQ(found.record->address, covering->first);
        ++resolved;
    }
    // Nodes skipped above aren't counted, so without this floor the loop could pass having checked
    // nothing. For 40 offsets at least 20 nodes must resolve.
    EXPECT_GE(resolved, offsets.size() / 2);
}

/// Starts cr-vavuziz on `capture` (with `--clean` unless told otherwise) in
/// the directory of `log`, where its output goes.
pid_t start_program(const fs::path& capture, const fs::path& log, bool clean_run = true) {
    // Spawning directly, without a shell, makes the returned pid that of the program itself, so a
    // SIGKILL sent to it hits the generation and not a shell around it. The caller must wait for
    // the child; -1 means that it didn't start.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: standard output must point at the log before standard
    // error is made a copy of it. O_TRUNC leaves only the latest run's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Takes effect before the program is executed, so relative program or capture paths would be
    // looked up from the log's directory.
    posix_spawn_file_actions_addchdir_np(&actions, log.parent_path().c_str());
    // argv needs writable char pointers, so the arguments live in local strings that outlast the
    // posix_spawn call.
    std::string program = CR_VAVUZIZ_PATH;
    std::string clean = "--clean";
    std::string path = capture.string();
    char* with_clean[] = {program.data(), clean.data(), path.data(), nullptr};
    char* without[] = {program.data(), path.data(), nullptr};
    char** argv = clean_run ? with_clean : without;
    pid_t child = -1;
    // posix_spawn returns an error number instead of setting errno, and `child` can't be relied on
    // after a failure.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// One undisturbed run gives the duration. Each of ten rounds then starts a clean generation, kills
// it after a random part of that time and runs the program again without --clean. Whether that
// rerun reuses or regenerates, the database must hold the full instruction count.
TEST(YbrtProgram, KilledGenerationIsNeverReusedHalfWritten) {
    const temporary_directory_t dir = create_temporary_directory("ybrt-kill-%%%%%%%%");
    const fs::path root = dir.path() / "capture";
    fs::create_directories(root);
    constexpr std::uint64_t count = 1'000'000;
    write_two_core_trace(root, count);

    // How long a whole generation takes, to spread the kills over it and a
    // little past it, so that some reruns find a finished database.
    const auto begin = std::chrono::steady_clock::now();
    const pid_t first = start_program(root, dir.path() / "log");
    ASSERT_GT(first, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    const auto whole = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(fs::is_regular_file(root / "db" / "state.xml")) << read_text(dir.path() / "log");

    // The fixed seed repeats the same fractions in each test run, though where a kill lands still
    // depends on the machine's speed.
    std::mt19937 random(12345);
    int reuses = 0;
    for (int round = 0; round < 10; ++round) {
        // If a whole run takes 2 s, the delay lies between 0.1 s and 3.2 s.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
                           std::uniform_real_distribution<double>(0.05, 1.6)(random);
        const pid_t child = start_program(root, dir.path() / "log");
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        // A child that finished before the kill keeps its pid until this wait, so the signal can't
        // reach an unrelated process. The wait also makes sure it is gone before the rerun touches
        // the same database.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The rerun without --clean: a database is reused only when complete.
        // A reused database keeps its files (state.xml is written last).
        const fs::path state = root / "db" / "state.xml";
        // With an error code a missing state.xml is reported, not thrown; it is an expected
        // outcome of an early kill.
        std::error_code missing;
        const auto before = fs::last_write_time(state, missing);
        const bool complete_before = !missing;
        const auto [output, code] = run_program(dir.path(), {"--verbose", root.string()});
        const bool reused = output.find("Database already generated - Skipping") != std::string::npos;
        // Reuse must be claimed exactly when state.xml was there before and its time hasn't
        // changed. The && keeps the throwing form of last_write_time from being called when there
        // was no earlier file.
        EXPECT_EQ(reused, complete_before && fs::last_write_time(state) == before);
        reuses += reused ? 1 : 0;
        SCOPED_TRACE("round " + std::to_string(round) + (reused ? " reused" : " regenerated") + "\n" + output);
        ASSERT_TRUE(fs::is_regular_file(root / "db" / "state.xml"));
        const auto read = testing::read_root_t::open(corlith::db::dbgen_feature_flags_t(true, true, true, true, true),
                                                     root / "db" / "index.db", root / "db" / "data.db");
        std::int64_t counted = 0;
        for (const auto& r : testing::test_db::value_records(read, 2)) {
            counted += r.value;
        }
        // Two cores of 1,000,000 - 1,000 instructions give 1,998,000; records lost to a kill or
        // written twice would change the sum.
        EXPECT_EQ(counted, 2 * static_cast<std::int64_t>(count - count / 1000));
    }
    // Printed and not asserted, since the number depends on timing.
    std::cout << "reruns that reused the database: " << reuses << " of 10\n";
}

// Analyses started together on a trace no run has converted yet: each
// finishes, and the capture holds one whole database, whichever wrote it.
TEST(YbrtProgram, FirstRunsStartedTogetherAllSucceedWithOneWholeDatabase) {
    const temporary_directory_t dir = create_temporary_directory("ybrt-together-%%%%%%%%");
    const fs::path root = dir.path() / "capture";
    fs::create_directories(root);
    constexpr std::uint64_t count = 200'000;
    write_two_core_trace(root, count);

    // `clean` has one entry per program to start: its size sets how many run together, and entry i
    // says whether program i gets --clean.
    struct row_t {
        const char* name;
        std::vector<bool> clean;
    };
    const row_t rows[] = {
        {"two runs", {false, false}},
        {"three runs", {false, false, false}},
        {"a clean run among them", {false, true, false}},
    };
    for (const row_t& row : rows) {
        // How the runs overlap varies with scheduling, so each row is repeated.
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            // Only the database goes; the traces are written once and serve all rounds.
            fs::remove_all(root / "db");
            std::vector<pid_t> children;
            for (std::size_t i = 0; i < row.clean.size(); ++i) {
                // Each run has its own directory, because the log and the program's working
                // directory are there and would otherwise be shared.
                const fs::path run = dir.path() / ("run" + std::to_string(i));
                fs::create_directories(run);
                children.push_back(start_program(root, run / "log", row.clean[i]));
                ASSERT_GT(children.back(), 0);
            }
            // Waiting begins only after the last start, so that the runs can overlap.
            for (std::size_t i = 0; i < children.size(); ++i) {
                int status = 0;
                ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
                // Death by a signal fails here as well as a non-zero exit code. The log shown is
                // that of the run that failed.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << read_text(dir.path() / ("run" + std::to_string(i)) / "log");
            }
            ASSERT_TRUE(fs::is_regular_file(root / "db" / "state.xml"));
            // A name with a leading dot in the finished database directory counts as something a
            // run left behind.
            for (const auto& entry : fs::directory_iterator(root / "db")) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.starts_with(".") && name != "." && name != "..") << name << " was left";
            }
            const auto read = testing::read_root_t::open(
                corlith::db::dbgen_feature_flags_t(true, true, true, true, true), root / "db" / "index.db",
                root / "db" / "data.db");
            std::int64_t counted = 0;
            for (const auto& r : testing::test_db::value_records(read, 2)) {
                counted += r.value;
            }
            // 2 * (200,000 - 200) = 399,600. Had two runs both added their records to one
            // database, the sum would be 799,200.
            EXPECT_EQ(counted, 2 * static_cast<std::int64_t>(count - count / 1000));
            // EXPECT failures don't end the test, so it stops here after the first bad round and
            // the next one doesn't delete the database.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace corlith::ybrt
