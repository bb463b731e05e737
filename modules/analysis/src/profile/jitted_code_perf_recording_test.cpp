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

/// The image a sample's self time goes to, named as the analyser's functions
/// file names it: the jitted images of `perf inject --jit` are
/// "<jitted-code>", code that perf cannot map ("[unknown]", its "[JIT] tid"
/// and "/tmp/perf-<pid>.map" names of anonymous memory) is "<Unknown image>",
/// any other file is its base name.
std::string image_key(const std::string& dso) {
    const std::string base = dso.substr(dso.rfind('/') + 1);
    if (base.rfind("jitted-", 0) == 0) {
        return "<jitted-code>";
    }
    if (dso == "[unknown]" || dso.rfind("[JIT]", 0) == 0 || (base.rfind("perf-", 0) == 0 && base.ends_with(".map"))) {
        return "<Unknown image>";
    }
    return base;
}

/// Self samples per image key and per symbol of the test class, and their
/// total.
struct self_samples_t {
    std::map<std::string, long> images;
    std::map<std::string, long> methods;
    long total = 0;
};

/// The self samples of `perf script -F ip,sym,dso` output, each sample
/// charged to its first frame outside the kernel (see perf_samples).
self_samples_t perf_self_samples(const std::string& script) {
    self_samples_t result;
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
        if (dso == std::string::npos || ip_end == std::string::npos || ip_end >= dso || line.back() != ')') {
            continue;
        }
        const std::string dso_name = line.substr(dso + 2, line.size() - dso - 3);
        if (dso_name.rfind("[kernel.", 0) == 0) {
            continue;
        }
        charged = true;
        ++result.total;
        ++result.images[image_key(dso_name)];
        const std::string symbol = line.substr(ip_end + 1, dso - ip_end - 1);
        if (symbol.rfind("Hot::", 0) == 0) {
            ++result.methods[symbol];
        }
    }
    return result;
}

