#pragma once
// Descriptions of the engine types that scripts exchange with the engine.
// Every record that crosses the script boundary declares one field table (its
// C++ member, the JSON tag and, through the member, the type); that table
// drives the decoder, EncodeJSON and the naming rule of host objects, so a
// record spells its names once:
//
//   struct Options {
//     std::vector<std::string> Args;
//     std::map<std::string, std::string> Environment;
//     static const scriptutils::RecordDesc& Fields() {
//       static const auto d = scriptutils::RecordBuilder<Options>("Options")
//                                 .Field("Args", &Options::Args, "args")
//                                 .Field("Environment", &Options::Environment, "environment,omitempty")
//                                 .Build();
//       return *d;
//     }
//   };

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::scriptutils {

enum class TypeKind { String, Int, Uint, Float, Bool, Function, Any, List, Map, Optional, Record };

class TypeDesc {
 public:
  explicit TypeDesc(TypeKind kind) : kind_(kind) {}
  virtual ~TypeDesc() = default;
  TypeKind Kind() const { return kind_; }
  // The engine's name of the type ("string", "int64", "[]string",
  // "map[string]string", "*Options", the record's name).
  virtual std::string Name() const = 0;

 private:
  TypeKind kind_;
};

// Scalars: texts, integers, doubles, booleans, function references and the
// untyped value.
using Scalar = std::variant<std::string, int64_t, uint64_t, double, bool, FunctionRef, Value>;

class ScalarDesc : public TypeDesc {
 public:
  using TypeDesc::TypeDesc;
  // Bits of an integer or floating-point type.
  virtual int Bits() const { return 0; }
  virtual void Set(void* obj, Scalar v) const = 0;
  virtual Scalar Get(const void* obj) const = 0;
};

class ListDesc : public TypeDesc {
 public:
  ListDesc() : TypeDesc(TypeKind::List) {}
  virtual const TypeDesc& Elem() const = 0;
  virtual size_t Size(const void* obj) const = 0;
  virtual void Resize(void* obj, size_t n) const = 0;
  virtual void* At(void* obj, size_t i) const = 0;
  virtual const void* At(const void* obj, size_t i) const = 0;
  std::string Name() const override { return "[]" + Elem().Name(); }
};

class MapDesc : public TypeDesc {
 public:
  MapDesc() : TypeDesc(TypeKind::Map) {}
  virtual const TypeDesc& Elem() const = 0;
  virtual void* Emplace(void* obj, const std::string& key) const = 0;
  virtual void ForEach(const void* obj, const std::function<void(const std::string&, const void*)>& fn) const = 0;
  virtual size_t Size(const void* obj) const = 0;
  std::string Name() const override { return "map[string]" + Elem().Name(); }
};

class OptionalDesc : public TypeDesc {
 public:
  OptionalDesc() : TypeDesc(TypeKind::Optional) {}
  virtual const TypeDesc& Elem() const = 0;
  virtual const void* Get(const void* obj) const = 0;  // null when empty
  virtual void* Ensure(void* obj) const = 0;
  std::string Name() const override { return "*" + Elem().Name(); }
};

class RecordDesc;
class HostObject;

// One field of a record table.
struct FieldDesc {
  std::string Name;  // the C++ member's name
  std::string Tag;   // the JSON tag as written: "name", "name,omitempty", "-", ",omitempty" or empty
  const TypeDesc& (*Type)() = nullptr;
  std::function<void*(void*)> Access;
  std::function<const void*(const void*)> ConstAccess;

  // The part of the tag before the first comma.
  std::string TagName() const;
  bool OmitEmpty() const;
  // The JSON name: the tag name, or the member's name when the tag gives
  // none; empty for a field left out of the JSON form ("-").
  std::string JSONName() const;
};

// A method that host record objects offer to scripts; arguments arrive
// exported, the result is handed back as a script value.
using MethodFn = std::function<Result<Value>(const void* self, const std::vector<Value>& args)>;
struct MethodDesc {
  std::string Name;
  MethodFn Fn;
};

class RecordDesc : public TypeDesc {
 public:
  RecordDesc(std::string name, std::vector<FieldDesc> fields, std::vector<MethodDesc> methods,
             std::function<void(void*, const void*)> assign,
             std::function<std::shared_ptr<const void>(const void*)> clone)
      : TypeDesc(TypeKind::Record),
        name_(std::move(name)),
        fields_(std::move(fields)),
        methods_(std::move(methods)),
        assign_(std::move(assign)),
        clone_(std::move(clone)) {}
  std::string Name() const override { return name_; }
  const std::vector<FieldDesc>& Fields() const { return fields_; }
  const std::vector<MethodDesc>& Methods() const { return methods_; }
  void Assign(void* dst, const void* src) const { assign_(dst, src); }
  std::shared_ptr<const void> Clone(const void* src) const { return clone_(src); }

 private:
  std::string name_;
  std::vector<FieldDesc> fields_;
  std::vector<MethodDesc> methods_;
  std::function<void(void*, const void*)> assign_;
  std::function<std::shared_ptr<const void>(const void*)> clone_;
};

// What a host object of a script holds: a copy of an engine record, or an
// engine error.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual const RecordDesc* Record() const { return nullptr; }
  virtual const void* Data() const { return nullptr; }
  virtual Error EngineError() const { return nullptr; }
};

