#include "elfdwarf/detail/debug_contexts.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/Support/Error.h>

#include "analysis/images/image_metadata_codec.h"
#include "core/assertion.h"
#include "core/mapped_file.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_hash.h"

namespace corlith::elfdwarf::detail {

namespace {

constexpr std::size_t line_entry_growth = 262144;

void check_cancelled(const std::function<bool()>& cancelled) {
    if (cancelled()) {
        throw cancel_exception_t();
    }
}

/// The ".dwp" package of the split units of `image`: beside it, named after
/// it. None for an entry of a package.
std::string split_package_path(const image_file_t& image) {
    if (!image.entry_name.empty() || image.path.empty()) {
        return {};
    }
    return image.path.string() + ".dwp";
}

std::shared_ptr<llvm::DWARFContext> make_context(const image_file_t& file, const std::string& split_package,
                                                 const std::shared_ptr<debug_error_slot_t>& errors,
                                                 analysis::images::warning_tracker_t& tracker) {
    CORLITH_CHECK(file.object != nullptr);
    std::unique_ptr<llvm::DWARFContext> context = llvm::DWARFContext::create(
        *file.object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, split_package,
        [errors](llvm::Error error) {
            std::string text = llvm::toString(std::move(error));
            if (!errors->first_error) {
                errors->first_error = std::move(text);
            }
        },
        [&tracker](llvm::Error error) {
            analysis::images::add_warning(tracker, "Program Image Processing", llvm::toString(std::move(error)),
                                          warning_severity_t::medium, warning_category_t::elf_dwarf);
        });
    return std::shared_ptr<llvm::DWARFContext>(std::move(context));
}

template <typename Function>
void for_each_compile_unit(llvm::DWARFContext& context, Function&& function) {
    for (const std::unique_ptr<llvm::DWARFUnit>& unit : context.info_section_units()) {
        if (!unit->isTypeUnit()) {
            function(*unit);
        }
    }
}

}  // namespace

void debug_error_slot_t::check() const {
    if (first_error) {
        throw exception_t(*first_error, image_path);
    }
}

debug_contexts_t create_debug_contexts(const image_file_t& image, const image_file_t* debug_file,
                                       analysis::images::warning_tracker_t& tracker,
                                       const std::filesystem::path& split_package) {
    const std::string package = split_package.empty() ? split_package_path(image) : split_package.string();
    debug_contexts_t contexts;
    contexts.errors = std::make_shared<debug_error_slot_t>();
    contexts.errors->image_path = image.display_path();
    contexts.image = make_context(image, package, contexts.errors, tracker);
    contexts.debug =
        debug_file != nullptr ? make_context(*debug_file, package, contexts.errors, tracker) : contexts.image;
    return contexts;
}

void compact_line_entries(std::vector<line_entry_t>& entries, const std::function<bool()>& cancelled) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const line_entry_t& a, const line_entry_t& b) { return a.start < b.start; });
    std::size_t kept = 0;
    bool open = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check_cancelled(cancelled);
        const line_entry_t entry = entries[i];
        if (open) {
            entries[kept - 1].end = entry.start;
        }
        if (entry.source_file_uid == 0 || entry.line == 0) {
            open = false;
            continue;
        }
        if (open && !entry.end_sequence && entries[kept - 1].source_file_uid == entry.source_file_uid &&
            entries[kept - 1].line == entry.line) {
            continue;
        }
        if (kept > 0 && entries[kept - 1].start == entries[kept - 1].end) {
            entries[kept - 1] = entry;
        } else {
            entries[kept++] = entry;
        }
        open = !entry.end_sequence;
    }
    if (open) {
        entries[kept - 1].end = std::numeric_limits<std::uint64_t>::max();
    }
    entries.resize(kept);
}

