/*
 * Turns kernel symbol listings, from a database's XML file or from entries in memory, into
 * per-machine address trees and a by-module index of pointers into them. Both routes sort by start
 * address, lay the entries out as an Eytzinger tree and give each one a code size for the address
 * lookups. The in-memory route can take its two sort orders from a cache folder; they are checked
 * against the list, and an order that fails is rebuilt and written again. Faults in the XML throw,
 * while faults in the cache only cost a rebuild.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/parse_integer_text.h"
#include "core/xml/xml_attributes.h"
#include "core/logging/log.h"
#include "core/xml/xml_file.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::analysis {

namespace {

[[noreturn]] void invalid_metadata() {
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "invalid kernel symbols metadata");
}

std::uint64_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name) {
    std::uint64_t value = 0;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

// A converter may still be writing the file when a report opens the database,
// so a file that does not load yet is tried again for a while.
void load_with_retry(tinyxml2::XMLDocument& document, const std::filesystem::path& path) {
    // The window starts at the first failure, not at the call, so a slow first load does not use
    // it up. A file that stays unreadable holds the caller for about 3 seconds before the
    // exception.
    constexpr auto retry_window = std::chrono::seconds(3);
    constexpr auto pause = std::chrono::milliseconds(10);
    auto attempt = [&] {
        document.Clear();
        try {
            return xml::load_xml_description(document, path) == tinyxml2::XML_SUCCESS;
        } catch (const xml::description_file_too_large_t&) {
            return false;
        }
    };
    if (attempt()) {
        return;
    }
    const auto first_failure = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - first_failure <= retry_window) {
        std::this_thread::sleep_for(pause);
        if (attempt()) {
            return;
        }
    }
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "Could not load kernel symbols metadata");
}

// Positions of an Eytzinger tree of n items in ascending key order.
void in_order_positions(std::size_t k, std::size_t n, std::vector<std::size_t>& positions) {
    // The children of position k are 2k and 2k + 1, so the left subtree comes first, then k, then
    // the loop goes on into the right one. For n = 6 this gives 4, 2, 5, 1, 6, 3: the smallest
    // item sits at position 4. Positions count from 1, and n = 0 gives none.
    while (k <= n) {
        in_order_positions(2 * k, n, positions);
        positions.push_back(k);
        k = 2 * k + 1;
    }
}

// The code size of each entry of `sorted` (ascending start addresses): up to
// the next higher start, or at most last_kernel_symbol_size bytes when no
// symbol of the entry's module starts there. With no higher start the
// distance is taken to 2^64, so a last symbol never wraps past the top.
std::vector<std::uint64_t> code_sizes(const std::vector<kallsyms_entry_t>& sorted) {
    std::vector<std::uint64_t> sizes(sorted.size());
    // Entries with one start address form a group [group, next), and [next, after) is the group at
    // the next higher address. With starts 0x1000 (module a), 0x1000 (module b) and 0x1800 (module
    // a), the first gets 0x800, while the second gets the smaller of 0x800 and
    // last_kernel_symbol_size because b has nothing at 0x1800.
    std::size_t group = 0;
    while (group < sorted.size()) {
        const std::uint64_t start = sorted[group].start_address;
        std::size_t next = group;
        while (next < sorted.size() && sorted[next].start_address == start) {
            ++next;
        }
        std::size_t after = next;
        // For the last group `next` already equals the size, so the test on `after` ends this loop
        // before sorted[next] is read.
        while (after < sorted.size() && sorted[after].start_address == sorted[next].start_address) {
            ++after;
        }
        // Unsigned subtraction from 0 gives the distance to 2^64: a last start of
        // 0xffffffffffffff00 yields 0x100.
        const std::uint64_t distance = (next == sorted.size() ? 0 : sorted[next].start_address) - start;
        for (std::size_t i = group; i < next; ++i) {
            const bool same_image =
                std::any_of(sorted.begin() + static_cast<std::ptrdiff_t>(next),
                            sorted.begin() + static_cast<std::ptrdiff_t>(after),
                            [&](const kallsyms_entry_t& e) { return e.module == sorted[i].module; });
            sizes[i] = same_image ? distance : std::min(distance, last_kernel_symbol_size);
        }
        group = next;
    }
    return sizes;
}

const kernel_symbol_list_t* symbols_of(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm) {
    const auto found = metadata.symbols.find(vm);
    if (found == metadata.symbols.end() || found->second.empty()) {
        return nullptr;
    }
    return &found->second;
}

/// The list of entries already in ascending start address order.
kernel_symbol_list_t list_of_sorted(const std::vector<kallsyms_entry_t>& sorted) {
    const std::vector<std::uint64_t> sorted_sizes = code_sizes(sorted);
    kernel_symbol_list_t list;
    list.entries = eytzinger_map_t<kallsyms_entry_t>::build(
        sorted, [](const kallsyms_entry_t& entry) { return entry.start_address; },
        [](const kallsyms_entry_t& entry) { return entry; });
    // The tree stores entries by position, so each size has to move to the matching slot for
    // sizes[g - 1] to belong to value_at(g). With six entries the lowest address is at position 4,
    // and its size goes to sizes[3].
    std::vector<std::size_t> positions;
    positions.reserve(sorted.size());
    in_order_positions(1, sorted.size(), positions);
    list.sizes.resize(sorted.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        list.sizes[positions[i] - 1] = sorted_sizes[i];
    }
    return list;
}

/// The module index order of a list's stored entries: module, then name,
/// then place in the list's storage (the order build_kernel_module_index
/// gives each module's entries).
bool name_order_less(const std::vector<kallsyms_entry_t>& values, std::uint32_t a, std::uint32_t b) {
    const kallsyms_entry_t& x = values[a];
    const kallsyms_entry_t& y = values[b];
    if (const int module = x.module.compare(y.module); module != 0) {
        return module < 0;
    }
    if (const int symbol = x.symbol.compare(y.symbol); symbol != 0) {
        return symbol < 0;
    }
    // The place breaks ties, so two different entries never compare equal. That leaves exactly one
    // valid order, which lets name_order_of use an unstable sort and is_name_order_of demand a
    // strict rise.
    return a < b;
}

/// The two orders the index of one machine's code symbols is made of.
struct index_orders_t {
    /// Places in the machine's list of code symbols, by (start address, place).
    std::vector<std::uint32_t> by_address;
    /// Places in the sorted list's storage (`values()`), in name_order_less order.
    std::vector<std::uint32_t> by_name;
};

/// Whether `order` holds each of 0 .. size - 1 exactly once.
bool is_permutation_of_places(const std::vector<std::uint32_t>& order, std::size_t size) {
    if (order.size() != size) {
        return false;
    }
    std::vector<bool> seen(size, false);
    // The range test has to come before seen[place], as the places may come from a file. With the
    // right length, no repeat and nothing out of range, no place can be missing: {0, 2, 2} fails
    // at its second 2.
    for (const std::uint32_t place : order) {
        if (place >= size || seen[place]) {
            return false;
        }
        seen[place] = true;
    }
    return true;
}

/// Whether `orders.by_address` is the order a stable sort by start address
/// gives `list`: each place once, and (address, place) strictly ascending.
bool is_address_order_of(const index_orders_t& orders, const std::vector<kallsyms_entry_t>& list) {
    // This must pass first, since the loop below uses the places as indexes into `list`. Entries
    // of one address must also keep list order: place 5 before place 3 is refused there.
    if (!is_permutation_of_places(orders.by_address, list.size())) {
        return false;
    }
    for (std::size_t i = 1; i < orders.by_address.size(); ++i) {
        const std::uint32_t a = orders.by_address[i - 1];
        const std::uint32_t b = orders.by_address[i];
        const std::uint64_t x = list[a].start_address;
        const std::uint64_t y = list[b].start_address;
        if (x > y || (x == y && a > b)) {
            return false;
        }
    }
    return true;
}

/// Whether `orders.by_name` is the name order of the stored entries `values`.
bool is_name_order_of(const index_orders_t& orders, const std::vector<kallsyms_entry_t>& values) {
    if (!is_permutation_of_places(orders.by_name, values.size())) {
        return false;
    }
    for (std::size_t i = 1; i < orders.by_name.size(); ++i) {
        if (!name_order_less(values, orders.by_name[i - 1], orders.by_name[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::uint32_t> address_order_of(const std::vector<kallsyms_entry_t>& list) {
    std::vector<std::uint32_t> order(list.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&list](std::uint32_t a, std::uint32_t b) {
        return list[a].start_address < list[b].start_address;
    });
    return order;
}

std::vector<std::uint32_t> name_order_of(const std::vector<kallsyms_entry_t>& values) {
    std::vector<std::uint32_t> order(values.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(),
              [&values](std::uint32_t a, std::uint32_t b) { return name_order_less(values, a, b); });
    return order;
}

// The cache file: a header of the magic, the list's hash and its count,
// then by_address and by_name, each count 32-bit places (host byte order:
// the file is for this machine's own later runs).
constexpr std::array<char, 8> index_file_magic = {'C', 'R', 'V', 'K', 'S', 'I', 'X', '1'};
constexpr std::size_t index_file_header_size = index_file_magic.size() + 2 * sizeof(std::uint64_t);
constexpr std::uint64_t index_hash_seed = 0x6b73796d;

// Each text is preceded by its length, so module `ab` with symbol `c` and module `a` with symbol
// `bc` feed different bytes. Order counts as well, because the cached places refer to list
// positions. The type goes through unsigned char so that the sign of char plays no part.
std::uint64_t hash_of_list(const std::vector<kallsyms_entry_t>& list) {
    const std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
    CORLITH_CHECK(state != nullptr);
    XXH64_reset(state.get(), index_hash_seed);
    const auto add_number = [&state](std::uint64_t value) { XXH64_update(state.get(), &value, sizeof value); };
    for (const kallsyms_entry_t& entry : list) {
        add_number(entry.start_address);
        add_number(static_cast<unsigned char>(entry.type));
        add_number(entry.module.size());
        XXH64_update(state.get(), entry.module.data(), entry.module.size());
        add_number(entry.symbol.size());
        XXH64_update(state.get(), entry.symbol.data(), entry.symbol.size());
    }
    add_number(list.size());
    return XXH64_digest(state.get());
}

// The longest result is 16 hex digits, a dash, 20 decimal digits and `.index`, 43 characters in
// all, so the 48-byte buffer never cuts it. Hash 0x2a with 3 symbols gives
// 000000000000002a-3.index.
std::string index_file_name(std::uint64_t hash, std::size_t count) {
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%016llx-%zu.index", static_cast<unsigned long long>(hash),
                                     count);
    return std::string(text, static_cast<std::size_t>(length));
}

/// The orders the cache file `name` holds for a list of `count` symbols
/// with `hash`; none when there is no such file or it is not one of ours
/// of exactly that list's size and header. The orders are not yet checked
/// against the list.
std::optional<index_orders_t> read_index_file(int folder, const std::string& name, std::uint64_t hash,
                                              std::size_t count, bool& present) {
    // `present` tells the caller whether something stood under this name: it stays false only when
    // open reports ENOENT and is true for any other failure, such as a link refused by O_NOFOLLOW.
    // It later separates a replaced file from a newly stored one.
    present = false;
    // O_NONBLOCK keeps open from waiting when the name belongs to a FIFO; the S_ISREG test below
    // then turns it away.
    lumetra::util::UniqueFd fd(lumetra::util::RetryOnEINTR(
        [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd) {
        present = errno != ENOENT;
        return std::nullopt;
    }
    present = true;
    struct stat status {};
    // A list of 1000 symbols needs 24 + 2 * 1000 * 4 = 8024 bytes; any other size is refused
    // before the content is read.
    const std::uint64_t expected = index_file_header_size + std::uint64_t{2} * count * sizeof(std::uint32_t);
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(status.st_size) != expected) {
        return std::nullopt;
    }
    const auto read_at = [&fd](void* into, std::size_t size, std::uint64_t offset) {
        auto* bytes = static_cast<char*>(into);
        std::size_t done = 0;
        // pread may deliver less than asked, so the loop goes on from `done`. A return of 0 means
        // the file ended early and counts as a failure, as does an error.
        while (done < size) {
            const ssize_t n = lumetra::util::RetryOnEINTR([&] {
                return ::pread(fd.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
            });
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::array<char, index_file_header_size> header{};
    if (!read_at(header.data(), header.size(), 0)) {
        return std::nullopt;
    }
    std::uint64_t file_hash = 0;
    std::uint64_t file_count = 0;
    std::memcpy(&file_hash, header.data() + index_file_magic.size(), sizeof file_hash);
    std::memcpy(&file_count, header.data() + index_file_magic.size() + sizeof file_hash, sizeof file_count);
    if (std::memcmp(header.data(), index_file_magic.data(), index_file_magic.size()) != 0 || file_hash != hash ||
        file_count != count) {
        return std::nullopt;
    }
    index_orders_t orders;
    orders.by_address.resize(count);
    orders.by_name.resize(count);
    const std::size_t order_bytes = count * sizeof(std::uint32_t);
    if (!read_at(orders.by_address.data(), order_bytes, header.size()) ||
        !read_at(orders.by_name.data(), order_bytes, header.size() + order_bytes)) {
        return std::nullopt;
    }
    return orders;
}

/// Puts the orders in place of whatever the cache held under `name`. A
/// failure leaves the cache as it was: the index is only not kept.
void write_index_file(int folder, const std::string& name, std::uint64_t hash, const index_orders_t& orders) {
    const std::uint64_t count = orders.by_address.size();
    std::string bytes(index_file_magic.data(), index_file_magic.size());
    bytes.append(reinterpret_cast<const char*>(&hash), sizeof hash);
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char*>(orders.by_address.data()),
                 orders.by_address.size() * sizeof(std::uint32_t));
    bytes.append(reinterpret_cast<const char*>(orders.by_name.data()), orders.by_name.size() * sizeof(std::uint32_t));
    // The content goes to a temporary file that is renamed only after write and close have both
    // succeeded, so a reader finds either the old file or the complete new one.
    std::string temp;
    lumetra::util::UniqueFd fd(lumetra::util::CreateTempAt(folder, name, &temp));
    if (!fd) {
        CORLITH_LOG(debug) << "Cannot keep the kernel symbol index " << name << ": " << std::strerror(errno);
        return;
    }
    // A file cut short by a crash is refused by its size when read: the
    // cache is not synced.
    const int written = lumetra::util::WriteAllFd(fd.get(), bytes);
    const int closed = written == 0 ? fd.Close() : 0;
    if (written != 0 || closed != 0 ||
        lumetra::util::RenameIntoPlaceAt(folder, temp, name, /*no_replace=*/false, /*sync_dir=*/false)) {
        fd.reset();
        ::unlinkat(folder, temp.c_str(), 0);
        CORLITH_LOG(debug) << "Cannot keep the kernel symbol index " << name;
    }
}