class RecordHost final : public HostObject {
 public:
  RecordHost(const RecordDesc& desc, std::shared_ptr<const void> data) : desc_(desc), data_(std::move(data)) {}
  const RecordDesc* Record() const override { return &desc_; }
  const void* Data() const override { return data_.get(); }

 private:
  const RecordDesc& desc_;
  std::shared_ptr<const void> data_;
};

// An engine error kind whose fields scripts see on the error's `value` (by
// the naming rule), next to the method `Error`.
class ScriptRecordError {
 public:
  virtual ~ScriptRecordError() = default;
  virtual const RecordDesc& ScriptRecord() const = 0;
  virtual const void* ScriptRecordData() const = 0;
};

class ErrorHost final : public HostObject {
 public:
  explicit ErrorHost(Error err) : err_(std::move(err)) {}
  Error EngineError() const override { return err_; }
  const RecordDesc* Record() const override {
    auto* r = dynamic_cast<const ScriptRecordError*>(err_.get());
    return r != nullptr ? &r->ScriptRecord() : nullptr;
  }
  const void* Data() const override {
    auto* r = dynamic_cast<const ScriptRecordError*>(err_.get());
    return r != nullptr ? r->ScriptRecordData() : nullptr;
  }

 private:
  Error err_;
};

// ---- descriptions of C++ types ----

template <typename T>
const TypeDesc& TypeOf();

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasFields = requires {
  { T::Fields() } -> std::convertible_to<const RecordDesc&>;
};

template <typename T>
std::string IntName() {
  std::string n = std::is_signed_v<T> ? "int" : "uint";
  return n + std::to_string(sizeof(T) * 8);
}

template <typename T>
class IntDescImpl final : public ScalarDesc {
 public:
  IntDescImpl() : ScalarDesc(std::is_signed_v<T> ? TypeKind::Int : TypeKind::Uint) {}
  std::string Name() const override { return IntName<T>(); }
  int Bits() const override { return sizeof(T) * 8; }
  void Set(void* obj, Scalar v) const override {
    if (auto* i = std::get_if<int64_t>(&v)) *static_cast<T*>(obj) = static_cast<T>(*i);
    if (auto* u = std::get_if<uint64_t>(&v)) *static_cast<T*>(obj) = static_cast<T>(*u);
  }
  Scalar Get(const void* obj) const override {
    T v = *static_cast<const T*>(obj);
    if constexpr (std::is_signed_v<T>) {
      return static_cast<int64_t>(v);
    } else {
      return static_cast<uint64_t>(v);
    }
  }
};

template <typename T>
class FloatDescImpl final : public ScalarDesc {
 public:
  FloatDescImpl() : ScalarDesc(TypeKind::Float) {}
  std::string Name() const override { return sizeof(T) == 4 ? "float32" : "float64"; }
  int Bits() const override { return sizeof(T) * 8; }
  void Set(void* obj, Scalar v) const override { *static_cast<T*>(obj) = static_cast<T>(std::get<double>(v)); }
  Scalar Get(const void* obj) const override { return static_cast<double>(*static_cast<const T*>(obj)); }
};

template <typename T, TypeKind K>
class PlainDescImpl final : public ScalarDesc {
 public:
  explicit PlainDescImpl(const char* name) : ScalarDesc(K), name_(name) {}
  std::string Name() const override { return name_; }
  void Set(void* obj, Scalar v) const override { *static_cast<T*>(obj) = std::move(std::get<T>(v)); }
  Scalar Get(const void* obj) const override { return *static_cast<const T*>(obj); }

 private:
  const char* name_;
};

