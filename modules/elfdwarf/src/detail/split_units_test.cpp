// Split units (-gsplit-dwarf) read through their skeletons: the inlines of
// every split build are those of the same build without split units.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include "analysis/images/warning_tracker.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/detail/inline_subroutine_extractor.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_file.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "modules/elfdwarf/src/testing/extraction_support.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

const std::function<bool()> never = [] { return false; };

// Templates of the standard library inlined at -O2, a cold path split off
// the hot one and a unit whose code lies in several sections (main in
// .text.startup, the cold parts in .text.unlikely): inlined subroutines
// with several ranges, read relative to the unit's base address, through
// its address table or its range lists.
constexpr const char* split_source_a = R"(#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

static inline int checked(int x) {
  if (__builtin_expect(x < 0, 0)) {
    std::fprintf(stderr, "negative %d\n", x);
    std::abort();
  }
  return x % 97;
}

int tally(std::vector<int>& values, std::map<std::string, int>& counts) {
  std::sort(values.begin(), values.end());
  int total = 0;
  for (int v : values) {
    total += checked(v);
    counts[std::to_string(v % 13)] += v;
  }
  return total;
}
)";

// One section of code, with inlines of several ranges each: their range
// lists are offsets from the unit's first address, which the skeleton
// alone holds.
constexpr const char* split_source_c = R"(static inline unsigned rotate(unsigned x, int r) { return (x << r) | (x >> (32 - r)); }
static inline unsigned mix(unsigned h, unsigned k) {
  k *= 0xcc9e2d51u; k = rotate(k, 15); k *= 0x1b873593u;
  h ^= k; h = rotate(h, 13); return h * 5 + 0xe6546b64u;
}
static inline unsigned finish(unsigned h, unsigned n) {
  h ^= n; h ^= h >> 16; h *= 0x85ebca6bu; h ^= h >> 13; h *= 0xc2b2ae35u; return h ^ (h >> 16);
}
static inline int match_length(const unsigned char* a, const unsigned char* b, int limit) {
  int n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}
extern "C" unsigned hash_block(const unsigned char* data, int size, unsigned seed) {
  unsigned h = seed;
  int i = 0;
  for (; i + 4 <= size; i += 4) {
    unsigned k = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | ((unsigned)data[i + 3] << 24);
    h = mix(h, k);
    if (match_length(data + i, data, size - i > 16 ? 16 : size - i) > 8) h = rotate(h, 3);
  }
  unsigned tail = 0;
  for (; i < size; ++i) tail = (tail << 8) | data[i];
  if (tail) h = mix(h, tail);
  return finish(h, size);
}
)";

constexpr const char* split_source_b = R"(#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

int tally(std::vector<int>& values, std::map<std::string, int>& counts);
extern "C" unsigned hash_block(const unsigned char* data, int size, unsigned seed);

int main(int argc, char**) {
  std::vector<int> values;
  for (int i = 0; i < 1000 * argc; ++i) values.push_back((i * 7919) % 1000);
  std::map<std::string, int> counts;
  int total = tally(values, counts);
  for (const auto& [key, value] : counts) std::printf("%s %d\n", key.c_str(), value);
  return total == 42 || hash_block(reinterpret_cast<const unsigned char*>(values.data()), argc * 37, 7) == 0;
}
)";

/// One inline record with its files by name: the file tables of two
/// builds number their files in the order they are met.
using named_record_t = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::string, std::uint64_t, std::string, std::uint64_t>;

struct inline_outcome_t {
    std::map<std::uint64_t, std::vector<named_record_t>> functions;
    std::set<corlith::warning_t> warnings;
    std::optional<std::string> error;
    std::size_t records = 0;
};

