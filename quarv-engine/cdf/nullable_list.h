#pragma once
// A list that remembers whether it was ever filled. Run files distinguish a
// list that never had members (written as JSON null) from one that was
// filled or read as [] (written as []); both read back as empty.

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::cdf {

template <typename T>
class NullableList : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  NullableList() = default;
  NullableList(std::initializer_list<T> items) : Base(items), filled_(items.size() > 0) {}
  explicit NullableList(Base items) : Base(std::move(items)), filled_(!this->empty()) {}

  // Adding members marks the list as filled; it stays so when they are
  // removed again.
  void push_back(const T& v) { Base::push_back(v), filled_ = true; }
  void push_back(T&& v) { Base::push_back(std::move(v)), filled_ = true; }
  template <typename... A>
  T& emplace_back(A&&... args) {
    filled_ = true;
    return Base::emplace_back(std::forward<A>(args)...);
  }
  template <typename... A>
  auto insert(A&&... args) {
    filled_ = true;
    return Base::insert(std::forward<A>(args)...);
  }

  // True when the list is written as a JSON array rather than null.
  bool Filled() const { return filled_ || !this->empty(); }
  void MarkFilled() { filled_ = true; }
  // Back to the never-filled state.
  void Reset() {
    this->clear();
    filled_ = false;
  }

  util::OrderedJSON ToJSON() const {
    if (!Filled()) return nullptr;
    util::OrderedJSON arr = util::OrderedJSON::array();
    for (const auto& e : *this) arr.push_back(util::ToJSONValue(e));
    return arr;
  }

  // null leaves the list as it is; an array replaces it.
  Error UnmarshalJSONValue(const util::OrderedJSON& value) {
    if (value.is_null()) return nullptr;
    if (!value.is_array()) return util::detail::TypeMismatch(value, "", "[]" + util::detail::TypeName<T>());
    Base items;
    items.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      T item{};
      if (auto err = util::FromJSONValue(value[i], item, {}, "[" + std::to_string(i) + "]")) return err;
      items.push_back(std::move(item));
    }
    static_cast<Base&>(*this) = std::move(items);
    filled_ = true;
    return nullptr;
  }

  bool operator==(const NullableList& o) const { return static_cast<const Base&>(*this) == o; }

 private:
  bool filled_ = false;
};

}  // namespace lumetra::cdf
