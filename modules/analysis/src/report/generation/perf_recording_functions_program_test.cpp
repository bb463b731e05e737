// The functions report of real recordings: programs that the system
// compilers build here run under `perf record -g`, the capture writer turns
// perf.data into a capture, and the real analyser reports it. Its samples
// per function are held against what the binutils read from the same
// samples: addr2line's inline frames at perf's sample addresses, and
// `perf report --no-children`.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/capture_directory.h"
#include "core/progress/percent_progress_monitor.h"
#include "elfdwarf/image_processing.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "utils/capsift_main.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using lumetra::testsupport::ReadFile;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

/// Samples per (image, function).
using counts_t = std::map<std::pair<std::string, std::string>, long>;

std::string describe(const counts_t& counts) {
    std::ostringstream text;
    for (const auto& [key, samples] : counts) {
        text << "  " << key.first << " | " << key.second << ": " << samples << "\n";
    }
    return text.str();
}

/// Every function whose samples in `ours` and `expected` differ by more
/// than `tolerance`, as "image | function: ours/expected".
std::string differences(const counts_t& ours, const counts_t& expected, long tolerance) {
    std::map<std::pair<std::string, std::string>, std::pair<long, long>> both;
    for (const auto& [key, samples] : ours) {
        both[key].first = samples;
    }
    for (const auto& [key, samples] : expected) {
        both[key].second = samples;
    }
    std::string text;
    for (const auto& [key, pair] : both) {
        if (std::labs(pair.first - pair.second) > tolerance) {
            text += "  " + key.first + " | " + key.second + ": " + std::to_string(pair.first) + "/" +
                    std::to_string(pair.second) + "\n";
        }
    }
    return text;
}

/// The fields of one CSV line (quoted fields with doubled quotes).
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool in_quotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quotes) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                in_quotes = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

/// One row of the functions report: "9823,3,"prog","middle(unsigned int)","outer(int)"".
struct function_row_t {
    long samples = 0;
    std::string image;
    std::string symbol;
    std::string inlined_from;
};

std::vector<function_row_t> function_rows(const std::string& csv) {
    std::vector<function_row_t> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        if (fields.size() == 5 && !fields[0].empty()) {
            rows.push_back({std::stol(fields[0]), fields[2], fields[3], fields[4]});
        }
    }
    return rows;
}

counts_t function_counts(const std::vector<function_row_t>& rows) {
    counts_t counts;
    for (const function_row_t& row : rows) {
        counts[{row.image, row.symbol}] += row.samples;
    }
    return counts;
}

/// A recording of one program in its own directory, written as a capture
/// and analysed with the directory on the image search path.
class recording_t {
public:
    /// `writer_options` are the capture writer's beyond its two paths.
    explicit recording_t(const fs::path& root, std::string writer_options = "--kallsyms-lines 200")
        : root_(root), writer_options_(std::move(writer_options)) {}

    /// Records `command` with perf's `events` (by default user code only);
    /// false, with perf's messages in `why`, when perf cannot record here.
    bool record(const std::string& command, std::string& why,
                const std::string& events = "-e cpu-clock:u -F 4000 -g") const {
        if (run("perf record -q " + events + " -o " + quoted(data()) + " -- " + command + " > " +
                quoted(root_ / "record.log") + " 2>&1") != 0) {
            why = ReadFile((root_ / "record.log").string());
            return false;
        }
        return true;
    }

    /// Writes the capture once, then analyses it with `options` into the
    /// report folder `name`; the functions report. Without `search` the
    /// recording's folder is not searched: the images are those the capture
    /// holds.
    std::string analyse(const std::string& options, const std::string& name, bool search = true) const {
        if (!fs::exists(capture())) {
            EXPECT_EQ(run("python3 " + quoted(PERF_TO_CAPTURE_PATH) + " " + quoted(data()) + " " + quoted(capture()) +
                          " " + writer_options_ + " > " + quoted(root_ / "writer.log") + " 2>&1"),
                      0)
                << ReadFile((root_ / "writer.log").string());
        }
        const fs::path log = root_ / (name + ".log");
        EXPECT_EQ(run(quoted(CR_VAVUZIZ_PATH) + " " + options + (search ? " --search-images " + quoted(root_) : "") +
                      " -o " + quoted(root_ / name) + " " + quoted(capture()) + " > " + quoted(log) + " 2>&1"),
                  0)
            << ReadFile(log.string());
        return ReadFile((root_ / name / "functions-capture-periodic_sampling.csv").string());
    }

    /// What perf prints of the recording with `arguments`.
    std::string perf(const std::string& command, const std::string& arguments) const {
        const fs::path out = root_ / "perf-output.txt";
        EXPECT_EQ(run("perf " + command + " -i " + quoted(data()) + " " + arguments + " > " + quoted(out) +
                      " 2>/dev/null"),
                  0);
        return ReadFile(out.string());
    }

    fs::path capture() const { return root_ / "capture"; }

private:
    fs::path data() const { return root_ / "perf.data"; }

    fs::path root_;
    std::string writer_options_;
};

// ---------------------------------------------------------------------------
// Inlined functions

/// A hot loop in `outer` calls `middle`, which calls `inner`; both are
/// always inlined. The loop around `middle` splits its code, so that GCC
/// describes the inlines by address ranges.
constexpr const char* inline_chain_source = R"(#include <cstdlib>
volatile unsigned sink;
__attribute__((always_inline)) inline unsigned inner(unsigned x) {
    unsigned r = x;
    for (int i = 0; i < 40; ++i) r = r * 2654435761u + (r >> 7);
    return r;
}
__attribute__((always_inline)) inline unsigned middle(unsigned x) {
    unsigned r = inner(x) ^ x;
    for (int i = 0; i < 30; ++i) r = r * 40503u + (r >> 3);
    return r;
}
__attribute__((noinline)) unsigned outer(int x) {
    unsigned acc = 0;
    for (int i = 0; i < 4; ++i) acc = acc * 3u + middle(static_cast<unsigned>(x + i)) * (acc | 1u);
    return acc;
}
int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1;
    unsigned acc = 0;
    for (long i = 0; i < n; ++i) acc += outer(static_cast<int>(i));
    sink = acc;
}
)";

struct compiler_t {
    const char* name;
    const char* command;
};

void PrintTo(const compiler_t& compiler, std::ostream* out) { *out << compiler.command; }

/// The addresses of `binary`'s symbols by their (mangled) name.
std::map<std::string, std::uint64_t> symbol_addresses(const fs::path& binary, const fs::path& scratch) {
    std::map<std::string, std::uint64_t> addresses;
    EXPECT_EQ(run("nm " + quoted(binary) + " > " + quoted(scratch) + " 2>&1"), 0);
    std::istringstream lines(ReadFile(scratch.string()));
    std::string address;
    std::string type;
    std::string name;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (fields >> address >> type >> name) {
            addresses[name] = std::stoull(address, nullptr, 16);
        }
    }
    return addresses;
}

/// The samples that perf takes in `binary`, per function as addr2line
/// names the code at each sample's address: `inlines` charges a sample to
/// the inlined function that the containing function calls (addr2line's
/// next to last frame), otherwise to the containing function (its last).
/// Frames of `perf script -F ip,sym,symoff,dso -G --no-demangle` read
/// "    55e7f89911e6 _Z5outeri+0x26 (/tmp/x/prog)".
std::pair<counts_t, counts_t> addr2line_counts(const recording_t& recording, const fs::path& binary,
                                               const fs::path& scratch, const std::string& tool = "addr2line") {
    const std::map<std::string, std::uint64_t> symbols = symbol_addresses(binary, scratch / "nm.txt");
    const std::string script = recording.perf("script", "-F ip,sym,symoff,dso -G --no-demangle");
    const std::regex frame(R"re(^\s*[0-9a-f]+ (\S+)\+0x([0-9a-f]+) \((.*)\)$)re");
    std::ofstream addresses(scratch / "addresses.txt");
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, frame) && match[3] == binary.string()) {
            const auto symbol = symbols.find(match[1]);
            EXPECT_NE(symbol, symbols.end()) << line;
            if (symbol != symbols.end()) {
                addresses << "0x" << std::hex << symbol->second + std::stoull(match[2], nullptr, 16) << "\n";
            }
        }
    }
    addresses.close();
    EXPECT_EQ(run(tool + " -a -f -i -C -e " + quoted(binary) + " < " + quoted(scratch / "addresses.txt") + " > " +
                  quoted(scratch / "frames.txt")),
              0);
    // Per address: the address line, then a function and a location line per
    // frame, innermost first.
    counts_t inlines;
    counts_t containing;
    const std::string image = binary.filename().string();
    std::vector<std::string> functions;
    const auto end_address = [&] {
        if (!functions.empty()) {
            ++inlines[{image, functions.size() > 1 ? functions[functions.size() - 2] : functions.back()}];
            ++containing[{image, functions.back()}];
        }
        functions.clear();
    };
    std::istringstream frames(ReadFile((scratch / "frames.txt").string()));
    bool function_line = true;
    while (std::getline(frames, line)) {
        if (line.starts_with("0x")) {
            end_address();
            function_line = true;
        } else {
            if (function_line) {
                functions.push_back(line);
            }
            function_line = !function_line;
        }
    }
    end_address();
    return {inlines, containing};
}

