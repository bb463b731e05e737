#include "api/rpc/asyncqueue.h"

namespace lumetra::rpc {

// Not one of the queues the server's connections are read for: its thread
// waits mostly for its own calls' operations.
AsyncQueue::AsyncQueue(grpc::ServerBuilder& builder) : cq_(builder.AddCompletionQueue(false)) {}

AsyncQueue::~AsyncQueue() { Stop(); }

void AsyncQueue::OnStart(std::function<void(grpc::ServerCompletionQueue*)> first) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  if (!started_) {
    first_.push_back(std::move(first));
    return;
  }
  first(cq_.get());
}

void AsyncQueue::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    for (auto& f : first_) f(cq_.get());
    first_.clear();
  }
  thread_ = std::thread([this] { run(); });
}

bool AsyncQueue::Submit(const std::function<void(grpc::ServerCompletionQueue*)>& op) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  op(cq_.get());
  return true;
}

void AsyncQueue::Stop() {
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    started = started_;
    first_.clear();
  }
  cq_->Shutdown();
  if (started) {
    thread_.join();
  } else {
    // Never started: nothing can be queued, but the queue is drained as
    // the framework asks.
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(false);
  }
}

void AsyncQueue::run() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
}

}  // namespace lumetra::rpc
