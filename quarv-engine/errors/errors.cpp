#include "quarv-engine/errors/errors.h"

namespace lumetra::errors {
namespace {

class PlainError final : public ErrorValue {
 public:
  PlainError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i]->Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) {
  return std::make_shared<PlainError>(std::move(text), std::vector<Error>{});
}

Error WithCauses(std::string text, std::vector<Error> causes) {
  std::vector<Error> present;
  for (auto& c : causes)
    if (c) present.push_back(std::move(c));
  return std::make_shared<PlainError>(std::move(text), std::move(present));
}

Error Wrap(std::string text, Error cause) {
  if (!cause) return New(std::move(text));
  std::string full = text + ": " + cause->Text();
  return std::make_shared<PlainError>(std::move(full), std::vector<Error>{std::move(cause)});
}

Error WrapSentinel(const Error& sentinel, const Error& detail) {
  std::string full = TextOf(sentinel) + ": " + TextOf(detail);
  return std::make_shared<PlainError>(std::move(full), std::vector<Error>{sentinel});
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> present;
  for (auto& e : errs)
    if (e) present.push_back(std::move(e));
  if (present.empty()) return nullptr;
  return std::make_shared<JoinedError>(std::move(present));
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return err == target;
  return Walk(err, [&](const Error& e) { return e == target || e->Matches(*target); });
}

const Error& Immortal(Error err) { return *new Error(std::move(err)); }

const Error& Canceled() {
  static const Error& e = Immortal(New("context canceled"));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = Immortal(New("context deadline exceeded"));
  return e;
}

std::string TextOf(const Error& err) { return err ? err->Text() : std::string("<nil>"); }

}  // namespace lumetra::errors
