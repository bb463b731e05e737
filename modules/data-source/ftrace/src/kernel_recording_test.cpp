// The parsers and the field decoder against real kernel data: the format
// files, page and event header descriptions, text trace and raw ring-buffer
// pages recorded on a Linux machine (testdata/kernel-recording), and the same
// again recorded live on this machine when tracefs can be used.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/parse_integer_text.h"
#include "data-source/ftrace/tracepoint.h"
#include "modules/data-source/ftrace/testing/kernel_trace_recording.h"

namespace corlith::ds::ftrace {
namespace {

using test_support::kernel_trace_recording_t;
using test_support::read_kernel_trace_recording;

/// One sched_switch event as (time in microseconds, prev_comm, prev_pid,
/// prev_prio, next_comm, next_pid, next_prio).
using switch_event_t = std::tuple<std::uint64_t, std::string, std::int64_t, std::int64_t, std::string, std::int64_t,
                                  std::int64_t>;

// Returns a reference into the map, so the map must outlive it. A missing path throws, which gtest
// reports as a failure of the running test.
const tracepoint_format_t& find_format(const std::map<std::string, tracepoint_format_t>& formats,
                                       const std::string& path) {
    const auto found = formats.find(path);
    if (found == formats.end()) {
        throw std::runtime_error("no format " + path);
    }
    return found->second;
}

// Parses the recorded formats by path. A file that throws is reported as a non-fatal failure and
// left out of the result, so one run names the bad files together and check_formats then also sees
// a smaller map.
std::map<std::string, tracepoint_format_t> parse_all_formats(const kernel_trace_recording_t& recording) {
    std::map<std::string, tracepoint_format_t> parsed;
    for (const auto& [path, text] : recording.formats) {
        SCOPED_TRACE(path);
        try {
            tracepoint_format_t format = parse_tracepoint_format(text);
            // The ID as the file states it, read independently.
            const std::size_t id_line = text.find("\nID: ");
            EXPECT_NE(id_line, std::string::npos);
            // The search starts one past the newline that id_line points at, otherwise it would
            // find that same newline. The marker is 5 characters long, so the digits run from
            // id_line + 5 up to id_end.
            const std::size_t id_end = text.find('\n', id_line + 1);
            EXPECT_EQ(format.id, std::stoull(text.substr(id_line + 5, id_end - id_line - 5)));
            // Skips the 7 characters of "events/" and takes what lies between the next slash and
            // the last one. In "events/sched/sched_switch/format" these slashes are at 12 and 25,
            // so substr(13, 12) gives "sched_switch".
            const std::string event = path.substr(path.find('/', 7) + 1, path.rfind('/') - path.find('/', 7) - 1);
            EXPECT_EQ(short_name(format), event);
            EXPECT_FALSE(format.fields.empty());
            // Index 0 exists here because parse_tracepoint_format throws rather than return a
            // format without fields.
            EXPECT_EQ(format.fields[0].name, "common_type");
            parsed.emplace(path, std::move(format));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    return parsed;
}

/// A field line as the kernel writes it, read with a pattern of our own.
struct stated_field_t {
    std::string declaration;
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool is_signed = false;
};

// Reads field lines without using the parser under test, so that the two can be compared. Lines
// that don't fit the pattern are skipped, which is how the surrounding header lines drop out.
std::vector<stated_field_t> stated_fields(const std::string& text) {
    // The greedy first group leaves the last word before the brackets or semicolon as the name.
    // For "char prev_comm[16]" the declaration is "char" and the name "prev_comm"; the bracket
    // group is matched but not stored. The regex is static so that it is compiled once.
    static const std::regex field_pattern(
        R"(^\tfield: ?(.*[^ ]) +([A-Za-z_][A-Za-z0-9_]*)(\[[^\]]*\])?;\toffset:(\d+);\tsize:(\d+);\tsigned:(\d+);)");
    std::vector<stated_field_t> fields;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        // A last line without a newline runs to the end of the text; position then becomes size +
        // 1 and ends the loop.
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(position, end - position);
        position = end + 1;
        std::smatch match;
        if (std::regex_search(line, match, field_pattern)) {
            fields.push_back({match[1], match[2], static_cast<std::uint32_t>(std::stoul(match[4])),
                              static_cast<std::uint32_t>(std::stoul(match[5])), match[6] != "0"});
        }
    }
    return fields;
}

// The reference points into the vector passed in, so callers keep that vector in a local variable
// while they use the result.
const stated_field_t& stated_field(const std::vector<stated_field_t>& fields, const std::string& name) {
    for (const stated_field_t& field : fields) {
        if (field.name == name) {
            return field;
        }
    }
    throw std::runtime_error("no stated field " + name);
}

const std::string& format_text(const kernel_trace_recording_t& recording, const std::string& path) {
    for (const auto& [format_path, text] : recording.formats) {
        if (format_path == path) {
            return text;
        }
    }
    throw std::runtime_error("no format " + path);
}

/// What every kernel's sched_switch says; the exact places come from the
/// format file itself.
void check_formats(const kernel_trace_recording_t& recording) {
    // An ASSERT in a helper returns from that helper alone. The calling test goes on with its next
    // check, so the helpers must not rely on one another having passed.
    ASSERT_GT(recording.formats.size(), 100U);
    const std::map<std::string, tracepoint_format_t> formats = parse_all_formats(recording);
    EXPECT_EQ(formats.size(), recording.formats.size());

    const std::vector<stated_field_t> stated =
        stated_fields(format_text(recording, "events/sched/sched_switch/format"));
    const tracepoint_format_t& sched_switch = find_format(formats, "events/sched/sched_switch/format");
    EXPECT_EQ(short_name(sched_switch), "sched_switch");
    const tracepoint_field_t* prev_comm = find_tracepoint_field(sched_switch, "prev_comm");
    ASSERT_NE(prev_comm, nullptr);
    const stated_field_t& stated_comm = stated_field(stated, "prev_comm");
    // An array of characters is described by element: for a stated size of 16 the type has count
    // 16 and unit size 1. The expected count comes from the file because the array length belongs
    // to the kernel.
    EXPECT_EQ(prev_comm->type,
              (tracepoint_field_type_t{tracepoint_value_type_t::character, stated_comm.size, 1, stated_comm.is_signed}));
    EXPECT_EQ(prev_comm->offset, stated_comm.offset);
    const tracepoint_field_t* prev_pid = find_tracepoint_field(sched_switch, "prev_pid");
    ASSERT_NE(prev_pid, nullptr);
    const stated_field_t& stated_pid = stated_field(stated, "prev_pid");
    EXPECT_EQ(stated_pid.size, 4U);
    EXPECT_EQ(prev_pid->type, (tracepoint_field_type_t{tracepoint_value_type_t::integer, 1, 4, true}));
    EXPECT_EQ(prev_pid->offset, stated_pid.offset);

    // Kinds that only appear in some kernels' formats are all represented.
    std::map<tracepoint_value_type_t, int> kinds;
    // Tallies the field kinds over the parsed formats. Looking up a kind that did not occur
    // creates a zero entry, so the checks below fail cleanly instead of throwing.
    for (const auto& [path, format] : formats) {
        for (const tracepoint_field_t& field : format.fields) {
            ++kinds[field.type.value_type];
        }
    }
    EXPECT_GT(kinds[tracepoint_value_type_t::integer], 0);
    EXPECT_GT(kinds[tracepoint_value_type_t::character], 0);
    EXPECT_GT(kinds[tracepoint_value_type_t::data_loc], 0);
}

/// The committed recording's descriptions, as that kernel wrote them.
void check_recorded_headers(const kernel_trace_recording_t& recording) {
    // The values stand in the order type_len bits, time_delta bits, array bits, then the padding,
    // time_extend and time_stamp codes. The first two widths, 5 + 27, fill one 32-bit event word,
    // which page_switch_events relies on when it splits that word.
    EXPECT_EQ(parse_header_event_format(recording.header_event), (header_event_format_t{5, 27, 32, 29, 30, 31}));
    const std::vector<tracepoint_field_t> page = parse_header_page_format(recording.header_page);
    ASSERT_EQ(page.size(), 4U);
    EXPECT_EQ(page[0].type, (tracepoint_field_type_t{tracepoint_value_type_t::integer, 1, 8, false}));
    EXPECT_EQ(page[1].type, (tracepoint_field_type_t{tracepoint_value_type_t::integer, 1, 8, true}));
    // The one-byte field is expected as an integer, which the parser yields for a single byte
    // unless the declared type is exactly "bool" or "char".
    EXPECT_EQ(page[2].type, (tracepoint_field_type_t{tracepoint_value_type_t::integer, 1, 1, true}));
    EXPECT_EQ(page[3].name, "data");
    EXPECT_EQ(page[3].type.value_type, tracepoint_value_type_t::bytes);
    // The data field ends where the page ends, so its offset plus its size is the page size.
    EXPECT_EQ(page[3].offset + page[3].type.size, 4096U);
}

/// A number stated in the header_event text as "<key> : <n> bits" or
/// "<key> : type == <n>", read with a pattern of our own.
std::uint64_t stated_header_number(const std::string& text, const std::string& key) {
    // Group 1 is the optional "type == " and group 2 the number, so "padding : type == 29" gives
    // 29 and "type_len : 5 bits" gives 5. The tab in front keeps the key from matching inside a
    // longer word.
    const std::regex pattern("\t" + key + R"( *: *(type == )?(\d+))");
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        throw std::runtime_error("header_event states no " + key);
    }
    return std::stoull(match[2]);
}

/// The live kernel's descriptions: what every kernel states (the page's
/// timestamp, commit word, overwrite flag and data, in that order), with
/// the places, sizes and signedness the kernel's own text gives.
void check_live_headers(const kernel_trace_recording_t& recording) {
    const std::string& event = recording.header_event;
    EXPECT_EQ(parse_header_event_format(event),
              (header_event_format_t{stated_header_number(event, "type_len"), stated_header_number(event, "time_delta"),
                                     stated_header_number(event, "array"), stated_header_number(event, "padding"),
                                     stated_header_number(event, "time_extend"),
                                     stated_header_number(event, "time_stamp")}));

    const std::vector<tracepoint_field_t> page = parse_header_page_format(recording.header_page);
    const std::vector<stated_field_t> stated = stated_fields(recording.header_page);
    ASSERT_EQ(page.size(), 4U) << recording.header_page;
    // The loop below pairs parsed and stated fields by index, so both lists must have the same
    // length before it starts.
    ASSERT_EQ(stated.size(), page.size()) << recording.header_page;
    const char* const names[] = {"timestamp", "commit", "overwrite", "data"};
    for (std::size_t i = 0; i < page.size(); ++i) {
        SCOPED_TRACE(stated[i].declaration + " " + stated[i].name);
        EXPECT_EQ(page[i].name, names[i]);
        EXPECT_EQ(page[i].name, stated[i].name);
        EXPECT_EQ(page[i].declared_type, stated[i].declaration);
        EXPECT_EQ(page[i].offset, stated[i].offset);
        EXPECT_EQ(page[i].type.is_signed, stated[i].is_signed);
    }
    EXPECT_EQ(page[0].type, (tracepoint_field_type_t{tracepoint_value_type_t::integer, 1, 8, false}));
    EXPECT_EQ(page[1].type.value_type, tracepoint_value_type_t::integer);
    EXPECT_EQ(page[1].type.count, 1U);
    EXPECT_EQ(page[1].type.size, stated[1].size);
    // A one-byte flag: text when the kernel declares it "char", else an
    // integer.
    EXPECT_EQ(stated[2].size, 1U);
    EXPECT_EQ(page[2].type, (tracepoint_field_type_t{stated[2].declaration == "char"
                                                         ? tracepoint_value_type_t::character
                                                         : tracepoint_value_type_t::integer,
                                                     1, 1, stated[2].is_signed}));
    // The data area is expected as one unit of its full size. A unit that is not 1, 2, 4 or 8
    // bytes long is classed as bytes.
    EXPECT_EQ(page[3].type,
              (tracepoint_field_type_t{tracepoint_value_type_t::bytes, 1, stated[3].size, stated[3].is_signed}));
    // The raw pages are whole pages of the size the description gives.
    const std::size_t page_size = std::size_t{page[3].offset} + page[3].type.size;
    // Must stop here when the size is 0, since the next check divides by it.
    ASSERT_GT(page_size, 0U);
    EXPECT_EQ(recording.pages.size() % page_size, 0U) << page_size;
}

/// The sched_switch events of the text trace, read with a pattern of our own.
std::vector<switch_event_t> text_switch_events(const std::string& text) {
    // The names are matched greedily up to the literal " prev_pid=" and " next_pid=", so a comm
    // with spaces or dashes in it is still captured whole. Groups 1 and 2 are the seconds and the
    // fraction of the timestamp.
    static const std::regex line_pattern(
        R"(^.*-\d+ +\[\d+\] \S+ +(\d+)\.(\d+): sched_switch: prev_comm=(.*) prev_pid=(-?\d+) prev_prio=(-?\d+) prev_state=\S+ ==> next_comm=(.*) next_pid=(-?\d+) next_prio=(-?\d+)$)");
    std::vector<switch_event_t> events;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(position, end - position);
        position = end + 1;
        std::smatch match;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A line the pattern can't read counts as a failure instead of being dropped, because a
        // silently lost event would look like a decoding error in the comparison later.
        if (!std::regex_match(line, match, line_pattern)) {
            ADD_FAILURE() << "unexpected trace line: " << line;
            continue;
        }
        // The fraction is added as a number of microseconds, which holds for exactly six digits:
        // "12.000345" becomes 12 * 1000000 + 345 = 12000345.
        EXPECT_EQ(match[2].length(), 6);
        events.emplace_back(std::stoull(match[1]) * 1000000ULL + std::stoull(match[2]), match[3], std::stoll(match[4]),
                            std::stoll(match[5]), match[6], std::stoll(match[7]), std::stoll(match[8]));
    }
    return events;
}

// Copies with memcpy because the offset need not suit a 32-bit load. The value is taken in the
// byte order of the machine running the test.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset + 4 > bytes.size()) {
        throw std::runtime_error("event header outside the page");
    }
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

