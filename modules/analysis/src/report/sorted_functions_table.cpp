/*
 * Orders symbol uids for a report: the unknown uid first, then by image name, name and
 * inlined-into name as bytes, then by order key and uid. The names come from a wrapper that reads
 * either a report's symbol table or a table of records, and both sources feed the same comparison.
 * One overload looks the names up on every call; the other takes sort keys that keep what they
 * looked up.
 */
#include "analysis/report/sorted_functions_table.h"

#include <algorithm>
#include <cstring>

#include "analysis/report/profile_report.h"
#include "core/assertion.h"

namespace corlith::analysis::report {
namespace {

// Byte-wise over unsigned characters, a prefix first: negative, 0, positive.
int compare_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) {
        return c;
    }
    // The shared bytes are equal here, so length decides: "abc" against "abcd" compares 3 bytes as
    // equal, then 3 < 4 gives -1.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The names' part of the order, for two distinct known uids.
bool symbol_names_less(profile::global_symbol_uid_t a, const symbol_info_t& x, profile::global_symbol_uid_t b,
                       const symbol_info_t& y) {
    for (const auto& [p, q] : {std::pair{x.image_name, y.image_name}, std::pair{x.name, y.name},
                               std::pair{x.inlined_into_symbol_name, y.inlined_into_symbol_name}}) {
        const int c = compare_bytes(p, q);
        if (c != 0) {
            return c < 0;
        }
    }
    if (x.order_key != y.order_key) {
        return x.order_key < y.order_key;
    }
    // Distinct uids never tie, so a sort's result does not depend on its input order.
    return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b);
}

}  // namespace

// Stores only the address, so the symbol table must outlive the wrapper.
uid_to_symbol_names_wrapper_t::uid_to_symbol_names_wrapper_t(const profile_symbols_t& symbols) noexcept
    : symbols_(&symbols) {}

symbol_info_t uid_to_symbol_names_wrapper_t::operator()(profile::global_symbol_uid_t uid) const {
    if (symbols_ != nullptr) {
        const auto it = symbols_->find(uid);
        if (it == symbols_->end()) {
            // Only the unknown uid may be missing from the table.
            CORLITH_CHECK(uid == profile::global_symbol_uid_t::unknown);
            return {};
        }
        const profile_symbol_t& symbol = it->second;
        if (is_inlined_symbol(symbol)) {
            return {symbol.order_key, uid, symbol.image_name(), symbol.inlined_name(), symbol.symbol_name()};
        }
        return {symbol.order_key, uid, symbol.image_name(), symbol.symbol_name(), {}};
    }
    const auto it = records_->find(uid);
    if (it == records_->end()) {
        CORLITH_CHECK(uid == profile::global_symbol_uid_t::unknown);
        return {};
    }
    const auto& record = it->second;
    return {record.order_key, uid, record.image_name, record.name, record.inlined_into_symbol_name};
}

bool global_symbol_less(const uid_to_symbol_names_wrapper_t& names, profile::global_symbol_uid_t a,
                        profile::global_symbol_uid_t b) {
    // Comes before the unknown tests so that unknown against itself is false, as a strict ordering
    // needs.
    if (a == b) {
        return false;
    }
    if (a == profile::global_symbol_uid_t::unknown) {
        return true;
    }
    if (b == profile::global_symbol_uid_t::unknown) {
        return false;
    }
    const symbol_info_t x = names(a);
    const symbol_info_t y = names(b);
    return symbol_names_less(a, x, b, y);
}

// The first call fills info_; later calls ignore their argument, so use a key with one wrapper
// only.
const symbol_info_t& symbol_sort_key_t::info(const uid_to_symbol_names_wrapper_t& names) const {
    if (!info_.has_value()) {
        info_ = names(uid_);
    }
    return *info_;
}

bool global_symbol_less(const uid_to_symbol_names_wrapper_t& names, const symbol_sort_key_t& a,
                        const symbol_sort_key_t& b) {
    if (a.uid() == b.uid()) {
        return false;
    }
    if (a.uid() == profile::global_symbol_uid_t::unknown) {
        return true;
    }
    if (b.uid() == profile::global_symbol_uid_t::unknown) {
        return false;
    }
    const symbol_info_t& x = a.info(names);
    const symbol_info_t& y = b.info(names);
    return symbol_names_less(a.uid(), x, b.uid(), y);
}

}  // namespace corlith::analysis::report
