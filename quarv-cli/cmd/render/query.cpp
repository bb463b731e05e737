// `render query`: the answer stream of the daemon's Query call, read as an
// Arrow IPC stream and printed as a table or a JSON result object.

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/render/render.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/termtable/termtable.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/arrowipc/format.h"
#include "quarv-engine/query/arrowipc/jsonform.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::rendercmd {

namespace {

constexpr const char* kCouldNotQuery =
    "Could not query the render data. Check that the data is in the right location,\n\t\tthat file paths and "
    "settings are correct, and that your network and permissions are sufficient for remote \n\t\tfiles. If the "
    "issue continues, contact support.";
constexpr const char* kQueryFailed = "An error occurred while querying the render data.";
// The gRPC status code NOT_FOUND.
constexpr uint32_t kStatusNotFound = 5;

// A synchronous in-memory pipe: a write returns once the reading side has
// taken all of its bytes. When the reading side stops early, later writes
// drop their bytes at once, so the writing side never waits for a reader
// that is gone.
class BytePipe {
 public:
  void Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (read_closed_ || data.empty()) return;
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    pending_ = {};
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    cv_.notify_all();
  }
  // Up to `n` bytes; 0 once the writing side has closed.
  size_t Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_; });
    const size_t k = std::min(n, pending_.size());
    if (k == 0) return 0;
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    if (pending_.empty()) cv_.notify_all();
    return k;
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

// Go-style %T of a chunk's variant.
std::string ChunkTypeName(const ::quarv::TableChunk& chunk) {
  switch (chunk.chunk_case()) {
    case ::quarv::TableChunk::kStructChunk: return "*quarv.TableChunk_StructChunk";
    case ::quarv::TableChunk::kBinaryChunk: return "*quarv.TableChunk_BinaryChunk";
    default: break;
  }
  return "<nil>";
}

Error CheckDescription(const ::quarv::QueryResponse& first) {
  if (!first.has_description()) return errors::New("missing table description in response");
  if (!first.description().has_columns()) return errors::New("missing column descriptions in response");
  return nullptr;
}

// Reads the Arrow stream of the pipe, handing every record batch with rows
// to `each`; the reading side is closed when it stops.
Error ReadBatches(BytePipe& pipe,
                  const std::function<Error(const query::arrowipc::RecordBatch&)>& each) {
  query::arrowipc::StreamReader reader([&pipe](char* buf, size_t n) -> Result<size_t> { return pipe.Read(buf, n); });
  Error err = reader.Open();
  while (!err) {
    auto batch = reader.Next();
    if (!batch.ok()) {
      err = batch.error();
      break;
    }
    if (!*batch) break;
    if ((*batch)->num_rows == 0) continue;
    err = each(**batch);
  }
  pipe.CloseRead();
  return err;
}

// What both writers share: the pipe, the reader task and its outcome.
class PipedWriter : public ChunkWriterCloser {
 public:

  Error WriteChunk(const ::quarv::TableChunk& chunk) override {
    if (chunk.chunk_case() != ::quarv::TableChunk::kBinaryChunk) {
      return errors::New("wrong chunk type received while writing arrow chunk: " + ChunkTypeName(chunk));
    }
    pipe_.Write(chunk.binary_chunk().bytes());
    return nullptr;
  }

 protected:
  // Starts the reader task; `read` gives the task's outcome.
  void Start(std::function<Error()> read) {
    task_ = std::thread([this, read = std::move(read)] { done_.set_value(read()); });
  }
  // Ends the stream and waits for the reader task's outcome.
  Error Finish() {
    pipe_.CloseWrite();
    Error err = result_.get();
    task_.join();
    return err;
  }

  // For a writer dropped without Close: ends the stream and waits for the
  // task, which uses the derived writer's members.
  void Stop() {
    pipe_.CloseWrite();
    if (task_.joinable()) task_.join();
  }

  BytePipe pipe_;

 private:
  std::promise<Error> done_;
  std::future<Error> result_ = done_.get_future();
  std::thread task_;
};

// A JSON value in another of the library's JSON types, every number a
// double. Objects are rebuilt key by key, so converting to nlohmann::json
// sorts the keys and converting from it keeps that order.
template <typename To, typename From>
To Convert(const From& v) {
  if (v.is_object()) {
    To o = To::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Convert<To>(it.value());
    return o;
  }
  if (v.is_array()) {
    To a = To::array();
    for (const auto& e : v) a.push_back(Convert<To>(e));
    return a;
  }
  if (v.is_number()) return v.template get<double>();
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_boolean()) return v.template get<bool>();
  return nullptr;
}

