#include "quarv-engine/query/arrowipc/arrowipc.h"

#include "quarv-engine/query/arrowipc/format.h"

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstring>

namespace lumetra::query::arrowipc {

namespace fb = flatbuffers;

namespace {

using namespace format;

// How the buffers of an array of a type are laid out.
enum class Layout { kNull, kFixed, kBits, kVar32, kVar64, kList32, kList64, kFixedList, kStruct };

struct TypeInfo {
  TypeTag tag = kTagNull;
  Layout layout = Layout::kNull;
  int64_t width = 0;  // bytes per value (kFixed) or list size (kFixedList)
  int bit_width = 0;
  bool is_signed = false;
  int16_t unit = 0;
  int precision = 0;
  int scale = 0;
  std::string tz;
};

Error Unsupported(const char* format) {
  return errors::New(std::string("unsupported Arrow type ") + (format != nullptr ? format : "(null)"));
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 40)) return false;
  }
  out = v;
  return true;
}

Result<TypeInfo> ParseFormat(const char* format) {
  if (format == nullptr) return Unsupported(format);
  std::string_view f(format);
  TypeInfo t;
  auto fixed_int = [&](int bits, bool sign) {
    t.tag = kTagInt;
    t.layout = Layout::kFixed;
    t.width = bits / 8;
    t.bit_width = bits;
    t.is_signed = sign;
    return t;
  };
  if (f == "n") {
    t.tag = kTagNull;
    t.layout = Layout::kNull;
    return t;
  }
  if (f == "b") {
    t.tag = kTagBool;
    t.layout = Layout::kBits;
    return t;
  }
  if (f == "c") return fixed_int(8, true);
  if (f == "C") return fixed_int(8, false);
  if (f == "s") return fixed_int(16, true);
  if (f == "S") return fixed_int(16, false);
  if (f == "i") return fixed_int(32, true);
  if (f == "I") return fixed_int(32, false);
  if (f == "l") return fixed_int(64, true);
  if (f == "L") return fixed_int(64, false);
  if (f == "e" || f == "f" || f == "g") {
    t.tag = kTagFloatingPoint;
    t.layout = Layout::kFixed;
    t.unit = f == "e" ? 0 : (f == "f" ? 1 : 2);
    t.width = f == "e" ? 2 : (f == "f" ? 4 : 8);
    return t;
  }
  if (f == "z" || f == "u") {
    t.tag = f == "z" ? kTagBinary : kTagUtf8;
    t.layout = Layout::kVar32;
    return t;
  }
  if (f == "Z" || f == "U") {
    t.tag = f == "Z" ? kTagLargeBinary : kTagLargeUtf8;
    t.layout = Layout::kVar64;
    return t;
  }
  if (f.starts_with("d:")) {
    std::string_view rest = f.substr(2);
    std::vector<int64_t> parts;
    while (true) {
      size_t comma = rest.find(',');
      int64_t v = 0;
      if (!ParseInt(rest.substr(0, comma), v)) return Unsupported(format);
      parts.push_back(v);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (parts.size() < 2 || parts.size() > 3) return Unsupported(format);
    int64_t bits = parts.size() == 3 ? parts[2] : 128;
    if (bits != 128 && bits != 256) return Unsupported(format);
    t.tag = kTagDecimal;
    t.layout = Layout::kFixed;
    t.precision = static_cast<int>(parts[0]);
    t.scale = static_cast<int>(parts[1]);
    t.bit_width = static_cast<int>(bits);
    t.width = bits / 8;
    return t;
  }
  if (f.starts_with("w:")) {
    int64_t n = 0;
    if (!ParseInt(f.substr(2), n) || n <= 0) return Unsupported(format);
    t.tag = kTagFixedSizeBinary;
    t.layout = Layout::kFixed;
    t.width = n;
    return t;
  }
  if (f == "tdD" || f == "tdm") {
    t.tag = kTagDate;
    t.layout = Layout::kFixed;
    t.unit = f == "tdD" ? 0 : 1;
    t.width = f == "tdD" ? 4 : 8;
    return t;
  }
  if (f == "tts" || f == "ttm" || f == "ttu" || f == "ttn") {
    t.tag = kTagTime;
    t.layout = Layout::kFixed;
    t.unit = f == "tts" ? 0 : f == "ttm" ? 1 : f == "ttu" ? 2 : 3;
    t.bit_width = t.unit < 2 ? 32 : 64;
    t.width = t.bit_width / 8;
    return t;
  }
  auto time_unit = [](char c) -> int {
    switch (c) {
      case 's': return 0;
      case 'm': return 1;
      case 'u': return 2;
      case 'n': return 3;
      default: return -1;
    }
  };
  if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':') {
    int u = time_unit(f[2]);
    if (u < 0) return Unsupported(format);
    t.tag = kTagTimestamp;
    t.layout = Layout::kFixed;
    t.unit = static_cast<int16_t>(u);
    t.width = 8;
    t.tz = std::string(f.substr(4));
    return t;
  }
  if (f.size() == 3 && f.starts_with("tD")) {
    int u = time_unit(f[2]);
    if (u < 0) return Unsupported(format);
    t.tag = kTagDuration;
    t.layout = Layout::kFixed;
    t.unit = static_cast<int16_t>(u);
    t.width = 8;
    return t;
  }
  if (f == "tiM" || f == "tiD" || f == "tin") {
    t.tag = kTagInterval;
    t.layout = Layout::kFixed;
    t.unit = f == "tiM" ? 0 : f == "tiD" ? 1 : 2;
    t.width = f == "tiM" ? 4 : f == "tiD" ? 8 : 16;
    return t;
  }
  if (f == "+l") {
    t.tag = kTagList;
    t.layout = Layout::kList32;
    return t;
  }
  if (f == "+L") {
    t.tag = kTagLargeList;
    t.layout = Layout::kList64;
    return t;
  }
  if (f == "+m") {
    t.tag = kTagMap;
    t.layout = Layout::kList32;
    return t;
  }
  if (f.starts_with("+w:")) {
    int64_t n = 0;
    if (!ParseInt(f.substr(3), n) || n <= 0) return Unsupported(format);
    t.tag = kTagFixedSizeList;
    t.layout = Layout::kFixedList;
    t.width = n;
    return t;
  }
  if (f == "+s") {
    t.tag = kTagStruct;
    t.layout = Layout::kStruct;
    return t;
  }
  return Unsupported(format);
}