/// The code symbols of `entries` in list order, or none when the file of
/// `entries` would not read back as they are (see kernel_symbols_from_entries).
std::optional<std::vector<kallsyms_entry_t>> code_symbols_of(const std::vector<kallsyms_entry_t>& entries,
                                                             std::set<std::string>& modules) {
    // The length 2 is needed because the literal starts with a NUL: without it the search set
    // would be empty and every text would pass. XML cannot hold a NUL, and parsers turn a plain
    // carriage return into a line feed.
    const auto reads_back = [](const std::string& text) {
        return text.find_first_of(std::string_view("\0\r", 2)) == std::string::npos;
    };
    std::vector<kallsyms_entry_t> list;
    for (const kallsyms_entry_t& entry : entries) {
        if (!ds::lnx::is_code_symbol_type(entry.type)) {
            continue;
        }
        // One such code symbol rejects the whole list, while symbols of other types are skipped
        // untested. `modules` may be partly filled by then; the caller drops it with the rest.
        if (entry.symbol.empty() || !reads_back(entry.symbol) || !reads_back(entry.module)) {
            return std::nullopt;
        }
        list.push_back(entry);
        if (!entry.module.empty()) {
            modules.insert(entry.module);
        }
    }
    return list;
}

/// One folder below `parent`, made 0700 when missing; invalid when it is a
/// link, not a folder, another user's or writable by others than its owner.
lumetra::util::UniqueFd private_folder_at(int parent, const char* name) {
    // A folder that already exists is fine at this point. Its mode is not changed but tested
    // below, so 0755 passes and 0775 is refused.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return {};
    }
    lumetra::util::UniqueFd fd(lumetra::util::RetryOnEINTR(
        [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return fd;
}

// Gives null when a step fails, and kernel_symbols_from_entries then builds without a cache.
// `base` must already exist and belong to the effective user, and may be reached through links;
// only the folders in `names` are created and held to the stricter rules of private_folder_at.
std::shared_ptr<const kernel_symbol_index_cache_t> open_cache_below(const std::filesystem::path& base,
                                                                    std::initializer_list<const char*> names) {
    if (!base.is_absolute()) {
        return nullptr;
    }
    lumetra::util::UniqueFd folder(
        lumetra::util::RetryOnEINTR([&] { return ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) {
        return nullptr;
    }
    for (const char* name : names) {
        folder = private_folder_at(folder.get(), name);
        if (!folder) {
            return nullptr;
        }
    }
    // release() hands the descriptor to the cache object, whose destructor closes it.
    return std::make_shared<const kernel_symbol_index_cache_t>(folder.release());
}

}  // namespace

// The sort is stable, so entries of one address keep their input order and land in the same
// storage slots as when kernel_symbols_from_entries sorts through address_order_of.
kernel_symbol_list_t build_kernel_symbol_list(std::vector<kallsyms_entry_t> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const kallsyms_entry_t& a, const kallsyms_entry_t& b) {
        return a.start_address < b.start_address;
    });
    return list_of_sorted(entries);
}

kernel_symbol_index_cache_t::~kernel_symbol_index_cache_t() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

std::shared_ptr<const kernel_symbol_index_cache_t> kernel_symbol_index_cache_t::open_below(
    const std::filesystem::path& base) {
    return open_cache_below(base, {"cr-vavuziz", "kernel-symbols"});
}

std::shared_ptr<const kernel_symbol_index_cache_t> kernel_symbol_index_cache_t::open_users() {
    // An empty or relative XDG_CACHE_HOME is ignored in favour of HOME. An absolute one decides
    // alone: if no cache can be opened below it, HOME is not tried.
    if (const char* cache = std::getenv("XDG_CACHE_HOME");
        cache != nullptr && std::filesystem::path(cache).is_absolute()) {
        return open_below(cache);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return nullptr;
    }
    // `.cache` is passed as a name and not as part of the base, so it is created when missing and
    // must pass private_folder_at too.
    return open_cache_below(home, {".cache", "cr-vavuziz", "kernel-symbols"});
}

// Hashes the same selection of entries that code_symbols_of makes, in the same order, so the name
// matches the file kernel_symbols_from_entries uses. A list that code_symbols_of rejects still
// gets a name here.
std::string kernel_symbol_index_file_name(const std::vector<kallsyms_entry_t>& entries) {
    std::vector<kallsyms_entry_t> list;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(list),
                 [](const kallsyms_entry_t& entry) { return ds::lnx::is_code_symbol_type(entry.type); });
    return index_file_name(hash_of_list(list), list.size());
}

