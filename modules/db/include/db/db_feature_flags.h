#pragma once

// The feature bits of an analysis database, and whether a database written
// with given bits serves a reader.

#include <cstdint>

namespace corlith::db {

/// Decides whether a database written with given feature bits can be read by
/// the caller.
class db_feature_flags_t {
public:
    virtual ~db_feature_flags_t();

    /// The feature bits a writer stores in the header of a new database.
    [[nodiscard]] virtual std::uint32_t get_flags() const noexcept = 0;
    /// Whether a database whose header holds `feature_bits` may be read.
    [[nodiscard]] virtual bool is_compatible(std::uint32_t feature_bits) const noexcept = 0;

protected:
    db_feature_flags_t() = default;
    db_feature_flags_t(const db_feature_flags_t&) = default;
    db_feature_flags_t& operator=(const db_feature_flags_t&) = default;
};

/// The features a generated database must hold: every feature asked for here
/// must be present in the database (a database with more is compatible).
class dbgen_feature_flags_t : public db_feature_flags_t {
public:
    dbgen_feature_flags_t() = default;
    dbgen_feature_flags_t(bool annotations, bool cam, bool counters, bool backtrace, bool spe) noexcept
        : annotations(annotations), cam(cam), counters(counters), backtrace(backtrace), spe(spe) {}

    /// The flags of bits 0 to 4 in member order, as `get_flags` packs them
    /// (any other bit is no feature of a generated database).
    [[nodiscard]] static dbgen_feature_flags_t from_bits(std::uint32_t bits) noexcept;

    /// The flags packed into bits 0 to 4 in member order.
    [[nodiscard]] std::uint32_t get_flags() const noexcept override;
    [[nodiscard]] bool is_compatible(std::uint32_t feature_bits) const noexcept override;

    bool annotations = false;
    bool cam = false;
    bool counters = false;
    bool backtrace = false;
    bool spe = false;
};

/// Accepts databases without feature bits, or any database when `accept_any`
/// is set.
class no_feature_flags_t : public db_feature_flags_t {
public:
    explicit no_feature_flags_t(bool accept_any = false) noexcept : accept_any(accept_any) {}

    /// Always 0: such databases carry no feature bits.
    [[nodiscard]] std::uint32_t get_flags() const noexcept override { return 0; }
    [[nodiscard]] bool is_compatible(std::uint32_t feature_bits) const noexcept override;

    bool accept_any;
};

}  // namespace corlith::db
