// Jitted-code image metadata from jitdump files that real runtimes write:
// OpenJDK with the project's JVMTI agent, and node with --perf-prof. The
// files go through the jitdump reader and jitted code map; the expected
// declaration lines come from an independent walk over the files' records.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cstring>
#include <tuple>

#include "agent/src/testing/testing.h"
#include "analysis/images/image_hash.h"
#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/jitdump_image_metadata.h"
#include "analysis/images/jitdump_metadata_writer/jitdump_metadata_writer.h"
#include "jitdump/jitdump.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;
using lumetra::agent::testing::Child;

constexpr std::uint32_t record_code_load = 0;
constexpr std::uint32_t record_debug_info = 2;
constexpr std::uint32_t record_extra_debug_info = 0xFFFFFFFF;

using load_key_t = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // code index, address, time

struct expected_declaration_t {
    std::string file;
    std::uint32_t line = 0;
};

struct raw_entry_t {
    std::uint32_t line = 0;
    std::uint32_t discrim = 0;
    std::string file;
};

/// A plain walk over the records of a little-endian jitdump file, written
/// apart from the jitdump reader: records follow each other by their total
/// size (runtimes pad some of them), debug entries are read up to their
/// count. Gives the declaration of every code load: the debug records of a
/// code address belong to its next load; inlined entries are left out when
/// an outer table exists; the first remaining entry names the file, whose
/// smallest remaining line is the declaration line.
std::map<load_key_t, expected_declaration_t> expected_declarations(const std::string& bytes, std::size_t& loads,
                                                                   std::size_t& skipped) {
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return v;
    };
    const auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return v;
    };
    const auto cstr = [&](std::size_t at, std::size_t end) {
        const std::size_t zero = bytes.find('\0', at);
        EXPECT_TRUE(zero != std::string::npos && zero < end);
        return bytes.substr(at, std::min(zero, end) - at);
    };
    std::map<std::uint64_t, std::vector<raw_entry_t>> pending;
    std::map<std::uint64_t, bool> pending_outer;
    std::map<load_key_t, expected_declaration_t> result;
    loads = 0;
    skipped = 0;
    std::size_t at = u32(8);  // header size
    while (at + 16 <= bytes.size()) {
        const std::uint32_t id = u32(at);
        const std::uint32_t total = u32(at + 4);
        const std::uint64_t time = u64(at + 8);
        if (total < 16 || at + total > bytes.size()) {
            ADD_FAILURE() << "broken record at " << at;
            break;
        }
        const std::size_t end = at + total;
        if (id == record_debug_info || id == record_extra_debug_info) {
            const std::uint64_t code_addr = u64(at + 16);
            const std::uint64_t count = u64(at + 24);
            std::vector<raw_entry_t> entries;
            std::size_t p = at + 32;
            for (std::uint64_t i = 0; i < count && p + 16 < end; ++i) {
                raw_entry_t e{u32(p + 8), u32(p + 12), cstr(p + 16, end)};
                p += 16 + e.file.size() + 1;
                // A name of the single byte 0xFF repeats the previous one.
                if (e.file == "\xff" && !entries.empty()) {
                    e.file = entries.back().file;
                }
                entries.push_back(std::move(e));
            }
            if (id == record_debug_info) {
                pending[code_addr] = std::move(entries);
            } else {
                pending_outer[code_addr] = true;
            }
        } else if (id == record_code_load) {
            ++loads;
            const std::uint64_t code_addr = u64(at + 32);
            const std::uint64_t code_index = u64(at + 48);
            expected_declaration_t expected;
            const bool outer = pending_outer[code_addr];
            bool found = false;
            for (const raw_entry_t& e : pending[code_addr]) {
                if (outer && e.discrim != 0) {
                    ++skipped;
                    continue;
                }
                if (!found) {
                    expected = {e.file, e.line};
                    found = true;
                } else if (e.file == expected.file) {
                    expected.line = std::min(expected.line, e.line);
                }
            }
            pending.erase(code_addr);
            pending_outer.erase(code_addr);
            result[{code_index, code_addr, time}] = expected;
        }
        at = end;
    }
    EXPECT_EQ(at, bytes.size());
    return result;
}