/// Samples per symbol of the test class in `perf script -F ip,sym,dso`
/// output of the injected recording, each sample charged to its first frame
/// outside the kernel: the analyser's function table charges a sample taken
/// in the kernel to the user code it interrupted, while `perf report --sort
/// sym` gives it to the kernel symbol, and how many such samples the hot
/// loop collects depends on how often the machine preempts it. Frames read
/// "\t    7f30e4a1b2c3 Hot::spin(I)J (/tmp/x/jitted-12-3.so)"; samples are
/// separated by blank lines.
std::map<std::string, long> perf_samples(const std::string& script) {
    return perf_self_samples(script).methods;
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

/// Runs `perf inject --jit` over `root`/perf.data and `perf script -F
/// ip,sym,dso` over the result into `root`/perf-script.txt; perf's messages
/// when either fails, else empty.
std::string inject_and_script(const fs::path& root) {
    if (run("cd " + quoted(root.string()) + " && perf inject --jit -i perf.data -o injected.data > inject.log 2>&1") !=
            0 ||
        run("cd " + quoted(root.string()) +
            " && perf script -i injected.data -F ip,sym,dso > perf-script.txt 2> perf-script.log") != 0) {
        return read_text(root / "inject.log") + read_text(root / "perf-script.log") + " ";
    }
    return {};
}

/// Writes `root`/perf.data as a capture and analyses it with the jitdump
/// files of `root`; the functions file.
void analyse(const fs::path& root, std::string& functions) {
    ASSERT_EQ(run("python3 " + quoted(PERF_TO_CAPTURE_PATH) + " " + quoted((root / "perf.data").string()) + " " +
                  quoted((root / "capture").string()) + " > " + quoted((root / "writer.log").string()) + " 2>&1"),
              0)
        << read_text(root / "writer.log");
    ASSERT_EQ(run(quoted(CR_VAVUZIZ_PATH) + " --search-jitdumps " + quoted(root.string()) + " -o " +
                  quoted((root / "out").string()) + " " + quoted((root / "capture").string()) + " > " +
                  quoted((root / "analyser.log").string()) + " 2>&1"),
              0)
        << read_text(root / "analyser.log");
    functions = read_text(root / "out" / "functions-capture-periodic_sampling.csv");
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
    if (const std::string failure = inject_and_script(root); !failure.empty()) {
        GTEST_SKIP() << "perf cannot make the jitted images here: " << failure;
    }
    const std::map<std::string, long> expected = perf_samples(read_text(root / "perf-script.txt"));
    ASSERT_FALSE(expected.empty()) << read_text(root / "perf-script.txt");

    std::string functions;
    ASSERT_NO_FATAL_FAILURE(analyse(root, functions));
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

/// The java process that `perf record` (process `perf`) started, or 0.
pid_t recorded_child(pid_t perf) {
    const std::string children =
        read_text("/proc/" + std::to_string(perf) + "/task/" + std::to_string(perf) + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

/// The same from the analyser's functions file: "5881,244,"<jitted-code>","Hot::spin(I)J",".
self_samples_t our_self_samples(const std::string& functions) {
    self_samples_t result;
    const std::regex row(R"re(^([0-9]+),[0-9]+,"([^"]*)","([^"]*)",.*$)re");
    std::istringstream lines(functions);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, row) || match[2] == "kernel") {
            continue;
        }
        const long samples = std::stol(match[1]);
        result.total += samples;
        result.images[match[2]] += samples;
        if (match[3].str().rfind("Hot::", 0) == 0) {
            result.methods[match[3]] += samples;
        }
    }
    return result;
}

TEST(JittedCodeOfARecordedJvm, CodeRunBeforeTheAgentAttachedKeepsItsSelfTime) {
    // The JVM spins before the agent attaches and again after: the first
    // spin's compiled code has no jitdump entry at its time, so perf leaves
    // it unknown, and so must the analyser, rather than giving its samples
    // to a caller or losing them.
    lumetra::testsupport::TempDir dir;
    const fs::path root(dir.path());
    if (run("perf record -q -e cpu-clock -o " + quoted((root / "probe.data").string()) + " -- /bin/true > " +
            quoted((root / "probe.log").string()) + " 2>&1") != 0) {
        GTEST_SKIP() << "perf cannot record here: " << read_text(root / "probe.log");
    }
    std::vector<std::string> argv = {"/usr/bin/env", "perf", "record", "-q", "-k", "1", "-g", "-e", "cpu-clock",
                                     "-o", (root / "perf.data").string(), "--"};
    for (const std::string& part : lumetra::agent::testing::java_command({}, {"serve", "1500"})) {
        argv.push_back(part);
    }
    {
        lumetra::agent::testing::Child perf(argv, root.string(), root.string(), "record");
        ASSERT_TRUE(perf.wait_for_out("hot done\n", std::chrono::seconds(120))) << perf.err();
        const pid_t java = recorded_child(perf.pid());
        ASSERT_NE(java, 0);
        const std::string dump = (root / ("jit-" + std::to_string(java) + ".dump")).string();
        EXPECT_EQ(lumetra::agent::testing::attach_load(java, root.string(), lumetra::agent::testing::agent_path(),
                                                       "filename=" + dump)
                      .rfind("0\n", 0),
                  0U);
        ASSERT_TRUE(perf.wait_for_out("Profiler agent attached\n", std::chrono::seconds(30))) << perf.err();
        perf.write_line("spin 1500");
        ASSERT_TRUE(perf.wait_for_out("spun\n", std::chrono::seconds(60))) << perf.err();
        perf.close_stdin();
        ASSERT_EQ(perf.wait(), 0) << perf.err();
    }
    if (const std::string failure = inject_and_script(root); !failure.empty()) {
        GTEST_SKIP() << "perf cannot make the jitted images here: " << failure;
    }
    const self_samples_t expected = perf_self_samples(read_text(root / "perf-script.txt"));
    ASSERT_GT(expected.images.count("<Unknown image>"), 0U) << "no sample ran before the agent attached";
    ASSERT_FALSE(expected.methods.empty());

    std::string functions;
    ASSERT_NO_FATAL_FAILURE(analyse(root, functions));
    const self_samples_t ours = our_self_samples(functions);

    // Within 0.5 % of the samples, image by image and method by method.
    const long tolerance = expected.total / 200 + 1;
    const auto compare = [&](const std::map<std::string, long>& perf, const std::map<std::string, long>& got,
                             const std::string& kind) {
        std::map<std::string, std::pair<long, long>> both;
        for (const auto& [name, samples] : perf) {
            both[name].first = samples;
        }
        for (const auto& [name, samples] : got) {
            both[name].second = samples;
        }
        for (const auto& [name, counts] : both) {
            RecordProperty(kind + " " + name + " perf", static_cast<int>(counts.first));
            RecordProperty(kind + " " + name + " ours", static_cast<int>(counts.second));
            EXPECT_LE(std::labs(counts.second - counts.first), tolerance)
                << kind << " " << name << ": ours " << counts.second << ", perf " << counts.first << "\n"
                << functions;
        }
    };
    compare(expected.images, ours.images, "image");
    compare(expected.methods, ours.methods, "method");
    RecordProperty("samples perf", static_cast<int>(expected.total));
    RecordProperty("samples ours", static_cast<int>(ours.total));
}

}  // namespace
}  // namespace corlith::analysis::profile