db_kernel_symbols_metadata_t read_kernel_symbols_metadata(const std::filesystem::path& database_directory) {
    tinyxml2::XMLDocument document;
    load_with_retry(document, database_directory / "kernel-symbols.xml");
    const tinyxml2::XMLElement* root = document.FirstChildElement("kallsyms");
    // Only the load is retried: a document that parses but has another root or version throws at
    // once. A missing `version` reads as 0 and is refused too.
    if (root == nullptr || unsigned_attribute(*root, "version") != 1) {
        invalid_metadata();
    }
    db_kernel_symbols_metadata_t metadata;
    // Symbols are gathered per machine first because the tree is built from a complete list. Two
    // `vm` elements with the same id add to one list. A machine without symbols gets an entry in
    // `modules` but none in `symbols`.
    std::map<vm_uid_t, std::vector<kallsyms_entry_t>> lists;
    for (const tinyxml2::XMLElement* vm = root->FirstChildElement("vm"); vm != nullptr;
         vm = vm->NextSiblingElement("vm")) {
        const vm_uid_t id{unsigned_attribute(*vm, "id")};
        std::set<std::string>& modules = metadata.modules[id];
        for (const tinyxml2::XMLElement* symbol = vm->FirstChildElement("symbol"); symbol != nullptr;
             symbol = symbol->NextSiblingElement("symbol")) {
            const std::string_view module = xml::attribute_text(*symbol, "module");
            const std::string_view name = xml::attribute_text(*symbol, "name");
            const std::string_view type = xml::attribute_text(*symbol, "type");
            const std::string_view address = xml::attribute_text(*symbol, "address");
            if (address.empty() || type.size() != 1 || name.empty()) {
                invalid_metadata();
            }
            const std::uint64_t start_address = parse_integer_text(address.data(), address.size(), 0);
            const char letter = type[0];
            if (!ds::lnx::is_code_symbol_type(letter)) {
                invalid_metadata();
            }
            lists[id].push_back(kallsyms_entry_t{std::string(module), std::string(name), start_address, letter});
            if (!module.empty()) {
                modules.emplace(module);
            }
        }
    }
    for (auto& [id, entries] : lists) {
        const bool inserted = metadata.symbols.emplace(id, build_kernel_symbol_list(std::move(entries))).second;
        CORLITH_CHECK(inserted);
    }
    return metadata;
}

