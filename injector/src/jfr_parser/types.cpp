// The metadata element tree and the class table built from it.
#include <charconv>
#include <limits>
#include <string>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector::jfr {

// Negative indexes, indexes past the end and empty slots give the same error, so a successful
// result is never null. With three strings, 0 to 2 are in range while -1 and 3 fail. The slot is
// read last, after both range tests have passed.
Result<SharedText> metadata_string(const MetadataStrings& strings, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= strings.size() || !strings[index]) {
    return JfrError::invalid_string_index(index);
  }
  return strings[static_cast<std::size_t>(index)];
}

// Names are matched exactly, and an unknown one is a format error rather than an element to skip.
// No name yields the Root kind.
Result<MetadataElement> new_metadata_element(std::string_view name) {
  MetadataElement e;
  if (name == "metadata") {
    e.kind = MetadataElementKind::Metadata;
    // Creates an empty list, because attach_child_element dereferences it when a class is added.
    // It also lets metadata without classes differ from no metadata at all.
    e.classes.emplace();
  } else if (name == "region") {
    e.kind = MetadataElementKind::Region;
  } else if (name == "class") {
    e.kind = MetadataElementKind::Class;
  } else if (name == "field") {
    e.kind = MetadataElementKind::Field;
  } else if (name == "annotation") {
    e.kind = MetadataElementKind::Annotation;
  } else if (name == "setting") {
    e.kind = MetadataElementKind::Setting;
  } else {
    return JfrError::invalid_format();
  }
  return e;
}

namespace {

// An optional sign, then one or more ASCII digits, within the type's range.
template <class T>
Result<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone "+" or "-" as well as empty text.
  if (text.empty()) return JfrError::invalid_format();
  // Accumulate the magnitude as unsigned so that the minimum parses.
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return JfrError::invalid_format();
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. At 1844674407370955161 a next digit of
    // 5 still fits and gives the largest 64-bit value, while a 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return JfrError::invalid_format();
    }
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (negative) {
    if (magnitude > max_positive + 1) return JfrError::invalid_format();
    // The minimum has a magnitude one above the maximum, for example 2147483648 for 32 bits, which
    // T cannot hold as a positive number, so it is returned directly instead of being negated.
    if (magnitude == max_positive + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(magnitude));
  }
  if (magnitude > max_positive) return JfrError::invalid_format();
  return static_cast<T>(magnitude);
}

// Only these two lower-case spellings count; "TRUE", "1" or an empty text is a format error.
Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return JfrError::invalid_format();
}

}  // namespace

// The element's kind decides which keys mean something. Classes and fields ignore unknown keys,
// annotations store them, and the remaining kinds drop every attribute. A value that does not
// parse returns an error and leaves its member as it was. Both key and value must be non-null, and
// a repeated key overwrites the earlier value.
Status set_element_attribute(MetadataElement& element, const SharedText& key, const SharedText& value) {
  const std::string_view k = *key;
  const std::string_view v = *value;
  switch (element.kind) {
    case MetadataElementKind::Class:
      if (k == "id") {
        auto id = parse_decimal<std::int64_t>(v);
        if (!id) return id.error();
        element.id = *id;
      } else if (k == "name") {
        element.name = value;
      } else if (k == "superType") {
        element.super_type = value;
      } else if (k == "simpleType") {
        auto b = parse_bool(v);
        if (!b) return b.error();
        element.simple_type = *b;
      }
      return Unit{};
    case MetadataElementKind::Field:
      if (k == "name") {
        element.name = value;
      } else if (k == "class") {
        auto id = parse_decimal<std::int64_t>(v);
        if (!id) return id.error();
        // For a field, id holds the class of its value, not an identity of its own;
        // build_class_table copies it to class_id.
        element.id = *id;
      } else if (k == "dimension") {
        auto d = parse_decimal<std::int32_t>(v);
        if (!d) return d.error();
        element.dimension = *d;
      } else if (k == "constantPool") {
        auto b = parse_bool(v);
        if (!b) return b.error();
        element.constant_pool = *b;
      }
      return Unit{};
    case MetadataElementKind::Annotation:
      if (k == "class") {
        auto id = parse_decimal<std::int64_t>(v);
        if (!id) return id.error();
        // Here id names the annotation's type, which build_class_table looks up in names to learn
        // what the annotation means.
        element.id = *id;
      } else {
        element.attributes[std::string(k)] = value;
      }
      return Unit{};
    default:
      return Unit{};
  }
}

