#include "quarv-engine/agent/causecontext.h"

#include <memory>
#include <mutex>

namespace lumetra::agent {

namespace {

constexpr const char* kCauseKey = "lumetra.agent.cause";

struct CauseSlot {
  std::mutex mu;
  bool set = false;
  Error cause;
  std::shared_ptr<CauseSlot> parent;
};

std::shared_ptr<CauseSlot> SlotOf(const Context& ctx) {
  const std::any* v = ctx.Value(kCauseKey);
  if (!v) return nullptr;
  const auto* slot = std::any_cast<std::shared_ptr<CauseSlot>>(v);
  return slot ? *slot : nullptr;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [inner, cancel] = Context::WithCancel(parent);
  auto slot = std::make_shared<CauseSlot>();
  slot->parent = SlotOf(parent);
  Context ctx = Context::WithValue(inner, kCauseKey, slot);
  CancelCauseFunc cancel_cause = [slot, cancel = cancel, ctx](Error cause) {
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      if (!slot->set && !ctx.Done()) {
        slot->set = true;
        slot->cause = cause ? std::move(cause) : errors::Canceled();
      }
    }
    cancel();
  };
  return {ctx, cancel_cause};
}

Error Cause(const Context& ctx) {
  Error err = ctx.Err();
  if (!err) return nullptr;
  for (auto slot = SlotOf(ctx); slot; slot = slot->parent) {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (slot->set) return slot->cause;
  }
  return err;
}

}  // namespace lumetra::agent
