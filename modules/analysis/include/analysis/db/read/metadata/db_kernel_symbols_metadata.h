#pragma once

// The kernel symbols of a database ("kernel-symbols.xml") per virtual
// machine, their reader and lookups.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/eytzinger_map.h"
#include "core/types/strong_ids.h"
#include "data-source/linux/kallsyms_entry.h"

namespace corlith::analysis {

using ds::lnx::kallsyms_entry_t;

/// The code symbols of one machine keyed by start address, with the size of
/// the code each one covers.
struct kernel_symbol_list_t {
    eytzinger_map_t<kallsyms_entry_t> entries;
    /// In position order: sizes[p - 1] bytes from its start are the code of
    /// entries.value_at(p).
    std::vector<std::uint64_t> sizes;

    [[nodiscard]] const std::vector<kallsyms_entry_t>& values() const noexcept { return entries.values(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries.empty(); }
};

/// Code of the last symbol of an image reaches this far, unless the next
/// higher symbol starts closer.
inline constexpr std::uint64_t last_kernel_symbol_size = 0x4000;

/// The list of `entries` (any order; every entry is kept). A symbol's code
/// reaches the next higher start address when a symbol of the same module
/// starts there; otherwise (the last symbol of an image) it covers at most
/// last_kernel_symbol_size bytes and still stops at the next higher start
/// (with none, at the top of the address space; a last symbol at 0 covers
/// nothing).
[[nodiscard]] kernel_symbol_list_t build_kernel_symbol_list(std::vector<kallsyms_entry_t> entries);

/// The kernel code symbols of a database ("kernel-symbols.xml"), per virtual
/// machine. Read-only once built.
struct db_kernel_symbols_metadata_t {
    /// The symbols keyed by start address; only machines with symbols.
    std::unordered_map<vm_uid_t, kernel_symbol_list_t> symbols;
    /// The non-empty module names; every machine of the file has an entry.
    std::unordered_map<vm_uid_t, std::set<std::string>> modules;
};

/// Module name (empty for the kernel image) -> machine -> the model's entries
/// of that module sorted by symbol name. Refers into the model it was built
/// from.
using kernel_module_index_t =
    std::unordered_map<std::string, std::unordered_map<vm_uid_t, std::vector<const kallsyms_entry_t*>>>;

/// Reads "kernel-symbols.xml" of `database_directory`. A file that cannot be
/// opened or parsed is retried (about every 10 ms) for 3 seconds, then
/// codec_exception_t code 9 "Could not load kernel symbols metadata"; a wrong
/// root or version, or an incomplete symbol or one whose type is not T, t, W
/// or w, gives code 9 "invalid kernel symbols metadata"; an address that is
/// not a number gives parse_integer_text's std::system_error.
[[nodiscard]] db_kernel_symbols_metadata_t read_kernel_symbols_metadata(
    const std::filesystem::path& database_directory);

/// The entry whose code covers `address` on `vm`: the last entry starting at
/// or below it, when `address` lies within its code (see
/// build_kernel_symbol_list). Null when none does.
[[nodiscard]] const kallsyms_entry_t* find_covering_kernel_symbol(const db_kernel_symbols_metadata_t& metadata,
                                                                 vm_uid_t vm, std::uint64_t address);

/// The entry that starts exactly at `address` on `vm` (the first of the file
/// among equal addresses), or null.
[[nodiscard]] const kallsyms_entry_t* find_address_range_entry(const db_kernel_symbols_metadata_t& metadata,
                                                              vm_uid_t vm, std::uint64_t address);

/// Entries of one name keep the order of the machine's list.
[[nodiscard]] kernel_module_index_t build_kernel_module_index(const db_kernel_symbols_metadata_t& metadata);

/// Kernel symbols read ahead of the model that will own them, with their
/// module index (which refers into `metadata`, so the two never part).
struct loaded_kernel_symbols_t {
    db_kernel_symbols_metadata_t metadata;
    kernel_module_index_t module_index;
};

/// read_kernel_symbols_metadata and build_kernel_module_index of the result,
/// with the reader's exceptions.
[[nodiscard]] std::shared_ptr<const loaded_kernel_symbols_t> load_kernel_symbols(
    const std::filesystem::path& database_directory);

/// The analyser's folder of kernel symbol indexes, kept from run to run: for
/// each kernel symbol list seen (a file named by a hash of the list's code
/// symbols and their count) the two orders the index sorts them into, so that
/// the next capture of the same kernel is not sorted again. What a file holds
/// is checked against the list before it is used: a file of another list, of
/// the wrong size or whose orders are not those of the list is refused and
/// replaced.
class kernel_symbol_index_cache_t {
public:
    /// "cr-vavuziz/kernel-symbols" below "$XDG_CACHE_HOME", or below
    /// "$HOME/.cache" where the first is not an absolute path; see open_below.
    [[nodiscard]] static std::shared_ptr<const kernel_symbol_index_cache_t> open_users();
    /// "cr-vavuziz/kernel-symbols" below `base`, the folders that are missing
    /// made private (0700). None where `base` is not an absolute path to a
    /// folder of the effective user, or where a folder below it is a link,
    /// another user's, or writable by others than its owner.
    [[nodiscard]] static std::shared_ptr<const kernel_symbol_index_cache_t> open_below(
        const std::filesystem::path& base);

    explicit kernel_symbol_index_cache_t(int folder) noexcept : folder_(folder) {}
    ~kernel_symbol_index_cache_t();
    kernel_symbol_index_cache_t(const kernel_symbol_index_cache_t&) = delete;
    kernel_symbol_index_cache_t& operator=(const kernel_symbol_index_cache_t&) = delete;

    /// The descriptor of the folder.
    [[nodiscard]] int folder() const noexcept { return folder_; }

private:
    int folder_;
};

/// How one build of a machine's symbol index used the cache.
enum class kernel_symbol_index_source_t {
    /// No cache, or no code symbols: sorted here.
    built,
    /// Read from the cache.
    cached,
    /// The cache had no entry for the list: sorted here and stored.
    stored,
    /// The cache's entry was damaged or of another list: sorted here and
    /// stored again.
    replaced,
};

/// The name of the cache file of `entries` (code symbols only).
[[nodiscard]] std::string kernel_symbol_index_file_name(const std::vector<kallsyms_entry_t>& entries);

/// What load_kernel_symbols gives for the file that
/// `db::write::write_kernel_symbols_element(vm, entries)` writes, built from
/// the entries without writing or parsing it. Null where the file would not
/// read back as the entries say, so that the caller reads the file itself:
/// a code symbol with an empty name (the reader rejects it), or a name or
/// module holding a NUL (the writer ends it there) or a carriage return (the
/// parser turns it into a line feed).
/// The sort orders come from the user's cache (open_users) where it holds
/// this list's, and go into it where not.
[[nodiscard]] std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_from_entries(
    vm_uid_t vm, const std::vector<kallsyms_entry_t>& entries);
/// The same with `cache` (none: every order is sorted here); `source`, when
/// given, says how the cache was used.
[[nodiscard]] std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_from_entries(
    vm_uid_t vm, const std::vector<kallsyms_entry_t>& entries, const kernel_symbol_index_cache_t* cache,
    kernel_symbol_index_source_t* source = nullptr);

}  // namespace corlith::analysis