const kallsyms_entry_t* find_covering_kernel_symbol(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm,
                                                    std::uint64_t address) {
    const kernel_symbol_list_t* list = symbols_of(metadata, vm);
    if (list == nullptr) {
        return nullptr;
    }
    // Position g is the last entry starting at or below the address, and 0 means the address is
    // below every start, so the subtraction below cannot wrap. A symbol at 0x1000 of size 0x200
    // covers 0x11ff (0x1ff < 0x200) but not 0x1200.
    const std::uint64_t g = list->entries.upper_and_predecessor_positions(address).second;
    if (g == 0) {
        return nullptr;
    }
    // The start and size come from their own arrays, so that only a
    // covering lookup touches the (much larger) entries.
    return address - list->entries.key_at(g) < list->sizes[g - 1] ? &list->entries.value_at(g) : nullptr;
}

const kallsyms_entry_t* find_address_range_entry(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm,
                                                 std::uint64_t address) {
    const kernel_symbol_list_t* list = symbols_of(metadata, vm);
    if (list == nullptr) {
        return nullptr;
    }
    // lower_position gives the first entry starting at or above the address, so the start must
    // still be compared: with starts 0x1000 and 0x2000, address 0x1800 lands on 0x2000 and gives
    // null.
    const std::uint64_t u = list->entries.lower_position(address);
    if (u == 0 || list->entries.value_at(u).start_address != address) {
        return nullptr;
    }
    return &list->entries.value_at(u);
}

