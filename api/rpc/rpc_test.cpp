#include "api/rpc/rpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <google/protobuf/struct.pb.h>

#include "quarv-engine/message/message.h"

namespace lumetra::rpc {
namespace {

TEST(ServerStatus, FromErrors) {
  struct Case {
    std::string name;
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no error", nullptr, grpc::StatusCode::OK, ""},
      {"status", NewStatus(grpc::StatusCode::NOT_FOUND, "gone"), grpc::StatusCode::NOT_FOUND, "gone"},
      {"wrapped status", errors::Wrap("looking", NewStatus(grpc::StatusCode::NOT_FOUND, "gone")),
       grpc::StatusCode::NOT_FOUND, "looking: rpc error: code = NotFound desc = gone"},
      {"cancelled", errors::Canceled(), grpc::StatusCode::CANCELLED, "context canceled"},
      {"wrapped deadline", errors::Wrap("waiting", errors::DeadlineExceeded()), grpc::StatusCode::DEADLINE_EXCEEDED,
       "waiting: context deadline exceeded"},
      {"plain", errors::New("broken"), grpc::StatusCode::UNKNOWN, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = ServerStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(LinkCallCompression, NoneOnlyStraightToTheLoopbackInterface) {
  struct Case {
    std::string host;
    bool tunnelled;
    bool loopback;
    grpc_compression_algorithm expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, true, GRPC_COMPRESS_NONE},
      {"127.1.2.3", false, true, GRPC_COMPRESS_NONE},
      {"localhost", false, true, GRPC_COMPRESS_NONE},
      {"::1", false, true, GRPC_COMPRESS_NONE},
      {"[::1]", false, true, GRPC_COMPRESS_NONE},
      {"0:0:0:0:0:0:0:1", false, true, GRPC_COMPRESS_NONE},
      // Through a tunnel the far end's loopback is another machine's.
      {"127.0.0.1", true, true, GRPC_COMPRESS_GZIP},
      {"localhost", true, true, GRPC_COMPRESS_GZIP},
      {"128.0.0.1", false, false, GRPC_COMPRESS_GZIP},
      {"10.0.0.5", false, false, GRPC_COMPRESS_GZIP},
      {"0.0.0.0", false, false, GRPC_COMPRESS_GZIP},
      {"::", false, false, GRPC_COMPRESS_GZIP},
      {"::ffff:127.0.0.1", false, true, GRPC_COMPRESS_NONE},
      {"::ffff:10.0.0.5", false, false, GRPC_COMPRESS_GZIP},
      {"fe80::1", false, false, GRPC_COMPRESS_GZIP},
      {"build-host.example", false, false, GRPC_COMPRESS_GZIP},
      {"localhost.example", false, false, GRPC_COMPRESS_GZIP},
      {"127.0.0.1.example", false, false, GRPC_COMPRESS_GZIP},
      {"[::1", false, false, GRPC_COMPRESS_GZIP},
      {"", false, false, GRPC_COMPRESS_GZIP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.tunnelled ? " tunnelled" : ""));
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
    EXPECT_EQ(LinkCallCompression(c.host, c.tunnelled), c.expected);
  }
}

TEST(StatusError, TextAndCodeNames) {
  EXPECT_EQ(NewStatus(grpc::StatusCode::OK, "x"), nullptr);
  Error e = NewStatus(grpc::StatusCode::FAILED_PRECONDITION, "engine.run.BUSY");
  EXPECT_EQ(e->Text(), "rpc error: code = FailedPrecondition desc = engine.run.BUSY");
  EXPECT_EQ(e->GrpcStatusCode().value_or(0), 9u);
  EXPECT_EQ(CodeName(1), "Canceled");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  EXPECT_EQ(CodeName(17), "Code(17)");
  EXPECT_EQ(FromStatus(grpc::Status::OK), nullptr);
  EXPECT_TRUE(IsEndOfStream(errors::Wrap("reading", EndOfStream())));
  EXPECT_FALSE(IsEndOfStream(errors::New("EOF")));
}

TEST(UTF8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"cut \xC3", false, "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", false, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", false, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

// Every text of a message is looked at, however it is nested: a map's keys
// and values, list items, messages within messages; bytes fields hold
// anything.
TEST(UTF8, TheFirstTextThatIsNotUTF8IsFoundByItsPath) {
  namespace pb = google::protobuf;
  const std::string bad = "a\xFF" "b";
  struct Case {
    std::string name;
    std::function<void(pb::Struct&)> fill;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"all valid", [](pb::Struct& s) { (*s.mutable_fields())["k"].set_string_value("caf\xC3\xA9"); }, ""},
      {"a map's value", [&](pb::Struct& s) { (*s.mutable_fields())["k"].set_string_value(bad); },
       "fields[0].value.string_value"},
      {"a map's key", [&](pb::Struct& s) { (*s.mutable_fields())[bad].set_bool_value(true); }, "fields[0].key"},
      {"a list's second item",
       [&](pb::Struct& s) {
         auto* l = (*s.mutable_fields())["l"].mutable_list_value();
         l->add_values()->set_string_value("ok");
         l->add_values()->set_string_value(bad);
       },
       "fields[0].value.list_value.values[1].string_value"},
      {"a message within a message",
       [&](pb::Struct& s) {
         auto* inner = (*s.mutable_fields())["s"].mutable_struct_value();
         (*inner->mutable_fields())["deep"].set_string_value("cut \xC3");
       },
       "fields[0].value.struct_value.fields[0].value.string_value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Struct s;
    c.fill(s);
    EXPECT_EQ(FirstNonUTF8Field(s), c.path);
    Error err = CheckTexts(s, "request");
    if (c.path.empty()) {
      EXPECT_EQ(err, nullptr);
      continue;
    }
    auto m = message::IsMessage(err);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Code(), "engine.grpcconnection.REQUEST_NOT_UTF8");
    EXPECT_EQ(m->GetMetadata().at("message"), "google.protobuf.Struct");
    EXPECT_EQ(m->GetMetadata().at("field"), c.path);
    EXPECT_EQ(errors::TextOf(err).find(bad), std::string::npos) << "the value itself is not shown";
    auto reply = message::IsMessage(CheckTexts(s, "reply"));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Code(), "engine.grpcconnection.REPLY_NOT_UTF8");
  }
  pb::Value bytes_free;
  bytes_free.set_number_value(1);
  EXPECT_EQ(FirstNonUTF8Field(bytes_free), "");
}

TEST(OutgoingMetadata, AppendAndReplace) {
  Context base = Context::Background();
  EXPECT_TRUE(OutgoingMetadata(base).empty());
  Context one = AppendToOutgoingMetadata(base, "a", "1");
  Context two = AppendToOutgoingMetadata(one, "a", "2");
  EXPECT_EQ(OutgoingMetadata(two).count("a"), 2u);
  EXPECT_EQ(OutgoingMetadata(one).count("a"), 1u);  // the parent is unchanged
  Context replaced = WithOutgoingMetadata(two, {{"b", "x"}});
  EXPECT_EQ(OutgoingMetadata(replaced), (Metadata{{"b", "x"}}));
  EXPECT_EQ(IncomingMetadata(base), nullptr);
  EXPECT_FALSE(SetTrailer(base, "k", "v"));
}

}  // namespace
}  // namespace lumetra::rpc
