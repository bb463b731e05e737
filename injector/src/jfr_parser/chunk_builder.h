/*
 * Turns class descriptions and caller-encoded bytes into one in-memory chunk. A ClassSpec list
 * goes through class_element and metadata_root to become an Element tree, which metadata_event
 * flattens into a string table and index-based nodes. The ChunkBuilder setters and add calls only
 * store their arguments; build() does the layout and computes the offsets, so they can come in any
 * order before it. Event bodies should start from body(), which gives a writer with the builder's
 * own integer encoding. Sizes, deltas, types and versions can be overridden to make chunks that
 * contradict their own bytes.
 */
#pragma once
// Writes small JFR chunks for tests and fuzz seeds: a metadata event from a
// class list (or a raw element tree), an optional checkpoint with constant
// pools, and event records. Written from the file format alone; it shares no
// code with the reader.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumetra::injector::jfr::testing {

// Appends big-endian values, and each call returns the writer so that fields chain in file order.
// The compressed flag affects only i32, i32_wide, i64 and the length inside utf8; the fixed-width
// calls and varint write the same bytes in either mode.
class ByteWriter {
 public:
  explicit ByteWriter(bool compressed = false) : compressed(compressed) {}
  bool compressed;
  std::vector<std::uint8_t> bytes;

  ByteWriter& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  ByteWriter& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  ByteWriter& u64(std::uint64_t v) { return u32(v >> 32).u32(v & 0xFFFFFFFF); }
  // Puts the low seven bits first, with the high bit set while more follow: 133 becomes 85 01.
  // Eight such bytes carry 56 bits, and the rest goes whole into a ninth byte with no continuation
  // flag, so a value of all ones is nine FF bytes.
  ByteWriter& varint(std::uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      if (v < 0x80) return u8(static_cast<std::uint8_t>(v));
      u8(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    return u8(static_cast<std::uint8_t>(v));
  }
  // Four bytes whatever the value (a non-minimal compressed integer).
  ByteWriter& padded_varint4(std::uint32_t v) {
    // Four groups hold 28 bits and higher bits are dropped, so the value must stay below 2^28. For
    // example, 5 becomes 85 80 80 00.
    u8(0x80 | (v & 0x7F)).u8(0x80 | ((v >> 7) & 0x7F)).u8(0x80 | ((v >> 14) & 0x7F));
    return u8((v >> 21) & 0x7F);
  }
  ByteWriter& i32(std::int32_t v) {
    // Widening from the unsigned 32-bit value keeps a negative int short: -1 takes five bytes, FF
    // FF FF FF 0F, where i32_wide writes nine.
    return compressed ? varint(static_cast<std::uint32_t>(v)) : u32(static_cast<std::uint32_t>(v));
  }
  // Ints as the reader reads them: a negative int compressed as the
  // 64-bit pattern keeps its low 32 bits.
  ByteWriter& i32_wide(std::int32_t v) {
    return compressed ? varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
                      : u32(static_cast<std::uint32_t>(v));
  }
  ByteWriter& i64(std::int64_t v) {
    return compressed ? varint(static_cast<std::uint64_t>(v)) : u64(static_cast<std::uint64_t>(v));
  }
  ByteWriter& utf8(const std::string& s) {
    // The leading 3 is the encoding byte that read_jfr_string takes for UTF-8, and the length
    // counts bytes, not characters.
    u8(3).i32(static_cast<std::int32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& raw(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// A node of the metadata tree. Attributes and children are written in vector order, and every
// name, key and value ends up as a string table index.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
};

struct FieldSpec {
  // The defaults let {"value", 100} describe a plain field. The class id is not checked against
  // the class list, so a field can name a class that does not exist.
  FieldSpec(std::string name, std::int64_t class_id, bool constant_pool = false, bool array = false,
            std::vector<Element> annotations = {})
      : name(std::move(name)),
        class_id(class_id),
        constant_pool(constant_pool),
        array(array),
        annotations(std::move(annotations)) {}
  std::string name;
  std::int64_t class_id = 0;
  bool constant_pool = false;
  bool array = false;
  std::vector<Element> annotations;
};

struct ClassSpec {
  std::int64_t id = 0;
  std::string name;
  std::vector<FieldSpec> fields;
  std::vector<Element> annotations;
};

inline Element class_element(const ClassSpec& c) {
  // The children start as the class's annotations, and the fields are appended after them. A flag
  // that is off adds no attribute at all rather than a "false" one.
  Element e{"class", {{"id", std::to_string(c.id)}, {"name", c.name}}, c.annotations};
  for (const auto& f : c.fields) {
    Element fe{"field", {{"name", f.name}, {"class", std::to_string(f.class_id)}}, f.annotations};
    if (f.constant_pool) fe.attributes.emplace_back("constantPool", "true");
    if (f.array) fe.attributes.emplace_back("dimension", "1");
    e.children.push_back(std::move(fe));
  }
  return e;
}

inline Element metadata_root(const std::vector<ClassSpec>& classes) {
  Element metadata{"metadata", {}, {}};
  for (const auto& c : classes) metadata.children.push_back(class_element(c));
  return Element{"root", {}, {std::move(metadata), Element{"region", {{"locale", "en_US"}}, {}}}};
}

// The common primitive classes, ids 100.. so that they never clash with the
// record types 0 and 1.
inline std::vector<ClassSpec> primitive_classes() {
  return {{100, "int", {}, {}},     {101, "long", {}, {}},    {102, "short", {}, {}},
          {103, "char", {}, {}},    {104, "byte", {}, {}},    {105, "boolean", {}, {}},
          {106, "float", {}, {}},   {107, "double", {}, {}},  {108, "java.lang.String", {}, {}}};
}

class ChunkBuilder {
 public:
  explicit ChunkBuilder(bool compressed = false) : compressed_(compressed) {}

  // Shares root_ with set_classes, so the later of the two calls wins. A raw payload takes
  // precedence over both, whatever the order of calls.
  void set_metadata(Element root) { root_ = std::move(root); }
  void set_classes(const std::vector<ClassSpec>& classes) { root_ = metadata_root(classes); }
  // The metadata payload after its id (string table and element tree) as is.
  void set_raw_metadata(std::vector<std::uint8_t> payload) { raw_metadata_ = std::move(payload); }

  // A record body after its size and type.
  ByteWriter body() const { return ByteWriter(compressed_); }

  // An event record: size, type and body.
  void add_event(std::int64_t type, const ByteWriter& body) { records_.push_back(record(type, body.bytes)); }
  // A record whose size field is given as is.
  void add_raw_record(std::int32_t size, std::int64_t type, const std::vector<std::uint8_t>& body) {
    ByteWriter w(compressed_);
    // Nothing here checks the size against the body. When compressed, the size takes its shortest
    // form instead of the four padded bytes of record(), and a negative one takes nine bytes.
    w.i32_wide(size).i64(type).raw(body);
    records_.push_back(w.bytes);
  }

  // Constant pools of one checkpoint: (class id, [(index, entry bytes)]).
  struct Pool {
    std::int64_t class_id;
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> entries;
  };
  void add_checkpoint(std::vector<Pool> pools) { checkpoints_.push_back(std::move(pools)); }
  // Overrides the delta of checkpoint `n` (0 = the chain's end).
  void set_checkpoint_delta(std::size_t n, std::int64_t delta) { deltas_[n] = delta; }
  void set_checkpoint_type(std::int64_t type) { checkpoint_type_ = type; }
  // Changes only the header field, not the bytes. Zero stands for "use the real size", so a
  // declared size of zero cannot be produced this way.
  void set_declared_size(std::int64_t size) { declared_size_ = size; }
  void set_features(std::uint32_t features) { features_ = features; }
  void set_version(std::uint16_t major, std::uint16_t minor) {
    major_ = major;
    minor_ = minor;
  }
  void set_ticks_per_second(std::int64_t tps) { ticks_per_second_ = tps; }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> body;
    // Event records first, then the metadata event, then checkpoints.
    for (const auto& r : records_) body.insert(body.end(), r.begin(), r.end());
    // The header takes 68 bytes: magic 4, version 4, seven eight-byte fields and 4 of flags.
    // Offsets count from the start of the chunk, while body starts after the header.
    const std::int64_t metadata_offset = 68 + static_cast<std::int64_t>(body.size());
    const auto metadata = metadata_event();
    body.insert(body.end(), metadata.begin(), metadata.end());
    std::int64_t cp_offset = 0;
    std::vector<std::size_t> starts;
    for (std::size_t n = 0; n < checkpoints_.size(); ++n) {
      starts.push_back(body.size());
      if (n == 0) cp_offset = 68 + static_cast<std::int64_t>(body.size());
      // Placeholder delta; patched below.
      const auto cp = checkpoint(checkpoints_[n], 0);
      body.insert(body.end(), cp.begin(), cp.end());
    }
    // Rebuild with real deltas (fixed-width deltas keep the sizes equal).
    if (!checkpoints_.empty()) {
      // Drops the placeholder checkpoints but keeps the records and the metadata event, whose
      // offset is already fixed.
      body.resize(starts[0]);
      for (std::size_t n = 0; n < checkpoints_.size(); ++n) {
        // A delta is the distance to the next checkpoint: starts at 500 and 560 give 60 for the
        // first and 0 for the last.
        std::int64_t delta = n + 1 < checkpoints_.size()
                                 ? static_cast<std::int64_t>(starts[n + 1]) - static_cast<std::int64_t>(starts[n])
                                 : 0;
        if (auto it = deltas_.find(n); it != deltas_.end()) delta = it->second;
        const auto cp = checkpoint(checkpoints_[n], delta);
        body.insert(body.end(), cp.begin(), cp.end());
      }
    }
    // The header is plain even in a compressed chunk, since the bit that announces compression
    // sits in its own last four bytes.
    ByteWriter h(false);
    h.u8('F').u8('L').u8('R').u8(0).u16(major_).u16(minor_);
    const std::int64_t size = declared_size_ ? declared_size_ : 68 + static_cast<std::int64_t>(body.size());
    h.u64(static_cast<std::uint64_t>(size)).u64(static_cast<std::uint64_t>(cp_offset));
    h.u64(static_cast<std::uint64_t>(metadata_offset));
    h.u64(1700000000000000000ULL).u64(1000000).u64(5000).u64(static_cast<std::uint64_t>(ticks_per_second_));
    h.u32(features_ | (compressed_ ? 1u : 0u));
    h.raw(body);
    return h.bytes;
  }

 private:
  std::vector<std::uint8_t> record(std::int64_t type, const std::vector<std::uint8_t>& body) const {
    ByteWriter t(compressed_);
    t.i64(type).raw(body);
    ByteWriter w(compressed_);
    // The size counts its own four bytes, which is why the compressed form is padded to a fixed
    // width. An event of type 200 holding the int 42 is 8 + 4 + 4 = 16 bytes plain and 2 + 1 + 4 =
    // 7 compressed.
    const auto size = static_cast<std::uint32_t>(t.bytes.size() + 4);
    if (compressed_) {
      w.padded_varint4(size);
    } else {
      w.u32(size);
    }
    w.raw(t.bytes);
    return w.bytes;
  }

  std::vector<std::uint8_t> checkpoint(const std::vector<Pool>& pools, std::int64_t delta) const {
    ByteWriter b(compressed_);
    b.i64(0).i64(0);
    // The delta always takes nine bytes compressed (or eight plain), so the
    // layout does not depend on its value.
    if (compressed_) {
      // This is the nine-byte form of varint, forced even for small values: 60 becomes BC, seven
      // times 80, then 00, and still reads back as 60.
      std::uint64_t v = static_cast<std::uint64_t>(delta);
      for (int k = 0; k < 8; ++k) {
        b.u8(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
      }
      b.u8(static_cast<std::uint8_t>(v));
    } else {
      b.u64(static_cast<std::uint64_t>(delta));
    }
    b.u8(1);  // kind
    b.i32(static_cast<std::int32_t>(pools.size()));
    for (const auto& p : pools) {
      b.i64(p.class_id).i32(static_cast<std::int32_t>(p.entries.size()));
      for (const auto& [index, entry] : p.entries) b.i64(index).raw(entry);
    }
    return record(checkpoint_type_, b.bytes);
  }

  std::vector<std::uint8_t> metadata_event() const {
    std::vector<std::string> strings;
    // Returns the position of a string, adding it on first use, so repeated names such as "class"
    // share one entry.
    auto index = [&](const std::string& s) {
      for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i] == s) return static_cast<std::int32_t>(i);
      }
      strings.push_back(s);
      return static_cast<std::int32_t>(strings.size() - 1);
    };
    // The string table comes before the tree in the payload but is complete only after the tree
    // has been walked, so the tree goes to a writer of its own.
    ByteWriter tree(compressed_);
    // Writes depth first: name, attribute count, key and value pairs, child count, children. It is
    // a std::function because the lambda has to call itself.
    std::function<void(const Element&)> write = [&](const Element& e) {
      tree.i32(index(e.name));
      tree.i32(static_cast<std::int32_t>(e.attributes.size()));
      for (const auto& [k, v] : e.attributes) tree.i32(index(k)).i32(index(v));
      tree.i32(static_cast<std::int32_t>(e.children.size()));
      for (const auto& c : e.children) write(c);
    };
    ByteWriter b(compressed_);
    b.i64(0).i64(0).i64(0).i64(1);  // type 0, start, duration, id
    // The raw bytes replace both the string table and the tree, so they must already be in the
    // builder's integer encoding.
    if (raw_metadata_) {
      b.raw(*raw_metadata_);
    } else {
      write(root_);
      b.i32(static_cast<std::int32_t>(strings.size()));
      for (const auto& s : strings) b.utf8(s);
      b.raw(tree.bytes);
    }
    ByteWriter w(compressed_);
    const auto size = static_cast<std::uint32_t>(b.bytes.size() + 4);
    if (compressed_) {
      w.padded_varint4(size);
    } else {
      w.u32(size);
    }
    w.raw(b.bytes);
    return w.bytes;
  }

  bool compressed_;
  Element root_{"root", {}, {}};
  std::optional<std::vector<std::uint8_t>> raw_metadata_;
  std::vector<std::vector<std::uint8_t>> records_;
  std::vector<std::vector<Pool>> checkpoints_;
  std::map<std::size_t, std::int64_t> deltas_;
  std::int64_t checkpoint_type_ = 1;
  std::int64_t declared_size_ = 0;
  std::uint32_t features_ = 0;
  std::uint16_t major_ = 2;
  std::uint16_t minor_ = 0;
  std::int64_t ticks_per_second_ = 1000000000;
};

}  // namespace lumetra::injector::jfr::testing