/// The inline records of every function of `image` with code and DWARF, as
/// the extraction reads them (every unit at once, or each when a function
/// in it is read).
inline_outcome_t read_inlines(const std::filesystem::path& image, bool on_demand, std::size_t workers = 1) {
    mapped_image_file_t file = open_image_file(image);
    analysis::images::warning_tracker_t tracker;
    debug_contexts_t contexts = create_debug_contexts(file.image, nullptr, tracker);
    source_file_table_t sources;
    inline_name_table_t names;
    split_unit_search_t search;
    search.directories = {image.parent_path()};
    search.tracker = &tracker;
    inline_context_t context = make_inline_context(contexts.debug.get(), sources, names, never, search, on_demand, workers);
    std::vector<std::uint64_t> addresses;
    for (const auto& [address, entry] : context.subprograms) {
        addresses.push_back(address);
    }
    for (const pending_unit_range_t& range : context.pending_ranges) {
        addresses.push_back(range.low);
    }
    // Functions whose code lies in several ranges (a hot and a cold part)
    // are found by their symbols.
    for (const llvm::object::SymbolRef& symbol : file.image.object->symbols()) {
        llvm::Expected<llvm::object::SymbolRef::Type> type = symbol.getType();
        llvm::Expected<std::uint64_t> address = symbol.getAddress();
        if (type && address && *type == llvm::object::SymbolRef::ST_Function && *address != 0) {
            addresses.push_back(*address);
        }
        if (!type) {
            llvm::consumeError(type.takeError());
        }
        if (!address) {
            llvm::consumeError(address.takeError());
        }
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    inline_outcome_t outcome;
    const auto by_name = [&sources](std::uint64_t uid) {
        for (const auto& [name, id] : sources) {
            if (id == uid) {
                return name;
            }
        }
        return std::string();
    };
    for (const std::uint64_t address : addresses) {
        for (const inline_range_t& r : extract_inlines(context, address, image)) {
            outcome.functions[address].emplace_back(r.nested, r.start, r.end, r.anchor_uid, r.anchor_parent_uid,
                                                    by_name(r.anchor_call_file), r.anchor_call_line,
                                                    by_name(r.top_call_file), r.top_call_line);
            ++outcome.records;
        }
    }
    // Functions found only on demand are those at a unit's first address.
    for (const auto& [address, entry] : context.subprograms) {
        if (!outcome.functions.contains(address)) {
            for (const inline_range_t& r : extract_inlines(context, address, image)) {
                outcome.functions[address].emplace_back(r.nested, r.start, r.end, r.anchor_uid, r.anchor_parent_uid,
                                                        by_name(r.anchor_call_file), r.anchor_call_line,
                                                        by_name(r.top_call_file), r.top_call_line);
                ++outcome.records;
            }
        }
    }
    outcome.warnings = tracker.warnings;
    outcome.error = contexts.errors->first_error;
    return outcome;
}

/// What the extraction of `image` gives each function: its inline spans
/// and source lines with their inline call sites, files by name.
std::map<std::string, std::vector<std::string>> extracted_inlines(const std::filesystem::path& image,
                                                                  const std::filesystem::path& metadata_dir) {
    const auto result = testing::extract_image(image, metadata_dir);
    const analysis::images::function_record_map_t& map = *result->map;
    const auto file = [&map](std::uint64_t uid) {
        const analysis::images::source_file_record_t* record = map.find_source_file(uid);
        return record != nullptr ? record->path : std::string();
    };
    std::map<std::string, std::vector<std::string>> functions;
    for (const analysis::images::function_record_t& record : map.symbols()) {
        std::vector<std::string>& spans = functions[record.name];
        for (std::uint64_t r = record.first_region; r < record.first_region + record.region_count; ++r) {
            const analysis::images::function_region_t& region = map.regions()[r];
            for (const analysis::images::inline_span_t& span : region.inline_spans) {
                spans.push_back("inline " + std::to_string(span.inlined_subroutine_uid) + " at " +
                                std::to_string(region.start + span.pos) + "+" + std::to_string(span.size));
            }
            for (const analysis::images::source_line_span_t& span : region.source_line_spans) {
                spans.push_back("line " + file(span.source.source_file_uid) + ":" +
                                std::to_string(span.source.line_no) + " called at " +
                                file(span.inline_location.source_file_uid) + ":" +
                                std::to_string(span.inline_location.line_no) + " at " +
                                std::to_string(region.start + span.pos) + "+" + std::to_string(span.size));
            }
        }
    }
    return functions;
}

enum class split_kind_t { none, dwo, dwp };

/// Builds the two sources with `compiler` and `flags` in `folder` into
/// `name`: without split units, with ".dwo" files beside the objects, or
/// with them packed into "<name>.dwp" (and the ".dwo" files removed). Both
/// builds of a case use one folder, so that their files have one path.
std::filesystem::path build_program(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& compiler, const std::string& flags, split_kind_t kind) {
    std::filesystem::create_directories(folder);
    write_text(folder / "a.cpp", split_source_a);
    write_text(folder / "b.cpp", split_source_b);
    write_text(folder / "c.cpp", split_source_c);
    const std::string split = kind == split_kind_t::none ? "" : " -gsplit-dwarf";
    run_command("cd " + folder.string() + " && rm -f *.o *.dwo && " + compiler + " -O2 " + flags + split +
                " -c a.cpp b.cpp c.cpp && " + compiler + " -o " + name + " a.o b.o c.o");
    if (kind == split_kind_t::dwp) {
        run_command("cd " + folder.string() + " && llvm-dwp-22 -e " + name + " -o " + name + ".dwp && rm *.dwo");
    }
    return folder / name;
}

/// The first record where two functions' lists part, for failure messages.
std::string first_difference(const std::vector<named_record_t>& got, const std::vector<named_record_t>& expected) {
    const auto text = [](const named_record_t& r) {
        return "nested " + std::to_string(std::get<0>(r)) + " [" + std::to_string(std::get<1>(r)) + ", " +
               std::to_string(std::get<2>(r)) + ") inline " + std::to_string(std::get<3>(r)) + " called at " +
               std::get<5>(r) + ":" + std::to_string(std::get<6>(r));
    };
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) {
        ++i;
    }
    return "record " + std::to_string(i) + " of " + std::to_string(expected.size()) + ": " +
           (i < got.size() ? text(got[i]) : "none") + " instead of " +
           (i < expected.size() ? text(expected[i]) : "none");
}

