#pragma once

// The record stream of a kessock.raw data store: one logical byte stream of
// length-prefixed records over a linear store, a ring buffer that may have
// wrapped, or a plain stream, with a read position that can be restored.

#include <cstdint>
#include <optional>
#include <span>

#include "kessock/codec/v1/byte_reader.h"
#include "kessock/codec/v1/header_data.h"

namespace corlith::kessock::recordbuffer {

using codec::v1::kessock_byte_reader_t;

/// Tag base of the buffers that are built where they are stored.
struct construct_in_place_t {};

class record_buffer_t {
public:
    virtual ~record_buffer_t();
    /// The logical read position.
    [[nodiscard]] virtual std::uint64_t position() const = 0;
    /// The next record length word, or nothing at the end of the data. In a
    /// file of 4-byte words bit 31 of the word is returned as bit 63.
    [[nodiscard]] virtual std::optional<std::uint64_t> read_length_word() = 0;
    /// A reader over the next `n` bytes, which are consumed.
    [[nodiscard]] virtual kessock_byte_reader_t read_record(std::uint64_t n) = 0;
    /// Moves the logical read position; a position beyond the end leaves the
    /// buffer at its end.
    virtual void seek(std::uint64_t position) = 0;
};

/// The stored length word as a 64-bit value: bit 31 of a 4-byte word moves to
/// bit 63, so bit 63 is the same flag in both word sizes.
[[nodiscard]] std::uint64_t widen_length_word(std::uint64_t word, bool is_64bit) noexcept;

/// A linear store: the records from read_offset up to write_offset.
class linear_record_buffer_t final : public record_buffer_t, construct_in_place_t {
public:
    linear_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                           const codec::v1::data_store_params_t& params,
                           std::span<const std::uint8_t> file_contents_after_header);

    [[nodiscard]] std::uint64_t position() const override { return buffer_reader_.offset(); }
    [[nodiscard]] std::optional<std::uint64_t> read_length_word() override;
    [[nodiscard]] kessock_byte_reader_t read_record(std::uint64_t n) override { return buffer_reader_.take(n); }
    void seek(std::uint64_t position) override { buffer_reader_.seek(position); }

    [[nodiscard]] std::uint64_t data_length() const noexcept { return data_length_; }

private:
    kessock_byte_reader_t buffer_reader_;
    std::uint64_t data_length_ = 0;
    bool is_64bit_ = false;
};

/// A ring buffer whose oldest byte is at read_offset modulo its length: the
/// stream is the head part (up to the end of the ring) followed by the tail
/// part (from the ring's start).
class circular_record_buffer_t final : public record_buffer_t, construct_in_place_t {
public:
    circular_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                             const codec::v1::data_store_params_t& params,
                             std::span<const std::uint8_t> file_contents_after_header);
    circular_record_buffer_t(const circular_record_buffer_t&) = delete;
    circular_record_buffer_t& operator=(const circular_record_buffer_t&) = delete;

    [[nodiscard]] std::uint64_t position() const override;
    [[nodiscard]] std::optional<std::uint64_t> read_length_word() override;
    [[nodiscard]] kessock_byte_reader_t read_record(std::uint64_t n) override { return current_->take(n); }
    void seek(std::uint64_t position) override;

    [[nodiscard]] std::uint64_t data_length() const noexcept { return data_length_; }
    [[nodiscard]] std::uint64_t initial_read_offset() const noexcept { return initial_read_offset_; }
    [[nodiscard]] std::uint64_t wrap_offset() const noexcept { return wrap_offset_; }
    [[nodiscard]] const kessock_byte_reader_t& head_reader() const noexcept { return head_reader_; }
    [[nodiscard]] const kessock_byte_reader_t& tail_reader() const noexcept { return tail_reader_; }

private:
    std::uint64_t data_length_ = 0;
    std::uint64_t initial_read_offset_ = 0;
    std::uint64_t wrap_offset_ = 0;
    kessock_byte_reader_t head_reader_;
    kessock_byte_reader_t tail_reader_;
    kessock_byte_reader_t* current_ = &head_reader_;
    bool is_64bit_ = false;
};

/// A plain stream over the whole data area; it ends where less than a word
/// is left.
class generic_record_buffer_t final : public record_buffer_t, construct_in_place_t {
public:
    generic_record_buffer_t(const codec::v1::type_and_version_t& type_and_version,
                            std::span<const std::uint8_t> file_contents_after_header);

    [[nodiscard]] std::uint64_t position() const override { return buffer_reader_.offset(); }
    [[nodiscard]] std::optional<std::uint64_t> read_length_word() override;
    [[nodiscard]] kessock_byte_reader_t read_record(std::uint64_t n) override { return buffer_reader_.take(n); }
    void seek(std::uint64_t position) override { buffer_reader_.seek(position); }

private:
    kessock_byte_reader_t buffer_reader_;
    bool is_64bit_ = false;
};

}  // namespace corlith::kessock::recordbuffer
