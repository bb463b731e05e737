// Conversions between error trees, error chains and statuses, without a
// network in between.
#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::message {
namespace {

// The metadata goes on first and the cause last. A null cause skips WithCause, so the message then
// has no cause at all and its text is the key alone.
Message Msg(const std::string& key, Metadata md = {}, Error cause = nullptr) {
  Message m = WithMetadata(New(key), md);
  return cause ? WithCause(m, cause) : m;
}

// Decodes the details of a status error on its own, without the code under
// test.
google::rpc::Status DecodeDetails(const Error& err) {
  // The cast looks at the error itself and not at its causes, so a status wrapped in another error
  // fails here. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failure the caller gets a Status with no details, and its own count of details
  // fails too.
  auto st = std::dynamic_pointer_cast<const rpc::StatusError>(err);
  EXPECT_TRUE(st) << errors::TextOf(err);
  google::rpc::Status decoded;
  if (st) {
    EXPECT_TRUE(decoded.ParseFromString(st->DetailsBytes()));
  }
  return decoded;
}

// The details are passed as pointers to the caller's messages, in the order they are to have in
// the status. A null entry is not used here.
Error StatusWith(grpc::StatusCode code, const std::string& text, const std::vector<const rpc::ProtoMessage*>& details) {
  return rpc::NewStatusWithDetails(code, text, details);
}

TEST(BuildErrorChain, MessageWithPlainCause) {
  auto chain = BuildErrorChain(Msg("engine.run.DOES_NOT_EXIST", {{"runID", "abc"}}, errors::New("disk gone")));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->schema_version(), 0u);
  const auto& root = chain->root();
  // The node's text is the full text of the error, cause included: key, colon, cause text. The
  // cause's own text appears again in its child node.
  EXPECT_EQ(root.error(), "engine.run.DOES_NOT_EXIST: disk gone");
  // Only a part of the type name is looked for, so the test does not depend on how the rest of it
  // is spelled.
  EXPECT_NE(root.type().find("MessageImpl"), std::string::npos) << root.type();
  ASSERT_TRUE(root.has_message());
  EXPECT_EQ(root.message().code(), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(root.message().locale(), "en-US");
  EXPECT_EQ(root.message().metadata().at("runID"), "abc");
  ASSERT_EQ(root.children_size(), 1);
  EXPECT_EQ(root.children(0).error(), "disk gone");
  EXPECT_FALSE(root.children(0).has_message());
  EXPECT_EQ(root.children(0).children_size(), 0);
}

TEST(BuildErrorChain, AbsentErrorHasNoChain) { EXPECT_FALSE(BuildErrorChain(nullptr).has_value()); }

TEST(BuildErrorChain, SecondReferenceIsTextAndTypeOnly) {
  // The shared message has a cause of its own, so that the second reference has something to lose:
  // without it, a child count of 0 would prove nothing.
  Message shared = Msg("engine.run.BUSY", {{"runID", "r1"}}, errors::New("locked"));
  auto chain = BuildErrorChain(errors::Join({shared, shared}));
  ASSERT_TRUE(chain);
  const auto& root = chain->root();
  EXPECT_FALSE(root.has_message());
  ASSERT_EQ(root.children_size(), 2);
  EXPECT_TRUE(root.children(0).has_message());
  EXPECT_EQ(root.children(0).children_size(), 1);
  // The same object was already written out as child 0. Its second node still says what the error
  // was, but message and children are left out, which keeps a tree with shared parts from growing
  // with each reference.
  const auto& again = root.children(1);
  EXPECT_EQ(again.error(), "engine.run.BUSY: locked");
  EXPECT_FALSE(again.type().empty());
  EXPECT_FALSE(again.has_message());
  EXPECT_EQ(again.children_size(), 0);
}

TEST(ReconstructFromChain, NodeKinds) {
  EXPECT_EQ(ReconstructFromChain(nullptr), nullptr);
  quarv::ErrorChain empty;
  // The chain exists here but its root was never set, which gives the same null as no chain.
  EXPECT_EQ(ReconstructFromChain(empty), nullptr);

  // A code without "." is no catalogue key: the node's own text stands.
  quarv::ErrorChain nodot;
  nodot.mutable_root()->set_error("node text");
  nodot.mutable_root()->mutable_message()->set_code("NODOT");
  Error e = ReconstructFromChain(nodot);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "node text");
  EXPECT_FALSE(IsMessage(e));