// Every split build, of either compiler, DWARF 4 or 5, in ".dwo" files or
// a ".dwp" package, gives each function the inline records of the same
// build without split units, read at once or on demand.
TEST(SplitUnits, InlinesEqualThoseOfTheUnsplitBuild) {
    struct case_t {
        const char* name;
        const char* compiler;
        const char* flags;
        split_kind_t kind;
    };
    const std::vector<case_t> cases = {
        {"gcc-dwarf5-dwo", "g++", "-g -gdwarf-5", split_kind_t::dwo},
        {"gcc-dwarf5-dwp", "g++", "-g -gdwarf-5", split_kind_t::dwp},
        {"gcc-dwarf4-dwo", "g++", "-g -gdwarf-4", split_kind_t::dwo},
        {"gcc-dwarf4-dwp", "g++", "-g -gdwarf-4", split_kind_t::dwp},
        {"clang-dwarf5-dwo", "clang++-22", "-g -gdwarf-5", split_kind_t::dwo},
        {"clang-dwarf5-dwp", "clang++-22", "-g -gdwarf-5", split_kind_t::dwp},
        {"clang-dwarf4-dwo", "clang++-22", "-g -gdwarf-4", split_kind_t::dwo},
        {"clang-dwarf4-dwp", "clang++-22", "-g -gdwarf-4", split_kind_t::dwp},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = fixtures_t::get().path(std::string("split-") + c.name);
        const std::filesystem::path plain = build_program(root, "plain", c.compiler, c.flags, split_kind_t::none);
        const std::filesystem::path split = build_program(root, "split", c.compiler, c.flags, c.kind);
        const inline_outcome_t expected = read_inlines(plain, false);
        ASSERT_GT(expected.records, 20U) << "the program inlines too little to compare";
        EXPECT_TRUE(expected.warnings.empty());
        for (const bool on_demand : {false, true}) {
            SCOPED_TRACE(on_demand ? "on demand" : "at once");
            const inline_outcome_t got = read_inlines(split, on_demand);
            EXPECT_TRUE(got.warnings.empty());
            EXPECT_EQ(got.error, std::nullopt);
            EXPECT_EQ(got.records, expected.records);
            EXPECT_EQ(got.functions.size(), expected.functions.size());
            for (const auto& [address, records] : expected.functions) {
                const auto found = got.functions.find(address);
                if (found == got.functions.end()) {
                    ADD_FAILURE() << "no inlines for the function at " << std::hex << address;
                    continue;
                }
                EXPECT_TRUE(found->second == records) << "the function at " << std::hex << address << std::dec << ", "
                                                      << first_difference(found->second, records);
            }
        }
        // The whole extraction: spans and call sites of every function.
        const auto plain_spans = extracted_inlines(plain, root / "plain-metadata");
        const auto split_spans = extracted_inlines(split, root / "split-metadata");
        for (const auto& [name, spans] : plain_spans) {
            const auto found = split_spans.find(name);
            ASSERT_NE(found, split_spans.end()) << name;
            EXPECT_EQ(found->second, spans) << name;
        }
    }
}