class InlinedFunctions : public ::testing::TestWithParam<compiler_t> {};

TEST_P(InlinedFunctions, SamplesStayOnTheInlinedFunctionOnlyWithUseInlines) {
    const compiler_t& compiler = GetParam();
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path source = root / "inlines.cpp";
    std::ofstream(source) << inline_chain_source;
    const fs::path binary = root / "inlines";
    if (run(std::string(compiler.command) + " -o " + quoted(binary) + " " + quoted(source) + " > " +
            quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << compiler.command << " cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(binary) + " 4000000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }

    const auto [expected_inlines, expected_containing] = addr2line_counts(recording, binary, root);
    long total = 0;
    for (const auto& [key, samples] : expected_containing) {
        total += samples;
    }
    // The fixture holds what it is for: most samples in the two inlines.
    const auto inlined = expected_inlines.find({"inlines", "middle(unsigned int)"});
    ASSERT_NE(inlined, expected_inlines.end()) << describe(expected_inlines);
    ASSERT_GT(inlined->second * 2, total) << describe(expected_inlines);
    const long tolerance = total / 200;

    const std::vector<function_row_t> plain = function_rows(recording.analyse("", "report-plain"));
    const std::vector<function_row_t> with_inlines = function_rows(recording.analyse("--use-inlines", "report-inlines"));
    counts_t plain_counts;
    for (const function_row_t& row : plain) {
        EXPECT_EQ(row.inlined_from, "") << row.symbol;
        if (row.image == "inlines") {
            plain_counts[{row.image, row.symbol}] += row.samples;
        }
    }
    counts_t inline_counts;
    for (const function_row_t& row : with_inlines) {
        if (row.image == "inlines") {
            inline_counts[{row.image, row.symbol}] += row.samples;
            EXPECT_EQ(row.inlined_from, row.symbol == "middle(unsigned int)" ? "outer(int)" : "") << row.symbol;
        }
    }
    RecordProperty("samples", static_cast<int>(total));
    RecordProperty("middle", static_cast<int>(inlined->second));
    EXPECT_EQ(differences(plain_counts, expected_containing, tolerance), "")
        << "ours:\n" << describe(plain_counts) << "addr2line:\n" << describe(expected_containing);
    EXPECT_EQ(differences(inline_counts, expected_inlines, tolerance), "")
        << "ours:\n" << describe(inline_counts) << "addr2line:\n" << describe(expected_inlines);

    // The image's inlines, the nested one included.
    const std::string inlines_xml =
        ReadFile((recording.capture() / "db" / "image-metadata" / "inlines" / "inlines.xml").string());
    EXPECT_NE(inlines_xml.find("unmangled_name=\"middle(unsigned int)\""), std::string::npos) << inlines_xml;
    EXPECT_NE(inlines_xml.find("unmangled_name=\"inner(unsigned int)\""), std::string::npos) << inlines_xml;
}

INSTANTIATE_TEST_SUITE_P(SystemCompilers, InlinedFunctions,
                         ::testing::Values(compiler_t{"gcc_dwarf5", "g++ -O2 -g -gdwarf-5"},
                                           compiler_t{"gcc_dwarf4", "g++ -O2 -g -gdwarf-4"},
                                           compiler_t{"clang", "clang++-22 -O2 -g"}),
                         [](const ::testing::TestParamInfo<compiler_t>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Split debug information

/// Where the split units of a `-gsplit-dwarf` build are left.
enum class split_units_t {
    /// The .dwo file where the compiler wrote it, in the compilation
    /// directory.
    dwo_in_compilation_directory,
    /// Only a .dwp package beside the program.
    dwp_beside_program,
    /// Moved from the compilation directory into a folder of its own, which
    /// is given as an image search folder.
    dwo_in_search_folder,
    /// Written into a subfolder of the compilation directory (so named by
    /// the program), then moved to the same subfolder of a search folder.
    dwo_in_search_subfolder,
    /// The program moved with its .dwo file into a subfolder of a search
    /// folder, where the search finds the program.
    program_moved_under_search_folder,
    /// Nowhere.
    missing,
};

struct split_case_t {
    const char* name;
    const char* command;
    split_units_t units;
};

void PrintTo(const split_case_t& c, std::ostream* out) { *out << c.command << " (" << c.name << ")"; }

class SplitDebugInformation : public ::testing::TestWithParam<split_case_t> {};

TEST_P(SplitDebugInformation, InlinesAreReadFromTheSplitUnitsOrTheMissingFileIsNamed) {
    const split_case_t& c = GetParam();
    if (run("command -v llvm-addr2line-22 llvm-dwp-22 > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "llvm-addr2line-22 or llvm-dwp-22 is not installed";
    }
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path source = root / "inlines.cpp";
    std::ofstream(source) << inline_chain_source;
    const fs::path binary = root / "inlines";
    const bool subfolder = c.units == split_units_t::dwo_in_search_subfolder;
    const std::string object = subfolder ? "obj/inlines.o" : "inlines.o";
    const fs::path dwo = root / (subfolder ? "obj/inlines.dwo" : "inlines.dwo");
    fs::create_directories(root / "obj");
    // The compiler writes the .dwo beside the object, in the directory it
    // runs in, which it names as the compilation directory.
    if (run("cd " + quoted(root) + " && " + c.command + " -c -o " + object + " inlines.cpp > compile.log 2>&1 && " +
            c.command + " -o inlines " + object + " >> compile.log 2>&1") != 0 ||
        !fs::exists(dwo)) {
        GTEST_SKIP() << c.command << " cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(binary) + " 4000000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    // What the split units say, read by LLVM's addr2line from the .dwo.
    const auto [expected_inlines, expected_containing] = addr2line_counts(recording, binary, root, "llvm-addr2line-22");
    long total = 0;
    for (const auto& [key, samples] : expected_containing) {
        total += samples;
    }
    const auto inlined = expected_inlines.find({"inlines", "middle(unsigned int)"});
    ASSERT_NE(inlined, expected_inlines.end()) << describe(expected_inlines);
    ASSERT_GT(inlined->second * 2, total) << describe(expected_inlines);

    std::string options = "--use-inlines";
    lumetra::testsupport::TempDir split_folder;
    switch (c.units) {
        case split_units_t::dwo_in_compilation_directory:
            break;
        case split_units_t::dwp_beside_program:
            ASSERT_EQ(run("llvm-dwp-22 -e " + quoted(binary) + " -o " + quoted(root / "inlines.dwp") + " > " +
                          quoted(root / "dwp.log") + " 2>&1"),
                      0)
                << ReadFile((root / "dwp.log").string());
            fs::remove(dwo);
            break;
        case split_units_t::dwo_in_search_folder:
            fs::create_directories(split_folder.path());
            fs::rename(dwo, fs::path(split_folder.path()) / dwo.filename());
            options += " --search-images " + quoted(fs::path(split_folder.path()));
            break;
        case split_units_t::dwo_in_search_subfolder:
            fs::create_directories(fs::path(split_folder.path()) / "obj");
            fs::rename(dwo, fs::path(split_folder.path()) / "obj" / dwo.filename());
            options += " --search-images " + quoted(fs::path(split_folder.path()));
            break;
        case split_units_t::program_moved_under_search_folder: {
            const fs::path deployed = fs::path(split_folder.path()) / "deploy" / "bin";
            fs::create_directories(deployed);
            fs::rename(binary, deployed / binary.filename());
            fs::rename(dwo, deployed / dwo.filename());
            options += " --search-images " + quoted(fs::path(split_folder.path()));
            break;
        }
        case split_units_t::missing:
            fs::rename(dwo, root / "stashed.dwo");
            // A search folder without it, which the warning names with the
            // recording's own.
            fs::create_directories(split_folder.path());
            options += " --search-images " + quoted(fs::path(split_folder.path()));
            break;
    }
    counts_t ours;
    for (const function_row_t& row : function_rows(recording.analyse(options, "report-inlines"))) {
        if (row.image == "inlines") {
            ours[{row.image, row.symbol}] += row.samples;
        }
    }
    const std::string log = ReadFile((root / "report-inlines.log").string());
    const std::string warnings =
        ReadFile((recording.capture() / "db" / "image-metadata" / "inlines" / "warnings.xml").string());
    if (c.units == split_units_t::missing) {
        // Without the split units the samples stay on the containing
        // function, and the warning names the file that is missing.
        EXPECT_EQ(differences(ours, expected_containing, total / 200), "")
            << "ours:\n" << describe(ours) << "addr2line:\n" << describe(expected_containing);
        EXPECT_NE(warnings.find(dwo.lexically_normal().string()), std::string::npos) << warnings;
        EXPECT_NE(log.find(dwo.lexically_normal().string()), std::string::npos) << log;
        const std::string folders = fs::path(split_folder.path()).lexically_normal().string() + ", " +
                                    root.lexically_normal().string() + ".";
        EXPECT_NE(warnings.find("--search-images folders: " + folders), std::string::npos) << warnings;
        // The file put back where it was missing: the next run of the same
        // capture reads the image again, now with its inlines.
        fs::rename(root / "stashed.dwo", dwo);
        counts_t restored;
        for (const function_row_t& row : function_rows(recording.analyse(options, "report-restored"))) {
            if (row.image == "inlines") {
                restored[{row.image, row.symbol}] += row.samples;
            }
        }
        EXPECT_EQ(differences(restored, expected_inlines, total / 200), "")
            << "ours:\n" << describe(restored) << "addr2line:\n" << describe(expected_inlines);
        return;
    }
    EXPECT_EQ(differences(ours, expected_inlines, total / 200), "")
        << "ours:\n" << describe(ours) << "addr2line:\n" << describe(expected_inlines);
    EXPECT_EQ(warnings.find(".dwo"), std::string::npos) << warnings;
}

INSTANTIATE_TEST_SUITE_P(
    SystemCompilers, SplitDebugInformation,
    ::testing::Values(
        split_case_t{"gcc_dwarf5_dwo", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf", split_units_t::dwo_in_compilation_directory},
        split_case_t{"gcc_dwarf4_dwo", "g++ -O2 -g -gdwarf-4 -gsplit-dwarf", split_units_t::dwo_in_compilation_directory},
        split_case_t{"clang_dwo", "clang++-22 -O2 -g -gsplit-dwarf", split_units_t::dwo_in_compilation_directory},
        split_case_t{"gcc_dwarf5_dwp", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf", split_units_t::dwp_beside_program},
        split_case_t{"clang_dwp", "clang++-22 -O2 -g -gsplit-dwarf", split_units_t::dwp_beside_program},
        split_case_t{"gcc_dwarf5_search", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf", split_units_t::dwo_in_search_folder},
        split_case_t{"clang_search", "clang++-22 -O2 -g -gsplit-dwarf", split_units_t::dwo_in_search_folder},
        split_case_t{"gcc_dwarf5_search_subfolder", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf",
                     split_units_t::dwo_in_search_subfolder},
        split_case_t{"clang_search_subfolder", "clang++-22 -O2 -g -gsplit-dwarf", split_units_t::dwo_in_search_subfolder},
        split_case_t{"gcc_dwarf5_moved_program", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf",
                     split_units_t::program_moved_under_search_folder},
        split_case_t{"gcc_dwarf4_moved_program", "g++ -O2 -g -gdwarf-4 -gsplit-dwarf",
                     split_units_t::program_moved_under_search_folder},
        split_case_t{"clang_moved_program", "clang++-22 -O2 -g -gsplit-dwarf",
                     split_units_t::program_moved_under_search_folder},
        split_case_t{"gcc_dwarf5_missing", "g++ -O2 -g -gdwarf-5 -gsplit-dwarf", split_units_t::missing},
        split_case_t{"clang_missing", "clang++-22 -O2 -g -gsplit-dwarf", split_units_t::missing}),
    [](const ::testing::TestParamInfo<split_case_t>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Code without a name

/// A stripped shared library with frame pointers and no unwind tables: no
/// symbol and no call-frame entry covers its hot static function.
constexpr const char* stripped_library_source = R"(volatile unsigned burn_sink;
static __attribute__((noinline)) unsigned spin_hidden(unsigned n) {
    unsigned r = n;
    for (unsigned i = 0; i < 20000; ++i) r = r * 1103515245u + 12345u + (r >> 9);
    return r;
}
unsigned burn(unsigned n) { return spin_hidden(n) + 1; }
)";

constexpr const char* library_caller_source = R"(#include <stdlib.h>
unsigned burn(unsigned n);
volatile unsigned sink;
__attribute__((noinline)) unsigned caller(unsigned i) { return burn(i) ^ i; }
int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1;
    unsigned acc = 0;
    for (long i = 0; i < n; ++i) acc += caller((unsigned)i);
    sink = acc;
    return 0;
}
)";

/// Self samples per (image, function) of `perf report --no-children -n
/// --stdio -g none --sort dso,sym`: "    53.75%  4018  libburn.so  [.]
/// 0x0000000000001120". An address instead of a name is code without a
/// name, which the analyser counts per image. Code outside any mapped file
/// (a JIT's) is perf's image "[JIT] tid 4711".
counts_t perf_report_counts(const std::string& report) {
    counts_t counts;
    const std::regex row(R"re(^\s*[0-9.]+%\s+([0-9]+)\s+(\S+(?: tid [0-9]+)?)\s+\[.\]\s+(.*?)\s*$)re");
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.starts_with("#") || !std::regex_match(line, match, row)) {
            continue;
        }
        const std::string image = match[2];
        std::string symbol = match[3];
        if (symbol.starts_with("0x") || symbol == "[unknown]") {
            symbol = "<Unknown code in " + image + ">";
        }
        counts[{image, symbol}] += std::stol(match[1]);
    }
    return counts;
}

/// One row of the call paths report with its parent.
struct path_row_t {
    std::string symbol;
    long self = 0;
    std::string parent;
};

/// The call path, root first, of the row of `symbol` with the most self
/// samples in a call paths report ("7477,7477,2,"libburn.so","    └ <Unknown
/// code in libburn.so>",,2,3,2": the symbol after its tree drawing, then
/// depth, node id and parent node id).
std::vector<std::string> hottest_path(const std::string& csv, const std::string& symbol) {
    std::map<std::string, path_row_t> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        if (fields.size() != 9) {
            continue;
        }
        std::string name = fields[4];
        name.erase(0, name.find_first_not_of(" │├└"));
        rows[fields[7]] = {name, fields[1].empty() ? 0 : std::stol(fields[1]), fields[8]};
    }
    std::optional<std::string> hottest;
    for (const auto& [id, row] : rows) {
        if (row.symbol == symbol && (!hottest || row.self > rows[*hottest].self)) {
            hottest = id;
        }
    }
    std::vector<std::string> path;
    for (auto at = hottest ? rows.find(*hottest) : rows.end(); at != rows.end(); at = rows.find(at->second.parent)) {
        path.insert(path.begin(), at->second.symbol);
    }
    return path;
}

TEST(UnnamedCode, StaysTheLeafAsPerfReportCountsItWithAndWithoutPathFiltering) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    std::ofstream(root / "burn.c") << stripped_library_source;
    std::ofstream(root / "caller.c") << library_caller_source;
    const fs::path library = root / "libburn.so";
    const fs::path program = root / "caller";
    const std::string build =
        "cc -O2 -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-unwind-tables -fPIC -shared -o " +
        quoted(library) + " " + quoted(root / "burn.c") + " && strip " + quoted(library) +
        " && cc -O2 -g -fno-omit-frame-pointer -o " + quoted(program) + " " + quoted(root / "caller.c") + " -L" +
        quoted(root) + " -lburn -Wl,-rpath," + quoted(root);
    if (run("(" + build + ") > " + quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << "the system C compiler cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(program) + " 30000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    const counts_t perf = perf_report_counts(recording.perf("report", "--no-children -n --stdio -g none --sort dso,sym"));
    long total = 0;
    for (const auto& [key, samples] : perf) {
        total += samples;
    }
    const std::pair<std::string, std::string> unnamed{"libburn.so", "<Unknown code in libburn.so>"};
    ASSERT_TRUE(perf.contains(unnamed)) << describe(perf);
    ASSERT_GT(perf.at(unnamed) * 2, total) << describe(perf);
    RecordProperty("samples", static_cast<int>(total));
    RecordProperty("unnamed perf", static_cast<int>(perf.at(unnamed)));

    struct case_t {
        const char* options;
        const char* name;
        bool above_main;
    };
    const case_t cases[] = {{"", "report-filtered", false}, {"--no-filter-callpaths", "report-unfiltered", true}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const counts_t ours = function_counts(function_rows(recording.analyse(c.options, c.name)));
        EXPECT_EQ(differences(ours, perf, total / 200), "")
            << "ours:\n" << describe(ours) << "perf:\n" << describe(perf);
        RecordProperty(std::string("unnamed ") + c.name, static_cast<int>(ours.contains(unnamed) ? ours.at(unnamed) : 0));
        // The unnamed code sits under the program's caller(); only without
        // filtering the start-up frames above main stay on its path.
        const std::vector<std::string> path = hottest_path(
            ReadFile((root / c.name / "callpaths-capture-periodic_sampling.csv").string()), unnamed.second);
        ASSERT_GE(path.size(), 3U);
        EXPECT_EQ(std::vector<std::string>(path.end() - 3, path.end()),
                  (std::vector<std::string>{"main", "caller", unnamed.second}));
        EXPECT_EQ(path.size() > 3, c.above_main) << path.front();
    }
}

// ---------------------------------------------------------------------------
// Samples taken in the kernel

/// A program that spends most of its time in two system calls: reads of
/// /dev/zero and getppid.
constexpr const char* system_call_source = R"(#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
static char buffer[65536];
__attribute__((noinline)) long reader(int fd, long n) {
    long total = 0;
    for (long i = 0; i < n; ++i) total += read(fd, buffer, sizeof buffer);
    return total;
}
__attribute__((noinline)) long asker(long n) {
    long total = 0;
    for (long i = 0; i < n; ++i) total += getppid();
    return total;
}
int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1;
    const int fd = open("/dev/zero", O_RDONLY);
    const long t = reader(fd, n) + asker(n * 4);
    return t == 42;
}
)";

/// perf's name of the kernel's image, and the analyser's.
constexpr const char* perf_kernel_image = "[kernel.kallsyms]";
constexpr const char* kernel_image = "kernel";

/// The analyser's name of an image perf names `image`.
std::string our_image_name(const std::string& image) {
    if (image == perf_kernel_image) {
        return kernel_image;
    }
    if (image.starts_with("[JIT] tid ") || image == "[unknown]") {
        return "<Unknown image>";
    }
    return image;
}

/// Where the analyser's self samples and perf's differ by more than
/// `tolerance`: every kernel function, every image's total, and every user
/// function that both name (the two read different symbol tables of the
/// libraries, so that perf names code the analyser counts as the library's
/// unknown code, and perf calls the PLT "_init"; so an image's unknown code
/// is held only in its image's total).
std::string leaf_differences(const counts_t& ours, const counts_t& perf, long tolerance) {
    counts_t expected;
    for (const auto& [key, samples] : perf) {
        expected[{our_image_name(key.first), key.second}] += samples;
    }
    counts_t kernel_ours;
    counts_t kernel_expected;
    counts_t images_ours;
    counts_t images_expected;
    counts_t named_ours;
    counts_t named_expected;
    for (const auto& [key, samples] : ours) {
        images_ours[{key.first, ""}] += samples;
        if (key.first == kernel_image) {
            kernel_ours[key] = samples;
        } else if (expected.contains(key) && !key.second.starts_with("<Unknown code")) {
            named_ours[key] = samples;
            named_expected[key] = expected.at(key);
        }
    }
    for (const auto& [key, samples] : expected) {
        images_expected[{key.first, ""}] += samples;
        if (key.first == kernel_image) {
            kernel_expected[key] = samples;
        }
    }
    return differences(kernel_ours, kernel_expected, tolerance) + differences(images_ours, images_expected, tolerance) +
           differences(named_ours, named_expected, tolerance);
}

/// Samples of the kernel's image in perf's counts.
long kernel_samples(const counts_t& perf) {
    long samples = 0;
    for (const auto& [key, count] : perf) {
        if (key.first == perf_kernel_image) {
            samples += count;
        }
    }
    return samples;
}

/// Why the kernel's samples cannot be named here, or "".
std::string kernel_symbols_unreadable() {
    std::ifstream kallsyms("/proc/kallsyms");
    std::string address;
    for (int i = 0; i < 100 && kallsyms >> address; kallsyms.ignore(1 << 12, '\n'), ++i) {
        if (address.find_first_not_of('0') != std::string::npos) {
            return "";
        }
    }
    return "/proc/kallsyms shows no kernel addresses to this user";
}

/// Builds the system-call program in `root`; "" or why it cannot be built.
std::string build_system_call_program(const fs::path& root, const fs::path& program) {
    std::ofstream(root / "sys.c") << system_call_source;
    if (run("cc -O2 -g -fno-omit-frame-pointer -o " + quoted(program) + " " + quoted(root / "sys.c") + " > " +
            quoted(root / "compile.log") + " 2>&1") != 0) {
        return "the system C compiler cannot build here: " + ReadFile((root / "compile.log").string());
    }
    return "";
}

TEST(KernelLeaves, StayTheKernelsWithKernelFramesKeptInBothPathModes) {
    if (const std::string why = kernel_symbols_unreadable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path program = root / "sys";
    if (const std::string why = build_system_call_program(root, program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const recording_t recording(root, "");
    if (std::string why; !recording.record(quoted(program) + " 400000", why, "-e cpu-clock -F 4000 -g")) {
        GTEST_SKIP() << "perf cannot record the kernel on this machine: " << why;
    }
    const counts_t perf = perf_report_counts(recording.perf("report", "--no-children -n --stdio -g none --sort dso,sym"));
    long total = 0;
    for (const auto& [key, samples] : perf) {
        total += samples;
    }
    // The fixture holds what it is for: most samples in the kernel.
    ASSERT_GT(kernel_samples(perf) * 2, total) << describe(perf);
    RecordProperty("samples", static_cast<int>(total));
    RecordProperty("kernel perf", static_cast<int>(kernel_samples(perf)));

    for (const char* options : {"--no-filter-kernel-addresses", "--no-filter-kernel-addresses --no-filter-callpaths"}) {
        SCOPED_TRACE(options);
        const counts_t ours = function_counts(function_rows(
            recording.analyse(options, std::string("report") + (std::string(options).find("callpaths") != std::string::npos
                                                                     ? "-unfiltered"
                                                                     : "-filtered"))));
        EXPECT_EQ(leaf_differences(ours, perf, total / 200), "")
            << "ours:\n" << describe(ours) << "perf:\n" << describe(perf);
    }
    // With kernel frames left out (the default), the kernel has no samples.
    const counts_t filtered = function_counts(function_rows(recording.analyse("", "report-default")));
    for (const auto& [key, samples] : filtered) {
        EXPECT_NE(key.first, kernel_image) << key.second << ": " << samples;
    }
}

TEST(KernelLeaves, SystemWideRecordingWithDefaultOptionsCountsAsPerfReport) {
    if (const std::string why = kernel_symbols_unreadable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path program = root / "sys";
    if (const std::string why = build_system_call_program(root, program); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const recording_t recording(root, "--system-wide");
    if (std::string why; !recording.record(quoted(program) + " 300000", why, "-a -e cpu-clock -F 1000 -g")) {
        GTEST_SKIP() << "perf cannot record the whole system on this machine: " << why;
    }
    const counts_t perf = perf_report_counts(recording.perf("report", "--no-children -n --stdio -g none --sort dso,sym"));
    long total = 0;
    for (const auto& [key, samples] : perf) {
        total += samples;
    }
    ASSERT_GT(kernel_samples(perf), 0) << describe(perf);
    RecordProperty("samples", static_cast<int>(total));
    RecordProperty("kernel perf", static_cast<int>(kernel_samples(perf)));
    const counts_t ours = function_counts(function_rows(recording.analyse("", "report")));
    EXPECT_EQ(leaf_differences(ours, perf, total / 200), "") << "ours:\n" << describe(ours) << "perf:\n" << describe(perf);
}

// ---------------------------------------------------------------------------
// Callers at the call

/// Two calls whose return address lies outside the code that made them: the
/// call of `work` is the last instruction of the inlined `helper`, and the
/// call of the non-returning `finish` is the last of `last`.
constexpr const char* call_at_end_source = R"(#include <stdlib.h>
volatile unsigned sink;
__attribute__((noinline)) void other(unsigned n) { sink = n; }
__attribute__((noinline)) unsigned work(unsigned n) {
    unsigned r = n;
    for (unsigned i = 0; i < 20000; ++i) r = r * 1103515245u + 12345u + (r >> 9);
    other(r);
    return r ^ n;
}
static inline __attribute__((always_inline)) void helper(unsigned n) { work(n); }
__attribute__((noinline)) void outer(unsigned n) {
    helper(n);
    other(n);
}
__attribute__((noinline, noreturn)) void finish(long n) {
    for (long i = 0; i < n; ++i) work((unsigned)i);
    exit(0);
}
__attribute__((noinline, noreturn)) void last(long n) { finish(n); }
int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1;
    for (long i = 0; i < n; ++i) outer((unsigned)i);
    last(n);
}
)";

/// Inclusive samples per function of `binary` as addr2line names the code
/// of each sample's frames: the sampled address itself, every caller at its
/// return address - 1. A frame counts its innermost inlined function and its
/// containing function, as the call paths with inlines show them; a sample
/// counts each function once. Frames of `perf script -F ip,sym,symoff,dso
/// --no-demangle` read "\t    11ce work+0xe (/tmp/x/prog)" (the address in
/// the file), or "1249 [unknown] (...)" where no symbol covers it: one
/// sample's frames after another, a blank line between samples.
counts_t addr2line_inclusive(const recording_t& recording, const fs::path& binary, const fs::path& scratch) {
    const std::map<std::string, std::uint64_t> symbols = symbol_addresses(binary, scratch / "nm.txt");
    const std::string script = recording.perf("script", "-F ip,sym,symoff,dso --no-demangle");
    const std::regex frame(R"re(^\s*([0-9a-f]+) (\S+) \((.*)\)$)re");
    const std::regex symbol_offset(R"re((\S+)\+0x([0-9a-f]+))re");
    // Per sample, the addresses looked up in `binary`.
    std::vector<std::vector<std::uint64_t>> samples;
    std::istringstream lines(script);
    std::string line;
    bool in_sample = false;
    std::size_t frame_index = 0;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            in_sample = false;
            continue;
        }
        if (!in_sample) {
            samples.emplace_back();
            in_sample = true;
            frame_index = 0;
        }
        std::smatch match;
        if (std::regex_match(line, match, frame) && match[3] == binary.string()) {
            const std::uint64_t address = std::stoull(match[1], nullptr, 16);
            const std::string named = match[2];
            if (std::smatch parts; std::regex_match(named, parts, symbol_offset)) {
                // The address is the file's, as the symbol table says.
                const auto symbol = symbols.find(parts[1]);
                EXPECT_NE(symbol, symbols.end()) << line;
                if (symbol != symbols.end()) {
                    EXPECT_EQ(symbol->second + std::stoull(parts[2], nullptr, 16), address) << line;
                }
            }
            samples.back().push_back(frame_index == 0 ? address : address - 1);
        }
        ++frame_index;
    }
    std::map<std::uint64_t, std::pair<std::string, std::string>> names;
    for (const auto& addresses : samples) {
        for (const std::uint64_t address : addresses) {
            names[address];
        }
    }
    {
        std::ofstream out(scratch / "caller-addresses.txt");
        for (const auto& [address, name] : names) {
            out << "0x" << std::hex << address << "\n";
        }
    }
    EXPECT_EQ(run("addr2line -a -f -i -C -e " + quoted(binary) + " < " + quoted(scratch / "caller-addresses.txt") +
                  " > " + quoted(scratch / "caller-frames.txt")),
              0);
    // Per address: the address line, then a function and a location line per
    // frame, innermost first.
    std::istringstream frames(ReadFile((scratch / "caller-frames.txt").string()));
    std::optional<std::uint64_t> at;
    std::vector<std::string> functions;
    const auto end_address = [&] {
        if (at && !functions.empty()) {
            names[*at] = {functions.front(), functions.back()};
        }
        functions.clear();
    };
    bool function_line = true;
    while (std::getline(frames, line)) {
        if (line.starts_with("0x")) {
            end_address();
            at = std::stoull(line, nullptr, 16);
            function_line = true;
        } else {
            if (function_line) {
                functions.push_back(line);
            }
            function_line = !function_line;
        }
    }
    end_address();
    counts_t inclusive;
    const std::string image = binary.filename().string();
    for (const auto& addresses : samples) {
        std::set<std::string> reached;
        for (const std::uint64_t address : addresses) {
            const auto& [innermost, containing] = names[address];
            for (const std::string& function : {innermost, containing}) {
                if (!function.empty() && function != "??") {
                    reached.insert(function);
                }
            }
        }
        for (const std::string& function : reached) {
            ++inclusive[{image, function}];
        }
    }
    return inclusive;
}

/// Inclusive samples per (image, function) of a call paths report: the
/// totals of the nodes of each function that no node of the same function
/// holds.
counts_t inclusive_counts(const std::string& csv) {
    struct node_t {
        std::string image;
        std::string symbol;
        long total = 0;
        std::string parent;
    };
    std::map<std::string, node_t> nodes;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        if (fields.size() != 9 || fields[0].empty()) {
            continue;
        }
        std::string name = fields[4];
        name.erase(0, name.find_first_not_of(" │├└"));
        nodes[fields[7]] = {fields[3], name, std::stol(fields[0]), fields[8]};
    }
    counts_t counts;
    for (const auto& [id, node] : nodes) {
        bool nested = false;
        for (auto up = nodes.find(node.parent); up != nodes.end() && !nested; up = nodes.find(up->second.parent)) {
            nested = up->second.image == node.image && up->second.symbol == node.symbol;
        }
        if (!nested) {
            counts[{node.image, node.symbol}] += node.total;
        }
    }
    return counts;
}

class CallersAtTheCall : public ::testing::TestWithParam<compiler_t> {};

TEST_P(CallersAtTheCall, InclusiveSamplesFollowAddr2lineAtTheReturnAddressLessOne) {
    const compiler_t& compiler = GetParam();
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    std::ofstream(root / "calls.c") << call_at_end_source;
    const fs::path binary = root / "calls";
    if (run(std::string(compiler.command) + " -o " + quoted(binary) + " " + quoted(root / "calls.c") + " > " +
            quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << compiler.command << " cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(binary) + " 30000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    const counts_t expected = addr2line_inclusive(recording, binary, root);
    long total = 0;
    for (const auto& [key, samples] : function_counts(function_rows(recording.analyse("", "report-plain")))) {
        total += samples;
    }
    // The fixture holds what it is for: the calls at the end of `helper` and
    // of `last` each lie under a good part of the samples.
    for (const char* function : {"helper", "last"}) {
        const auto found = expected.find({"calls", function});
        ASSERT_NE(found, expected.end()) << function << "\n" << describe(expected);
        ASSERT_GT(found->second * 5, total) << function << "\n" << describe(expected);
        RecordProperty(std::string(function) + " addr2line", static_cast<int>(found->second));
    }
    (void)recording.analyse("--use-inlines --no-filter-callpaths", "report-inlines");
    counts_t ours;
    for (const auto& [key, samples] :
         inclusive_counts(ReadFile((root / "report-inlines" / "callpaths-capture-periodic_sampling.csv").string()))) {
        if (key.first == "calls") {
            ours[key] = samples;
        }
    }
    EXPECT_EQ(differences(ours, expected, total / 200), "")
        << "ours:\n" << describe(ours) << "addr2line:\n" << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(SystemCompilers, CallersAtTheCall,
                         ::testing::Values(compiler_t{"gcc", "cc -O2 -g -fno-omit-frame-pointer"},
                                           compiler_t{"clang", "clang-22 -O2 -g -fno-omit-frame-pointer"}),
                         [](const ::testing::TestParamInfo<compiler_t>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Search directories that change between runs

TEST(ImageSearch, ADirectoryAddedOnTheNextRunIsNamedAsUnusedUntilClean) {
    lumetra::testsupport::TempDir directory;
    lumetra::testsupport::TempDir debug_directory;
    const fs::path root(directory.path());
    const fs::path debug_root(debug_directory.path());
    // The library's hot static function is named only in its debug file,
    // which lies in a directory of its own.
    std::ofstream(root / "burn.c") << stripped_library_source;
    std::ofstream(root / "caller.c") << library_caller_source;
    const fs::path library = root / "libburn.so";
    const fs::path program = root / "caller";
    const std::string build =
        "cc -O2 -g -fno-omit-frame-pointer -fPIC -shared -o " + quoted(library) + " " + quoted(root / "burn.c") +
        " && objcopy --only-keep-debug " + quoted(library) + " " + quoted(debug_root / "libburn.so.debug") +
        " && strip --strip-unneeded " + quoted(library) + " && objcopy --add-gnu-debuglink=" +
        quoted(debug_root / "libburn.so.debug") + " " + quoted(library) + " && cc -O2 -g -fno-omit-frame-pointer -o " +
        quoted(program) + " " + quoted(root / "caller.c") + " -L" + quoted(root) + " -lburn -Wl,-rpath," + quoted(root);
    if (run("(" + build + ") > " + quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << "the system C compiler or binutils cannot build here: "
                     << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(program) + " 30000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    const std::pair<std::string, std::string> named{"libburn.so", "spin_hidden"};
    const auto library_samples = [](const counts_t& counts) {
        long samples = 0;
        for (const auto& [key, count] : counts) {
            samples += key.first == "libburn.so" ? count : 0;
        }
        return samples;
    };
    const counts_t first = function_counts(function_rows(recording.analyse("", "report-first")));
    const long in_library = library_samples(first);
    ASSERT_GT(in_library, 0) << describe(first);
    EXPECT_FALSE(first.contains(named)) << describe(first);
    // The same capture again, with the debug file's directory added: the
    // images of the first run stay, and the analyser says so and how to
    // search again.
    const std::string more = "--search-images " + quoted(debug_root);
    const counts_t second = function_counts(function_rows(recording.analyse(more, "report-second")));
    EXPECT_EQ(second, first);
    const std::string second_log = ReadFile((root / "report-second.log").string());
    EXPECT_NE(second_log.find("were reused"), std::string::npos) << second_log;
    EXPECT_NE(second_log.find("--clean"), std::string::npos) << second_log;
    // With --clean the new directory is searched and the function named;
    // after that the same directories give no warning.
    const counts_t cleaned = function_counts(function_rows(recording.analyse("--clean " + more, "report-clean")));
    ASSERT_TRUE(cleaned.contains(named)) << describe(cleaned);
    EXPECT_GT(cleaned.at(named) * 2, in_library) << describe(cleaned);
    EXPECT_EQ(library_samples(cleaned), in_library) << describe(cleaned);
    const counts_t again = function_counts(function_rows(recording.analyse(more, "report-again")));
    EXPECT_EQ(again, cleaned);
    const std::string again_log = ReadFile((root / "report-again.log").string());
    EXPECT_EQ(again_log.find("were reused"), std::string::npos) << again_log;
    // The same directories in another order or spelled otherwise are those
    // the images came from.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"in another order", "--search-images " + quoted(root) + " " + more},
        {"with a trailing slash", "--search-images " + quoted(fs::path(debug_root.string() + "/")) + " --search-images " +
                                      quoted(root)},
        {"through a dot", "--search-images " + quoted(debug_root.parent_path() / "." / debug_root.filename()) +
                              " --search-images " + quoted(fs::path(root.string() + "/."))},
        {"twice", more + " " + more + " --search-images " + quoted(root)},
    };
    for (const auto& [what, options] : spellings) {
        SCOPED_TRACE(what);
        (void)recording.analyse(options, "report-spelled", false);
        const std::string spelled_log = ReadFile((root / "report-spelled.log").string());
        EXPECT_EQ(spelled_log.find("were reused"), std::string::npos) << spelled_log;
        fs::remove_all(root / "report-spelled");
    }
    // The first run's directories alone again: they are not those the
    // images came from.
    (void)recording.analyse("", "report-fewer");
    const std::string fewer_log = ReadFile((root / "report-fewer.log").string());
    EXPECT_NE(fewer_log.find("were reused"), std::string::npos) << fewer_log;
}

// ---------------------------------------------------------------------------
// Large images decoded in parts

/// A loop that spends its time in libc and libm, whose images are large.
constexpr const char* library_loop_source = R"(#include <math.h>
#include <stdlib.h>
#include <string.h>
volatile double sink;
int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1;
    double acc = 0;
    char buffer[256];
    for (long i = 0; i < n; ++i) {
        acc += sin((double)i) * exp(-(double)(i % 7));
        memset(buffer, (int)(i & 0xff), sizeof buffer);
        acc += (double)strlen(buffer + (i & 0x7f));
    }
    sink = acc;
    return 0;
}
)";

/// The libraries with samples in the recording, linked into a folder of
/// `root`, and the system's debug files (which make libc's metadata large),
/// as the analyser's search options.
std::string library_search(const recording_t& recording, const fs::path& root, const fs::path& program) {
    const fs::path libraries = root / "libraries";
    fs::create_directories(libraries);
    std::istringstream listed(recording.perf("buildid-list", "--with-hits"));
    std::string build_id;
    std::string path;
    while (listed >> build_id >> path) {
        std::error_code error;
        if (path.starts_with("/") && fs::is_regular_file(path, error) && path != program.string()) {
            fs::create_symlink(path, libraries / fs::path(path).filename(), error);
        }
    }
    std::string search = " --search-images " + quoted(libraries);
    if (std::error_code error; fs::is_directory("/usr/lib/debug", error)) {
        search += " --search-images /usr/lib/debug";
    }
    return search;
}

/// A C program built here and recorded running, or why it could not be.
struct recorded_program_t {
    fs::path program;
    std::optional<recording_t> recording;
    std::string why;
};

/// Builds `source` as `root / name` with the system C compiler (`-O2 -g`,
/// frame pointers kept, `libraries` linked) and records it running with
/// `arguments`.
recorded_program_t record_c_program(const fs::path& root, const std::string& name, const char* source,
                                    const std::string& arguments, const std::string& libraries = "") {
    recorded_program_t made{root / name, std::nullopt, {}};
    const fs::path file = root / (name + ".c");
    std::ofstream(file) << source;
    if (run("cc -O2 -g -fno-omit-frame-pointer -o " + quoted(made.program) + " " + quoted(file) +
            (libraries.empty() ? "" : " " + libraries) + " > " + quoted(root / "compile.log") + " 2>&1") != 0) {
        made.why = "the system C compiler cannot build here: " + ReadFile((root / "compile.log").string());
        return made;
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(made.program) + " " + arguments, why)) {
        made.why = "perf cannot record on this machine: " + why;
        return made;
    }
    made.recording = recording;
    return made;
}

/// Extracts every function of the capture's images, as a run does that knows
/// nothing of the capture's samples; what a later run reuses.
void extract_every_function(const fs::path& capture) {
    class silent_monitor_t final : public percent_progress_monitor_t {
    public:
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t) override {}
        void complete() override {}
        void write_message(std::string_view message) override { ADD_FAILURE() << message; }
    } monitor;
    register_disassembly_targets();
    const capture_directory_t directory(capture);
    std::set<std::string> names;
    for (const auto& [name, path] : elfdwarf::list_image_candidates(directory.images_directory())) {
        names.insert(name);
    }
    elfdwarf::image_progress_state_t progress{monitor, 0, 0, 0};
    const auto processed = elfdwarf::process_capture_images(directory, names, true, false, progress,
                                                            [] { return false; }, 0, nullptr);
    ASSERT_TRUE(processed);
    EXPECT_EQ(processed->size(), names.size());
}

// A first run leaves an index beside a large image's functions.bin, by
// which its report reads the image in parts; the report of the same
// metadata read whole, without the index, is the same to the byte.
TEST(LargeImages, ReportsReadInPartsEqualThoseReadWhole) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const recorded_program_t made = record_c_program(root, "loop", library_loop_source, "3000000", "-lm");
    if (!made.recording) {
        GTEST_SKIP() << made.why;
    }
    const recording_t& recording = *made.recording;
    const fs::path& program = made.program;
    // The first run collects the images into the capture; then every
    // function of them is extracted (the largest metadata they give), which
    // the runs below reuse.
    recording.analyse("--clean --bottom-up" + library_search(recording, root, program), "report-collected");
    extract_every_function(recording.capture());
    const std::string parts = recording.analyse("--use-inlines", "report-parts", false);
    const std::string parts_paths = ReadFile((root / "report-parts" / "callpaths-capture-periodic_sampling.csv").string());
    std::vector<fs::path> indexes;
    for (const auto& entry : fs::recursive_directory_iterator(recording.capture() / "db" / "image-metadata")) {
        if (entry.path().filename() == "functions.index") {
            indexes.push_back(entry.path());
        }
    }
    if (indexes.empty()) {
        GTEST_SKIP() << "no image of this recording is large enough to be read in parts";
    }
    for (const fs::path& index : indexes) {
        fs::remove(index);
    }
    const std::string whole = recording.analyse("--use-inlines", "report-whole", false);
    for (const fs::path& index : indexes) {
        EXPECT_FALSE(fs::exists(index)) << "the second run extracted " << index.parent_path() << " again";
    }
    EXPECT_FALSE(function_rows(parts).empty()) << parts;
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(parts_paths, ReadFile((root / "report-whole" / "callpaths-capture-periodic_sampling.csv").string()));
}

// The search folder holds the capture, as with `--search-images .` from the
// folder of a recording: every run from scratch finds the capture's own
// images there and keeps them as they are instead of writing them again.
TEST(ImageSearch, ImagesFoundInsideTheCaptureAreKeptInPlace) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    std::ofstream(root / "prog.cpp") << inline_chain_source;
    const fs::path program = root / "prog";
    if (run("c++ -O2 -g -o " + quoted(program) + " " + quoted(root / "prog.cpp") + " > " +
            quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << "the system C++ compiler cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(program) + " 300000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    const std::string first = recording.analyse("--clean", "report-first");
    const fs::path images = recording.capture() / "images";
    std::map<std::string, std::pair<std::uint64_t, std::string>> before;
    for (const auto& entry : fs::directory_iterator(images)) {
        if (entry.is_regular_file()) {
            struct stat status {};
            ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
            before[entry.path().filename().string()] = {status.st_ino, ReadFile(entry.path().string())};
        }
    }
    ASSERT_TRUE(before.contains("prog")) << "the capture has no image of the program";
    const std::string second = recording.analyse("--clean", "report-second");
    EXPECT_EQ(second, first);
    EXPECT_FALSE(function_rows(second).empty()) << second;
    for (const auto& [name, kept] : before) {
        SCOPED_TRACE(name);
        struct stat status {};
        ASSERT_EQ(::stat((images / name).c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, kept.first) << "the image was written again";
        EXPECT_EQ(ReadFile((images / name).string()), kept.second);
    }
}

// ---------------------------------------------------------------------------
// The first run walks only the functions the samples reach

/// The report files of a folder by name, each CSV without its "uid" column
/// (the numbers the symbols get depend on the order the threads meet them).
std::map<std::string, std::string> reports_without_uids(const fs::path& folder) {
    std::map<std::string, std::string> reports;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string text = ReadFile(entry.path().string());
        if (entry.path().extension() != ".csv") {
            reports[entry.path().filename().string()] = text;
            continue;
        }
        std::istringstream lines(text);
        std::string line;
        std::optional<std::size_t> uid;
        std::string kept;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields = csv_fields(line);
            if (const auto found = std::find(fields.begin(), fields.end(), "uid"); found != fields.end()) {
                uid = static_cast<std::size_t>(found - fields.begin());
            }
            if (uid && *uid < fields.size() && fields.size() > 1) {
                fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(*uid));
            }
            for (const std::string& field : fields) {
                kept += field + "\x1f";
            }
            kept += "\n";
        }
        reports[entry.path().filename().string()] = kept;
    }
    return reports;
}

/// The image metadata folders of the capture that recorded the offsets
/// their walk was restricted to.
std::set<std::string> restricted_images(const fs::path& capture) {
    std::set<std::string> images;
    for (const auto& entry : fs::recursive_directory_iterator(capture / "db" / "image-metadata")) {
        if (entry.path().filename() == "reached-offsets.bin") {
            images.insert(entry.path().parent_path().filename().string());
        }
    }
    return images;
}

// A first run walks only the functions its samples and call paths reach,
// whether its database is written before the images are collected (with
// --search-images) or the images are those the capture holds, and a later
// run with other options reuses that. Their reports (functions, call paths,
// disassembly and source annotation of the sampled functions) are those of
// runs over images whose every function was walked.
TEST(FirstRun, ReportsOfTheReachedFunctionsEqualThoseOfAWholeExtraction) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const recorded_program_t made = record_c_program(root, "loop", library_loop_source, "3000000", "-lm");
    if (!made.recording) {
        GTEST_SKIP() << made.why;
    }
    const recording_t& recording = *made.recording;
    const fs::path& program = made.program;
    const std::string search = library_search(recording, root, program);
    const std::string first_options = "--use-inlines --disassemble --annotate-source";
    const std::string later_options = "--no-filter-callpaths --bottom-up --no-filter-kernel-addresses";

    const std::string first = recording.analyse("--clean " + first_options + search, "report-first");
    EXPECT_FALSE(function_rows(first).empty()) << first;
    const std::set<std::string> restricted = restricted_images(recording.capture());
    EXPECT_TRUE(restricted.contains("loop")) << "the program's functions were all walked";
    EXPECT_TRUE(restricted.contains("libc.so.6")) << "libc's functions were all walked";
    recording.analyse(later_options + search, "report-later");
    EXPECT_EQ(restricted_images(recording.capture()), restricted) << "the later run extracted images again";

    // The capture now holds the images: a first run of it without search
    // folders extracts them from there, restricted the same way.
    recording.analyse("--clean " + first_options, "captured-first", false);
    EXPECT_EQ(restricted_images(recording.capture()), restricted)
        << "a run without search folders walked every function";
    recording.analyse(later_options, "captured-later", false);
    EXPECT_EQ(restricted_images(recording.capture()), restricted) << "the later run extracted images again";

    // The same capture over images whose every function was walked: its
    // database written by a run with other options, then the images
    // extracted whole, which the runs with the options above reuse.
    recording.analyse("--clean --bottom-up", "whole-database", false);
    extract_every_function(recording.capture());
    ASSERT_TRUE(restricted_images(recording.capture()).empty()) << "the whole extraction was restricted";
    recording.analyse(first_options, "whole-first", false);
    recording.analyse(later_options, "whole-later", false);
    EXPECT_TRUE(restricted_images(recording.capture()).empty()) << "a run extracted the whole images again";

    const auto first_reports = reports_without_uids(root / "report-first");
    EXPECT_GT(first_reports.size(), 2U) << "no disassembly or source annotation was written";
    EXPECT_EQ(first_reports, reports_without_uids(root / "whole-first"));
    EXPECT_EQ(reports_without_uids(root / "captured-first"), reports_without_uids(root / "whole-first"));
    EXPECT_EQ(reports_without_uids(root / "report-later"), reports_without_uids(root / "whole-later"));
    EXPECT_EQ(reports_without_uids(root / "captured-later"), reports_without_uids(root / "whole-later"));
}

/// Functions with inlines of their own: those of `cold` come first in the
/// file, those of `hot` take the samples; `cold` runs only when asked.
constexpr const char* two_inliners_source = R"(#include <stdlib.h>
volatile unsigned sink;
static inline __attribute__((always_inline)) unsigned cold_step(unsigned x) {
    for (int i = 0; i < 20; ++i) x = x * 2246822519u + (x >> 5);
    return x;
}
static inline __attribute__((always_inline)) unsigned cold_mix(unsigned x) { return cold_step(x) ^ (x >> 3); }
__attribute__((noinline)) unsigned cold(unsigned x) {
    unsigned acc = 0;
    for (int i = 0; i < 3; ++i) acc += cold_mix(x + i) * (acc | 1u);
    return acc;
}
static inline __attribute__((always_inline)) unsigned hot_step(unsigned x) {
    for (int i = 0; i < 40; ++i) x = x * 2654435761u + (x >> 7);
    return x;
}
__attribute__((noinline)) unsigned hot(unsigned x) {
    unsigned acc = 0;
    for (int i = 0; i < 4; ++i) acc = acc * 3u + hot_step(x + i) * (acc | 1u);
    return acc;
}
int main(int argc, char** argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1;
    unsigned acc = argc > 2 ? cold(3) : 0;
    for (long i = 0; i < n; ++i) acc += hot((unsigned)i);
    sink = acc;
    return 0;
}
)";

// A report is kept with the capture and reused by later runs; the inlines
// its symbols name are numbers of the image metadata. A first run reads the
// inlines of the reached functions only, and the image may be extracted
// again for more of them (or whole) while the report stays: the report then
// still names each sample's own inline, not whatever another extraction
// numbered the same.
TEST(FirstRun, AKeptReportNamesTheSameInlinesOverImagesExtractedAgain) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const recorded_program_t made = record_c_program(root, "inliners", two_inliners_source, "2000000");
    if (!made.recording) {
        GTEST_SKIP() << made.why;
    }
    const recording_t& recording = *made.recording;
    const std::string first = recording.analyse("--clean --use-inlines", "report-first");
    ASSERT_TRUE(restricted_images(recording.capture()).contains("inliners")) << "the program was walked whole";
    const auto inlined_into_hot = [](const std::string& report) {
        std::map<std::string, long> names;
        for (const function_row_t& row : function_rows(report)) {
            if (row.image == "inliners" && row.inlined_from == "hot") {
                names[row.symbol] += row.samples;
            }
        }
        return names;
    };
    const std::map<std::string, long> named = inlined_into_hot(first);
    ASSERT_TRUE(named.contains("hot_step")) << first;
    EXPECT_EQ(named.size(), 1U) << first;

    // The program's functions, all of them, extracted again as a run does
    // that reaches more of them; the report written above is kept.
    extract_every_function(recording.capture());
    ASSERT_TRUE(restricted_images(recording.capture()).empty());
    const std::string kept = recording.analyse("--use-inlines", "report-kept");
    EXPECT_EQ(inlined_into_hot(kept), named) << kept;
    // Read as it was kept, not refused for naming an inline the image lacks.
    const std::string kept_log = ReadFile((root / "report-kept.log").string());
    EXPECT_EQ(kept_log.find("could not be read"), std::string::npos) << kept_log;
    EXPECT_EQ(reports_without_uids(root / "report-kept"), reports_without_uids(root / "report-first"));

    // And the other way: a report written over the whole extraction, kept
    // while a first run's extraction of the reached functions replaces it
    // (the report is put back as a run stopped between the two leaves it).
    // Such a report also names the inlines of functions nothing reached,
    // which the image no longer holds: it is refused and written again.
    fs::remove_all(recording.capture() / "report-new");
    recording.analyse("--use-inlines", "whole-report", false);
    const fs::path saved = root / "saved-report";
    fs::copy(recording.capture() / "report-new", saved, fs::copy_options::recursive);
    fs::remove_all(recording.capture() / "db" / "image-metadata");
    recording.analyse("--use-inlines", "reached-report", false);
    ASSERT_TRUE(restricted_images(recording.capture()).contains("inliners")) << "the program was walked whole";
    fs::remove_all(recording.capture() / "report-new");
    fs::copy(saved, recording.capture() / "report-new", fs::copy_options::recursive);
    const std::string reused = recording.analyse("--use-inlines", "whole-report-kept", false);
    EXPECT_EQ(inlined_into_hot(reused), named) << reused;
    EXPECT_EQ(reports_without_uids(root / "whole-report-kept"), reports_without_uids(root / "report-first"));
}