int64_t ChildCountFor(Layout l) {
  switch (l) {
    case Layout::kList32:
    case Layout::kList64:
    case Layout::kFixedList: return 1;
    default: return 0;
  }
}

// The Type union member of a parsed type.
fb::Offset<void> BuildType(fb::FlatBufferBuilder& b, const TypeInfo& t, bool keys_sorted) {
  fb::Offset<fb::String> tz;
  if (t.tag == kTagTimestamp && !t.tz.empty()) tz = b.CreateString(t.tz);
  fb::uoffset_t start = b.StartTable();
  switch (t.tag) {
    case kTagInt:
      b.AddElement<int32_t>(Field(0), t.bit_width, 0);
      b.AddElement<uint8_t>(Field(1), t.is_signed ? 1 : 0, 0);
      break;
    case kTagFloatingPoint: b.AddElement<int16_t>(Field(0), t.unit, 0); break;
    case kTagDecimal:
      b.AddElement<int32_t>(Field(0), t.precision, 0);
      b.AddElement<int32_t>(Field(1), t.scale, 0);
      b.AddElement<int32_t>(Field(2), t.bit_width, 128);
      break;
    case kTagDate: b.AddElement<int16_t>(Field(0), t.unit, 1); break;
    case kTagTime:
      b.AddElement<int16_t>(Field(0), t.unit, 1);
      b.AddElement<int32_t>(Field(1), t.bit_width, 32);
      break;
    case kTagTimestamp:
      b.AddElement<int16_t>(Field(0), t.unit, 0);
      if (!tz.IsNull()) b.AddOffset(Field(1), tz);
      break;
    case kTagDuration: b.AddElement<int16_t>(Field(0), t.unit, 1); break;
    case kTagInterval: b.AddElement<int16_t>(Field(0), t.unit, 0); break;
    case kTagFixedSizeBinary: b.AddElement<int32_t>(Field(0), static_cast<int32_t>(t.width), 0); break;
    case kTagFixedSizeList: b.AddElement<int32_t>(Field(0), static_cast<int32_t>(t.width), 0); break;
    case kTagMap: b.AddElement<uint8_t>(Field(0), keys_sorted ? 1 : 0, 0); break;
    default: break;  // types without parameters are empty tables
  }
  return fb::Offset<void>(b.EndTable(start));
}