  // A message node ignores its own text and keeps the locale as sent.
  quarv::ErrorChain msg;
  auto* root = msg.mutable_root();
  root->set_error("ignored");
  root->mutable_message()->set_code("engine.run.BUSY");
  (*root->mutable_message()->mutable_metadata())["runID"] = "r9";
  // Two children under a message node become one joined cause, because a message has a single
  // cause. Unwrap therefore gives the joined error, and its Causes give "first" and "second" in
  // the order of the nodes.
  root->add_children()->set_error("first");
  root->add_children()->set_error("second");
  Message m = IsMessage(ReconstructFromChain(msg));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.run.BUSY");
  EXPECT_EQ(m->RawLocale(), "");
  EXPECT_EQ(m->GetMetadata().at("runID"), "r9");
  ASSERT_TRUE(m->Unwrap());
  auto joined = m->Unwrap()->Causes();
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0]->Text(), "first");
  EXPECT_EQ(joined[1]->Text(), "second");

  // A plain node with one child keeps its text and wraps the child.
  quarv::ErrorChain plain;
  // The parent's text already contains the child's. It is taken as it stands, so the result is
  // "outer: inner" and not "outer: inner: inner".
  plain.mutable_root()->set_error("outer: inner");
  plain.mutable_root()->add_children()->set_error("inner");
  Error p = ReconstructFromChain(plain);
  ASSERT_TRUE(std::dynamic_pointer_cast<const ReconstructedPlainError>(p));
  EXPECT_EQ(p->Text(), "outer: inner");
  ASSERT_EQ(p->Causes().size(), 1u);
  EXPECT_EQ(p->Causes()[0]->Text(), "inner");
}

TEST(ToGRPCStatus, CodeTextAndDetailsInOrder) {
  Message m = Msg("engine.run.DOES_NOT_EXIST", {{"runID", "abc"}}, errors::New("disk gone"));
  Error st = ToGRPCStatus(m);
  // The result must be a status error itself, not an error that wraps one.
  auto se = std::dynamic_pointer_cast<const rpc::StatusError>(st);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(se->Message(), "engine.run.DOES_NOT_EXIST: disk gone");

  auto decoded = DecodeDetails(st);
  ASSERT_EQ(decoded.details_size(), 3);
  google::rpc::ErrorInfo info;
  // UnpackTo fails when the packed type differs, so these three unpackings at fixed positions
  // check the order as well as the contents.
  ASSERT_TRUE(decoded.details(0).UnpackTo(&info));
  // The key is split at its last dot: "engine.run.DOES_NOT_EXIST" gives the domain "engine.run"
  // and the reason "DOES_NOT_EXIST". A receiver needs both to put the key together again.
  EXPECT_EQ(info.domain(), "engine.run");
  EXPECT_EQ(info.reason(), "DOES_NOT_EXIST");
  EXPECT_EQ(info.metadata().at("runID"), "abc");
  google::rpc::LocalizedMessage lm;
  ASSERT_TRUE(decoded.details(1).UnpackTo(&lm));
  EXPECT_EQ(lm.locale(), "en-US");
  EXPECT_EQ(lm.message(), "");
  google::protobuf::Any inner;
  // The third detail is opened twice, first to the inner Any and then to the chain. FromGRPCStatus
  // ignores a chain that is packed only once, so both layers have to be written.
  ASSERT_TRUE(decoded.details(2).UnpackTo(&inner));
  quarv::ErrorChain chain;
  ASSERT_TRUE(inner.UnpackTo(&chain));
  EXPECT_EQ(chain.root().message().code(), "engine.run.DOES_NOT_EXIST");
}

TEST(ToGRPCStatus, LocaleDetailIsAlwaysEnUS) {
  // The message's own locale differs from the one expected, so a detail that merely copied it
  // would fail.
  Message m = WithLocale(New("engine.run.BUSY"), "de-DE");
  auto decoded = DecodeDetails(ToGRPCStatus(m));
  google::rpc::LocalizedMessage lm;
  ASSERT_TRUE(decoded.details(1).UnpackTo(&lm));
  EXPECT_EQ(lm.locale(), "en-US");
}

TEST(ToGRPCStatus, ACauseTextThatIsNotUTF8TravelsRepaired) {
  // A cause quoting bytes that are not UTF-8 (a file's, a path's) keeps the
  // chain, its bytes replaced, rather than making the message unreadable.
  Message m = Msg("engine.run.BUSY", {{"runID", "r"}}, errors::New("bad \xff\xfe bytes"));
  Error st = ToGRPCStatus(m);
  EXPECT_EQ(DecodeDetails(st).details_size(), 3);
  Message back = IsMessage(FromGRPCStatus(st));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code(), "engine.run.BUSY");
  EXPECT_EQ(back->GetMetadata().at("runID"), "r");
  ASSERT_NE(back->Unwrap(), nullptr);
  // The expected text comes from the same repair function, so the test holds whatever replacement
  // that function puts in.
  EXPECT_EQ(back->Unwrap()->Text(), rpc::ToValidUTF8("bad \xff\xfe bytes"));
  EXPECT_TRUE(rpc::IsValidUTF8(back->Unwrap()->Text()));
  // The chain alone, as a status answer carries it, serialises.
  auto chain = BuildErrorChain(m);
  ASSERT_TRUE(chain.has_value());
  std::string bytes;
  EXPECT_TRUE(chain->SerializeToString(&bytes));
}

