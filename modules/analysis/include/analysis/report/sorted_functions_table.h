#pragma once

// Names of report symbols by global uid, and the total order used as the last
// tie-break when report rows are sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "analysis/profile/global_symbol_uid.h"

namespace corlith::analysis::profile {

/// What the report's data source records about one symbol (the fields read
/// here; the data source may keep more beside it).
struct global_symbol_record_t {
    std::uint64_t order_key = 0;
    global_symbol_uid_t inlined_into_symbol_id = global_symbol_uid_t::unknown;
    std::string image_name;
    std::string name;
    std::string inlined_into_symbol_name;
};

using global_symbol_table_t = std::unordered_map<global_symbol_uid_t, global_symbol_record_t>;

}  // namespace corlith::analysis::profile

namespace corlith::analysis::report {

struct profile_symbol_t;
using profile_symbols_t = std::unordered_map<profile::global_symbol_uid_t, profile_symbol_t>;

struct symbol_info_t {
    std::uint64_t order_key = 0;
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    std::string_view image_name;
    std::string_view name;
    std::string_view inlined_into_symbol_name;
};

/// Answers a uid with its names; keeps a reference to the table.
class uid_to_symbol_names_wrapper_t {
public:
    explicit uid_to_symbol_names_wrapper_t(const profile::global_symbol_table_t& table) noexcept
        : records_(&table) {}
    /// Over a report's symbol table, read in place: the image's name, and
    /// the inlined subroutine's name with the function's as the inlined-into
    /// name for inlined code, else the function's name.
    explicit uid_to_symbol_names_wrapper_t(const profile_symbols_t& symbols) noexcept;

    /// The record of `uid`; all empty for `unknown`; any other absent uid
    /// fails "uid == profile::global_symbol_uid_t::unknown".
    [[nodiscard]] symbol_info_t operator()(profile::global_symbol_uid_t uid) const;

private:
    /// One of the two is set.
    const profile::global_symbol_table_t* records_ = nullptr;
    const profile_symbols_t* symbols_ = nullptr;
};

/// Strict weak order: unknown first, then image name, name and inlined-into
/// name byte-wise, then order key, then uid.
[[nodiscard]] bool global_symbol_less(const uid_to_symbol_names_wrapper_t& names, profile::global_symbol_uid_t a,
                                      profile::global_symbol_uid_t b);

/// A uid whose names are looked up by the first comparison that needs them
/// and then kept, so that a sort asks the table about each uid at most once
/// and only about the uids the plain comparison would have asked about.
/// The kept names are not guarded: one sort, one thread.
class symbol_sort_key_t {
public:
    explicit symbol_sort_key_t(profile::global_symbol_uid_t uid) noexcept : uid_(uid) {}

    [[nodiscard]] profile::global_symbol_uid_t uid() const noexcept { return uid_; }
    /// `names(uid())`, asked the first time only.
    [[nodiscard]] const symbol_info_t& info(const uid_to_symbol_names_wrapper_t& names) const;

private:
    profile::global_symbol_uid_t uid_;
    mutable std::optional<symbol_info_t> info_;
};

/// The same order as over the keys' uids.
[[nodiscard]] bool global_symbol_less(const uid_to_symbol_names_wrapper_t& names, const symbol_sort_key_t& a,
                                      const symbol_sort_key_t& b);

}  // namespace corlith::analysis::report
