#pragma once
// Server reflection (grpc.reflection.v1alpha.ServerReflection) over the
// schemas compiled into the program.

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/rpc/rpc.h"

namespace lumetra::grpcserver {

inline constexpr const char* kReflectionServiceName = "grpc.reflection.v1alpha.ServerReflection";

// Serves reflection on a server being built, listing `services` (full
// names; the reflection service itself is added) and describing any schema
// of the program. Calls run through the interceptors of `opts`. The returned
// service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterReflectionServer(::grpc::ServerBuilder& builder,
                                                          std::vector<std::string> services,
                                                          rpc::ServerOptions opts = {});

}  // namespace lumetra::grpcserver