/// The functions and inlined subroutines of `image` that an engine export's
/// symbols.json lists with source lines: "name" or "name in function".
std::set<std::string> symbols_with_lines(const fs::path& symbols_json, const std::string& image) {
    std::set<std::string> names;
    const nlohmann::json symbols = nlohmann::json::parse(ReadFile(symbols_json.string()));
    for (const nlohmann::json& symbol : symbols) {
        if (symbol.at("image_name") == image && !symbol.at("source_line_info").is_null()) {
            const nlohmann::json& into = symbol.at("inlined_into_symbol_name");
            names.insert(symbol.at("name").get<std::string>() +
                         (into.is_null() ? "" : " in " + into.get<std::string>()));
        }
    }
    return names;
}

// The engine export of all symbols (the default, --analyze-all-symbols)
// lists every function and inlined subroutine of every image with its
// source lines, sampled or not: such a run walks every function, first run
// or later, and writes the file a whole extraction gives. The export of the
// sampled symbols only walks the reached functions, as any other report.
TEST(FirstRun, AnExportOfAllSymbolsHasTheLinesAndInlinesOfFunctionsNothingReached) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const recorded_program_t made = record_c_program(root, "inliners", two_inliners_source, "2000000");
    if (!made.recording) {
        GTEST_SKIP() << made.why;
    }
    const recording_t& recording = *made.recording;
    const std::string all_symbols = "--serialize --quarv-export";

    recording.analyse("--clean " + all_symbols, "export-first");
    EXPECT_FALSE(restricted_images(recording.capture()).contains("inliners"))
        << "an export of all symbols walked only the reached functions";

    recording.analyse("--clean --serialize", "default-first");
    ASSERT_TRUE(restricted_images(recording.capture()).contains("inliners")) << "the program was walked whole";
    recording.analyse(all_symbols, "export-later");
    EXPECT_FALSE(restricted_images(recording.capture()).contains("inliners"))
        << "a later export of all symbols kept the reached functions' extraction";

    recording.analyse("--clean " + all_symbols + " --no-analyze-all-symbols", "export-sampled");
    EXPECT_TRUE(restricted_images(recording.capture()).contains("inliners"))
        << "an export of the sampled symbols walked every function";

    recording.analyse("--clean --bottom-up", "whole-database", false);
    extract_every_function(recording.capture());
    recording.analyse(all_symbols, "whole-export", false);

    // `cold` never runs: it and the subroutine inlined into it are listed,
    // with their lines, as the sampled ones are.
    const std::set<std::string> listed = symbols_with_lines(root / "export-first" / "symbols.json", "inliners");
    for (const char* name : {"cold", "cold_mix in cold", "hot", "hot_step in hot"}) {
        EXPECT_TRUE(listed.contains(name)) << name << " is not listed with source lines";
    }
    const std::string whole = ReadFile((root / "whole-export" / "symbols.json").string());
    EXPECT_EQ(ReadFile((root / "export-first" / "symbols.json").string()), whole);
    EXPECT_EQ(ReadFile((root / "export-later" / "symbols.json").string()), whole);
}

