/*
 * Turns a filled batch of columns into Arrow C arrays over the batch's own buffers, and takes the
 * batch back once the consumer is done. Sealing points each column's array at its buffers, packing
 * booleans into bits on the way, and hangs the arrays under one parent whose private data is the
 * batch. Releasing the parent releases the children still held and returns the batch to its pool,
 * so the buffers must stay unchanged between sealing and that release.
 */
#include "arrow_batches.h"

namespace corlith::parquet {

/// Bytes of a value of a fixed-width column (booleans as bytes while the
/// rows are filled); 0 for texts and lists.
std::size_t value_width(column_type_t type) {
    switch (type) {
        case column_type_t::boolean:
            return sizeof(bool);
        case column_type_t::int32:
        case column_type_t::uint32:
            return sizeof(std::uint32_t);
        case column_type_t::int64:
        case column_type_t::uint64:
        case column_type_t::float64:
        case column_type_t::timestamp_us_utc:
            return sizeof(std::uint64_t);
        case column_type_t::utf8:
        case column_type_t::uint32_list:
            break;
    }
    return 0;
}

/// The Arrow format of a column's values (texts and lists with 64-bit
/// offsets, as a row group's texts may pass 2 GiB).
const char* arrow_format(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return "i";
        case column_type_t::int64:
            return "l";
        case column_type_t::uint32:
            return "I";
        case column_type_t::uint64:
            return "L";
        case column_type_t::float64:
            return "g";
        case column_type_t::boolean:
            return "b";
        case column_type_t::utf8:
            return "U";
        case column_type_t::uint32_list:
            return "+L";
        case column_type_t::timestamp_us_utc:
            return "tsu:UTC";
    }
    return "l";
}

// Frees nothing, as the buffers belong to the batch. A null `release` is how Arrow marks an array
// as released.
void release_child_array(ArrowArray* array) {
    array->release = nullptr;
}

void release_batch_array(ArrowArray* array) {
    auto* batch = static_cast<arrow_batch_t*>(array->private_data);
    for (arrow_column_t& column : batch->columns) {
        // A consumer may have released a child or moved it out before, which leaves a null
        // `release` here, so each one is checked first.
        if (column.element_array.release != nullptr) {
            column.element_array.release(&column.element_array);
        }
        if (column.array.release != nullptr) {
            column.array.release(&column.array);
        }
    }
    // Marked as released before the batch goes back: the pool may destroy the batch or hand it out
    // again at once, and `array` may lie inside it.
    array->release = nullptr;
    arrow_pool_t* pool = batch->pool.get();
    pool->give_back(batch);
}

void arrow_batch_t::seal(std::size_t count) {
    rows = count;
    children.clear();
    for (arrow_column_t& column : columns) {
        ArrowArray& a = column.array;
        a = ArrowArray{};
        a.length = static_cast<std::int64_t>(count);
        // -1 means "not counted" in Arrow: the reader counts the validity bits itself if it needs
        // the number.
        a.null_count = column.validity.empty() ? 0 : -1;
        a.buffers = column.buffers;
        a.release = release_child_array;
        column.buffers[0] = column.validity.empty() ? nullptr : column.validity.data();
        switch (column.type) {
            case column_type_t::boolean: {
                // One bit per row, lowest bit first, in whole 64-bit words. With 70 rows, (70 +
                // 63) / 64 gives 2 words, and row 69 becomes bit 5 of word 1.
                column.bits.assign((count + 63) / 64, 0);
                const auto* bytes = reinterpret_cast<const bool*>(column.values.data());
                for (std::size_t r = 0; r < count; ++r) {
                    column.bits[r / 64] |= static_cast<std::uint64_t>(bytes[r]) << (r % 64);
                }
                column.buffers[1] = column.bits.data();
                a.n_buffers = 2;
                break;
            }
            case column_type_t::utf8:
                column.buffers[1] = column.offsets;
                column.buffers[2] = column.text.data();
                a.n_buffers = 3;
                break;
            case column_type_t::uint32_list: {
                column.buffers[1] = column.offsets;
                a.n_buffers = 2;
                ArrowArray& e = column.element_array;
                e = ArrowArray{};
                e.length = static_cast<std::int64_t>(column.elements.size());
                e.n_buffers = 2;
                // The elements themselves are never null, so they have no validity buffer; a null
                // list is marked in the column's own validity.
                column.element_buffers[0] = nullptr;
                column.element_buffers[1] = column.elements.data();
                e.buffers = column.element_buffers;
                e.release = release_child_array;
                column.element_pointer = &e;
                a.n_children = 1;
                a.children = &column.element_pointer;
                break;
            }
            default:
                column.buffers[1] = column.values.data();
                a.n_buffers = 2;
                break;
        }
        // Points into `columns`, so that vector must not be resized while the arrays are in use.
        children.push_back(&a);
    }
    array = ArrowArray{};
    array.length = static_cast<std::int64_t>(count);
    array.n_buffers = 1;
    array.buffers = buffers;
    array.n_children = static_cast<std::int64_t>(children.size());
    array.children = children.data();
    array.release = release_batch_array;
    array.private_data = this;
}

void release_child_schema(ArrowSchema* schema) {
    schema->release = nullptr;
}

}  // namespace corlith::parquet
