// Results as rows: plain rows of engine values read from DuckDB's chunks,
// and the protocol-buffer Struct rows made from them.

#include <cstring>

#include "quarv-engine/query/clientconn.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::query {

using detail::ClientConn;
using detail::StreamingResult;

namespace {

// Builds the name that CellValue later compares as a string, so a name changed here must change
// there too. Lists and arrays recurse into their element type: a list of BIGINT lists gives
// "BIGINT[][]", and an array of three DOUBLEs gives "DOUBLE[3]". Ids without a case give
// "UNKNOWN", which CellValue refuses.
std::string TypeName(duckdb_logical_type t) {
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_LIST: {
      // DuckDB hands over the child type as a new handle that the caller owns, so it is destroyed
      // once its name has been built. The array case does the same.
      duckdb_logical_type c = duckdb_list_type_child_type(t);
      std::string n = TypeName(c) + "[]";
      duckdb_destroy_logical_type(&c);
      return n;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_logical_type c = duckdb_array_type_child_type(t);
      std::string n = TypeName(c) + "[" + std::to_string(duckdb_array_type_array_size(t)) + "]";
      duckdb_destroy_logical_type(&c);
      return n;
    }
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_TIME_TZ: return "TIMETZ";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMPTZ";
    case DUCKDB_TYPE_SQLNULL: return "SQLNULL";
    default: return "UNKNOWN";
  }
}

