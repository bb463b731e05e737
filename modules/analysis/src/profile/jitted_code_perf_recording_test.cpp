// Jitted code in a real recording: OpenJDK with the project's JVMTI agent
// runs the hot loop under `perf record -k 1 -g`, the project's capture writer
// turns perf.data into a capture, and the analyser reads it with the agent's
// jitdump file. Each hot method of the test class carries the samples that
// perf gives it once `perf inject --jit` has turned the same jitdump file
// into images.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "agent/src/testing/testing.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis::profile {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

/// Samples per symbol of the test class in `perf script -F ip,sym,dso`
/// output of the injected recording, each sample charged to its first frame
/// outside the kernel: the analyser's function table charges a sample taken
/// in the kernel to the user code it interrupted, while `perf report --sort
/// sym` gives it to the kernel symbol, and how many such samples the hot
/// loop collects depends on how often the machine preempts it. Frames read
/// "\t    7f30e4a1b2c3 Hot::spin(I)J (/tmp/x/jitted-12-3.so)"; samples are
/// separated by blank lines.
std::map<std::string, long> perf_samples(const std::string& script) {
    std::map<std::string, long> result;
    std::istringstream lines(script);
    std::string line;
    bool charged = false;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            charged = false;
            continue;
        }
        if (charged) {
            continue;
        }
        const std::size_t dso = line.rfind(" (");
        const std::size_t ip_end = line.find(' ', first);
        if (dso == std::string::npos || ip_end == std::string::npos || ip_end >= dso) {
            continue;
        }
        if (line.compare(dso + 2, 8, "[kernel.") == 0) {
            continue;
        }
        charged = true;
        const std::string symbol = line.substr(ip_end + 1, dso - ip_end - 1);
        if (symbol.rfind("Hot::", 0) == 0) {
            ++result[symbol];
        }
    }
    return result;
}

/// Samples per jitted symbol of the test class in the analyser's functions
/// file: "5881,244,"<jitted-code>","Hot::spin(I)J",".
std::map<std::string, long> our_samples(const std::string& functions) {
    std::map<std::string, long> result;
    const std::regex row(R"re(^([0-9]+),[0-9]+,"<jitted-code>","(Hot::[^"]*)",.*$)re");
    std::istringstream lines(functions);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            result[match[2]] += std::stol(match[1]);
        }
    }
    return result;
}

TEST(JittedCodeOfARecordedJvm, HotMethodsCarryTheSamplesPerfGivesThem) {
    lumetra::testsupport::TempDir dir;
    const fs::path root(dir.path());
    std::string java;
    for (const std::string& part : lumetra::agent::testing::java_command(
             {"-agentpath:" + lumetra::agent::testing::agent_path()}, {"run", "1500"})) {
        java += " " + quoted(part);
    }
    // The agent writes jit-<pid>.dump into the working directory.
    if (run("cd " + quoted(root.string()) + " && perf record -q -k 1 -g -e cpu-clock -o perf.data --" + java +
            " > record.log 2>&1") != 0) {
        GTEST_SKIP() << "perf cannot record a JVM on this machine: " << read_text(root / "record.log");
    }
    if (run("cd " + quoted(root.string()) + " && perf inject --jit -i perf.data -o injected.data > inject.log 2>&1") !=
            0 ||
        run("cd " + quoted(root.string()) +
            " && perf script -i injected.data -F ip,sym,dso > perf-script.txt 2> perf-script.log") != 0) {
        GTEST_SKIP() << "perf cannot make the jitted images here: " << read_text(root / "inject.log")
                     << read_text(root / "perf-script.log");
    }
    const std::map<std::string, long> expected = perf_samples(read_text(root / "perf-script.txt"));
    ASSERT_FALSE(expected.empty()) << read_text(root / "perf-script.txt");

    ASSERT_EQ(run("python3 " + quoted(PERF_TO_CAPTURE_PATH) + " " + quoted((root / "perf.data").string()) + " " +
                  quoted((root / "capture").string()) + " > " + quoted((root / "writer.log").string()) + " 2>&1"),
              0)
        << read_text(root / "writer.log");
    ASSERT_EQ(run(quoted(CR_VAVUZIZ_PATH) + " --search-jitdumps " + quoted(root.string()) + " -o " +
                  quoted((root / "out").string()) + " " + quoted((root / "capture").string()) + " > " +
                  quoted((root / "analyser.log").string()) + " 2>&1"),
              0)
        << read_text(root / "analyser.log");
    const std::string functions = read_text(root / "out" / "functions-capture-periodic_sampling.csv");
    const std::map<std::string, long> ours = our_samples(functions);

    long total = 0;
    for (const auto& [name, samples] : expected) {
        total += samples;
    }
    // The hot methods: those with at least 1 % of the test class's samples.
    std::size_t hot = 0;
    for (const auto& [name, samples] : expected) {
        if (samples * 100 < total) {
            continue;
        }
        ++hot;
        const auto found = ours.find(name);
        const long got = found == ours.end() ? 0 : found->second;
        RecordProperty(name + " perf", static_cast<int>(samples));
        RecordProperty(name + " ours", static_cast<int>(got));
        EXPECT_LE(std::labs(got - samples) * 100, samples) << name << ": ours " << got << ", perf " << samples
                                                           << "\n"
                                                           << functions;
    }
    EXPECT_GT(hot, 0U);
}

}  // namespace
}  // namespace corlith::analysis::profile