TEST(ToGRPCStatus, UnwritableErrorInfoSendsNoDetails) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends, so the metadata value is not
  // valid UTF-8. Unlike the text of a cause it is not repaired: the details are dropped as a
  // whole, while code and text still go out.
  Error st = ToGRPCStatus(Msg("engine.run.BUSY", {{"runID", "\xc3"}}));
  auto se = std::dynamic_pointer_cast<const rpc::StatusError>(st);
  ASSERT_TRUE(se);
  EXPECT_TRUE(se->DetailsBytes().empty());
  EXPECT_EQ(se->Code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST(AsGRPCStatus, FindsMessageOrPassesThrough) {
  EXPECT_EQ(AsGRPCStatus(nullptr), nullptr);
  Error plain = errors::New("plain");
  // This compares pointers: the very same error object comes back, not an equal copy.
  EXPECT_EQ(AsGRPCStatus(plain), plain);
  // The outer text is lost: the status is that of the message alone.
  Error wrapped = errors::Wrap("outer", Msg("engine.run.BUSY"));
  auto se = std::dynamic_pointer_cast<const rpc::StatusError>(AsGRPCStatus(wrapped));
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Message(), "engine.run.BUSY");
}

TEST(FromGRPCStatus, RoundTripKeepsKeysMetadataLocaleAndCauses) {
  Message inner = Msg("engine.run.BUSY", {{"runID", "r2"}});
  Message sent = Msg("engine.run.DOES_NOT_EXIST", {{"runID", "abc"}}, inner);
  Error back = FromGRPCStatus(ToGRPCStatus(sent));
  // The cast holds only if the returned error itself is a message, with no plain error around it.
  Message m = std::dynamic_pointer_cast<const MessageImpl>(back);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(m->GetMetadata(), (Metadata{{"runID", "abc"}}));
  EXPECT_EQ(m->Locale(), "en-US");
  EXPECT_EQ(m->GRPCCode(), "FailedPrecondition");
  // The receiver keeps the status text as well. Here it is "engine.run.DOES_NOT_EXIST:
  // engine.run.BUSY", the same as the text of the message that was sent.
  EXPECT_EQ(m->GRPCMessage(), sent->Text());
  Message cause = std::dynamic_pointer_cast<const MessageImpl>(m->Unwrap());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->Code(), "engine.run.BUSY");
  EXPECT_EQ(cause->GetMetadata().at("runID"), "r2");
  EXPECT_EQ(back->Text(), sent->Text());
}

