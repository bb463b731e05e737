#pragma once

// The software-trace protocol carried by vipra timeline packets: a preamble
// (version, pointer size, thread-id size), a directory declaring every
// message kind with its arguments, then messages with one value per argument.
// Every number in it is little-endian. Malformed input raises
// codec_exception_t (invalid_vipra_data); broken internal expectations raise
// assertion_failure_t.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data-source/vipra/swtproto/variant_type.h"

namespace corlith::ds::vipra {

/// Pointer and thread-id sizes: 4 or 8 bytes.
enum class field_size_t : std::uint8_t {
    four = 4,
    eight = 8,
};

struct argument_t {
    std::uint32_t kind = 0;
    std::string name;
    friend bool operator==(const argument_t&, const argument_t&) = default;
};

/// One declaration; the empty entry has id 0, empty texts and no arguments.
struct directory_entry_t {
    std::uint32_t id = 0;
    std::string name;
    std::string display_name;
    std::vector<argument_t> args;
    friend bool operator==(const directory_entry_t&, const directory_entry_t&) = default;
};

/// The entry being read from the stream: its four texts as they arrived.
struct directory_entry_text_t {
    std::uint32_t id = 0;
    std::string name;
    std::string display_name;
    std::string types;
    std::string names;
};

struct directory_t {
    std::uint8_t protocol_version = 0;
    field_size_t pointer_size = field_size_t::eight;
    field_size_t thread_id_size = field_size_t::four;
    /// Index = message id; all `count` entries once the directory is
    /// complete (empty before).
    std::vector<directory_entry_t> entries;
    /// The declared entry count.
    std::uint32_t count = 0;
    /// Declarations by id while the directory is read. The count comes from
    /// the input, so nothing is sized to it before its declarations arrived;
    /// an id declared twice is refused also when its first declaration was
    /// the empty entry.
    std::map<std::uint32_t, directory_entry_t> declared;
    std::uint32_t expected = 0;
    directory_entry_text_t current;
};

/// What the preamble reads next.
enum class preamble_step_t {
    pointer_size,
    thread_id_size,
    directory,
};

/// Accepts versions 3 and 4 ("Invalid version received").
[[nodiscard]] preamble_step_t set_protocol_version(directory_t& directory, std::uint8_t version);
/// Accepts 4 and 8 ("Invalid pointer size received"). Version 3 has no
/// thread-id size byte: it uses 4 and goes on with the directory.
[[nodiscard]] preamble_step_t set_pointer_size(directory_t& directory, std::uint8_t size);
/// Accepts 4 and 8 ("Invalid thread id size received").
[[nodiscard]] preamble_step_t set_thread_id_size(directory_t& directory, std::uint8_t size);

/// Starts the directory of `count` entries; true when it is already complete
/// (count 0).
[[nodiscard]] bool start_directory(directory_t& directory, std::uint32_t count);

/// A text as it arrived on the wire: a last zero byte is not part of it.
[[nodiscard]] std::string wire_text(std::string_view bytes);

/// Appends one argument of `kind` named by the first name of `names`; returns
/// the rest of the names text.
[[nodiscard]] std::string_view take_argument_name(std::string_view names, std::uint32_t kind,
                                                  std::vector<argument_t>& arguments);

/// The arguments of a types text and its names text.
[[nodiscard]] std::vector<argument_t> parse_argument_types(std::string_view types, std::string_view names,
                                                           field_size_t thread_id_size, field_size_t pointer_size);

/// Stores `directory.current` as a declaration; true when it was the last
/// one expected (the directory is complete and is installed by the caller).
[[nodiscard]] bool add_directory_entry(directory_t& directory);

/// Reads one value byte by byte.
class field_reader_t {
public:
    explicit field_reader_t(std::uint32_t kind);
    /// Takes one byte; true when the value is complete.
    bool push(std::uint8_t byte);
    /// The completed value.
    [[nodiscard]] swtrace_value_t take();
    [[nodiscard]] std::uint32_t kind() const noexcept { return kind_; }

private:
    std::uint32_t kind_;
    std::uint32_t read_ = 0;
    std::uint64_t value_ = 0;
    std::uint32_t length_bytes_ = 0;
    std::uint32_t length_ = 0;
    bool length_complete_ = false;
    std::uint32_t remaining_ = 0;
    std::string text_;
};

/// A fresh reader for a value of `kind` (a kind above 6 is "invalid type").
[[nodiscard]] field_reader_t make_field_reader(std::uint32_t kind);

/// One decoded message: its declaration and one value per argument.
struct swtrace_message_t {
    const directory_entry_t* declaration = nullptr;
    std::vector<swtrace_value_t> values;
};

/// Decodes the values of one message byte by byte.
class message_decoder_t {
public:
    explicit message_decoder_t(std::vector<field_reader_t> readers);
    /// Takes one byte; true when the last value is complete.
    bool push(std::uint8_t byte);
    [[nodiscard]] std::vector<swtrace_value_t>& values() noexcept { return values_; }
    [[nodiscard]] bool complete() const noexcept { return current_ == readers_.size(); }

private:
    std::vector<field_reader_t> readers_;
    std::vector<swtrace_value_t> values_;
    std::size_t current_ = 0;
};

/// A decoder for a message of the declaration with these arguments (a
/// declaration without arguments is "!args.empty()").
[[nodiscard]] message_decoder_t make_message_decoder(const std::vector<argument_t>& args);

/// Raises "Invalid message id received" for an id without declaration.
void check_message_id(const directory_t& directory, std::uint32_t id);

}  // namespace corlith::ds::vipra