template <typename V>
class ListDescImpl final : public ListDesc {
 public:
  const TypeDesc& Elem() const override { return TypeOf<typename V::value_type>(); }
  size_t Size(const void* obj) const override { return static_cast<const V*>(obj)->size(); }
  void Resize(void* obj, size_t n) const override { static_cast<V*>(obj)->resize(n); }
  void* At(void* obj, size_t i) const override { return &(*static_cast<V*>(obj))[i]; }
  const void* At(const void* obj, size_t i) const override { return &(*static_cast<const V*>(obj))[i]; }
};

template <typename M>
class MapDescImpl final : public MapDesc {
 public:
  const TypeDesc& Elem() const override { return TypeOf<typename M::mapped_type>(); }
  void* Emplace(void* obj, const std::string& key) const override { return &(*static_cast<M*>(obj))[key]; }
  void ForEach(const void* obj, const std::function<void(const std::string&, const void*)>& fn) const override {
    for (const auto& [k, v] : *static_cast<const M*>(obj)) fn(k, &v);
  }
  size_t Size(const void* obj) const override { return static_cast<const M*>(obj)->size(); }
};

template <typename O>
class OptionalDescImpl final : public OptionalDesc {
 public:
  const TypeDesc& Elem() const override { return TypeOf<typename O::value_type>(); }
  const void* Get(const void* obj) const override {
    const auto& o = *static_cast<const O*>(obj);
    return o ? &*o : nullptr;
  }
  void* Ensure(void* obj) const override {
    auto& o = *static_cast<O*>(obj);
    if (!o) o.emplace();
    return &*o;
  }
};

template <typename>
inline constexpr bool kDependentFalse = false;

}  // namespace detail

template <typename T>
const TypeDesc& TypeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    static const detail::PlainDescImpl<std::string, TypeKind::String> d("string");
    return d;
  } else if constexpr (std::is_same_v<T, bool>) {
    static const detail::PlainDescImpl<bool, TypeKind::Bool> d("bool");
    return d;
  } else if constexpr (std::is_integral_v<T>) {
    static const detail::IntDescImpl<T> d;
    return d;
  } else if constexpr (std::is_floating_point_v<T>) {
    static const detail::FloatDescImpl<T> d;
    return d;
  } else if constexpr (std::is_same_v<T, FunctionRef>) {
    static const detail::PlainDescImpl<FunctionRef, TypeKind::Function> d("function");
    return d;
  } else if constexpr (std::is_same_v<T, Value>) {
    static const detail::PlainDescImpl<Value, TypeKind::Any> d("any");
    return d;
  } else if constexpr (detail::IsVector<T>::value) {
    static const detail::ListDescImpl<T> d;
    return d;
  } else if constexpr (detail::IsStringMap<T>::value) {
    static const detail::MapDescImpl<T> d;
    return d;
  } else if constexpr (detail::IsOptional<T>::value) {
    static const detail::OptionalDescImpl<T> d;
    return d;
  } else if constexpr (detail::HasFields<T>) {
    return T::Fields();
  } else {
    static_assert(detail::kDependentFalse<T>, "type has no description for scripts");
  }
}

// Builds the field table of record type T.
template <typename T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) : name_(std::move(name)) {}

  template <typename M>
  RecordBuilder& Field(std::string name, M T::*member, std::string tag = {}) {
    FieldDesc f;
    f.Name = std::move(name);
    f.Tag = std::move(tag);
    f.Type = &TypeOf<M>;
    f.Access = [member](void* obj) -> void* { return &(static_cast<T*>(obj)->*member); };
    f.ConstAccess = [member](const void* obj) -> const void* { return &(static_cast<const T*>(obj)->*member); };
    fields_.push_back(std::move(f));
    return *this;
  }

  RecordBuilder& Method(std::string name, std::function<Result<Value>(const T&, const std::vector<Value>&)> fn) {
    methods_.push_back(MethodDesc{std::move(name), [fn = std::move(fn)](const void* self, const std::vector<Value>& a) {
                                    return fn(*static_cast<const T*>(self), a);
                                  }});
    return *this;
  }

  std::unique_ptr<const RecordDesc> Build() {
    return std::make_unique<const RecordDesc>(
        std::move(name_), std::move(fields_), std::move(methods_),
        [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); },
        [](const void* src) -> std::shared_ptr<const void> {
          return std::make_shared<const T>(*static_cast<const T*>(src));
        });
  }

 private:
  std::string name_;
  std::vector<FieldDesc> fields_;
  std::vector<MethodDesc> methods_;
};

}  // namespace lumetra::scriptutils