// A value of the reader's JSON form as a row holds it: every number a
// double, the keys of nested objects in ascending byte order.
util::OrderedJSON RowValue(util::OrderedJSON&& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_structured()) return Convert<util::OrderedJSON>(Convert<nlohmann::json>(v));
  return std::move(v);
}

// The cells of the writers below come straight from the columns for the
// common types and through the reader's JSON form for the others; both
// give the text RowValue(ValueJSON(...)) is shown or written as.

using query::arrowipc::Array;

// An integer column's value as the double a row holds.
double IntValue(const Array& a, int64_t i) {
  const auto& t = a.field->type;
  if (!t.is_signed && t.bit_width == 64) return static_cast<double>(a.UInt(i));
  return static_cast<double>(a.Int(i));
}

// Whether an integer column's value is exact as a double below `limit` in
// magnitude, and then the value.
bool SmallInt(const Array& a, int64_t i, int64_t limit, int64_t* v) {
  const auto& t = a.field->type;
  if (!t.is_signed && t.bit_width == 64) {
    const uint64_t u = a.UInt(i);
    if (u >= static_cast<uint64_t>(limit)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  *v = a.Int(i);
  return *v > -limit && *v < limit;
}

// Adds value `i` of `a` to the row being built, as the table shows it.
void AddTableCell(termtable::Table& t, const Array& a, int64_t i) {
  using namespace query::arrowipc::format;
  if (a.IsNull(i)) return t.AddCell("<nil>", false);
  if (a.field->dictionary_id) return AddTableCell(t, *a.dictionary, a.DictionaryIndex(i));
  char buf[termtable::kNumberChars];
  switch (a.field->type.tag) {
    case kTagBool: return t.AddCell(a.Bool(i) ? "true" : "false", false);
    case kTagInt: {
      // Below a million a whole number shows its digits.
      int64_t v;
      if (SmallInt(a, i, 1000000, &v)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return t.AddCell(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), true);
      }
      return t.AddCell(std::string_view(buf, termtable::FormatNumberTo(IntValue(a, i), buf)), true);
    }
    case kTagFloatingPoint: {
      const double v = a.Float(i);
      // The reader gives these as texts.
      if (std::isnan(v)) return t.AddCell("NaN", false);
      if (std::isinf(v)) return t.AddCell(v > 0 ? "+Inf" : "-Inf", false);
      return t.AddCell(std::string_view(buf, termtable::FormatNumberTo(v, buf)), true);
    }
    case kTagUtf8:
    case kTagLargeUtf8: return t.AddCell(a.Bytes(i), false);
    default: break;
  }
  const util::OrderedJSON v = RowValue(query::arrowipc::ValueJSON(a, i));
  t.AddCell(termtable::FormatCell(v), v.is_number());
}

// Appends value `i` of `a` as the JSON text of the row value.
Error AppendJSONCell(std::string& out, const Array& a, int64_t i) {
  using namespace query::arrowipc::format;
  if (a.IsNull(i)) {
    out += "null";
    return nullptr;
  }
  if (a.field->dictionary_id) return AppendJSONCell(out, *a.dictionary, a.DictionaryIndex(i));
  switch (a.field->type.tag) {
    case kTagBool: out += a.Bool(i) ? "true" : "false"; return nullptr;
    case kTagInt: {
      // Up to 2^53 a whole number is written as its digits.
      int64_t v;
      if (SmallInt(a, i, (int64_t{1} << 53) + 1, &v)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        return nullptr;
      }
      return util::AppendJSONNumber(out, IntValue(a, i));
    }
    case kTagFloatingPoint: {
      const double v = a.Float(i);
      if (std::isnan(v)) {
        out += "\"NaN\"";
        return nullptr;
      }
      if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
        return nullptr;
      }
      return util::AppendJSONNumber(out, v);
    }
    case kTagUtf8:
    case kTagLargeUtf8: util::AppendJSONString(out, a.Bytes(i)); return nullptr;
    default: break;
  }
  return util::AppendJSON(out, RowValue(query::arrowipc::ValueJSON(a, i)));
}