// Takes the child by value and moves it in, so its attributes and its own children have to be
// complete before this call; later changes to the caller's element would not reach the tree. Pairs
// not listed here are dropped silently, such as a region under the root.
void attach_child_element(MetadataElement& parent, MetadataElement child) {
  using K = MetadataElementKind;
  switch (parent.kind) {
    case K::Root:
      // Keeps just the class list. A second metadata child replaces the list of the first.
      if (child.kind == K::Metadata) parent.classes = std::move(child.classes);
      return;
    case K::Metadata:
      if (child.kind == K::Class) parent.classes->push_back(std::move(child));
      return;
    case K::Class:
      if (child.kind == K::Field) {
        parent.fields.push_back(std::move(child));
      } else if (child.kind == K::Annotation) {
        parent.annotations.push_back(std::move(child));
      } else if (child.kind == K::Setting) {
        // Only the setting's annotations survive, not its name, and a later setting replaces those
        // of an earlier one.
        parent.settings = std::move(child.annotations);
      }
      return;
    case K::Field:
    case K::Setting:
      if (child.kind == K::Annotation) parent.annotations.push_back(std::move(child));
      return;
    default:
      return;
  }
}

namespace {

// Null means the annotation has no "value" attribute. Labels and descriptions store that null,
// while time annotations check for it before comparing.
SharedText annotation_value(const MetadataElement& annotation) {
  auto it = annotation.attributes.find("value");
  return it == annotation.attributes.end() ? nullptr : it->second;
}

// type is the class name the annotation's id resolved to. Annotations are applied one after
// another to the same field, so when two of them set the unit, the later one wins. Names not
// listed change nothing.
void apply_field_annotation(JfrField& field, std::string_view type, const MetadataElement& annotation) {
  if (type == "jdk.jfr.Label") {
    field.label = annotation_value(annotation);
  } else if (type == "jdk.jfr.Description") {
    field.description = annotation_value(annotation);
  } else if (type == "jdk.jfr.Experimental") {
    field.experimental = true;
  } else if (type == "jdk.jfr.Unsigned") {
    field.unsigned_ = true;
  } else if (type == "jdk.jfr.Timespan") {
    const SharedText v = annotation_value(annotation);
    if (!v) return;
    // Ticks are recorded in tick_kind and leave unit alone, whereas the other spellings set unit.
    // An unknown spelling leaves both untouched.
    if (*v == "TICKS") {
      field.tick_kind = JfrTickKind::DurationTicks;
    } else if (*v == "NANOSECONDS") {
      field.unit = JfrUnit::Nanoseconds;
    } else if (*v == "MILLISECONDS") {
      field.unit = JfrUnit::Milliseconds;
    } else if (*v == "SECONDS") {
      field.unit = JfrUnit::Seconds;
    }
  } else if (type == "jdk.jfr.Timestamp") {
    const SharedText v = annotation_value(annotation);
    if (!v) return;
    if (*v == "TICKS") {
      field.tick_kind = JfrTickKind::TimestampTicks;
    } else if (*v == "NANOSECONDS_SINCE_EPOCH") {
      field.unit = JfrUnit::EpochNanoseconds;
    } else if (*v == "MILLISECONDS_SINCE_EPOCH") {
      field.unit = JfrUnit::EpochMilliseconds;
    } else if (*v == "SECONDS_SINCE_EPOCH") {
      field.unit = JfrUnit::EpochSeconds;
    }
  } else if (type == "jdk.jfr.Frequency") {
    field.unit = JfrUnit::Hertz;
  } else if (type == "jdk.jfr.DataAmount" || type == "jdk.jfr.MemoryAmount") {
    field.unit = JfrUnit::Bytes;
  } else if (type == "jdk.jfr.Percentage") {
    field.unit = JfrUnit::Percentage;
  } else if (type == "jdk.jfr.MemoryAddress") {
    field.unit = JfrUnit::Address;
  }
}

}  // namespace

