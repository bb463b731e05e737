#include "quarv-cli/tools-builtin/colquill/colquill.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>

#include "parquet/direct_writer.h"
#include "parquet/table_writer.h"
#include "quarv-cli/tools-builtin/toolsupport/arrowschema.h"
#include "quarv-cli/tools-builtin/toolsupport/batchedwriter.h"
#include "quarv-cli/tools-builtin/toolsupport/flags.h"
#include "quarv-cli/tools-builtin/toolsupport/text.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::tools::colquill {

namespace pq = corlith::parquet;

namespace {

// The end of input met before any byte of a read, and within one.
const Error& EndOfInputError() {
  static const Error& error = errors::Immortal(errors::New("EOF"));
  return error;
}

Error EndOfInput(bool got_any) { return got_any ? errors::New("unexpected EOF") : EndOfInputError(); }

template <typename T>
T LittleEndian(const char* bytes) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v = static_cast<T>(v | (static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i)));
  }
  return v;
}

Result<uint16_t> ReadU16(InputReader& in) {
  char b[2];
  if (Error err = in.ReadFull(b, 2)) return err;
  return LittleEndian<uint16_t>(b);
}

Result<uint16_t> ReadCount(InputReader& in, const std::string& what) {
  auto count = ReadU16(in);
  if (!count.ok()) return errors::Wrap("read " + what + " count", count.error());
  if (*count > kCountLimit) {
    return errors::New(what + " count " + std::to_string(*count) + " exceeds limit " + std::to_string(kCountLimit));
  }
  return *count;
}

Result<std::string> ReadShortString(InputReader& in) {
  auto length = ReadU16(in);
  if (!length.ok()) return length.error();
  std::string text;
  if (Error err = in.ReadInto(text, *length)) return err;
  if (!ValidUTF8(text)) return errors::New("value is not valid UTF-8");
  return text;
}

// A text above this size does not keep its storage for the next row.
constexpr size_t kKeptTextCapacity = size_t{1} << 20;

// Reads one value of column `column` into `row`.
Error ReadValue(InputReader& in, uint8_t code, size_t column, RowValues& row) {
  switch (code) {
    case 1: {
      char b[4];
      if (Error err = in.ReadFull(b, 4)) return err;
      row.numbers[column] = static_cast<int32_t>(LittleEndian<uint32_t>(b));
      return nullptr;
    }
    case 2: {
      char b[8];
      if (Error err = in.ReadFull(b, 8)) return err;
      row.numbers[column] = static_cast<int64_t>(LittleEndian<uint64_t>(b));
      return nullptr;
    }
    case 3: {
      char b[4];
      if (Error err = in.ReadFull(b, 4)) return err;
      std::string& text = row.texts[column];
      if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
      text.clear();
      if (Error err = in.ReadInto(text, LittleEndian<uint32_t>(b))) return err;
      if (!ValidUTF8(text)) return errors::New("value is not valid UTF-8");
      return nullptr;
    }
    default:
      return errors::New("unsupported type " + std::to_string(code));
  }
}

const char* ArrowFormat(uint8_t code) { return code == 1 ? "i" : code == 2 ? "l" : "u"; }

pq::column_type_t ColumnType(uint8_t code) {
  return code == 1 ? pq::column_type_t::int32 : code == 2 ? pq::column_type_t::int64 : pq::column_type_t::utf8;
}

// The rows on their way into the Parquet writer, which writes every column
// REQUIRED, as the Arrow schema says, and texts with the STRING logical type.
class ParquetStreamWriter {
 public:
  explicit ParquetStreamWriter(std::unique_ptr<pq::direct_writer_t> writer) : writer_(std::move(writer)) {}

  pq::direct_writer_t& table() { return *writer_; }

  Error Close() { return StatusError(writer_->close()); }

 private:
  std::unique_ptr<pq::direct_writer_t> writer_;
};