class ArrowIPCPrettyTableWriter final : public PipedWriter {
 public:
  ArrowIPCPrettyTableWriter(const ::quarv::TableDescription& d, std::ostream& out) : out_(out) {
    for (const auto& c : d.columns().columns()) names_.push_back(c.name());
    if (d.has_command()) table_.SetTitle(d.command());
    table_.SetHeader(names_);
    Start([this] {
      return ReadBatches(pipe_, [this](const query::arrowipc::RecordBatch& batch) -> Error {
        // The cells straight from the columns, in description order: each
        // the value of the last column of its name (as in the batch's rows),
        // absent when the batch has no column of that name.
        std::map<std::string, size_t> last;
        for (size_t i = 0; i < batch.columns.size(); ++i) last[batch.columns[i].field->name] = i;
        std::vector<const query::arrowipc::Array*> cols;
        for (const auto& name : names_) {
          auto it = last.find(name);
          cols.push_back(it != last.end() ? &batch.columns[it->second] : nullptr);
        }
        for (int64_t r = 0; r < batch.num_rows; ++r) {
          for (const auto* c : cols) {
            if (c != nullptr) {
              AddTableCell(table_, *c, r);
            } else {
              table_.AddCell("<nil>", false);
            }
          }
          table_.EndRow();
        }
        return nullptr;
      });
    });
  }
  ~ArrowIPCPrettyTableWriter() override { Stop(); }
  Error Close() override {
    Error err = Finish();
    table_.Print(out_);  // the rows read before a failure too
    return err;
  }

 private:
  std::ostream& out_;
  std::vector<std::string> names_;
  termtable::Table table_;
};

// The rows are written as text while the stream is read; the result
// object is printed once the whole stream has been read without error, as
// its row count comes before the rows.
class ArrowIPCJSONWriter final : public PipedWriter {
 public:
  ArrowIPCJSONWriter(const ::quarv::TableDescription& d, std::ostream& out) : out_(out) {
    command_ = d.has_command() ? d.command() : "";
    for (const auto& c : d.columns().columns()) names_.push_back(c.name());
    Start([this]() -> Error {
      Error err = ReadBatches(pipe_, [this](const query::arrowipc::RecordBatch& batch) -> Error {
        AppendBatch(batch);
        return nullptr;
      });
      if (err) return err;
      if (encode_err_) return message::Wrap("cli.cmd.common.JSON_MARSHAL_FAILED", encode_err_);
      std::string head = "{\"command\":";
      util::AppendJSONString(head, command_);
      head += ",\"rowCount\":" + std::to_string(row_count_) + ",\"rows\":";
      std::string tail = ",\"rowsAsArray\":false,\"cols\":[";
      for (size_t i = 0; i < names_.size(); ++i) {
        tail += i > 0 ? ",{\"name\":" : "{\"name\":";
        util::AppendJSONString(tail, names_[i]);
        tail += '}';
      }
      tail += "]}";
      std::vector<std::string_view> data = {head};
      if (row_count_ == 0) {
        data.push_back("null");
      } else {
        data.push_back("[");
        data.insert(data.end(), blocks_.begin(), blocks_.end());
        data.push_back("]");
      }
      data.push_back(tail);
      return clijson::MarshalJSONCLIResponseText(data, out_, nullptr, "");
    });
  }
  ~ArrowIPCJSONWriter() override { Stop(); }
  Error Close() override { return Finish(); }

 private:
  // The rows of a batch as rowsFromRecord forms them, written as text.
  void AppendBatch(const query::arrowipc::RecordBatch& batch) {
    if (encode_err_) return;  // the stream is still read to its end
    // Each name once, in ascending byte order, with the last column of it.
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < batch.columns.size(); ++i) last[batch.columns[i].field->name] = i;
    std::vector<std::string> keys;  // "name": with the separator before it
    std::vector<const Array*> cols;
    for (const auto& [name, i] : last) {
      std::string key = keys.empty() ? "" : ",";
      util::AppendJSONString(key, name);
      key += ':';
      keys.push_back(std::move(key));
      cols.push_back(&batch.columns[i]);
    }
    for (int64_t r = 0; r < batch.num_rows; ++r) {
      std::string& out = Block();
      if (row_count_ > 0) out += ',';
      out += '{';
      for (size_t k = 0; k < cols.size(); ++k) {
        out += keys[k];
        if (Error err = AppendJSONCell(out, *cols[k], r)) {
          encode_err_ = err;
          return;
        }
      }
      out += '}';
      ++row_count_;
    }
  }

  // The block the next row goes into: the rows are kept in blocks of about
  // a mebibyte, so a large result is never copied to grow.
  std::string& Block() {
    constexpr size_t kBlock = size_t{1} << 20;
    if (blocks_.empty() || blocks_.back().size() >= kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock + kBlock / 8);
    }
    return blocks_.back();
  }

  std::ostream& out_;
  std::string command_;
  std::vector<std::string> names_;
  std::vector<std::string> blocks_;
  size_t row_count_ = 0;
  Error encode_err_;
};

}  // namespace