// Flattens the element tree into classes keyed by id. names maps annotation type ids to class
// names and must hold non-null strings, since they are dereferenced. One class or field without a
// name fails the whole build, and no partial table is returned.
Result<ClassTable> build_class_table(std::optional<std::vector<MetadataElement>> classes,
                                     ClassIdNames names) {
  ClassTable table;
  // No class list at all is a valid, empty result, not an error.
  if (!classes) return table;
  for (MetadataElement& element : *classes) {
    if (!element.name) return JfrError::invalid_format();
    JfrClass klass;
    klass.name = element.name;
    klass.id = element.id;
    klass.super_type = element.super_type;
    klass.simple_type = element.simple_type.value_or(false);
    for (const MetadataElement& annotation : element.annotations) {
      auto type = names.find(annotation.id);
      // An annotation whose type is unknown is skipped, so it cannot fail the build.
      if (type == names.end()) continue;
      const std::string_view t = *type->second;
      if (t == "jdk.jfr.Label") {
        klass.label = annotation_value(annotation);
      } else if (t == "jdk.jfr.Description") {
        klass.description = annotation_value(annotation);
      } else if (t == "jdk.jfr.Category") {
        // Array values arrive as value-0, value-1 and so on. Reading stops at the first gap: with
        // value-0 and value-2 present, only the first is kept.
        for (std::size_t n = 0;; ++n) {
          auto it = annotation.attributes.find("value-" + std::to_string(n));
          if (it == annotation.attributes.end()) break;
          klass.categories.push_back(it->second);
        }
      } else if (t == "jdk.jfr.Experimental") {
        klass.experimental = true;
      }
    }
    klass.fields.reserve(element.fields.size());
    for (const MetadataElement& f : element.fields) {
      if (!f.name) return JfrError::invalid_format();
      JfrField field;
      field.name = f.name;
      field.class_id = f.id;
      field.constant_pool = f.constant_pool.value_or(false);
      // A missing dimension, zero or a negative number means a single value.
      field.array = f.dimension && *f.dimension > 0;
      for (const MetadataElement& annotation : f.annotations) {
        auto type = names.find(annotation.id);
        if (type == names.end()) continue;
        apply_field_annotation(field, *type->second, annotation);
      }
      klass.fields.push_back(std::move(field));
    }
    // Read before klass is moved from, so the key does not depend on the order in which the
    // arguments are evaluated.
    const std::int64_t id = klass.id;
    insert_class(table, id, std::move(klass));
  }
  return table;
}

// Null for an unknown id. The pointer refers to the entry inside table, so it must not outlive it.
const JfrClass* class_by_id(const ClassTable& table, std::int64_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// Scans in declaration order and returns the first match with its index, so of two fields with the
// same name the earlier one is found. The pointer refers into klass.fields and is invalidated if
// that vector reallocates.
std::optional<std::pair<std::size_t, const JfrField*>> field_position(const JfrClass& klass,
                                                                      std::string_view name) {
  for (std::size_t i = 0; i < klass.fields.size(); ++i) {
    if (klass.fields[i].name && *klass.fields[i].name == name) return std::pair{i, &klass.fields[i]};
  }
  return std::nullopt;
}

// A class with an id already in the table replaces the earlier one, so for duplicate ids in the
// metadata the last one counts.
void insert_class(ClassTable& table, std::int64_t id, JfrClass klass) {
  table.insert_or_assign(id, std::move(klass));
}

}  // namespace lumetra::injector::jfr
