/*
 * Feeds one byte stream to the text or the binary ftrace estate twice, once whole and once in
 * pseudo-random blocks, and demands the same events, pages and error verdict. The first input byte
 * picks the format and page size, the second seeds the block sizes, and the rest is the stream.
 * The whole run is then checked against the stream itself: cuts must advance and fall on page or
 * line ends, and pages must repeat its bytes. A broken expectation throws std::logic_error, which
 * is not caught here and so reaches the caller.
 */
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "fuzz/trace_source_fuzz.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"

namespace corlith::fuzz {
namespace {

using jubrelformat::external::recording_event_consumer_t;
using event_t = recording_event_consumer_t::event_t;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// Block sizes from a small linear congruential sequence: mostly short,
/// sometimes empty, sometimes long.
class block_sizes_t {
public:
    // The arithmetic is unsigned and wraps, so a seed always gives the same sizes and a failure
    // can be repeated. Seed 0 starts from state 1, and its first size is 254.
    explicit block_sizes_t(std::uint8_t seed) noexcept : state_(seed * 2654435761U + 1U) {}
    std::size_t next() noexcept {
        state_ = state_ * 1103515245U + 12345U;
        // The low bits of such a generator repeat after a short period, so they are dropped.
        const std::uint32_t value = state_ >> 8;
        switch (value % 4) {
            case 0:
                // The remainder is 0 in this case, which gives the empty block.
                return value % 4;
            case 1:
                return value % 17;
            case 2:
                return value % 300;
            default:
                return value % 5000;
        }
    }

private:
    std::uint32_t state_;
};

struct feed_result_t {
    std::vector<event_t> events;
    std::vector<std::vector<std::uint8_t>> pages;
    /// Whether the integer parser refused a number.
    bool integer_error = false;
};

/// Feeds `stream` in blocks (the whole stream when `sizes` is null).
feed_result_t feed(std::span<const std::uint8_t> stream, bool binary, std::uint64_t page_size, block_sizes_t* sizes) {
    feed_result_t result;
    recording_event_consumer_t consumer;
    std::unique_ptr<jubrelformat::external::external_protocol_processor_t> estate;
    jubrelformat::external::estate_ftrace_v1_t* text_estate = nullptr;
    if (binary) {
        estate = std::make_unique<jubrelformat::external::estate_ftrace_v2_t>(
            consumer, [&](std::span<const std::uint8_t> page) { result.pages.emplace_back(page.begin(), page.end()); },
            page_size);
    } else {
        auto text = std::make_unique<jubrelformat::external::estate_ftrace_v1_t>(consumer);
        // Ownership moves to the base pointer below; this raw pointer stays valid and gives access
        // to carry_size, which is checked for text only.
        text_estate = text.get();
        estate = std::move(text);
    }
    std::size_t start = 0;
    try {
        while (start < stream.size()) {
            // Without sizes the first block takes everything and the loop runs once. An empty
            // stream skips the loop and only finish is called.
            const std::size_t size = sizes == nullptr ? stream.size() : std::min(sizes->next(), stream.size() - start);
            // Passes the block's position in the stream before its bytes. Event offsets are later
            // compared with stream positions, whatever the block sizes were.
            consumer.begin_block(start);
            estate->process_block(stream.data() + start, size);
            if (text_estate != nullptr) {
                require(text_estate->carry_size() <= jubrelformat::external::ftrace_text_line_limit,
                        "text carry beyond the line limit");
            }
            start += size;
        }
        estate->finish();
    } catch (const std::system_error& error) {
        // A system error of another category turns into a logic_error and leaves the function. For
        // an expected one, the events gathered so far are still moved into the result below.
        require(error.code().category() == std::generic_category(), "system error of an unexpected category");
        result.integer_error = true;
    }
    result.events = std::move(consumer.events);
    return result;
}

}  // namespace

input_outcome_t process_ftrace_stream_input(std::span<const std::uint8_t> data) {
    if (data.size() < 2) {
        return input_outcome_t::accepted;
    }
    const bool binary = (data[0] & 1U) != 0;
    // The low bit is the format and the upper seven bits are the page size, with 0 standing for
    // 4096. Byte 0x01 means binary with pages of 4096 bytes, 0x11 binary with pages of 8.
    const std::uint64_t page_size = (data[0] >> 1) == 0 ? 4096 : (data[0] >> 1);
    block_sizes_t sizes(data[1]);
    const std::span<const std::uint8_t> stream = data.subspan(2);

    const feed_result_t whole = feed(stream, binary, page_size, nullptr);
    const feed_result_t blocks = feed(stream, binary, page_size, &sizes);
    require(whole.integer_error == blocks.integer_error, "an integer error depends on the block sizes");
    if (whole.integer_error) {
        // The error ends the stream wherever the blocks fall; what came
        // before it agrees.
        const std::size_t common = std::min(whole.events.size(), blocks.events.size());
        require(std::equal(whole.events.begin(), whole.events.begin() + static_cast<std::ptrdiff_t>(common),
                           blocks.events.begin()),
                "reports before an integer error depend on the block sizes");
        return input_outcome_t::codec_error;
    }
    require(whole.events == blocks.events, "reports depend on the block sizes");
    require(whole.pages == blocks.pages, "pages depend on the block sizes");

    std::uint64_t previous_cut = 0;
    std::size_t cuts = 0;
    for (const event_t& event : whole.events) {
        if (event.kind != event_t::kind_t::cut) {
            if (event.kind == event_t::kind_t::time) {
                require(binary == false, "binary estate reported a time");
            }
            continue;
        }
        // Starting from 0 with a strict comparison rules out a cut at offset 0 and two cuts at one
        // place. It also keeps the index offset - 1 below in range.
        require(event.offset > previous_cut && event.offset <= stream.size(), "cuts do not advance");
        if (binary) {
            require(event.offset % page_size == 0, "binary cut inside a page");
        } else {
            require(stream[event.offset - 1] == '\n', "text cut not after a newline");
        }
        previous_cut = event.offset;
        ++cuts;
    }
    if (binary) {
        // A partial page at the end yields neither cut nor page: 20 bytes with a page size of 8
        // must give two cuts, at 8 and 16.
        require(cuts == stream.size() / page_size && whole.pages.size() == cuts, "a whole page was not processed");
        for (std::size_t i = 0; i < whole.pages.size(); ++i) {
            require(whole.pages[i].size() == page_size &&
                        std::equal(whole.pages[i].begin(), whole.pages[i].end(),
                                   stream.begin() + static_cast<std::ptrdiff_t>(i * page_size)),
                    "page bytes differ from the stream");
        }
    } else {
        // Cuts are already known to be distinct and to follow newlines, so equal counts mean that
        // each newline has its cut.
        require(cuts == static_cast<std::size_t>(std::count(stream.begin(), stream.end(), '\n')),
                "a line end without a cut");
    }
    return input_outcome_t::accepted;
}

int fuzz_ftrace_stream(const std::uint8_t* data, std::size_t size) {
    (void)process_ftrace_stream_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