/// `text` as an XML attribute reads back: every line end a single "\n". Some
/// runtimes put arbitrary bytes where a file name belongs.
std::string xml_line_ends(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

/// Writes the jitted-code metadata of `dump` (a jitdump file in `work`) and
/// checks it; returns how many symbols had a declaration and, in `skipped`,
/// how many line entries the declaration rule left out as inlined code.
std::size_t check_jitted_code_metadata(const fs::path& work, const fs::path& dump, std::size_t& skipped) {
    std::size_t loads = 0;
    const auto expected = expected_declarations(lumetra::testsupport::ReadFile(dump.string()), loads, skipped);
    EXPECT_GT(loads, 0U);

    const std::set<fs::path> files{dump};
    const fs::path metadata_dir = work / "db" / "jitted-code";
    std::size_t declared = 0;
    {
        const jitdump::jitted_code_map_t code_map = jitdump::build_jitted_code_map(files);
        // Every load once, in the reader's order.
        std::map<std::uint64_t, const jitdump::jitted_code_entry_t*> by_index;
        for (const auto& [pid, process] : code_map.processes) {
            for (const auto& generation : process.generations) {
                for (const auto& entry : generation.entries) {
                    by_index.emplace(entry.index, &entry);
                }
            }
        }
        EXPECT_EQ(by_index.size(), loads);
        std::vector<resolved_jit_symbol_t> symbols;
        std::uint64_t offset = 0;
        for (const auto& [index, entry] : by_index) {
            symbols.push_back(make_resolved_jit_symbol(symbols.size() + 1, offset, offset, *entry));
            offset += entry->code.size();
        }
        image_metadata_header_t header;
        header.image_hash = compute_image_hash(files);
        header.absolute_addresses = true;
        write_jitdump_image_metadata(metadata_dir, dump, symbols, {}, header);

        std::atomic<bool> cancel{false};
        warning_tracker_t warnings;
        const auto map = read_image_metadata(image_instance_uid_t::jitdump, {metadata_dir, "<jitted-code>", ""},
                                             cancel, warnings);
        if (map == nullptr) {
            ADD_FAILURE() << "no metadata";
            return 0;
        }
        EXPECT_EQ(map->symbols().size(), symbols.size());
        std::size_t i = 0;
        for (const auto& [index, entry] : by_index) {
            SCOPED_TRACE(entry->name);
            const function_record_t& record = map->symbols().at(i++);
            EXPECT_EQ(record.uid, symbol_uid_t{i});
            EXPECT_EQ(record.name, entry->name);
            EXPECT_EQ(record.size, entry->code.size());
            const auto want = expected.find({entry->code_index, entry->code_addr, entry->timestamp});
            if (want == expected.end()) {
                ADD_FAILURE() << "no raw load record";
                continue;
            }
            if (!record.source_line_mapping) {
                ADD_FAILURE() << "no declaration recorded";
                continue;
            }
            if (want->second.file.empty()) {
                // No line entries, or a first entry whose file name is empty
                // (node writes some NUL-led ones): no source, but the line stays.
                EXPECT_EQ(*record.source_line_mapping, (source_line_t{0, want->second.line}));
                continue;
            }
            ++declared;
            const auto* source = map->find_source_file(record.source_line_mapping->source_file_uid);
            if (source == nullptr) {
                ADD_FAILURE() << "unknown source file uid";
                continue;
            }
            EXPECT_EQ(source->path, xml_line_ends(want->second.file));
            EXPECT_EQ(record.source_line_mapping->line_no, want->second.line);
        }
    }
    EXPECT_TRUE(check_jitdump_image_metadata(metadata_dir, files));
    {
        // One changed byte of the jitdump file makes the metadata stale.
        std::fstream f(dump, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(fs::file_size(dump) - 1));
        const char last = static_cast<char>(f.get());
        f.seekp(static_cast<std::streamoff>(fs::file_size(dump) - 1));
        f.put(static_cast<char>(last ^ 0x5a));
    }
    EXPECT_FALSE(check_jitdump_image_metadata(metadata_dir, files));
    return declared;
}

TEST(JittedCodeMetadataOfRuntimes, OpenJdkWithTheAgent) {
    lumetra::testsupport::TempDir dir;
    const std::string dump = dir / "jit-hot.dump";
    Child java(lumetra::agent::testing::java_command(
                   {"-agentpath:" + lumetra::agent::testing::agent_path() + "=filename=" + dump}, {"run", "1500"}),
               dir.path(), dir.path());
    java.close_stdin();
    ASSERT_EQ(java.wait(), 0) << java.err();
    std::size_t skipped = 0;
    const std::size_t declared = check_jitted_code_metadata(dir.path(), dump, skipped);
    // The hot methods were compiled with line tables of Hot.java, and the
    // inlined callee's entries were left out of their declarations.
    EXPECT_GT(declared, 0U);
    EXPECT_GT(skipped, 0U);
}

TEST(JittedCodeMetadataOfRuntimes, NodeWithPerfProf) {
    const std::string node = "/usr/bin/node";
    if (!fs::exists(node)) {
        GTEST_SKIP() << "node is not installed";
    }
    lumetra::testsupport::TempDir dir;
    const fs::path script = fs::path(dir.path()) / "loop.js";
    std::ofstream(script) << "function step(acc, i) { return (acc ^ (acc >>> 7)) + i * 31; }\n"
                             "function spin(n) { let acc = 0; for (let i = 0; i < n; i++) acc = (acc + step(acc, i)) "
                             "| 0; return acc; }\n"
                             "let t = 0; const end = Date.now() + 800; while (Date.now() < end) t += spin(10000);\n"
                             "console.log(t !== 42 ? 'ok' : 'odd');\n";
    Child child({node, "--perf-prof", script.string()}, dir.path(), dir.path(), "node");
    child.close_stdin();
    ASSERT_EQ(child.wait(), 0) << child.err();
    fs::path dump;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("jit-") && entry.path().extension() == ".dump") {
            dump = entry.path();
        }
    }
    ASSERT_FALSE(dump.empty()) << "node wrote no jitdump file";
    std::size_t skipped = 0;
    const std::size_t declared = check_jitted_code_metadata(dir.path(), dump, skipped);
    EXPECT_GT(declared, 0U);
}

}  // namespace
}  // namespace corlith::analysis::images
