/*
 * Reads the start of a trace stream and then its messages. The preamble setters each store one
 * size or version and return the step to read next; start_directory then sets how many entries to
 * expect, and add_directory_entry turns the collected raw fields into an entry until the count is
 * met. After that, a decoder built from an entry's arguments consumes a message byte by byte. Bad
 * input throws a codec exception, while broken internal rules fail an assertion.
 */
#include "data-source/vipra/swtproto/directory.h"

#include <cstring>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::vipra {
namespace {

[[noreturn]] void invalid(const char* message) {
    throw codec_exception_t(codec_error_code_t::invalid_vipra_data, message);
}

// Must run before a byte is cast to field_size_t, since sized_kind handles just these two sizes.
bool valid_size(std::uint8_t size) { return size == 4 || size == 8; }

std::uint32_t sized_kind(field_size_t size) {
    switch (size) {
        case field_size_t::four:
            return 1;
        case field_size_t::eight:
            return 2;
    }
    CORLITH_FAIL("Invalid field_size_t");
}

/// Blanks are the bytes whose signed value is at most 32.
bool blank(char c) { return static_cast<signed char>(c) <= 32; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Leaves the protocol version and the sizes alone, because they are set before the directory and
// are needed to parse its entries.
void start_fresh_directory(directory_t& directory) {
    directory.entries.clear();
    directory.declared.clear();
    directory.count = 0;
    directory.expected = 0;
    directory.current = {};
}

}  // namespace

preamble_step_t set_protocol_version(directory_t& directory, std::uint8_t version) {
    if (version != 3 && version != 4) {
        invalid("Invalid version received");
    }
    directory.protocol_version = version;
    return preamble_step_t::pointer_size;
}

preamble_step_t set_pointer_size(directory_t& directory, std::uint8_t size) {
    if (!valid_size(size)) {
        invalid("Invalid pointer size received");
    }
    directory.pointer_size = static_cast<field_size_t>(size);
    // Reads the version stored earlier, so set_protocol_version must come first. Version 3 has no
    // thread id size step and uses four bytes.
    if (directory.protocol_version == 3) {
        directory.thread_id_size = field_size_t::four;
        start_fresh_directory(directory);
        return preamble_step_t::directory;
    }
    return preamble_step_t::thread_id_size;
}

preamble_step_t set_thread_id_size(directory_t& directory, std::uint8_t size) {
    if (!valid_size(size)) {
        invalid("Invalid thread id size received");
    }
    directory.thread_id_size = static_cast<field_size_t>(size);
    start_fresh_directory(directory);
    return preamble_step_t::directory;
}

bool start_directory(directory_t& directory, std::uint32_t count) {
    start_fresh_directory(directory);
    directory.count = count;
    directory.expected = count;
    // An empty directory is complete at once, as no entry will follow to report its end.
    return count == 0;
}

std::string wire_text(std::string_view bytes) {
    // Removes one zero at most: "ab\0\0" keeps its first zero.
    if (!bytes.empty() && bytes.back() == '\0') {
        bytes.remove_suffix(1);
    }
    return std::string(bytes);
}

// Takes one name off the front and returns the rest: "atom, atom_nr" stores "atom" and returns
// "atom_nr". When names run out before the types do, the empty name throws.
std::string_view take_argument_name(std::string_view names, std::uint32_t kind, std::vector<argument_t>& arguments) {
    const std::size_t comma = names.find(',');
    const std::string_view name = trim(names.substr(0, comma));
    if (name.empty()) {
        invalid("An empty name string was received");
    }
    arguments.push_back({kind, std::string(name)});
    return comma == std::string_view::npos ? std::string_view{} : trim(names.substr(comma + 1));
}

std::vector<argument_t> parse_argument_types(std::string_view types, std::string_view names,
                                             field_size_t thread_id_size, field_size_t pointer_size) {
    std::vector<argument_t> arguments;
    for (const char type : types) {
        switch (type) {
            case '@':
                arguments.push_back({2, "timestamp"});
                break;
            case 't':
                arguments.push_back({sized_kind(thread_id_size), "thread_id"});
                break;
            case 'I':
                names = take_argument_name(names, 1, arguments);
                break;
            case 'L':
                names = take_argument_name(names, 2, arguments);
                break;
            case 'i':
                names = take_argument_name(names, 3, arguments);
                break;
            case 'l':
                names = take_argument_name(names, 4, arguments);
                break;
            case 'F':
                names = take_argument_name(names, 5, arguments);
                break;
            case 's':
                names = take_argument_name(names, 6, arguments);
                break;
            case 'p':
                names = take_argument_name(names, sized_kind(pointer_size), arguments);
                break;
            default:
                invalid("An unexpected type was received");
        }
    }
    // Each named type has taken its name by now, so anything left means that the two strings
    // disagree.
    if (!names.empty()) {
        invalid("Too many names received");
    }
    return arguments;
}

bool add_directory_entry(directory_t& directory) {
    directory_entry_t e;
    e.id = directory.current.id;
    e.name = std::move(directory.current.name);
    e.display_name = std::move(directory.current.display_name);
    e.args = parse_argument_types(directory.current.types, directory.current.names, directory.thread_id_size,
                                  directory.pointer_size);
    if (e.id >= directory.count) {
        CORLITH_FAIL("e.id < entries.size()");
    }
    if (directory.declared.contains(e.id)) {
        CORLITH_FAIL("entries[e.id] == directory_entry_t {}");
    }
    // Copied first, so that the map key does not depend on the entry being moved in the same call.
    const std::uint32_t id = e.id;
    directory.declared.emplace(id, std::move(e));
    directory.current = {};
    // Entries may arrive in any order. With a count of 2 and ids 1, 0, the first call returns
    // false and the second fills both slots. Until then entries stays empty and check_message_id
    // rejects every id.
    if (--directory.expected != 0) {
        return false;
    }
    // Every id below the count is declared once: the entries fill all slots.
    directory.entries.resize(directory.count);
    for (auto& [slot, entry] : directory.declared) {
        directory.entries[slot] = std::move(entry);
    }
    directory.declared.clear();
    return true;
}

field_reader_t::field_reader_t(std::uint32_t kind) : kind_(kind) {
    // push uses the kind as an index into its table of widths, with 6 handled apart, so unknown
    // kinds must stop here.
    if (kind > highest_value_kind) {
        CORLITH_FAIL("invalid type");
    }
}

bool field_reader_t::push(std::uint8_t byte) {
    if (kind_ == 6) {
        if (!length_complete_) {
            // The length is little-endian: bytes 05 00 00 00 mean 5. Widening before the shift
            // keeps the top byte out of a signed int's sign bit.
            length_ |= std::uint32_t{byte} << (8 * length_bytes_);
            if (++length_bytes_ < 4) {
                return false;
            }
            length_complete_ = true;
            remaining_ = length_;
            // A zero length ends the field here; waiting for a text byte would swallow the start
            // of the next field.
            return remaining_ == 0;
        }
        text_.push_back(static_cast<char>(byte));
        return --remaining_ == 0;
    }
    static constexpr std::uint32_t widths[] = {1, 4, 8, 4, 8, 8};
    // The shift reaches 56 bits for the widest kinds, so the byte must be 64 bits wide first.
    value_ |= std::uint64_t{byte} << (8 * read_);
    return ++read_ == widths[kind_];
}

swtrace_value_t field_reader_t::take() {
    // Each cast picks the variant alternative whose index equals the kind, which message mapping
    // relies on.
    switch (kind_) {
        case 0:
            return static_cast<std::uint8_t>(value_);
        case 1:
            return static_cast<std::uint32_t>(value_);
        case 2:
            return value_;
        case 3:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(value_));
        case 4:
            return static_cast<std::int64_t>(value_);
        case 5: {
            double d = 0;
            std::memcpy(&d, &value_, sizeof d);
            return d;
        }
        default:
            // A zero last byte is not part of the text.
            return wire_text(text_);
    }
}