// The index holds pointers into the storage of `metadata`, which must stay alive and unchanged as
// long as the index is used.
kernel_module_index_t build_kernel_module_index(const db_kernel_symbols_metadata_t& metadata) {
    kernel_module_index_t index;
    for (const auto& [vm, map] : metadata.symbols) {
        for (const kallsyms_entry_t& entry : map.values()) {
            index[entry.module][vm].push_back(&entry);
        }
    }
    for (auto& [module, machines] : index) {
        for (auto& [vm, entries] : machines) {
            // Entries were added in storage order and the sort is stable, so equal names stay in
            // that order, as name_order_less also has it.
            std::stable_sort(entries.begin(), entries.end(), [](const kallsyms_entry_t* a, const kallsyms_entry_t* b) {
                return a->symbol < b->symbol;
            });
        }
    }
    return index;
}

std::shared_ptr<const loaded_kernel_symbols_t> load_kernel_symbols(const std::filesystem::path& database_directory) {
    auto loaded = std::make_shared<loaded_kernel_symbols_t>();
    // The metadata gets its place in the shared object before the index is made, as the index
    // points into it.
    loaded->metadata = read_kernel_symbols_metadata(database_directory);
    loaded->module_index = build_kernel_module_index(loaded->metadata);
    return loaded;
}