// A program of many units, whose unit entries are read side by side: each
// split build gives the inlines of its unsplit twin.
TEST(SplitUnits, ManyUnitsReadSideBySideEqualTheUnsplitBuild) {
    struct case_t {
        const char* name;
        const char* compiler;
        const char* flags;
    };
    const std::vector<case_t> cases = {
        {"clang-dwarf5", "clang++-22", "-g -gdwarf-5"},
        {"gcc-dwarf5", "g++", "-g -gdwarf-5"},
        {"gcc-dwarf4", "g++", "-g -gdwarf-4"},
    };
    constexpr std::size_t units = 80;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = fixtures_t::get().path(std::string("many-") + c.name);
        std::filesystem::create_directories(root);
        std::string sources;
        std::string objects;
        for (std::size_t i = 0; i < units; ++i) {
            // Each unit the hashing unit under names of its own.
            std::string text = split_source_c;
            for (const std::string word : {"rotate", "mix", "finish", "match_length", "hash_block"}) {
                for (std::size_t at = text.find(word); at != std::string::npos;
                     at = text.find(word, at + word.size() + 4)) {
                    text.insert(at + word.size(), std::to_string(i));
                }
            }
            write_text(root / ("u" + std::to_string(i) + ".cpp"), text);
            sources += " u" + std::to_string(i) + ".cpp";
            objects += " u" + std::to_string(i) + ".o";
        }
        const auto build = [&](const std::string& name, bool split) {
            run_command("cd " + root.string() + " && rm -f *.o *.dwo && " + c.compiler + " -O2 -fPIC " + c.flags +
                        (split ? " -gsplit-dwarf" : "") + " -c" + sources + " && " + c.compiler +
                        " -shared -o " + name + objects);
            return root / name;
        };
        const std::filesystem::path plain = build("libplain.so", false);
        const std::filesystem::path split = build("libsplit.so", true);
        const inline_outcome_t expected = read_inlines(plain, false);
        ASSERT_GT(expected.records, units);
        for (const std::size_t workers : {1, 4}) {
            SCOPED_TRACE(workers);
            const inline_outcome_t got = read_inlines(split, true, workers);
            EXPECT_TRUE(got.warnings.empty());
            EXPECT_EQ(got.records, expected.records);
            EXPECT_TRUE(got.functions == expected.functions);
        }
    }
}