/// Walks the events of every page (the ring-buffer event encoding, as the
/// header descriptions give it) and decodes the sched_switch records with
/// the parsed format.
std::vector<switch_event_t> page_switch_events(const kernel_trace_recording_t& recording) {
    const std::vector<tracepoint_field_t> page_fields = parse_header_page_format(recording.header_page);
    const header_event_format_t header = parse_header_event_format(recording.header_event);
    // Stays without fields when the recording has no sched_switch format; the first field lookup
    // below then throws.
    tracepoint_format_t sched_switch;
    for (const auto& [path, text] : recording.formats) {
        if (path == "events/sched/sched_switch/format") {
            sched_switch = parse_tracepoint_format(text);
        }
    }
    const auto field = [&](const char* name) {
        const tracepoint_field_t* found = find_tracepoint_field(sched_switch, name);
        if (found == nullptr) {
            throw std::runtime_error(std::string("no field ") + name);
        }
        return *found;
    };
    const tracepoint_field_t common_type = field("common_type");
    const tracepoint_field_t prev_comm = field("prev_comm");
    const tracepoint_field_t prev_pid = field("prev_pid");
    const tracepoint_field_t prev_prio = field("prev_prio");
    const tracepoint_field_t next_comm = field("next_comm");
    const tracepoint_field_t next_pid = field("next_pid");
    const tracepoint_field_t next_prio = field("next_prio");
    // Index 3 is the data field, following timestamp, commit and overwrite. With data at offset 16
    // and 4080 bytes long, a page is 4096 bytes.
    const std::uint32_t page_size = page_fields[3].offset + page_fields[3].type.size;
    const std::uint32_t data_offset = page_fields[3].offset;
    // The type sits in the low bits of an event word and the time delta above it. For a width of 5
    // the mask is 31, and the delta is the word shifted right by 5.
    const std::uint32_t type_len_mask = (1U << header.event_type_len_bits) - 1U;

    std::vector<switch_event_t> events;
    const std::span<const std::uint8_t> all(recording.pages);
    // Steps by whole pages; a shorter remainder at the end is not read.
    for (std::size_t start = 0; start + page_size <= all.size(); start += page_size) {
        const std::span<const std::uint8_t> page = all.subspan(start, page_size);
        // Time starts afresh from the page's own timestamp and is advanced by the events on it, so
        // pages decode independently of their order.
        std::uint64_t time = *get_tracepoint_uint64(false, page_fields[0], page);
        // The commit word carries the data size below its two flag bits.
        const std::uint64_t commit = *get_tracepoint_uint64(true, page_fields[1], page);
        const std::size_t data_end = data_offset + static_cast<std::size_t>(commit & 0x3FFFFFFFU);
        std::size_t at = data_offset;
        while (at + 4 <= data_end) {
            const std::uint32_t word = read_u32(page, at);
            const std::uint32_t type_len = word & type_len_mask;
            const std::uint32_t delta = word >> header.event_type_len_bits;
            // Padding with a zero delta means that nothing more follows on this page. Otherwise
            // the next word gives the number of bytes to skip after the event word: 12 moves the
            // position on by 16. The delta serves as a marker here and is not added to the time.
            if (type_len == header.padding_type) {
                if (delta == 0) {
                    break;
                }
                at += 4 + read_u32(page, at + 4);
                continue;
            }
            // A time extension carries no record. The next word holds the upper part of a long
            // delta: with 27 delta bits, an upper word of 1 and a delta of 5 advance the time by
            // 134217728 + 5 nanoseconds.
            if (type_len == header.time_extend_type) {
                time += (std::uint64_t{read_u32(page, at + 4)} << header.event_time_delta_bits) + delta;
                at += 8;
                continue;
            }
            if (type_len == header.time_stamp_type) {
                // The two parts make an absolute time of 32 + 27 = 59 bits, which replaces the
                // running time instead of adding to it. The 5 bits above that do not fit in the
                // event and are kept from the running time.
                const std::uint64_t absolute = (std::uint64_t{read_u32(page, at + 4)} << header.event_time_delta_bits) + delta;
                time = absolute | (time & (0x1FULL << 59));
                at += 8;
                continue;
            }
            // Must come before the check of the event's type, since records of other tracepoints
            // move the clock as well and later deltas build on them.
            time += delta;
            std::size_t length = 0;
            std::size_t payload = at + 4;
            // A type of 0 means that the length stands in a word of its own, which counts itself.
            // A stored 118 leaves 114 bytes, rounded up to 116 so that the next event starts on a
            // 4-byte boundary. Otherwise the type is the length in 4-byte words: 16 means 64
            // bytes.
            if (type_len == 0) {
                length = (read_u32(page, at + 4) - 4 + 3) & ~std::size_t{3};
                payload = at + 8;
            } else {
                length = std::size_t{type_len} * 4;
            }
            // Checked before subspan, which does no range check of its own.
            if (payload + length > data_end) {
                throw std::runtime_error("event outside the page");
            }
            const std::span<const std::uint8_t> record = page.subspan(payload, length);
            // The buffer may hold other tracepoints; their records are stepped over by length
            // without being decoded.
            if (get_tracepoint_uint32(false, common_type, record) == sched_switch.id) {
                // The text prints microseconds rounded to the nearest; a comm
                // array keeps the zero bytes after the name.
                events.emplace_back((time + 500) / 1000, get_tracepoint_string(prev_comm, record).value().c_str(),
                                    get_tracepoint_int64(false, prev_pid, record).value(),
                                    get_tracepoint_int64(false, prev_prio, record).value(),
                                    get_tracepoint_string(next_comm, record).value().c_str(),
                                    get_tracepoint_int64(false, next_pid, record).value(),
                                    get_tracepoint_int64(false, next_prio, record).value());
            }
            at = payload + length;
        }
    }
    return events;
}

