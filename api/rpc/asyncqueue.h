#pragma once
// One completion queue of a synchronous server and the one thread that
// serves it, for the few calls that must not hold a thread of their own
// while they wait (a lock's holders, calls to unknown methods).
//
// The framework's callback API would serve them without a thread too, but
// it brings a pool of threads of its own (half as many as the host has
// processors) that poll the server's connections beside the synchronous
// server's, and keep that role among themselves: a call that one of those
// reads is handed to a server thread, one more thread wake-up in every
// call's round trip. This queue's one thread polls too, but alone: the role
// passes on from it to the server's waiting threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace lumetra::rpc {

class AsyncQueue {
 public:
  // What the queue's thread is given back: Proceed runs on that thread,
  // once for each operation started with the tag, `ok` as the framework
  // reports it.
  struct Tag {
    virtual ~Tag() = default;
    virtual void Proceed(bool ok) = 0;
  };

  // Adds the queue to `builder`, before the server is built.
  explicit AsyncQueue(grpc::ServerBuilder& builder);
  ~AsyncQueue();
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // `first` asks for the first calls on the queue; it runs when the queue
  // starts (at once when it has started already), with the queue held: it
  // starts its operations on the queue it is given, not through Submit.
  void OnStart(std::function<void(grpc::ServerCompletionQueue*)> first);
  // Once the server has started.
  void Start();
  // Runs `op` (which starts operations on the queue) unless the queue has
  // been stopped: false then, and `op` has not run. Every operation on the
  // queue is started through here, so that none comes after its end.
  bool Submit(const std::function<void(grpc::ServerCompletionQueue*)>& op);
  // Once the server has shut down: ends the queue (what is still queued is
  // given back as not ok) and waits for its thread.
  void Stop();

 private:
  void run();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::mutex mu_;
  std::vector<std::function<void(grpc::ServerCompletionQueue*)>> first_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace lumetra::rpc
