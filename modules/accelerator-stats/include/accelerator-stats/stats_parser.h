#pragma once

// Statistics blobs of the neural accelerator: consecutive 32-bit
// little-endian words, cut into rows of equal length and the rows into
// batches whose sizes depend on the device that wrote the blob.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace nxstats {

/// Layout of a blob. `None` stands for a blob whose mode was not given.
enum class StatsMode : std::uint8_t {
    Mode0 = 0,
    Mode1 = 1,
    None = 2,
};

/// The kind of accelerator that wrote a blob; it fixes the geometry.
enum class SourceDevice : std::uint8_t {
    Device1 = 1,
    Device2 = 2,
};

/// A Mode0 row: its 16 words, word 0 included.
struct Mode0Row {
    std::uint16_t index = 0;  ///< row index within its batch
    std::uint32_t tag = 0;
    std::uint64_t spare1 = 0;
    std::uint64_t spare2 = 0;
    std::vector<std::uint32_t> words;

    /// The row's key: its index within the batch.
    [[nodiscard]] std::uint64_t key() const noexcept { return index; }
    friend bool operator==(const Mode0Row&, const Mode0Row&) = default;
};

/// One mapped word of a Mode1 row.
struct Mode1Value {
    std::uint8_t fieldId = 0;
    std::uint32_t value = 0;
    friend bool operator==(const Mode1Value&, const Mode1Value&) = default;
};

/// A Mode1 row: word 0 is its tag, the mapped words follow as values.
struct Mode1Row {
    std::uint16_t index = 0;  ///< row index within its batch
    std::uint32_t tag = 0;
    std::uint64_t spare1 = 0;
    std::uint64_t spare2 = 0;
    std::vector<Mode1Value> values;

    /// The row's key: the tag above the 16-bit row index.
    [[nodiscard]] std::uint64_t key() const noexcept { return (std::uint64_t{tag} << 16) | index; }
    friend bool operator==(const Mode1Row&, const Mode1Row&) = default;
};

/// The kept rows of one batch, in blob order.
struct StatsBatch {
    std::variant<std::vector<Mode0Row>, std::vector<Mode1Row>> rows;
    std::uint64_t spare1 = 0;
    std::uint64_t spare2 = 0;
    std::uint64_t batchIndex = 0;
    std::uint16_t spare3 = 0;
    std::uint8_t kind = 3;
    friend bool operator==(const StatsBatch&, const StatsBatch&) = default;
};

/// Interface of blob parsers.
class Parser {
public:
    virtual ~Parser();
};

class StatsParser : public Parser {
public:
    ~StatsParser() override;

    /// The batches with at least one row that is not all zero, in blob
    /// order. A blob that does not fit its mode and device raises
    /// std::runtime_error; nothing is parsed partially.
    [[nodiscard]] std::vector<StatsBatch> parse(std::span<const std::uint8_t> blob, SourceDevice device,
                                                StatsMode mode) const;
};

}  // namespace nxstats