// Compares two renderings of the same events. Both lists are sorted, by time first, because pages
// need not follow one another in time order. The minimum count keeps two empty lists from passing
// as equal, and a lost or extra event on either side fails the comparison.
void check_pages_against_text(const kernel_trace_recording_t& recording) {
    std::vector<switch_event_t> from_text = text_switch_events(recording.trace_text);
    std::vector<switch_event_t> from_pages = page_switch_events(recording);
    ASSERT_GT(from_text.size(), 10U);
    std::sort(from_text.begin(), from_text.end());
    std::sort(from_pages.begin(), from_pages.end());
    EXPECT_EQ(from_pages.size(), from_text.size());
    EXPECT_EQ(from_pages, from_text);
}

TEST(KernelRecording, EveryRecordedFormatFileParses) {
    check_formats(read_kernel_trace_recording(test_support::committed_recording_folder()));
}

TEST(KernelRecording, RecordedHeaderDescriptions) {
    check_recorded_headers(read_kernel_trace_recording(test_support::committed_recording_folder()));
}

TEST(KernelRecording, RecordedPagesDecodeToTheEventsOfTheTextTrace) {
    check_pages_against_text(read_kernel_trace_recording(test_support::committed_recording_folder()));
}

// Records into a temporary folder, which must stay alive until the recording has been read. A
// non-empty reason from the recorder means that this machine can't record, and the test is
// skipped. The header check is the live one, because the fixed numbers in check_recorded_headers
// describe one particular kernel.
TEST(KernelRecording, LiveKernelDataOfThisMachine) {
    test_support::temporary_folder_t folder;
    if (const std::string why_not = test_support::record_live_kernel_trace(folder.path()); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const kernel_trace_recording_t recording = read_kernel_trace_recording(folder.path());
    check_formats(recording);
    check_live_headers(recording);
    check_pages_against_text(recording);
}

}  // namespace
}  // namespace corlith::ds::ftrace