std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_from_entries(
    vm_uid_t vm, const std::vector<kallsyms_entry_t>& entries) {
    // The temporary shared_ptr lives until the whole call expression ends, so the raw pointer
    // stays valid during the call. It is null when no cache folder is usable.
    return kernel_symbols_from_entries(vm, entries, kernel_symbol_index_cache_t::open_users().get());
}

std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_from_entries(vm_uid_t vm,
                                                                         const std::vector<kallsyms_entry_t>& entries,
                                                                         const kernel_symbol_index_cache_t* cache,
                                                                         kernel_symbol_index_source_t* source) {
    auto loaded = std::make_shared<loaded_kernel_symbols_t>();
    std::optional<std::vector<kallsyms_entry_t>> list = code_symbols_of(entries, loaded->metadata.modules[vm]);
    if (!list) {
        return nullptr;
    }
    kernel_symbol_index_source_t used = kernel_symbol_index_source_t::built;
    // A list without code symbols leaves `symbols` without an entry for the machine, touches no
    // cache and reports `built`.
    if (!list->empty()) {
        if (list->size() > std::numeric_limits<std::uint32_t>::max()) {
            cache = nullptr;
        }
        std::uint64_t hash = 0;
        std::string name;
        std::optional<index_orders_t> orders;
        bool present = false;
        if (cache != nullptr) {
            // The hash must be taken now, because the entries are moved out of the list below.
            hash = hash_of_list(*list);
            name = index_file_name(hash, list->size());
            orders = read_index_file(cache->folder(), name, hash, list->size(), present);
            // The address order is checked before anything indexes with it. The name order has to
            // wait, since it refers to the tree's storage, which does not exist yet.
            if (orders && !is_address_order_of(*orders, *list)) {
                orders.reset();
            }
        }
        const bool from_cache = orders.has_value();
        if (!from_cache) {
            orders.emplace();
            orders->by_address = address_order_of(*list);
        }
        std::vector<kallsyms_entry_t> sorted;
        sorted.reserve(list->size());
        // Each place occurs exactly once in a checked or newly built order, so no entry is moved
        // from twice.
        for (const std::uint32_t place : orders->by_address) {
            sorted.push_back(std::move((*list)[place]));
        }
        // Only the sorted copy and the list made of it are held at once.
        list.reset();
        kernel_symbol_list_t& symbols =
            loaded->metadata.symbols.emplace(vm, list_of_sorted(sorted)).first->second;
        const std::vector<kallsyms_entry_t>& values = symbols.values();
        // A file can pass the address check and fail here; then only the name order is computed
        // anew, and the file is replaced as a whole.
        bool cached = from_cache && is_name_order_of(*orders, values);
        if (!cached) {
            orders->by_name = name_order_of(values);
        }
        // Walking all entries in name order fills each module's vector already sorted, with the
        // same result as build_kernel_module_index but without a sort per module.
        for (const std::uint32_t place : orders->by_name) {
            const kallsyms_entry_t& entry = values[place];
            loaded->module_index[entry.module][vm].push_back(&entry);
        }
        if (cache != nullptr) {
            if (cached) {
                used = kernel_symbol_index_source_t::cached;
                CORLITH_LOG(debug) << "Kernel symbol index " << name << " read from the cache";
            } else {
                used = present ? kernel_symbol_index_source_t::replaced : kernel_symbol_index_source_t::stored;
                CORLITH_LOG(debug) << "Kernel symbol index " << name
                                   << (present ? " refused (damaged or of another list) and replaced" : " stored");
                write_index_file(cache->folder(), name, hash, *orders);
            }
        }
    }
    if (source != nullptr) {
        *source = used;
    }
    return loaded;
}

}  // namespace corlith::analysis
