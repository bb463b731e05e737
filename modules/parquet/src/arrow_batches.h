#pragma once
// The Arrow batches of a writer with `whole_row_groups`, one row group each,
// in Arrow's C data layout, and the pool that takes them back from DuckDB.
// Internal to the Parquet writer.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "parquet/table_writer.h"

// The Arrow C data and stream interfaces, as DuckDB defines them for the
// batches it reads.
#include "duckdb/common/arrow/arrow.hpp"

namespace corlith::parquet {

/// Bytes of a value of a fixed-width column (booleans as bytes while the
/// rows are filled); 0 for texts and lists.
std::size_t value_width(column_type_t type);

/// The Arrow format of a column's values (texts and lists with 64-bit
/// offsets, as a row group's texts may pass 2 GiB).
const char* arrow_format(column_type_t type);

struct arrow_pool_t;

/// Memory of a batch's buffers, straight from the kernel in huge pages where
/// it has them (a row group's values take many megabytes, and their first
/// touch page by page would cost more than filling them), grown in place.
class mapped_buffer_t {
public:
    mapped_buffer_t() = default;
    ~mapped_buffer_t() {
        if (data_ != nullptr) {
            ::munmap(data_, capacity_);
        }
    }
    mapped_buffer_t(const mapped_buffer_t&) = delete;
    mapped_buffer_t& operator=(const mapped_buffer_t&) = delete;

    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(data_); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    /// Room for `bytes` bytes in all.
    void reserve(std::size_t bytes) {
        if (bytes <= capacity_) {
            return;
        }
        constexpr std::size_t huge_page = std::size_t{2} << 20;
        const std::size_t capacity = (std::max(bytes, capacity_ * 2) + huge_page - 1) / huge_page * huge_page;
        void* grown = data_ == nullptr
                          ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) {
            throw std::bad_alloc();
        }
        (void)::madvise(grown, capacity, MADV_HUGEPAGE);
        data_ = grown;
        capacity_ = capacity;
    }

    void append(std::string_view bytes) {
        if (size_ + bytes.size() > capacity_) {
            reserve(size_ + bytes.size());
        }
        if (!bytes.empty()) {
            std::memcpy(data() + size_, bytes.data(), bytes.size());
        }
        size_ += bytes.size();
    }

    /// Touches every page of the buffer, so that the kernel maps (and zeroes)
    /// them now rather than at the first write of each.
    void populate() noexcept {
        if (data_ == nullptr) {
            return;
        }
#ifdef MADV_POPULATE_WRITE
        if (::madvise(data_, capacity_, MADV_POPULATE_WRITE) == 0) {
            return;
        }
#endif
        volatile char* bytes = data();
        for (std::size_t at = 0; at < capacity_; at += 4096) {
            bytes[at] = bytes[at];
        }
    }

    void clear() noexcept { size_ = 0; }
    /// Takes the first `bytes` bytes of the room as the buffer's bytes
    /// (within its capacity, written by the caller).
    void resize(std::size_t bytes) noexcept { size_ = std::min(bytes, capacity_); }
    /// Drops the bytes past the first `bytes`.
    void truncate(std::size_t bytes) noexcept { size_ = std::min(size_, bytes); }

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

/// One column of a batch: the values in Arrow's layout, and the arrays that
/// hand them to DuckDB.
struct arrow_column_t {
    column_type_t type = column_type_t::int64;
    /// Fixed-width values (booleans one byte each until the batch is sealed).
    mapped_buffer_t values;
    /// A bit per row, set for a value; empty while the batch has no null.
    std::vector<std::uint64_t> validity;
    /// Texts and lists: where each row's bytes or elements begin, and end
    /// (a row group's rows and one, as 64-bit numbers).
    mapped_buffer_t offset_bytes;
    std::int64_t* offsets = nullptr;
    mapped_buffer_t text;
    std::vector<std::uint32_t> elements;
    /// Booleans as bits, made when the batch is sealed.
    std::vector<std::uint64_t> bits;

    const void* buffers[3] = {};
    ArrowArray array{};
    const void* element_buffers[2] = {};
    ArrowArray element_array{};
    ArrowArray* element_pointer = nullptr;
};

/// A row group's rows on their way to DuckDB. An array DuckDB takes owns
/// its batch until DuckDB releases it, which gives the batch back to its
/// pool.
struct arrow_batch_t {
    std::shared_ptr<arrow_pool_t> pool;
    std::vector<arrow_column_t> columns;
    std::vector<ArrowArray*> children;
    const void* buffers[1] = {nullptr};
    ArrowArray array{};
    std::size_t rows = 0;