/// A C++ program whose demangled names hold quotes: a literal operator,
/// sampled, and one nothing calls.
constexpr const char* quoted_names_source = R"(#include <cstdlib>
volatile double sink;
namespace units {
__attribute__((noinline)) double operator"" _w(unsigned long long n) {
    double a = 0;
    for (unsigned long long i = 0; i < n; ++i) a += static_cast<double>(i % 7) * 0.5;
    return a;
}
__attribute__((noinline)) double operator"" _idle(long double x) { return static_cast<double>(x) * 2; }
}  // namespace units
int main(int argc, char** argv) {
    using namespace units;
    const unsigned long long n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    sink = operator"" _w(n);
    if (argc > 5) sink += operator"" _idle(static_cast<long double>(n));
    return 0;
}
)";

// The engine export names each function as the records read back do, escaped
// where JSON needs it: the demangled names c++filt gives the program's
// literal operators, sampled or not, quotes and all, parse back from
// symbols.json, and the quotes are written escaped.
TEST(FirstRun, AnExportOfAllSymbolsWritesNamesThatNeedEscaping) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const fs::path program = root / "udl";
    std::ofstream(root / "udl.cpp") << quoted_names_source;
    if (run("c++ -O2 -g -fno-omit-frame-pointer -o " + quoted(program) + " " + quoted(root / "udl.cpp") + " > " +
            quoted(root / "compile.log") + " 2>&1") != 0) {
        GTEST_SKIP() << "the system C++ compiler cannot build here: " << ReadFile((root / "compile.log").string());
    }
    const fs::path names_file = root / "names.txt";
    if (run("nm --defined-only " + quoted(program) + " | grep -E ' [tT] _ZN5unitsli' | cut -d' ' -f3 | c++filt > " +
            quoted(names_file) + " 2> " + quoted(root / "names.log")) != 0) {
        GTEST_SKIP() << "nm and c++filt cannot list the program's names: "
                     << ReadFile((root / "names.log").string());
    }
    std::set<std::string> expected;
    {
        std::ifstream in(names_file);
        for (std::string line; std::getline(in, line);) {
            expected.insert(line);
        }
    }
    ASSERT_EQ(expected.size(), 2U) << ReadFile(names_file.string());
    ASSERT_TRUE(expected.contains("units::operator\"\" _w(unsigned long long)")) << ReadFile(names_file.string());

    const recording_t recording(root);
    if (std::string why; !recording.record(quoted(program) + " 40000000", why)) {
        GTEST_SKIP() << "perf cannot record on this machine: " << why;
    }
    recording.analyse("--clean --serialize --quarv-export", "export");
    const std::string text = ReadFile((root / "export" / "symbols.json").string());
    std::set<std::string> listed;
    for (const nlohmann::json& symbol : nlohmann::json::parse(text)) {
        if (symbol.at("image_name") == "udl" && symbol.at("inlined_into_symbol_name").is_null()) {
            listed.insert(symbol.at("name").get<std::string>());
        }
    }
    for (const std::string& name : expected) {
        EXPECT_TRUE(listed.contains(name)) << name << " is not listed";
    }
    EXPECT_NE(text.find("\"name\": \"units::operator\\\"\\\" _w(unsigned long long)\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Call frames of code nothing reaches

/// A hot loop, and a function no run calls whose call-frame entry holds an
/// instruction no reader takes.
constexpr const char* bad_unreached_frame_source = R"(#include <stdlib.h>
volatile double sink;
__attribute__((noinline)) double work(long n) {
    double a = 0;
    for (long i = 0; i < n; ++i) a += (double)(i % 7) * 0.5;
    return a;
}
void never(void);
__asm__(".text\n.globl never\n.type never,@function\nnever:\n.cfi_startproc\nnop\n"
        ".cfi_escape 0x3f\nret\n.cfi_endproc\n.size never, .-never\n");
int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 1;
    if (n < 0) never();
    sink = work(n);
    return 0;
}
)";

