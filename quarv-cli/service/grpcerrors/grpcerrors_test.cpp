/*
 * Checks how an error becomes printable parts, first from statuses built in memory, then from one
 * that crosses a real gRPC connection on the loopback address. The table covers errors with and
 * without a status, wrapping and mixed details; the second test shows that the details survive the
 * transport.
 */
#include "quarv-cli/service/grpcerrors/grpcerrors.h"

#include <gtest/gtest.h>

#include "api/errorsproto/errors.pb.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::service {
namespace {

::errors::ErrorMessage Text(const std::string& s) {
  ::errors::ErrorMessage m;
  m.set_message(s);
  return m;
}

TEST(ExtractGRPCError, Cases) {
  auto first = Text("first problem");
  auto second = Text("second problem");
  // A detail of a different message type, placed between the two texts below to show that it is
  // skipped without leaving an empty "- " entry.
  quarv::ServiceVersion other;
  other.set_version("not an error text");

  struct Case {
    std::string name;
    Error err;
    GRPCErrorParts want;
  };
  // An expected value of {} means empty strings and has_status false, so an error without a status
  // must not even give the "- " prefix. The wrapped case keeps the code NotFound, but its message
  // is the text of the whole chain, "calling: " included. Number 42 has no name and is shown as
  // Code(42).
  const std::vector<Case> cases = {
      {"plain error", errors::New("plain"), {}},
      {"no error", nullptr, {}},
      {"two texts around another detail",
       rpc::NewStatusWithDetails(grpc::StatusCode::INVALID_ARGUMENT, "bad request", {&first, &other, &second}),
       {"InvalidArgument", "bad request", "- first problem\n- second problem", true}},
      {"status without details", rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "down"),
       {"Unavailable", "down", "- ", true}},
      {"catalogue status", message::ToGRPCStatus(message::New("engine.run.BUSY")),
       {"FailedPrecondition", "engine.run.BUSY", "- ", true}},
      {"wrapped status", errors::Wrap("calling", rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "gone")),
       {"NotFound", "calling: rpc error: code = NotFound desc = gone", "- ", true}},
      {"unknown code number", std::make_shared<rpc::StatusError>(42u, "odd"), {"Code(42)", "odd", "- ", true}},
  };
  GRPCErrors reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reader.ExtractGRPCError(c.err);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.details, c.want.details);
    EXPECT_EQ(got.has_status, c.want.has_status);
  }
}

// ErrorMessage details sent by a server are read on the client.
class DetailServer final : public quarvproto::UnimplementedQuarvServer {
 public:
  Error GetVersion(const Context&, const google::protobuf::Empty&, quarv::ServiceVersion*) override {
    auto a = Text("disk full");
    auto b = Text("retry later");
    return rpc::NewStatusWithDetails(grpc::StatusCode::RESOURCE_EXHAUSTED, "no space", {&a, &b});
  }
};

TEST(ExtractGRPCError, DetailsSentByAServer) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port; the number is stored in port once BuildAndStart has
  // run, so the client's address can only be put together after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // Declared before server, so it is destroyed after it.
  auto service = quarvproto::RegisterQuarvServer(builder, std::make_shared<DetailServer>());
  auto server = builder.BuildAndStart();
  quarvproto::QuarvClient client(std::make_shared<rpc::ClientConn>(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  auto r = client.GetVersion(Context::Background(), {});
  // The handler fails every call, so r holds an error here.
  auto parts = GRPCErrors().ExtractGRPCError(r.error());
  EXPECT_TRUE(parts.has_status);
  EXPECT_EQ(parts.code, "ResourceExhausted");
  EXPECT_EQ(parts.message, "no space");
  EXPECT_EQ(parts.details, "- disk full\n- retry later");
  EXPECT_EQ(ErrorMessageDetails(r.error()), (std::vector<std::string>{"disk full", "retry later"}));
  server->Shutdown();
}

}  // namespace
}  // namespace lumetra::service