    arrow_batch_t(const std::vector<column_spec_t>& specs, std::size_t capacity, std::shared_ptr<arrow_pool_t> owner)
        : pool(std::move(owner)), columns(specs.size()) {
        for (std::size_t c = 0; c < specs.size(); ++c) {
            arrow_column_t& column = columns[c];
            column.type = specs[c].type;
            if (const std::size_t width = value_width(column.type); width != 0) {
                column.values.reserve(capacity * width);
            } else {
                column.offset_bytes.reserve((capacity + 1) * sizeof(std::int64_t));
                column.offsets = reinterpret_cast<std::int64_t*>(column.offset_bytes.data());
                // Never without a buffer, even for empty texts only.
                column.text.reserve(1);
            }
        }
    }

    /// Maps every buffer's memory now, the texts of each text column with
    /// room for `text_bytes[c]` bytes (up to a limit: texts beyond it are
    /// mapped as they come, as in any batch).
    void populate(const std::vector<std::size_t>& text_bytes) {
        constexpr std::size_t populated_text_limit = std::size_t{64} << 20;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            arrow_column_t& column = columns[c];
            if (c < text_bytes.size() && text_bytes[c] > 0) {
                column.text.reserve(std::min(text_bytes[c], populated_text_limit));
            }
            column.values.populate();
            column.offset_bytes.populate();
            column.text.populate();
        }
    }

    /// Ready for the first row.
    void reset() {
        rows = 0;
        for (arrow_column_t& column : columns) {
            column.validity.clear();
            column.text.clear();
            column.elements.clear();
            // The first offset is the mapping's zero and stays so: appends
            // write the ends of rows only.
        }
    }

    /// The arrays of the first `count` rows.
    void seal(std::size_t count);
};

/// Batches DuckDB is done with, for the writer to fill again.
struct arrow_pool_t {
    std::mutex mutex;
    std::vector<std::unique_ptr<arrow_batch_t>> spare;

    /// Spare batches kept; more are destroyed. The spares come from the
    /// batches alive at once (those queued, those DuckDB's threads hold and
    /// the one being filled), so keeping them adds no memory beyond that.
    static constexpr std::size_t spare_limit = 16;

    /// No batch is filled any more: the batches DuckDB gives back from now
    /// on go at once, so that their memory is free while DuckDB encodes
    /// the rows it holds.
    bool drained = false;

    /// Takes back a batch whose arrays DuckDB has released; a spare batch
    /// holds no reference to its pool.
    void give_back(arrow_batch_t* batch) {
        std::unique_ptr<arrow_batch_t> owned(batch);
        const std::shared_ptr<arrow_pool_t> self = std::move(owned->pool);
        {
            std::lock_guard lock(mutex);
            if (!drained && spare.size() < spare_limit) {
                spare.push_back(std::move(owned));
            }
        }
        // A batch not kept is unmapped here, outside the lock.
    }

    /// Frees the spare batches and every batch given back after them.
    void drain() {
        std::vector<std::unique_ptr<arrow_batch_t>> freed;
        {
            std::lock_guard lock(mutex);
            drained = true;
            freed.swap(spare);
        }
    }

    /// Adds a batch made ahead of its use.
    void add(std::unique_ptr<arrow_batch_t> batch) {
        {
            std::lock_guard lock(mutex);
            if (!drained && spare.size() < spare_limit) {
                spare.push_back(std::move(batch));
            }
        }
    }

    [[nodiscard]] bool has_spare() {
        std::lock_guard lock(mutex);
        return !spare.empty();
    }

    std::unique_ptr<arrow_batch_t> take() {
        std::lock_guard lock(mutex);
        if (spare.empty()) {
            return nullptr;
        }
        std::unique_ptr<arrow_batch_t> batch = std::move(spare.back());
        spare.pop_back();
        return batch;
    }
};

void release_child_array(ArrowArray* array);
void release_batch_array(ArrowArray* array);

/// The schema DuckDB reads the batches with, kept by the stream: DuckDB's
/// copies of it own nothing.
struct arrow_schema_holder_t {
    std::vector<std::string> names;
    std::vector<ArrowSchema> fields;
    std::vector<ArrowSchema*> field_pointers;
    std::vector<ArrowSchema> elements;
    std::vector<ArrowSchema*> element_pointers;
};

void release_child_schema(ArrowSchema* schema);

}  // namespace corlith::parquet