// The body of a record or dictionary batch under construction.
struct Body {
  std::vector<FieldNodeS> nodes;
  std::vector<BufferS> buffers;
  std::string data;

  void Add(const void* p, size_t n) {
    BufferS b{static_cast<int64_t>(data.size()), static_cast<int64_t>(n)};
    if (n > 0) data.append(static_cast<const char*>(p), n);
    data.append((8 - data.size() % 8) % 8, '\0');
    buffers.push_back(b);
  }
  // Appends `len` bits starting at bit `off` of `bits` as a bitmap that
  // starts at bit 0.
  void AddBits(const uint8_t* bits, int64_t off, int64_t len) {
    size_t n = static_cast<size_t>((len + 7) / 8);
    if (off % 8 == 0) {
      Add(bits + off / 8, n);
      return;
    }
    std::string tmp(n, '\0');
    for (int64_t i = 0; i < len; ++i) {
      int64_t src = off + i;
      if ((bits[src / 8] >> (src % 8)) & 1) tmp[i / 8] = static_cast<char>(tmp[i / 8] | (1 << (i % 8)));
    }
    Add(tmp.data(), n);
  }
};

int64_t CountNulls(const uint8_t* bits, int64_t off, int64_t len) {
  int64_t set = 0;
  int64_t i = 0;
  while (i < len && (off + i) % 8 != 0) {
    set += (bits[(off + i) / 8] >> ((off + i) % 8)) & 1;
    ++i;
  }
  while (i + 64 <= len) {
    uint64_t w;
    std::memcpy(&w, bits + (off + i) / 8, 8);
    set += std::popcount(w);
    i += 64;
  }
  for (; i < len; ++i) set += (bits[(off + i) / 8] >> ((off + i) % 8)) & 1;
  return len - set;
}

// A column of the schema with its parsed type, children and dictionary.
struct FieldPlan {
  const ArrowSchema* schema = nullptr;
  TypeInfo type;              // the stored type (the index type for a dictionary)
  int64_t dictionary_id = -1;  // >= 0 for a dictionary-encoded field
  std::vector<FieldPlan> children;
};

}  // namespace

std::string_view EndOfStreamMarker() {
  static const char kEos[8] = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0};
  return std::string_view(kEos, 8);
}

struct StreamWriter::Impl {
  WriteFunc write;
  const ArrowSchema* schema = nullptr;
  std::vector<FieldPlan> fields;
  // Value plans of the dictionaries by id.
  std::vector<FieldPlan> dictionaries;
  std::map<int64_t, std::string> last_dictionary;
  bool began = false;
  bool ended = false;
  // The record batch body under construction, kept between batches so that
  // its buffer is allocated once rather than grown again for every batch.
  Body batch_body;