TEST(UnreachedCallFrames, AnEntryNoSampleReachesLeavesTheImageItsFunctions) {
    lumetra::testsupport::TempDir directory;
    const fs::path root(directory.path());
    const recorded_program_t made = record_c_program(root, "bad", bad_unreached_frame_source, "200000000");
    if (!made.recording) {
        GTEST_SKIP() << made.why;
    }
    const recording_t& recording = *made.recording;
    const counts_t perf = perf_report_counts(recording.perf("report", "--no-children -n --stdio -g none --sort dso,sym"));
    long total = 0;
    for (const auto& [key, samples] : perf) {
        total += samples;
    }
    const std::pair<std::string, std::string> hot{"bad", "work"};
    ASSERT_TRUE(perf.contains(hot)) << describe(perf);
    ASSERT_GT(perf.at(hot) * 2, total) << describe(perf);
    for (const char* options : {"--clean", "--clean --use-inlines"}) {
        SCOPED_TRACE(options);
        const counts_t ours = function_counts(function_rows(recording.analyse(options, "report")));
        EXPECT_EQ(differences(ours, perf, total / 200), "")
            << "ours:\n" << describe(ours) << "perf:\n" << describe(perf);
        const std::string log = ReadFile((root / "report.log").string());
        EXPECT_EQ(log.find("Failed to process"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace corlith::analysis::report