Result<std::unique_ptr<ParquetStreamWriter>> NewParquetStreamWriter(std::shared_ptr<pq::output_file_t> output,
                                                                     const Schema& schema) {
  std::vector<ArrowField> fields;
  std::vector<pq::column_spec_t> columns;
  for (const WireColumn& c : schema.columns) {
    fields.push_back({c.name, ArrowFormat(c.typeCode), false});
    columns.push_back({c.name, ColumnType(c.typeCode), false});
  }
  auto arrow_schema = ArrowSchemaValue(fields, schema.metadata);
  if (!arrow_schema.ok()) return arrow_schema.error();
  pq::direct_properties_t properties;
  properties.compression = pq::compression_t::snappy;
  properties.row_group_length = kRowGroupRows;
  properties.key_value_metadata = schema.metadata;
  properties.key_value_metadata.emplace_back(std::string(kArrowSchemaKey), *arrow_schema);
  auto writer = pq::direct_writer_t::open(std::move(output), std::move(columns), std::move(properties));
  if (!writer.is_ok()) return StatusError(writer.status());
  return std::make_unique<ParquetStreamWriter>(writer.take());
}

// Rows a room takes before they are committed, and the input bytes after
// which the room is committed even when it has room for more: the texts are
// held in the writer until their rows are committed, and a commit is where
// the writer ends pages and row groups, so long texts are committed often.
constexpr size_t kCommitRows = size_t{1} << 16;
constexpr size_t kCommitBytes = size_t{4} << 20;

// Where the values of one column go in the room being filled.
struct ColumnTarget {
  uint8_t code = 0;
  int32_t* int32s = nullptr;
  int64_t* int64s = nullptr;
  // Texts: the column's texts of the rows taken from the buffer so far,
  // which point into the buffer until they go to the writer.
  std::vector<std::string_view> texts;
  std::string_view text;
};

// Takes a row from `bytes` when all of it is there and its texts are UTF-8:
// its numbers go to row `at` of their arrays, its texts to the texts taken,
// and its length to `used`. Any other row is left to ReadRow, which reports
// what is wrong (the numbers of its first columns may be in row `at`, to be
// overwritten).
bool TakeBufferedRowInto(const char* p, size_t left, std::vector<ColumnTarget>& targets, size_t at, size_t& used) {
  const size_t size = left;
  for (ColumnTarget& t : targets) {
    switch (t.code) {
      case 1:
        if (left < 4) return false;
        t.int32s[at] = static_cast<int32_t>(LittleEndian<uint32_t>(p));
        p += 4;
        left -= 4;
        break;
      case 2:
        if (left < 8) return false;
        t.int64s[at] = static_cast<int64_t>(LittleEndian<uint64_t>(p));
        p += 8;
        left -= 8;
        break;
      default: {
        if (left < 4) return false;
        const uint32_t length = LittleEndian<uint32_t>(p);
        if (left - 4 < length) return false;
        t.text = std::string_view(p + 4, length);
        if (!ValidUTF8(t.text)) return false;
        p += 4 + static_cast<size_t>(length);
        left -= 4 + static_cast<size_t>(length);
        break;
      }
    }
  }
  for (ColumnTarget& t : targets) {
    if (t.code == 3) t.texts.push_back(t.text);
  }
  used = size - left;
  return true;
}

