/*
 * Takes the device from the first input byte, the mode from the second and the stats blob from the
 * rest, and parses the blob. Accepted batches are compared word by word with the blob, including a
 * separate count that shows no row with data was lost. The caching context is then held to the
 * parser's result: equal batches on success, and on failure the same message with nothing cached.
 * A mismatch throws std::logic_error, which the handlers for the parser's std::runtime_error let
 * through.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "accelerator-stats/stats_context.h"
#include "accelerator-stats/stats_parser.h"
#include "fuzz/nxstats_fuzz.h"

namespace corlith::fuzz {
namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Assembles the word from its highest byte down, so the blob is read as little-endian on any host:
// 78 56 34 12 gives 0x12345678. The caller must keep the word inside the blob, as nothing is
// checked here.
std::uint32_t word_at(std::span<const std::uint8_t> blob, std::size_t word) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | blob[4 * word + i];
    }
    return value;
}

/// Checks the batches against the blob they came from.
void check_batches(const std::vector<nxstats::StatsBatch>& batches, std::span<const std::uint8_t> blob,
                   nxstats::SourceDevice device, nxstats::StatsMode mode) {
    const bool mode0 = mode == nxstats::StatsMode::Mode0;
    const bool device1 = device == nxstats::SourceDevice::Device1;
    // Rows take 64 bytes in Mode0, and in Mode1 128 bytes for Device1 or 256 for another device.
    // With the row counts below, a full batch spans 32 KiB for Device1 and 64 KiB otherwise, in
    // either mode.
    const std::size_t row_words = mode0 ? 16 : (device1 ? 32 : 64);
    const std::size_t batch_rows = mode0 ? (device1 ? 512 : 1024) : 256;
    const std::size_t rows = blob.size() / 4 / row_words;
    // Makes the division above exact; without it a partial row at the end would go uncounted.
    require(blob.size() % 64 == 0 && (blob.size() / 4) % row_words == 0, "accepted a misaligned blob");
    std::size_t previous = 0;
    bool first = true;
    std::size_t kept = 0;
    for (const nxstats::StatsBatch& batch : batches) {
        // Indexes may skip, as a batch without data is left out, but must not repeat. The flag is
        // needed because a first index of 0 is not greater than the initial 0.
        require(first || batch.batchIndex > previous, "batches out of order");
        // Compares the batch's first row with the row count: with 256 rows per batch and 300 rows,
        // batches 0 and 1 pass, while batch 2 would start at row 512.
        require(batch.batchIndex * batch_rows < rows, "batch past the blob");
        require(batch.kind == 3 && batch.spare1 == 0 && batch.spare2 == 0 && batch.spare3 == 0, "spare fields set");
        require(batch.rows.index() == (mode0 ? 0U : 1U), "rows of the other mode");
        first = false;
        previous = batch.batchIndex;
        // Checks one kept row and returns its position in the whole blob. SIZE_MAX as last_index
        // means that the batch has no earlier row.
        auto check_row = [&](std::size_t index, std::size_t last_index) {
            require(index < batch_rows, "row index past the batch");
            require(index > last_index || last_index == SIZE_MAX, "rows out of order");
            const std::size_t row = batch.batchIndex * batch_rows + index;
            require(row < rows, "row past the blob");
            bool any = false;
            for (std::size_t w = 0; w < row_words; ++w) {
                any = any || word_at(blob, row * row_words + w) != 0;
            }
            require(any, "kept an all-zero row");
            return row;
        };
        // Row indexes start over in each batch, so the order check does too.
        std::size_t last = SIZE_MAX;
        if (mode0) {
            const auto& list = std::get<0>(batch.rows);
            require(!list.empty(), "empty batch");
            for (const nxstats::Mode0Row& r : list) {
                const std::size_t row = check_row(r.index, last);
                require(r.words.size() == 16 && r.tag == 0, "mode0 row shape");
                for (std::size_t w = 0; w < 16; ++w) {
                    require(r.words[w] == word_at(blob, row * 16 + w), "mode0 word changed");
                }
                last = r.index;
            }
            kept += list.size();
        } else {
            const auto& list = std::get<1>(batch.rows);
            require(!list.empty(), "empty batch");
            for (const nxstats::Mode1Row& r : list) {
                const std::size_t row = check_row(r.index, last);
                require(r.tag == word_at(blob, row * row_words), "mode1 tag is not word 0");
                // With the tag in word 0, the values cover words 1 to 29 of 32 for Device1 and 1
                // to 32 of 64 otherwise. The words after them are not compared, yet they still
                // count when deciding whether a row holds data.
                require(r.values.size() == (device1 ? 29U : 32U), "mode1 value count");
                for (std::size_t p = 1; p <= r.values.size(); ++p) {
                    require(r.values[p - 1].value == word_at(blob, row * row_words + p), "mode1 value changed");
                }
                last = r.index;
            }
            kept += list.size();
        }
    }
    // Every row with a nonzero word is kept.
    std::size_t nonzero = 0;
    // Counts from the blob alone. Kept rows are strictly ordered and known to be nonzero, so equal
    // totals mean that each row with data was kept exactly once.
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t w = 0; w < row_words; ++w) {
            if (word_at(blob, row * row_words + w) != 0) {
                ++nonzero;
                break;
            }
        }
    }
    require(kept == nonzero, "a row with data was dropped");
}

}  // namespace

input_outcome_t process_nxstats_input(std::span<const std::uint8_t> data) {
    if (data.size() < 2) {
        return input_outcome_t::accepted;
    }
    // The byte is cast without a range check, so the parser also meets values that name no
    // enumerator.
    const auto device = static_cast<nxstats::SourceDevice>(data[0]);
    const auto mode = static_cast<nxstats::StatsMode>(data[1]);
    const std::span<const std::uint8_t> blob = data.subspan(2);
    std::vector<nxstats::StatsBatch> batches;
    try {
        batches = nxstats::StatsParser().parse(blob, device, mode);
    } catch (const std::runtime_error& error) {
        // The context reports the same failure (or its own for an empty blob).
        nxstats::StatsContext context({blob.begin(), blob.end()}, device, mode);
        try {
            (void)context.parsedStats();
            // Throws std::logic_error, which the std::runtime_error handler below does not catch,
            // so an unexpected success cannot pass for the expected failure.
            require(false, "the context accepted a rejected blob");
        } catch (const std::runtime_error& again) {
            // The context refuses an empty blob with a message of its own; for other blobs the
            // text must equal the parser's.
            require(blob.empty() ? std::string(again.what()) == "Stats blob is empty. Call initialize() first."
                                 : std::string(again.what()) == error.what(),
                    "the context failed differently");
        }
        require(!context.hasParsedStats(), "a failed parse was cached");
        return input_outcome_t::codec_error;
    }
    check_batches(batches, blob, device, mode);
    nxstats::StatsContext context({blob.begin(), blob.end()}, device, mode);
    require(context.parsedStats() == batches, "the context parsed differently");
    return input_outcome_t::accepted;
}

int fuzz_nxstats(const std::uint8_t* data, std::size_t size) {
    (void)process_nxstats_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