TEST(FromGRPCStatus, Cases) {
  google::rpc::ErrorInfo good_info;
  good_info.set_domain("engine.run");
  good_info.set_reason("BUSY");
  (*good_info.mutable_metadata())["runID"] = "x";
  // A domain without a reason cannot form a key, so this detail must count as no usable error
  // info.
  google::rpc::ErrorInfo no_reason;
  no_reason.set_domain("engine.run");
  google::rpc::LocalizedMessage fr;
  fr.set_locale("fr-FR");
  quarv::ErrorChain direct_chain;  // not wrapped in an extra Any: ignored
  direct_chain.mutable_root()->set_error("x");
  quarv::ServiceVersion unrelated;

  // One row of the table: check receives what FromGRPCStatus made of in. It is called for the null
  // row too, so that row's check must not follow the pointer.
  struct Case {
    std::string name;
    Error in;
    std::function<void(const Error&)> check;
  };
  std::vector<Case> cases = {
      {"null", nullptr, [](const Error& e) { EXPECT_EQ(e, nullptr); }},
      {"plain error without status", errors::New("boom"),
       [](const Error& e) {
         // An error with no status anywhere becomes the cause of a general message, so its text is
         // kept one level down.
         Message m = IsMessage(e);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
         EXPECT_EQ(m->Unwrap()->Text(), "boom");
       }},
      {"unknown without details", rpc::NewStatus(grpc::StatusCode::UNKNOWN, "it broke"),
       [](const Error& e) {
         // UNKNOWN without details is what a plain error turns into on its way through a server,
         // so it comes back as plain text with no status behind it.
         EXPECT_EQ(e->Text(), "it broke");
         EXPECT_TRUE(e->Causes().empty());
         EXPECT_FALSE(IsMessage(e));
       }},
      {"deadline without details", rpc::NewStatus(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"),
       [](const Error& e) {
         auto r = std::dynamic_pointer_cast<const ReconstructedPlainError>(e);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Text(), "too slow");
         // For other codes the status stays behind the plain error, and its code can still be read
         // from there.
         auto st = rpc::StatusOf(r->Unwrap());
         ASSERT_TRUE(st);
         EXPECT_EQ(st->Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
       }},
      {"wrapped status keeps outer text", errors::Wrap("calling", rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "gone")),
       [](const Error& e) {
         EXPECT_EQ(e->Text(), "calling: rpc error: code = NotFound desc = gone");
         // 5 is the number of NOT_FOUND. The code is found although the status sits below the
         // "calling" error.
         EXPECT_EQ(e->GrpcStatusCode().value_or(0), 5u);
       }},
      {"error info without chain",
       StatusWith(grpc::StatusCode::FAILED_PRECONDITION, "engine.run.BUSY", {&good_info, &fr}),
       [](const Error& e) {
         Message m = std::dynamic_pointer_cast<const MessageImpl>(e);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->Code(), "engine.run.BUSY");
         EXPECT_EQ(m->GetMetadata().at("runID"), "x");
         EXPECT_EQ(m->RawLocale(), "fr-FR");
         // 9 is the number of FAILED_PRECONDITION. Code and text are those of the status, while
         // key and metadata come from the error info.
         EXPECT_EQ(m->GetGRPCInfo(), (GRPCInfo{9, "engine.run.BUSY"}));
         EXPECT_EQ(m->Unwrap(), nullptr);
       }},
      {"error info with empty reason", StatusWith(grpc::StatusCode::FAILED_PRECONDITION, "x", {&no_reason}),
       [](const Error& e) {
         Message m = IsMessage(e);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
         // The status is kept as the cause, so its code 9 survives although its details gave no
         // key.
         EXPECT_EQ(m->Unwrap()->GrpcStatusCode().value_or(0), 9u);
       }},
      {"only details of other kinds", StatusWith(grpc::StatusCode::INTERNAL, "x", {&unrelated, &direct_chain}),
       [](const Error& e) { EXPECT_EQ(IsMessage(e)->Code(), "common.UNKNOWN_ERROR"); }},
      {"chain not wrapped in Any is ignored",
       StatusWith(grpc::StatusCode::FAILED_PRECONDITION, "engine.run.BUSY", {&good_info, &direct_chain}),
       [](const Error& e) {
         Message m = IsMessage(e);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->Code(), "engine.run.BUSY");
         // The chain that was packed only once adds nothing, not even a cause; the message is
         // built from the error info alone.
         EXPECT_EQ(m->Unwrap(), nullptr);
       }},
      {"unreadable details count as none",
       std::make_shared<rpc::StatusError>(grpc::StatusCode::FAILED_PRECONDITION, "msg", std::string("\xff\xff\x01", 3)),
       [](const Error& e) {
         // Details that do not parse take the same way as a status with none: text and code are
         // kept and no message is made up.
         auto r = std::dynamic_pointer_cast<const ReconstructedPlainError>(e);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Text(), "msg");
       }},
  };
  for (const auto& c : cases) {
    // Names the row in the output of a failed check, as all rows share one loop.
    SCOPED_TRACE(c.name);
    c.check(FromGRPCStatus(c.in));
  }
}

TEST(FromGRPCStatus, MessageAlreadyInTreeIsReturned) {
  Message m = Msg("engine.run.BUSY");
  // The message that was already there is returned itself, compared by pointer, and the outer
  // error's text is dropped.
  EXPECT_EQ(FromGRPCStatus(errors::Wrap("outer", m)), m);
}

TEST(FromGRPCStatus, ChainRootThatIsNoMessageIsReturnedAsIs) {
  // On its own this error info would give the message engine.run.BUSY. It is there to show that a
  // readable chain wins over it, even when the chain's root is plain.
  google::rpc::ErrorInfo info;
  info.set_domain("engine.run");
  info.set_reason("BUSY");
  quarv::ErrorChain chain;
  chain.mutable_root()->set_error("plain root");
  google::protobuf::Any packed;
  // This is the inner Any. StatusWith packs it once more as a detail, which gives the double
  // packing that is expected.
  packed.PackFrom(chain);
  Error e = FromGRPCStatus(StatusWith(grpc::StatusCode::FAILED_PRECONDITION, "x", {&info, &packed}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "plain root");
  EXPECT_FALSE(IsMessage(e));
}

TEST(FromGRPCStatus, CancelledStatusIsRecognisedAsCancellation) {
  Error received = FromGRPCStatus(rpc::NewStatus(grpc::StatusCode::CANCELLED, "context canceled"));
  // 1 is the number of CANCELLED. CancellationError is given only the rebuilt error here, so the
  // code that error reports is what lets the cancellation be recognised.
  EXPECT_EQ(received->GrpcStatusCode().value_or(0), 1u);
  Message c = CancellationError(nullptr, received);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Code(), "engine.common.USER_CANCELED");
}

}  // namespace
}  // namespace lumetra::message