// The rows go into the writer in place, room by room: numbers into its
// arrays, texts together for the rows taken whole from the input buffer (and
// one by one for a row read across buffers); a room is committed when it is
// full, and at the end of the rows or a failure with the rows read whole
// before it.
Error StreamRows(InputReader& in, const std::vector<WireColumn>& columns, ParquetStreamWriter& writer) {
  pq::direct_writer_t& w = writer.table();
  RowValues row;
  std::vector<ColumnTarget> targets(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) targets[i].code = columns[i].typeCode;
  int64_t index = 0;
  const auto write_failure = [&](const pq::status_t& status, int64_t at) {
    return errors::Wrap("write row " + std::to_string(at), StatusError(status));
  };
  while (true) {
    auto room = w.room_in_place();
    if (!room.is_ok()) return write_failure(room.status(), index);
    const size_t room_rows = std::min(room.value(), kCommitRows);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].typeCode == 3) continue;
      const pq::column_type_t type = ColumnType(columns[i].typeCode);
      auto values = w.values_in_place(i, type);
      if (!values.is_ok()) return write_failure(values.status(), index);
      targets[i].int32s = static_cast<int32_t*>(values.value());
      targets[i].int64s = static_cast<int64_t*>(values.value());
    }
    size_t filled = 0;
    size_t taken_bytes = 0;
    Error failure;
    bool ended = false;
    while (filled < room_rows && taken_bytes < kCommitBytes) {
      // Whole rows straight from the buffer.
      const std::string_view bytes = in.Buffered();
      size_t consumed = 0;
      const int64_t first_taken = index;
      while (filled < room_rows && taken_bytes + consumed < kCommitBytes) {
        size_t used = 0;
        if (!TakeBufferedRowInto(bytes.data() + consumed, bytes.size() - consumed, targets, filled, used)) break;
        consumed += used;
        ++filled;
        ++index;
      }
      taken_bytes += consumed;
      for (size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].texts.empty()) continue;
        if (pq::status_t s = w.texts_in_place(i, targets[i].texts); !s.is_ok()) return write_failure(s, first_taken);
        targets[i].texts.clear();
      }
      // The texts are in the writer before the next read.
      in.Consume(consumed);
      if (filled == room_rows || taken_bytes >= kCommitBytes) break;
      // A row across buffers (or one that is not whole or not UTF-8, which
      // ReadRow reports).
      bool present = false;
      if (Error err = ReadRow(in, columns, row, present)) {
        failure = errors::Wrap("read row " + std::to_string(index), err);
        break;
      }
      if (!present) {
        ended = true;
        break;
      }
      for (size_t i = 0; i < columns.size(); ++i) {
        switch (columns[i].typeCode) {
          case 1:
            targets[i].int32s[filled] = static_cast<int32_t>(row.numbers[i]);
            break;
          case 2:
            targets[i].int64s[filled] = row.numbers[i];
            break;
          default:
            if (pq::status_t s = w.text_in_place(i, row.texts[i]); !s.is_ok()) return write_failure(s, index);
            taken_bytes += row.texts[i].size();
            break;
        }
      }
      ++filled;
      ++index;
    }
    if (pq::status_t s = w.commit_in_place(filled); !s.is_ok()) return write_failure(s, index - 1);
    if (failure) return failure;
    if (ended) return nullptr;
  }
}

Error WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = util::RetryOnEINTR([&] { return ::write(fd, data, n); });
    if (w < 0) return errors::New(std::strerror(errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

}  // namespace

Error InputReader::Fill() {
  begin_ = 0;
  end_ = 0;
  const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd_, buffer_, sizeof buffer_); });
  if (n < 0) return errors::New(std::strerror(errno));
  end_ = static_cast<size_t>(n);
  return nullptr;
}