// A ".dwo" file of another build (rebuilt since the program was linked:
// its DWO id differs) is named as stale, not as missing; the other unit's
// inlines are read as before.
TEST(SplitUnits, ASplitFileOfAnotherBuildIsNamedStale) {
    struct case_t {
        const char* name;
        const char* compiler;
        const char* flags;
    };
    const std::vector<case_t> cases = {
        {"gcc-dwarf5", "g++", "-g -gdwarf-5"},
        {"gcc-dwarf4", "g++", "-g -gdwarf-4"},
        {"clang-dwarf5", "clang++-22", "-g -gdwarf-5"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = fixtures_t::get().path(std::string("rebuilt-") + c.name);
        const std::filesystem::path program = build_program(root, "prog", c.compiler, c.flags, split_kind_t::dwo);
        const inline_outcome_t fresh = read_inlines(program, false);
        EXPECT_TRUE(fresh.warnings.empty());
        // a.cpp changes and is compiled again; the program is not linked.
        write_text(root / "a.cpp", std::string(split_source_a) + "int added(int x) { return x * 3; }\n");
        run_command("cd " + root.string() + " && " + c.compiler + " -O2 " + c.flags + " -gsplit-dwarf -c a.cpp");
        for (const bool on_demand : {false, true}) {
            SCOPED_TRACE(on_demand ? "on demand" : "at once");
            const inline_outcome_t got = read_inlines(program, on_demand);
            const std::string dwo = (root / "a.dwo").string();
            std::size_t stale = 0;
            for (const corlith::warning_t& warning : got.warnings) {
                const bool names = warning.description.find(dwo) != std::string::npos;
                if (warning.description.find(" is stale") != std::string::npos) {
                    EXPECT_TRUE(names) << warning.description;
                    ++stale;
                } else {
                    EXPECT_FALSE(names) << "named otherwise: " << warning.description;
                }
            }
            EXPECT_EQ(stale, 1U);
            EXPECT_LT(got.records, fresh.records);
            EXPECT_GT(got.records, 0U);
        }
    }
}

/// Writes `count` random bytes (of the seed's sequence) at random places of
/// `path` from `from` on.
void damage_file(const std::filesystem::path& path, std::uint64_t from, std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes = testing::read_bytes(path);
    ASSERT_GT(bytes.size(), from);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> place(from, bytes.size() - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[place(random)] = static_cast<std::uint8_t>(value(random));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// The file offset and size of the section `name` of the ELF file at `path`.
std::pair<std::uint64_t, std::uint64_t> section_extent(const std::filesystem::path& path, const std::string& name) {
    mapped_image_file_t file = open_image_file(path);
    for (const llvm::object::SectionRef& section : file.image.object->sections()) {
        llvm::Expected<llvm::StringRef> section_name = section.getName();
        if (!section_name) {
            llvm::consumeError(section_name.takeError());
            continue;
        }
        if (*section_name == name) {
            return {llvm::object::ELFSectionRef(section).getOffset(), section.getSize()};
        }
    }
    ADD_FAILURE() << "no section " << name << " in " << path;
    return {0, 0};
}

// Random bytes in a split unit's file or in a program's own debug
// information are read without a crash: the extraction finishes, and a
// unit it cannot read is named in a warning or the image's error.
TEST(DamagedDebugInfo, RandomBytesEndInAWarningNotACrash) {
    struct case_t {
        const char* name;
        const char* compiler;
        const char* flags;
        split_kind_t kind;
        /// The section damaged ("": anywhere past the file header).
        const char* section;
        std::size_t bytes;
    };
    const std::vector<case_t> cases = {
        {"clang-dwo-2000", "clang++-22", "-g -gdwarf-5", split_kind_t::dwo, "", 2000},
        {"clang-dwo-200", "clang++-22", "-g -gdwarf-5", split_kind_t::dwo, "", 200},
        {"clang-dwo-info", "clang++-22", "-g -gdwarf-5", split_kind_t::dwo, ".debug_info.dwo", 40},
        {"clang-dwo-abbrev", "clang++-22", "-g -gdwarf-5", split_kind_t::dwo, ".debug_abbrev.dwo", 20},
        {"gcc-dwo-2000", "g++", "-g -gdwarf-5", split_kind_t::dwo, "", 2000},
        {"gcc4-dwo-info", "g++", "-g -gdwarf-4", split_kind_t::dwo, ".debug_info.dwo", 40},
        {"clang-dwp-info", "clang++-22", "-g -gdwarf-5", split_kind_t::dwp, ".debug_info.dwo", 40},
        {"gcc-program-2000", "g++", "-g -gdwarf-5", split_kind_t::none, ".debug_info", 2000},
        {"clang-program-info", "clang++-22", "-g -gdwarf-5", split_kind_t::none, ".debug_info", 60},
        {"clang-program-abbrev", "clang++-22", "-g -gdwarf-4", split_kind_t::none, ".debug_abbrev", 20},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = fixtures_t::get().path(std::string("damaged-") + c.name);
        const std::filesystem::path program = build_program(root, "prog", c.compiler, c.flags, c.kind);
        const std::filesystem::path damaged = c.kind == split_kind_t::dwo   ? root / "a.dwo"
                                              : c.kind == split_kind_t::dwp ? root / "prog.dwp"
                                                                            : program;
        const std::filesystem::path pristine = root / "pristine";
        std::filesystem::copy_file(damaged, pristine, std::filesystem::copy_options::overwrite_existing);
        std::size_t named = 0;
        std::size_t reported = 0;
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(seed);
            std::filesystem::copy_file(pristine, damaged, std::filesystem::copy_options::overwrite_existing);
            std::uint64_t from = 64;
            std::uint64_t size = 0;
            if (*c.section != 0) {
                std::tie(from, size) = section_extent(damaged, c.section);
                ASSERT_GT(size, 0U);
            }
            damage_file(damaged, from, c.bytes, seed);
            if (*c.section != 0) {
                // Only the section: the damage must stay inside it.
                std::vector<std::uint8_t> bytes = testing::read_bytes(damaged);
                const std::vector<std::uint8_t> before = testing::read_bytes(pristine);
                for (std::uint64_t i = from + size; i < bytes.size(); ++i) {
                    bytes[i] = before[i];
                }
                std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
            const std::filesystem::path metadata = root / ("metadata-" + std::to_string(seed));
            try {
                const auto result = testing::extract_image(program, metadata);
                EXPECT_FALSE(result->map->symbols().empty());
                reported += result->warnings.warnings.empty() ? 0 : 1;
                for (const corlith::warning_t& warning : result->warnings.warnings) {
                    if (warning.description.find(damaged.string()) != std::string::npos) {
                        ++named;
                        break;
                    }
                }
            } catch (const exception_t& error) {
                // A program whose own debug information cannot be read ends
                // with an error naming it; a split unit never ends it.
                EXPECT_EQ(c.kind, split_kind_t::none) << error.what();
                EXPECT_NE(std::string(error.what()).find(damaged.string()), std::string::npos) << error.what();
                ++named;
                ++reported;
            }
        }
        // Damage the extraction meets is reported, and of a split unit's
        // file it says which file. (Bytes in a name or an unused attribute
        // are damage nothing can see.)
        EXPECT_GT(reported, 0U);
        if (c.kind != split_kind_t::none) {
            EXPECT_EQ(named, reported);
        }
    }
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