// Copies the bytes out, so the result outlives the chunk. The address of the string inside the
// vector is passed on, not that of a local copy, because DuckDB keeps short strings inline in that
// struct. The explicit length keeps embedded zero bytes.
std::string StringAt(duckdb_vector v, idx_t row) {
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

// DuckDB leaves the validity mask out when a vector has no nulls, so a null mask means that every
// row is valid.
bool IsValid(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

std::string UUIDText(duckdb_hugeint h) {
  // DuckDB stores a UUID as a signed 128-bit integer with the top bit flipped, so that integer
  // order matches text order. Flipping it back restores the real digits: an upper half of
  // INT64_MIN with a lower half of 0 prints as all zeros.
  uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  uint64_t lo = h.lower;
  // Holds 32 hex digits, 4 dashes and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// RFC 3339 in UTC, the fraction without trailing zeros.
std::string TimestampText(int64_t micros) {
  using namespace std::chrono;
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division in C++ truncates toward zero, so times before 1970 leave negative remainders.
  // Borrowing one second here, and one day below, makes both remainders non-negative. For micros =
  // -1, secs becomes -1 and frac 999999, then days becomes -1 and rem 86399, which prints
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Pads to six digits before the zeros are trimmed, so 50000 microseconds become ".050000" and
    // then ".05". The trimming loop stops at a nonzero digit because frac is not 0 here.
    std::snprintf(f, sizeof(f), ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// Reads one list cell, which the caller has already found to be non-null. child_type must match
// the child vector's real layout, since the data pointer is cast by it; whatever is neither BIGINT
// nor DOUBLE is read as a string.
Result<NativeValue> ListValue(duckdb_vector v, idx_t row, duckdb_type child_type) {
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(v));
  duckdb_vector child = duckdb_list_vector_get_child(v);
  NativeList out;
  for (idx_t i = 0; i < entries[row].length; ++i) {
    // The elements of all rows lie one after another in a single child vector. If row 0 holds two
    // elements and row 1 holds three, row 1 has offset 2 and reads child positions 2, 3 and 4.
    idx_t k = entries[row].offset + i;
    // Each element is made in its place: no temporary value to move from.
    auto& element = out.emplace_back().v;
    // A null element stays in the list as the empty value it was created with, so the positions
    // and the length of the list are kept.
    if (!IsValid(child, k)) continue;
    switch (child_type) {
      case DUCKDB_TYPE_BIGINT: element.emplace<int64_t>(static_cast<int64_t*>(duckdb_vector_get_data(child))[k]); break;
      case DUCKDB_TYPE_DOUBLE: element.emplace<double>(static_cast<double*>(duckdb_vector_get_data(child))[k]); break;
      default: element.emplace<std::string>(StringAt(child, k)); break;
    }
  }
  return NativeValue{std::move(out)};
}

// One column value of a native row, by the column's type name.
Result<NativeValue> CellValue(const std::string& type, duckdb_vector v, idx_t row) {
  // Each branch tests this before it uses the data, because the slot of a null row holds no
  // meaningful value.
  const bool valid = IsValid(v, row);
  void* data = duckdb_vector_get_data(v);
  if (type == "INT" || type == "INT4" || type == "INTEGER") {
    return valid ? NativeValue{int64_t{static_cast<int32_t*>(data)[row]}} : NativeValue{};
  }
  if (type == "BIGINT") return valid ? NativeValue{static_cast<int64_t*>(data)[row]} : NativeValue{};
  if (type == "UINTEGER") return valid ? NativeValue{int64_t{static_cast<uint32_t*>(data)[row]}} : NativeValue{};
  if (type == "HUGEINT") {
    if (!valid) return NativeValue{};
    duckdb_hugeint h = static_cast<duckdb_hugeint*>(data)[row];
    // A 128-bit value fits in int64 when its upper half is merely the sign extension of the lower
    // half. 2^63 has upper 0 and lower 2^63, so it is refused; -1 has upper -1 and lower 2^64-1,
    // and casting the lower half gives -1 again.
    const bool fits = (h.upper == 0 && h.lower <= static_cast<uint64_t>(INT64_MAX)) ||
                      (h.upper == -1 && h.lower >= (uint64_t{1} << 63));
    if (!fits) return errors::New("HUGEINT value out of the signed 64-bit range");
    return NativeValue{static_cast<int64_t>(h.lower)};
  }
  if (type == "BOOL" || type == "BOOLEAN") return valid ? NativeValue{static_cast<bool*>(data)[row]} : NativeValue{};
  if (type == "DOUBLE" || type == "FLOAT64") {
    return valid ? NativeValue{static_cast<double*>(data)[row]} : NativeValue{};
  }
  if (type == "TEXT" || type == "VARCHAR") return valid ? NativeValue{StringAt(v, row)} : NativeValue{};
  if (type == "UUID") return valid ? NativeValue{UUIDText(static_cast<duckdb_hugeint*>(data)[row])} : NativeValue{};
  if (type == "TIMESTAMP" || type == "TIMESTAMPTZ") {
    return valid ? NativeValue{TimestampText(static_cast<int64_t*>(data)[row])} : NativeValue{};
  }
  if (type == "SQLNULL") return NativeValue{};
  if (type == "BIGINT[]" || type == "DOUBLE[]" || type == "VARCHAR[]") {
    if (!valid) return NativeValue{};
    duckdb_type ct = type == "BIGINT[]" ? DUCKDB_TYPE_BIGINT : type == "DOUBLE[]" ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_VARCHAR;
    return ListValue(v, row, ct);
  }
  // The type decides this, not the value, so a null in a column of such a type, DECIMAL or DATE
  // for example, is an error as well.
  return errors::New("unsupported database column type '" + type + "'");
}

// Streams a query result as batches of rows. Make runs the query and records the column names and
// types once; NextChunk then moves a cursor, chunk_ and row_, through DuckDB's chunks. The cursor
// survives between calls, so batch size and chunk size are independent of each other.
class NativeRows final : public NativeRowTableAccessor {
 public:
  ~NativeRows() override { Close(); }

  static Result<std::unique_ptr<NativeRows>> Make(const Context& ctx, render::Database& db, const std::string& text,
                                                  int64_t rows_per_batch, const std::string& schema,
                                                  bool select_only) {
    // Puts the query text into errors from opening the connection and from starting the query
    // alike.
    auto fail = [&](const Error& e) {
      return errors::Wrap("failed to execute query '" + text + "'", e);
    };
    auto conn = ClientConn::Open(ctx, db, schema, select_only);
    if (!conn.ok()) return fail(conn.error());
    auto res = StreamingResult::Run(ctx, *conn, text, {});
    if (!res.ok()) return fail(res.error());
    auto out = std::unique_ptr<NativeRows>(new NativeRows());
    out->result_ = std::move(*res);
    out->rows_per_batch_ = rows_per_batch;
    duckdb_result* r = out->result_->res();
    idx_t n = duckdb_column_count(r);
    // types_ and cols_ are filled together and share one index, which NextChunk relies on when it
    // pairs a cell with its type and name.
    for (idx_t i = 0; i < n; ++i) {
      duckdb_logical_type t = duckdb_column_logical_type(r, i);
      out->types_.push_back(TypeName(t));
      duckdb_destroy_logical_type(&t);
      const char* name = duckdb_column_name(r, i);
      out->cols_.push_back({name != nullptr ? name : ""});
    }
    return out;
  }

  size_t ColumnCount() const override { return cols_.size(); }
  ColumnDescription Column(size_t i) const override { return cols_.at(i); }
  TableFormat Format() const override { return kFormatNativeRows; }

  Result<std::vector<NativeRow>> NextChunk() override {
    if (eof_ || !result_) return ErrEndOfData();
    // A batch size of zero or less means the default of 4096 rows.
    const int64_t batch = rows_per_batch_ > 0 ? rows_per_batch_ : 4096;
    std::vector<NativeRow> rows;
    while (static_cast<int64_t>(rows.size()) < batch) {
      // Fetches the next chunk when there is none or the current one is used up. The old chunk is
      // freed first, and the loop then tests the size again, so a chunk without rows is skipped.
      // With a batch of 3000 and chunks of 2048 rows, one batch takes 2048 rows from the first and
      // 952 from the second.
      if (chunk_ == nullptr || row_ >= duckdb_data_chunk_get_size(chunk_)) {
        if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
        chunk_ = nullptr;
        row_ = 0;
        auto c = result_->Fetch();
        if (!c.ok()) return errors::Wrap("row iteration error", c.error());
        // The result has ended. Rows gathered so far still go out as a shorter last batch; the end
        // is reported by a call that finds no rows at all.
        if (*c == nullptr) break;
        chunk_ = *c;
        continue;
      }
      NativeRow row;
      for (size_t col = 0; col < cols_.size(); ++col) {
        auto v = CellValue(types_[col], duckdb_data_chunk_get_vector(chunk_, col), row_);
        if (!v.ok()) return errors::Wrap("failed to read row", v.error());
        // Rows are keyed by column name, so when two columns share a name the later one wins and
        // the row has fewer entries than ColumnCount reports.
        row.insert_or_assign(cols_[col].Name, std::move(*v));
      }
      rows.push_back(std::move(row));
      ++row_;
    }
    if (rows.empty()) {
      eof_ = true;
      return ErrEndOfData();
    }
    return rows;
  }

  // May be called repeatedly, and the destructor calls it too. The chunk is released before the
  // result it came from. With result_ empty, a later NextChunk reports the end of data.
  Error Close() override {
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = nullptr;
    result_.reset();
    return nullptr;
  }

 private:
  NativeRows() = default;
  std::unique_ptr<StreamingResult> result_;
  std::vector<std::string> types_;
  std::vector<ColumnDescription> cols_;
  int64_t rows_per_batch_ = 0;
  bool eof_ = false;
  duckdb_data_chunk chunk_ = nullptr;
  idx_t row_ = 0;
};

// Converts one value, recursing into lists. On an error `out` may be partly filled, so the caller
// has to discard it.
Error ToProtoValue(const NativeValue& in, google::protobuf::Value* out) {
  return std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->set_null_value(google::protobuf::NULL_VALUE);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          // A protobuf Value holds numbers as doubles, so integers are exact up to 2^53 in
          // magnitude; 9007199254740993 comes out as 9007199254740992.
          out->set_number_value(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Protobuf string fields must be valid UTF-8. The message gives the length and leaves
          // out the bytes, which would make the error text itself invalid.
          if (!util::IsValidUTF8(v)) return errors::New("invalid UTF-8 in string: " + std::to_string(v.size()) + " bytes");
          out->set_string_value(v);
        } else {
          // Asking for the mutable list already marks the value as a list, so an empty list stays
          // an empty list and does not become an unset value.
          auto* list = out->mutable_list_value();
          for (const auto& e : v) {
            if (Error err = ToProtoValue(e, list->add_values())) return err;
          }
        }
        return nullptr;
      },
      in.v);
}

// Wraps a native accessor that it owns and converts batch by batch, so each Struct batch has as
// many rows as the native batch behind it. Columns and closing are passed straight through.
class ProtoRows final : public ProtoStructTableAccessor {
 public:
  explicit ProtoRows(std::unique_ptr<NativeRowTableAccessor> native) : native_(std::move(native)) {}
  size_t ColumnCount() const override { return native_->ColumnCount(); }
  ColumnDescription Column(size_t i) const override { return native_->Column(i); }
  TableFormat Format() const override { return kFormatProtobufStruct; }
  Error Close() override { return native_->Close(); }

  Result<std::vector<google::protobuf::Struct>> NextChunk() override {
    auto rows = native_->NextChunk();
    // Passes the error on unwrapped, so the end-of-data error reaches the caller as the native
    // accessor gave it.
    if (!rows.ok()) return rows.error();
    std::vector<google::protobuf::Struct> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      google::protobuf::Struct s;
      for (const auto& [k, v] : row) {
        google::protobuf::Value pv;
        if (Error err = ToProtoValue(v, &pv)) return errors::Wrap("failed to convert row to protobuf struct", err);
        (*s.mutable_fields())[k] = std::move(pv);
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::unique_ptr<NativeRowTableAccessor> native_;
};
}  // namespace

Result<std::unique_ptr<NativeRowTableAccessor>> NewNativeRowTableAccessor(const Context& ctx, render::Database& db,
                                                                          const std::string& text,
                                                                          int64_t rows_per_batch,
                                                                          const std::string& session_schema,
                                                                          bool select_only) {
  auto r = NativeRows::Make(ctx, db, text, rows_per_batch, session_schema, select_only);
  if (!r.ok()) return r.error();
  return std::unique_ptr<NativeRowTableAccessor>(std::move(*r));
}

Result<std::unique_ptr<ProtoStructTableAccessor>> NewProtoStructTableAccessor(const Context& ctx,
                                                                              render::Database& db,
                                                                              const std::string& text,
                                                                              int64_t rows_per_batch,
                                                                              const std::string& session_schema,
                                                                              bool select_only) {
  // Struct rows default to batches of 64 here, so the native default of 4096 does not apply on
  // this path.
  auto native = NewNativeRowTableAccessor(ctx, db, text, rows_per_batch > 0 ? rows_per_batch : 64, session_schema,
                                          select_only);
  if (!native.ok()) return native.error();
  return std::unique_ptr<ProtoStructTableAccessor>(new ProtoRows(std::move(*native)));
}

}  // namespace lumetra::query