Error InputReader::ReadFullSlow(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (begin_ == end_) {
      if (Error err = Fill()) return err;
      if (end_ == 0) return EndOfInput(done > 0);
    }
    const size_t take = std::min(n - done, end_ - begin_);
    std::memcpy(out + done, buffer_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return nullptr;
}

Error InputReader::ReadInto(std::string& out, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    if (begin_ == end_) {
      if (Error err = Fill()) return err;
      if (end_ == 0) return EndOfInput(done > 0);
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, end_ - begin_));
    out.append(buffer_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return nullptr;
}

Result<Schema> ReadSchema(InputReader& in) {
  char magic[4];
  if (Error err = in.ReadFull(magic, 4)) return err;
  if (std::memcmp(magic, "QUVP", 4) != 0) return errors::New("invalid protocol magic");
  auto version = ReadU16(in);
  if (!version.ok()) return version.error();
  if (*version != kProtocolVersion) return errors::New("unsupported protocol version " + std::to_string(*version));

  Schema schema;
  auto metadata_count = ReadCount(in, "metadata");
  if (!metadata_count.ok()) return metadata_count.error();
  std::set<std::string> keys;
  for (uint16_t i = 0; i < *metadata_count; ++i) {
    auto key = ReadShortString(in);
    if (!key.ok()) return errors::Wrap("read metadata key", key.error());
    auto value = ReadShortString(in);
    if (!value.ok()) return errors::Wrap("read metadata value", value.error());
    if (key->empty()) return errors::New("metadata keys must not be empty");
    if (!keys.insert(*key).second) return errors::New("duplicate metadata key " + Quote(*key));
    schema.metadata.emplace_back(std::move(*key), std::move(*value));
  }

  auto column_count = ReadCount(in, "column");
  if (!column_count.ok()) return column_count.error();
  if (*column_count == 0) return errors::New("schema must contain at least one column");
  std::set<std::string> names;
  for (uint16_t i = 0; i < *column_count; ++i) {
    auto name = ReadShortString(in);
    if (!name.ok()) return errors::Wrap("read column name", name.error());
    if (name->empty()) return errors::New("column names must not be empty");
    if (!names.insert(*name).second) return errors::New("duplicate column name " + Quote(*name));
    char code = 0;
    if (Error err = in.ReadFull(&code, 1)) return errors::Wrap("read type for column " + Quote(*name), err);
    const auto type = static_cast<uint8_t>(code);
    if (type < 1 || type > 3) {
      return errors::New("unsupported type " + std::to_string(type) + " for column " + Quote(*name));
    }
    schema.columns.push_back({std::move(*name), type});
  }
  return schema;
}

Error ReadRow(InputReader& in, const std::vector<WireColumn>& columns, RowValues& row, bool& present) {
  present = false;
  row.numbers.resize(columns.size());
  row.texts.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (Error err = ReadValue(in, columns[i].typeCode, i, row)) {
      // A read of the first value that met the end of input before any of
      // its own bytes: the stream is over (a text whose length came but
      // whose bytes did not counts as well; the partial row is dropped).
      if (i == 0 && err == EndOfInputError()) return nullptr;
      return errors::Wrap("column " + Quote(columns[i].name), err);
    }
  }
  present = true;
  return nullptr;
}

Error Run(int input_fd, int ack_fd, const std::string& output_path, int64_t batch_size) {
  InputReader in(input_fd);
  auto schema = ReadSchema(in);
  if (!schema.ok()) return errors::Wrap("read schema", schema.error());

  auto output = pq::output_file_t::create(output_path);
  if (!output.is_ok()) return errors::Wrap("create output", StatusError(output.status()));
  std::shared_ptr<pq::output_file_t> file = output.take();

  // The rows reach the writer room by room, whatever the batch size.
  (void)batch_size;
  auto writer = NewParquetStreamWriter(file, *schema);
  if (!writer.ok()) return errors::Wrap("initialize parquet writer", writer.error());

  const char ack = 0x01;
  if (Error err = WriteAll(ack_fd, &ack, 1)) {
    if (!(*writer)->Close()) (void)file->publish();
    return errors::Wrap("write readiness acknowledgement", err);
  }

  Error streamed = StreamRows(in, schema->columns, **writer);
  // The rows read so far complete the file, also after a failed row.
  Error closed = (*writer)->Close();
  Error published = closed ? nullptr : StatusError(file->publish());
  if (streamed) return streamed;
  if (closed) return errors::Wrap("close parquet writer", closed);
  if (published) return errors::Wrap("close output", published);
  return nullptr;
}

int Main(int argc, char** argv) {
  std::signal(SIGINT, SIG_IGN);
  CLI::App app("Writes a Parquet file from the QUVP row stream on standard input.", "colquill");
  app.prefix_command();
  std::string output;
  int64_t batch = 1024;
  app.add_option("--output", output, "Parquet output path");
  app.add_option("--batch", batch, "Arrow record batch size");
  try {
    ParseFlags(app, argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cerr << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help();
    return 2;
  }
  auto fatal = [](const std::string& message) {
    std::fprintf(stderr, "colquill: %s\n", message.c_str());
    return 1;
  };
  if (output.empty()) return fatal("--output must be specified");
  if (batch <= 0) return fatal("--batch must be greater than zero");
  if (Error err = Run(STDIN_FILENO, STDOUT_FILENO, output, batch)) return fatal(err->Text());
  return 0;
}

}  // namespace lumetra::tools::colquill
