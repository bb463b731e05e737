/*
 * Turns a blob of little-endian 32-bit words into batches of rows. parse() first checks its
 * arguments and the blob size, then takes row and batch sizes from geometryOf() and walks the rows
 * batch by batch. All-zero rows, and batches left with no rows, are dropped, but the indices still
 * count them. Mode 0 rows keep their raw words, while Mode 1 rows become a tag plus pairs of field
 * id and value, mapped through a table per device.
 */
#include "accelerator-stats/stats_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

namespace nxstats {
namespace {

constexpr std::size_t mode0RowWords = 16;

struct FieldEntry {
    std::uint8_t fieldId = 0;
    bool enabled = false;
};

// Row sizes are in 32-bit words and batch sizes in rows. The span views one of the constant tables
// below, so copies of a Geometry stay valid.
struct Geometry {
    std::size_t mode0BatchRows;
    std::size_t mode1RowWords;
    std::size_t mode1BatchRows;
    std::span<const FieldEntry> mode1Fields;
};

/// Position 0 carries the row tag and is never mapped; positions 1 to 29
/// keep their number as field id.
constexpr std::array<FieldEntry, 30> device1Fields = [] {
    std::array<FieldEntry, 30> table{};
    for (std::size_t p = 1; p < table.size(); ++p) {
        table[p] = {static_cast<std::uint8_t>(p), true};
    }
    return table;
}();

/// As device 1, then position 30 is field 0 and positions 31 and 32 are
/// fields 30 and 31.
constexpr std::array<FieldEntry, 33> device2Fields = [] {
    std::array<FieldEntry, 33> table{};
    for (std::size_t p = 1; p < 30; ++p) {
        table[p] = {static_cast<std::uint8_t>(p), true};
    }
    table[30] = {0, true};
    table[31] = {30, true};
    table[32] = {31, true};
    return table;
}();

// Every device other than Device1 gets the Device2 sizes, so parse() has to reject unknown devices
// before it calls this.
Geometry geometryOf(SourceDevice device) {
    if (device == SourceDevice::Device1) {
        return {512, 32, 256, device1Fields};
    }
    return {1024, 64, 256, device2Fields};
}

// Builds the word from single bytes, so neither host byte order nor blob alignment matters. The
// caller must keep `word` below blob.size() / 4.
std::uint32_t wordAt(std::span<const std::uint8_t> blob, std::size_t word) noexcept {
    const std::uint8_t* b = blob.data() + 4 * word;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace

Parser::~Parser() = default;
StatsParser::~StatsParser() = default;

std::vector<StatsBatch> StatsParser::parse(std::span<const std::uint8_t> blob, SourceDevice device,
                                           StatsMode mode) const {
    if (blob.empty()) {
        throw std::runtime_error("Stats blob is empty.");
    }
    if (mode == StatsMode::None) {
        throw std::runtime_error("Stats mode is required. Provide an explicit mode.");
    }
    if (device != SourceDevice::Device1 && device != SourceDevice::Device2) {
        throw std::runtime_error("Unexpected SourceDevice value");
    }
    if (mode != StatsMode::Mode0 && mode != StatsMode::Mode1) {
        throw std::runtime_error("Unexpected StatsMode value");
    }
    const bool mode0 = mode == StatsMode::Mode0;
    if (blob.size() % 4 != 0) {
        throw std::runtime_error("Stats blob size is not 4-byte aligned.");
    }
    if (blob.size() % 64 != 0) {
        throw std::runtime_error(mode0 ? "Mode0 stats blob size is not aligned to 64 bytes."
                                       : "Mode1 stats blob size is not aligned to 64 bytes.");
    }
    const Geometry geometry = geometryOf(device);
    const std::size_t words = blob.size() / 4;
    const std::size_t rowWords = mode0 ? mode0RowWords : geometry.mode1RowWords;
    // A multiple of 64 bytes always fits Mode 0 rows of 16 words, so this decides only for Mode 1:
    // 192 bytes are 48 words, no multiple of the 32 that device 1 needs.
    if (words % rowWords != 0) {
        throw std::runtime_error(mode0 ? "Mode0 stats blob size is not a multiple of the expected word count."
                                       : "Mode1 stats blob size is not a multiple of the expected word count.");
    }
    const std::size_t rows = words / rowWords;
    const std::size_t batchRows = mode0 ? geometry.mode0BatchRows : geometry.mode1BatchRows;
    // Rounds up so that a short last batch counts: 513 rows at 512 per batch give 1024 / 512 = 2.
    const std::size_t batches = (rows + batchRows - 1) / batchRows;
    const std::size_t mappedPositions = std::min(geometry.mode1Fields.size(), rowWords);

    std::vector<StatsBatch> result;
    for (std::size_t b = 0; b < batches; ++b) {
        std::vector<Mode0Row> mode0Rows;
        std::vector<Mode1Row> mode1Rows;
        const std::size_t first = b * batchRows;
        const std::size_t last = std::min(rows, first + batchRows);
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t base = r * rowWords;
            bool any = false;
            // Looks at the whole row, including words the field table does not map, so data found
            // only there still keeps the row.
            for (std::size_t w = 0; w < rowWords && !any; ++w) {
                any = wordAt(blob, base + w) != 0;
            }
            if (!any) {
                continue;
            }
            // Counts from the start of the batch and includes dropped rows. A batch has at most
            // 1024 rows, so 16 bits are enough.
            const auto index = static_cast<std::uint16_t>(r - first);
            if (mode0) {
                Mode0Row row;
                row.index = index;
                row.words.reserve(rowWords);
                for (std::size_t w = 0; w < rowWords; ++w) {
                    row.words.push_back(wordAt(blob, base + w));
                }
                mode0Rows.push_back(std::move(row));
            } else {
                Mode1Row row;
                row.index = index;
                row.tag = wordAt(blob, base);
                for (std::size_t p = 1; p < mappedPositions; ++p) {
                    const FieldEntry& entry = geometry.mode1Fields[p];
                    if (entry.enabled) {
                        // Zero values are stored too, so a kept row has 29 values on device 1 and
                        // 32 on device 2.
                        row.values.push_back({entry.fieldId, wordAt(blob, base + p)});
                    }
                }
                mode1Rows.push_back(std::move(row));
            }
        }
        if (mode0Rows.empty() && mode1Rows.empty()) {
            continue;
        }
        StatsBatch batch;
        if (mode0) {
            batch.rows = std::move(mode0Rows);
        } else {
            batch.rows = std::move(mode1Rows);
        }
        // This is the position in the blob, which differs from the position in `result` once an
        // earlier batch was dropped.
        batch.batchIndex = b;
        result.push_back(std::move(batch));
    }
    return result;
}

}  // namespace nxstats
