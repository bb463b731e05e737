#pragma once
// For tests: one unary call with raw request bytes on any method path, as a
// peer that does not use the generated stubs would make it.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace lumetra::healthproto::testing {

inline grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                                 const std::string& request) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext cc;
  grpc::Slice bytes(request);
  grpc::ByteBuffer in(&bytes, 1), out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status st;
  generic.UnaryCall(&cc, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    st = s;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return st;
}

}  // namespace lumetra::healthproto::testing