std::vector<line_entry_t> extract_line_entries(llvm::DWARFContext& context, source_file_table_t& sources,
                                               const std::function<bool()>& cancelled) {
    std::size_t total = 0;
    for_each_compile_unit(context, [&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        const auto* table = context.getLineTableForUnit(&unit);
        total += table != nullptr ? table->Rows.size() : 0;
    });
    std::vector<line_entry_t> entries;
    entries.reserve(total);
    for_each_compile_unit(context, [&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        const auto* table = context.getLineTableForUnit(&unit);
        if (table == nullptr) {
            return;
        }
        const std::optional<std::uint64_t> last = table->getLastValidFileIndex();
        if (!last) {
            return;
        }
        const char* compilation_dir = unit.getCompilationDir();
        std::vector<std::uint64_t> uids(*last + 1, 0);
        for (std::uint64_t index = 0; index <= *last; ++index) {
            std::string name;
            if (table->getFileNameByIndex(index, compilation_dir != nullptr ? compilation_dir : "",
                                          llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
                std::replace(name.begin(), name.end(), '\\', '/');
                uids[index] = source_file_uid(sources, std::move(name));
            }
        }
        for (const auto& row : table->Rows) {
            if (row.File > *last) {
                continue;
            }
            if (entries.size() == entries.capacity()) {
                const std::size_t needed = entries.size() + 1;
                entries.reserve((needed + line_entry_growth - 1) / line_entry_growth * line_entry_growth);
            }
            entries.push_back({row.Address.Address, row.Address.Address, uids[row.File], row.Line,
                               static_cast<bool>(row.EndSequence)});
        }
    });
    compact_line_entries(entries, cancelled);
    return entries;
}

const line_entry_t* find_line_entry(const std::vector<line_entry_t>& entries, std::size_t& cursor,
                                   std::uint64_t address) {
    const auto found = analysis::images::detail::scan_ranges(
        entries, cursor, address, [](const line_entry_t& e) { return e.start; },
        [](const line_entry_t& e) { return e.end; });
    return found ? &entries[*found] : nullptr;
}

const line_entry_t* find_line_entry(line_entry_source_t& source, std::uint64_t address) {
    return find_line_entry(source.entries, source.cursor, address);
}

namespace {

/// The unit DIE of the split unit of skeleton `unit`, or an invalid DIE
/// when its file is found nowhere; `missing` is then the file looked for.
llvm::DWARFDie find_split_unit(llvm::DWARFUnit& unit, const split_unit_search_t& search, std::string& missing) {
    const auto consult = [&search](const std::filesystem::path& path) {
        if (search.consulted != nullptr && !search.consulted->contains(path)) {
            search.consulted->emplace(path, hash_split_input(path));
        }
    };
    const llvm::DWARFDie skeleton = unit.getUnitDIE();
    const std::optional<const char*> name = llvm::dwarf::toString(
        skeleton.find({llvm::dwarf::DW_AT_dwo_name, llvm::dwarf::DW_AT_GNU_dwo_name}));
    const bool named = name && *name != nullptr && **name != 0;
    const std::filesystem::path dwo(named ? *name : "");
    const char* compilation_dir = unit.getCompilationDir();
    if (named) {
        // Where the compiler put it, which the reader looks at first.
        missing = (dwo.is_relative() && compilation_dir != nullptr ? std::filesystem::path(compilation_dir) / dwo : dwo)
                      .lexically_normal()
                      .string();
        consult(missing);
    }
    // Only the split unit's own entry is read here; its functions are read
    // when the unit is indexed.
    llvm::DWARFDie split = unit.getNonSkeletonUnitDIE(true);
    if (split.isValid() && split.getDwarfUnit() != &unit) {
        return split;
    }
    if (!named) {
        missing = "(a split unit without a file name)";
        return {};
    }
    // In each directory the name as the skeleton gives it (when it is
    // relative and has folders), then its file name.
    for (const std::filesystem::path& directory : search.directories) {
        std::vector<std::filesystem::path> candidates;
        if (dwo.is_relative() && dwo.has_parent_path()) {
            candidates.push_back(directory / dwo);
        }
        candidates.push_back(directory / dwo.filename());
        for (const std::filesystem::path& candidate : candidates) {
            consult(candidate);
            std::error_code error;
            if (!std::filesystem::is_regular_file(candidate, error)) {
                continue;
            }
            split = unit.getNonSkeletonUnitDIE(true, candidate.string());
            if (split.isValid() && split.getDwarfUnit() != &unit) {
                return split;
            }
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> hash_split_input(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    try {
        const mapped_file_t file = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
        if (file.is_empty()) {
            return hash_image_bytes({});
        }
        if (!file.is_open()) {
            return std::nullopt;
        }
        return hash_image_bytes(file.contents());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline_context_t make_inline_context(llvm::DWARFContext* context, source_file_table_t& sources,
                                     inline_name_table_t& names, const std::function<bool()>& cancelled,
                                     const split_unit_search_t& split_units, bool on_demand) {
    inline_context_t inlines;
    inlines.sources = &sources;
    inlines.names = &names;
    inlines.context = context;
    inlines.has_debug_info = true;
    if (context == nullptr) {
        return inlines;
    }
    // `described` holds the functions; `unit_die` gives the address ranges
    // (a skeleton's for its split unit).
    const auto index = [&](llvm::DWARFUnit& described, llvm::DWARFUnit* line_unit, const llvm::DWARFDie& unit_die) {
        if (on_demand) {
            llvm::Expected<llvm::DWARFAddressRangesVector> ranges = unit_die.getAddressRanges();
            if (ranges && !ranges->empty()) {
                std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
                for (const llvm::DWARFAddressRange& range : *ranges) {
                    if (range.LowPC < range.HighPC) {
                        pairs.emplace_back(range.LowPC, range.HighPC);
                    }
                }
                if (!pairs.empty()) {
                    add_pending_unit(inlines, described, line_unit, pairs);
                    return;
                }
            }
            // A unit that does not say where its code lies is read now.
            if (!ranges) {
                llvm::consumeError(ranges.takeError());
            }
        }
        index_subprograms(inlines.subprograms, described, described.getUnitDIE(false), line_unit);
    };
    std::set<std::string> missing_files;
    for_each_compile_unit(*context, [&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        // Counting the entries would read them all: a valid unit entry is
        // enough.
        const llvm::DWARFDie unit_die = unit.getUnitDIE(on_demand);
        if (!unit_die.isValid()) {
            return;
        }
        if (!unit.isDWOUnit() && unit.getDWOId()) {
            // A skeleton: its functions are described in its split unit,
            // which is found here, before any function is read, once.
            std::string missing;
            const llvm::DWARFDie split = find_split_unit(unit, split_units, missing);
            if (split.isValid()) {
                index(*split.getDwarfUnit(), &unit, unit_die);
            } else {
                missing_files.insert(std::move(missing));
            }
            return;
        }
        index(unit, nullptr, unit_die);
    });
    sort_pending_units(inlines);
    if (!missing_files.empty() && split_units.tracker != nullptr) {
        std::string files;
        for (const std::string& file : missing_files) {
            files += (files.empty() ? "" : ", ") + file;
        }
        std::string folders;
        for (const std::filesystem::path& folder : split_units.search_folders) {
            folders += (folders.empty() ? "" : ", ") + folder.string();
        }
        const std::string searched =
            folders.empty() ? " No --search-images folder was given to look in."
                            : " Also looked for by name in the --search-images folders: " + folders + ".";
        analysis::images::add_warning(
            *split_units.tracker, "Program Image Processing",
            "No split debug information was found for " + std::to_string(missing_files.size()) +
                (missing_files.size() == 1 ? " compilation unit" : " compilation units") +
                ", so the functions inlined there are not shown. Missing: " + files + "." + searched +
                " Put each .dwo file where its compilation directory names it or in a search folder, or build a "
                ".dwp package beside the program (llvm-dwp -e <program>).",
            warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    return inlines;
}

}  // namespace corlith::elfdwarf::detail