field_reader_t make_field_reader(std::uint32_t kind) { return field_reader_t(kind); }

message_decoder_t::message_decoder_t(std::vector<field_reader_t> readers) : readers_(std::move(readers)) {
    // Uses the member, because the parameter has already been moved from.
    values_.reserve(readers_.size());
}

bool message_decoder_t::push(std::uint8_t byte) {
    // Fails on a byte pushed after the last field is complete.
    CORLITH_CHECK(current_ < readers_.size());
    if (readers_[current_].push(byte)) {
        values_.push_back(readers_[current_].take());
        ++current_;
    }
    return complete();
}

message_decoder_t make_message_decoder(const std::vector<argument_t>& args) {
    // Without arguments there is no reader to take a byte, and completion is reported only by
    // push.
    CORLITH_CHECK(!args.empty());
    std::vector<field_reader_t> readers;
    readers.reserve(args.size());
    for (const argument_t& arg : args) {
        readers.push_back(make_field_reader(arg.kind));
    }
    return message_decoder_t(std::move(readers));
}

void check_message_id(const directory_t& directory, std::uint32_t id) {
    // Ids are slots in entries, so with three entries id 3 is the first one refused.
    if (id >= directory.entries.size()) {
        invalid("Invalid message id received");
    }
}

}  // namespace corlith::ds::vipra