Result<std::vector<util::OrderedJSON>> rowsFromRecord(const query::arrowipc::RecordBatch& batch) {
  // Each name once, in ascending byte order, with the last column of it.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < batch.columns.size(); ++i) last[batch.columns[i].field->name] = i;
  std::vector<util::OrderedJSON> rows;
  for (int64_t r = 0; r < batch.num_rows; ++r) {
    util::OrderedJSON row = util::OrderedJSON::object();
    auto& members = row.get_ref<util::OrderedJSON::object_t&>();
    for (const auto& [name, i] : last) {
      members.emplace_back(name, RowValue(query::arrowipc::ValueJSON(batch.columns[i], r)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::unique_ptr<ChunkWriterCloser>> newArrowIPCPrettyTableWriter(const ::quarv::QueryResponse& first,
                                                                        std::ostream& out) {
  if (Error err = CheckDescription(first)) return err;
  return std::unique_ptr<ChunkWriterCloser>(std::make_unique<ArrowIPCPrettyTableWriter>(first.description(), out));
}

Result<std::unique_ptr<ChunkWriterCloser>> newArrowIPCJSONWriter(const ::quarv::QueryResponse& first,
                                                                 std::ostream& out) {
  if (Error err = CheckDescription(first)) return err;
  return std::unique_ptr<ChunkWriterCloser>(std::make_unique<ArrowIPCJSONWriter>(first.description(), out));
}

Error handleResponses(const std::vector<::quarv::QueryResponse>& answers, ::quarv::TableFormat,
                      const WriterFactory& factory, std::ostream& out) {
  std::unique_ptr<ChunkWriterCloser> writer;
  Error loop_err;
  for (const auto& a : answers) {
    if (!writer) {
      auto w = factory(a, out);
      if (!w.ok()) {
        loop_err = errors::Wrap("failed to create response handler", w.error());
        break;
      }
      writer = std::move(*w);
    }
    if (a.has_chunk()) {
      if (Error err = writer->WriteChunk(a.chunk())) {
        loop_err = errors::Wrap("failed to write chunk", err);
        break;
      }
    }
  }
  if (!writer) return loop_err;
  Error close_err = writer->Close();
  return errors::Join({loop_err, close_err});
}

Error executeQuery(client::ClientConnector& connector, service::render::QueryService& service,
                   const std::string& session_id, const std::string& sql, ::quarv::TableFormat format,
                   const WriterFactory& factory, std::ostream& out) {
  auto client = connectClient(connector);
  if (!client.ok()) return client.error();
  auto answers = service.ExecuteQuery(*client, session_id, format, sql);
  if (!answers.ok()) {
    // A render session's refusal or limit is a catalogue message of its own,
    // which says what to change; the advice about data locations and
    // networks does not apply to it.
    if (message::Message m = message::IsMessage(answers.error());
        m && m->Code().rfind("engine.render.session_query.", 0) == 0) {
      return answers.error();
    }
    // Neither does it to a session id the daemon does not know (a status
    // NOT_FOUND), whose error names the session.
    if (errors::Walk(answers.error(), [](const Error& e) {
          auto code = e->GrpcStatusCode();
          return code && *code == kStatusNotFound;
        })) {
      return answers.error();
    }
    return clierror::DecorateError(kCouldNotQuery, answers.error());
  }
  if (Error err = handleResponses(*answers, format, factory, out)) return clierror::DecorateError(kQueryFailed, err);
  return nullptr;
}

}  // namespace lumetra::rendercmd