  Error Plan(const ArrowSchema* s, FieldPlan& out) {
    out.schema = s;
    auto t = ParseFormat(s->format);
    if (!t.ok()) return t.error();
    out.type = *t;
    if (s->dictionary != nullptr) {
      if (out.type.tag != kTagInt) return Unsupported(s->format);
      FieldPlan value;
      if (Error err = Plan(s->dictionary, value)) return err;
      if (value.dictionary_id >= 0) return Unsupported(s->dictionary->format);
      out.dictionary_id = static_cast<int64_t>(dictionaries.size());
      dictionaries.push_back(std::move(value));
      return nullptr;
    }
    int64_t want = out.type.layout == Layout::kStruct ? s->n_children : ChildCountFor(out.type.layout);
    if (s->n_children != want) return Unsupported(s->format);
    for (int64_t i = 0; i < s->n_children; ++i) {
      FieldPlan c;
      if (Error err = Plan(s->children[i], c)) return err;
      out.children.push_back(std::move(c));
    }
    return nullptr;
  }

  fb::Offset<void> BuildField(fb::FlatBufferBuilder& b, const FieldPlan& p) {
    const ArrowSchema* s = p.schema;
    // A dictionary field carries the value type and the value's children.
    const FieldPlan& typed = p.dictionary_id >= 0 ? dictionaries[p.dictionary_id] : p;
    std::vector<fb::Offset<void>> kids;
    for (const auto& c : typed.children) kids.push_back(BuildField(b, c));
    auto name = b.CreateString(s->name != nullptr ? s->name : "");
    auto children = b.CreateVector(kids);
    auto type = BuildType(b, typed.type, (typed.schema->flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
    fb::Offset<void> dict;
    if (p.dictionary_id >= 0) {
      fb::uoffset_t istart = b.StartTable();
      b.AddElement<int32_t>(Field(0), p.type.bit_width, 0);
      b.AddElement<uint8_t>(Field(1), p.type.is_signed ? 1 : 0, 0);
      auto index_type = fb::Offset<void>(b.EndTable(istart));
      fb::uoffset_t dstart = b.StartTable();
      b.AddElement<int64_t>(Field(0), p.dictionary_id, 0);
      b.AddOffset(Field(1), index_type);
      b.AddElement<uint8_t>(Field(2), (s->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0 ? 1 : 0, 0);
      dict = fb::Offset<void>(b.EndTable(dstart));
    }
    fb::uoffset_t start = b.StartTable();
    b.AddOffset(Field(0), name);
    b.AddElement<uint8_t>(Field(1), (s->flags & ARROW_FLAG_NULLABLE) != 0 ? 1 : 0, 0);
    b.AddElement<uint8_t>(Field(2), typed.type.tag, 0);
    b.AddOffset(Field(3), type);
    if (!dict.IsNull()) b.AddOffset(Field(4), dict);
    b.AddOffset(Field(5), children);
    return fb::Offset<void>(b.EndTable(start));
  }

  // Frames a finished Message flatbuffer and its body and writes both.
  Error WriteMessage(fb::FlatBufferBuilder& b, const std::string& body) {
    size_t n = b.GetSize();
    size_t padded = (n + 7) / 8 * 8;
    std::string out;
    out.reserve(8 + padded);
    uint32_t cont = kContinuation;
    int32_t len = static_cast<int32_t>(padded);
    out.append(reinterpret_cast<const char*>(&cont), 4);
    out.append(reinterpret_cast<const char*>(&len), 4);
    out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), n);
    out.append(padded - n, '\0');
    if (Error err = write(out)) return err;
    if (!body.empty()) return write(body);
    return nullptr;
  }

  fb::Offset<void> Message(fb::FlatBufferBuilder& b, HeaderTag tag, fb::Offset<void> header, int64_t body_len) {
    fb::uoffset_t start = b.StartTable();
    b.AddElement<int16_t>(Field(0), kMetadataV5, 0);
    b.AddElement<uint8_t>(Field(1), tag, 0);
    b.AddOffset(Field(2), header);
    b.AddElement<int64_t>(Field(3), body_len, 0);
    return fb::Offset<void>(b.EndTable(start));
  }

  // The schema message; with `metadata` the key-value pairs become the
  // schema's custom metadata, in order.
  Error WriteSchema(const std::vector<std::pair<std::string, std::string>>* metadata = nullptr) {
    fb::FlatBufferBuilder b(1024);
    b.ForceDefaults(true);
    std::vector<fb::Offset<void>> fs;
    for (const auto& f : fields) fs.push_back(BuildField(b, f));
    auto vec = b.CreateVector(fs);
    fb::Offset<fb::Vector<fb::Offset<void>>> custom;
    if (metadata != nullptr && !metadata->empty()) {
      std::vector<fb::Offset<void>> pairs;
      for (const auto& [key, value] : *metadata) {
        auto k = b.CreateString(key);
        auto v = b.CreateString(value);
        fb::uoffset_t kv = b.StartTable();
        b.AddOffset(Field(0), k);
        b.AddOffset(Field(1), v);
        pairs.push_back(fb::Offset<void>(b.EndTable(kv)));
      }
      custom = b.CreateVector(pairs);
    }
    fb::uoffset_t start = b.StartTable();
    b.AddElement<int16_t>(Field(0), 0, 0);  // little endian
    b.AddOffset(Field(1), vec);
    if (!custom.IsNull()) b.AddOffset(Field(2), custom);
    auto schema = fb::Offset<void>(b.EndTable(start));
    b.Finish(Message(b, kHeaderSchema, schema, 0));
    return WriteMessage(b, std::string());
  }

  // Adds the nodes and buffers of `len` values from `off` of `a`.
  Error Emit(const FieldPlan& p, const ArrowArray* a, int64_t off, int64_t len, Body& body,
             std::map<int64_t, const ArrowArray*>& dicts) {
    const Layout layout = p.type.layout;
    if (layout == Layout::kNull) {
      body.nodes.push_back({len, len});
      return nullptr;
    }
    int64_t want_buffers = 0;
    switch (layout) {
      case Layout::kStruct:
      case Layout::kFixedList: want_buffers = 1; break;
      case Layout::kVar32:
      case Layout::kVar64: want_buffers = 3; break;
      default: want_buffers = 2; break;
    }
    if (a == nullptr || a->n_buffers != want_buffers) return Unsupported(p.schema->format);
    const auto* validity = static_cast<const uint8_t*>(a->buffers[0]);
    int64_t nulls = 0;
    if (validity != nullptr && a->null_count != 0) nulls = CountNulls(validity, off, len);
    body.nodes.push_back({len, nulls});
    if (nulls == 0) {
      body.Add(nullptr, 0);
    } else {
      body.AddBits(validity, off, len);
    }
    switch (layout) {
      case Layout::kFixed: {
        const auto* data = static_cast<const uint8_t*>(a->buffers[1]);
        body.Add(data == nullptr ? nullptr : data + off * p.type.width,
                 data == nullptr ? 0 : static_cast<size_t>(len * p.type.width));
        break;
      }
      case Layout::kBits: body.AddBits(static_cast<const uint8_t*>(a->buffers[1]), off, len); break;
      case Layout::kVar32:
      case Layout::kVar64:
      case Layout::kList32:
      case Layout::kList64: {
        const bool wide = layout == Layout::kVar64 || layout == Layout::kList64;
        int64_t first = 0;
        int64_t last = 0;
        if (wide) {
          const auto* o = static_cast<const int64_t*>(a->buffers[1]);
          first = o[off];
          last = o[off + len];
          if (first == 0) {
            body.Add(o + off, static_cast<size_t>(len + 1) * 8);
          } else {
            std::vector<int64_t> re(len + 1);
            for (int64_t i = 0; i <= len; ++i) re[i] = o[off + i] - first;
            body.Add(re.data(), re.size() * 8);
          }
        } else {
          const auto* o = static_cast<const int32_t*>(a->buffers[1]);
          first = o[off];
          last = o[off + len];
          if (first == 0) {
            body.Add(o + off, static_cast<size_t>(len + 1) * 4);
          } else {
            std::vector<int32_t> re(len + 1);
            for (int64_t i = 0; i <= len; ++i) re[i] = o[off + i] - static_cast<int32_t>(first);
            body.Add(re.data(), re.size() * 4);
          }
        }
        if (layout == Layout::kVar32 || layout == Layout::kVar64) {
          const auto* data = static_cast<const uint8_t*>(a->buffers[2]);
          body.Add(data == nullptr ? nullptr : data + first, data == nullptr ? 0 : static_cast<size_t>(last - first));
        } else {
          const ArrowArray* c = a->children[0];
          if (Error err = Emit(p.children[0], c, c->offset + first, last - first, body, dicts)) return err;
        }
        break;
      }
      case Layout::kFixedList: {
        const ArrowArray* c = a->children[0];
        if (Error err = Emit(p.children[0], c, c->offset + off * p.type.width, len * p.type.width, body, dicts)) {
          return err;
        }
        break;
      }
      case Layout::kStruct: {
        if (a->n_children != static_cast<int64_t>(p.children.size())) return Unsupported(p.schema->format);
        for (size_t i = 0; i < p.children.size(); ++i) {
          const ArrowArray* c = a->children[i];
          if (Error err = Emit(p.children[i], c, c->offset + off, len, body, dicts)) return err;
        }
        break;
      }
      default: break;
    }
    if (p.dictionary_id >= 0) {
      if (a->dictionary == nullptr) return Unsupported(p.schema->format);
      dicts[p.dictionary_id] = a->dictionary;
    }
    return nullptr;
  }

  fb::Offset<void> RecordBatch(fb::FlatBufferBuilder& b, int64_t length, const Body& body) {
    auto nodes = b.CreateVectorOfStructs(body.nodes.data(), body.nodes.size());
    auto bufs = b.CreateVectorOfStructs(body.buffers.data(), body.buffers.size());
    fb::uoffset_t start = b.StartTable();
    b.AddElement<int64_t>(Field(0), length, 0);
    b.AddOffset(Field(1), nodes);
    b.AddOffset(Field(2), bufs);
    return fb::Offset<void>(b.EndTable(start));
  }

  Error WriteDictionary(int64_t id, const ArrowArray* d) {
    Body body;
    std::map<int64_t, const ArrowArray*> nested;
    if (Error err = Emit(dictionaries[id], d, d->offset, d->length, body, nested)) return err;
    // Same values as last time: the reader still has them.
    std::string key;
    key.append(reinterpret_cast<const char*>(body.nodes.data()), body.nodes.size() * sizeof(FieldNodeS));
    key.append(reinterpret_cast<const char*>(body.buffers.data()), body.buffers.size() * sizeof(BufferS));
    key.append(body.data);
    auto it = last_dictionary.find(id);
    if (it != last_dictionary.end() && it->second == key) return nullptr;
    fb::FlatBufferBuilder b(1024);
    b.ForceDefaults(true);
    auto rb = RecordBatch(b, d->length, body);
    fb::uoffset_t start = b.StartTable();
    b.AddElement<int64_t>(Field(0), id, 0);
    b.AddOffset(Field(1), rb);
    b.AddElement<uint8_t>(Field(2), 0, 0);  // a replacement, never a delta
    auto db = fb::Offset<void>(b.EndTable(start));
    b.Finish(Message(b, kHeaderDictionaryBatch, db, static_cast<int64_t>(body.data.size())));
    if (Error err = WriteMessage(b, body.data)) return err;
    last_dictionary[id] = std::move(key);
    return nullptr;
  }
};

StreamWriter::StreamWriter(WriteFunc write) : impl_(std::make_unique<Impl>()) { impl_->write = std::move(write); }
StreamWriter::~StreamWriter() = default;

Error StreamWriter::Begin(const ArrowSchema* schema) {
  Impl& m = *impl_;
  if (m.began) return errors::New("arrow stream already begun");
  if (schema == nullptr || schema->format == nullptr || std::string_view(schema->format) != "+s") {
    return Unsupported(schema != nullptr ? schema->format : nullptr);
  }
  for (int64_t i = 0; i < schema->n_children; ++i) {
    FieldPlan p;
    if (Error err = m.Plan(schema->children[i], p)) return err;
    m.fields.push_back(std::move(p));
  }
  m.schema = schema;
  m.began = true;
  return m.WriteSchema();
}

namespace {

// Decodes the C data interface's metadata: int32 count, then per pair an
// int32 length and the key's bytes, an int32 length and the value's bytes.
Result<std::vector<std::pair<std::string, std::string>>> DecodeMetadata(const char* metadata) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (metadata == nullptr) return pairs;
  auto read_int = [&metadata]() {
    int32_t v = 0;
    std::memcpy(&v, metadata, 4);
    metadata += 4;
    return v;
  };
  const int32_t count = read_int();
  if (count < 0) return errors::New("invalid Arrow schema metadata");
  for (int32_t i = 0; i < count; ++i) {
    const int32_t key_length = read_int();
    if (key_length < 0) return errors::New("invalid Arrow schema metadata");
    std::string key(metadata, static_cast<size_t>(key_length));
    metadata += key_length;
    const int32_t value_length = read_int();
    if (value_length < 0) return errors::New("invalid Arrow schema metadata");
    std::string value(metadata, static_cast<size_t>(value_length));
    metadata += value_length;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

}  // namespace

Result<std::string> SchemaMessage(const ArrowSchema* schema) {
  if (schema == nullptr || schema->format == nullptr || std::string_view(schema->format) != "+s") {
    return Unsupported(schema != nullptr ? schema->format : nullptr);
  }
  auto metadata = DecodeMetadata(schema->metadata);
  if (!metadata.ok()) return metadata.error();
  std::string out;
  StreamWriter::Impl m;
  m.write = [&out](std::string_view bytes) -> Error {
    out.append(bytes);
    return nullptr;
  };
  for (int64_t i = 0; i < schema->n_children; ++i) {
    FieldPlan p;
    if (Error err = m.Plan(schema->children[i], p)) return err;
    m.fields.push_back(std::move(p));
  }
  if (Error err = m.WriteSchema(&*metadata)) return err;
  return out;
}

Error StreamWriter::WriteBatch(const ArrowArray* batch) {
  Impl& m = *impl_;
  if (!m.began) return errors::New("arrow stream has no schema");
  if (m.ended) return errors::New("arrow stream already ended");
  if (batch == nullptr || batch->length == 0) return nullptr;
  if (batch->n_children != static_cast<int64_t>(m.fields.size())) {
    return errors::New("arrow batch has " + std::to_string(batch->n_children) + " columns, schema has " +
                       std::to_string(m.fields.size()));
  }
  Body& body = m.batch_body;
  body.nodes.clear();
  body.buffers.clear();
  body.data.clear();
  std::map<int64_t, const ArrowArray*> dicts;
  for (size_t i = 0; i < m.fields.size(); ++i) {
    const ArrowArray* c = batch->children[i];
    if (Error err = m.Emit(m.fields[i], c, c->offset + batch->offset, batch->length, body, dicts)) return err;
  }
  for (const auto& [id, d] : dicts) {
    if (Error err = m.WriteDictionary(id, d)) return err;
  }
  fb::FlatBufferBuilder b(1024);
  b.ForceDefaults(true);
  auto rb = m.RecordBatch(b, batch->length, body);
  b.Finish(m.Message(b, kHeaderRecordBatch, rb, static_cast<int64_t>(body.data.size())));
  return m.WriteMessage(b, body.data);
}

Error StreamWriter::End() {
  Impl& m = *impl_;
  if (m.ended) return nullptr;
  if (!m.began) return errors::New("arrow stream has no schema");
  m.ended = true;
  return m.write(EndOfStreamMarker());
}

}  // namespace lumetra::query::arrowipc
