#pragma once
// Error values of the host programs. An error is an immutable node with a text
// that may wrap one cause or an ordered list of causes; null means "no error".
// Searching a tree walks it depth first in pre-order: the node, then each
// wrapped error in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumetra {

class ErrorValue;
using Error = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's full text, including the texts of the causes it prints.
  virtual std::string Text() const = 0;
  // The errors this one wraps directly, in order.
  virtual std::vector<Error> Causes() const { return {}; }
  // Extra equivalence test used by Is(): true when this node should be taken
  // as equal to `target` although it is another object.
  virtual bool Matches(const ErrorValue& target) const {
    (void)target;
    return false;
  }
  // The gRPC status code this node carries, if it stands for a status.
  virtual std::optional<uint32_t> GrpcStatusCode() const { return std::nullopt; }
};

namespace errors {

// A plain error with a fixed text and no cause.
Error New(std::string text);

// Keeps `err` for the rest of the process and never destroys it: for the
// sentinel errors that functions hand out from a function-local static, which
// a thread still running while the process exits may return after the static
// destructors have run.
const Error& Immortal(Error err);
// An error with its own text that wraps `causes` (absent ones are dropped).
// The text is taken as given: callers include cause texts themselves.
Error WithCauses(std::string text, std::vector<Error> causes);
// "<text>: <cause text>", wrapping the cause; just New(text) without a cause.
Error Wrap(std::string text, Error cause);
// The package-error convention "%w: %v": wraps `sentinel` and prints
// "<sentinel>: <detail text>" without wrapping `detail`.
Error WrapSentinel(const Error& sentinel, const Error& detail);
// Joins the present errors into one that wraps them all; its text is their
// texts one per line. Null when none is present.
Error Join(std::vector<Error> errs);

// Pre-order walk; stops at the first node for which `visit` returns true.
template <typename F>
bool Walk(const Error& err, F&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const auto& c : err->Causes()) {
    if (Walk(c, visit)) return true;
  }
  return false;
}

// True when some node of the tree is `target` itself or accepts it through
// Matches().
bool Is(const Error& err, const Error& target);

// The first node of the tree of dynamic type T.
template <typename T>
std::shared_ptr<const T> As(const Error& err) {
  std::shared_ptr<const T> found;
  Walk(err, [&](const Error& e) {
    if (auto t = std::dynamic_pointer_cast<const T>(e)) {
      found = std::move(t);
      return true;
    }
    return false;
  });
  return found;
}

// The standard errors of an ended context.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Text of an error, or "<nil>" for none (the form used when an absent error is
// printed as a value).
std::string TextOf(const Error& err);

}  // namespace errors

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  template <typename E,
            typename = std::enable_if_t<std::is_base_of_v<ErrorValue, E>>>
  Result(std::shared_ptr<const E> err)  // NOLINT
      : v_(std::in_place_index<1>, Error(std::move(err))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lumetra
