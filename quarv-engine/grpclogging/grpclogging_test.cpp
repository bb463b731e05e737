/*
 * Exercises the call logging in two ways. The helpers that turn codes, contexts, errors and
 * requests into log fields are called directly, while whole calls run over a loopback server. In
 * those calls a recording hook keeps the log entries and the handler object notes what its context
 * held, so a test can compare the client's result, the handler's view and the log of the same
 * call. Entries are read after the client call has returned. The panic tests send the process-wide
 * logger to a file instead, so they must switch it back to stderr before they read that file.
 */
#include "quarv-engine/grpclogging/grpclogging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>

#include <regex>

#include "api/errorsproto/errors.pb.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpclogging {
namespace {

using logging::Entry;
using logging::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The literal 4 that opens the third group is the UUID version, and [89ab] opens the fourth
// because the variant sets its top two bits to 10 (8 is 1000, b is 1011). Upper-case digits do not
// match.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A logger that records every entry and writes nothing.
struct RecordingLogger {
  // Shared with the logger, which gets it through AddHook. As a member initialiser it exists
  // before the constructor body needs it.
  std::shared_ptr<logging::testing::RecordingHook> hook = std::make_shared<logging::testing::RecordingHook>();
  std::shared_ptr<logging::Logger> logger;

  // The Trace threshold lets the Info entries that the tests count reach the hook, and the null
  // sink drops the written output.
  RecordingLogger() {
    auto out = std::make_shared<spdlog::logger>("grpclogging-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), Level::Trace, out);
    logger->AddHook(hook);
  }
  // Starts with no fields, so whatever the tests find in an entry's data was added on the way
  // through the call.
  logging::FieldLogger Entry() const { return logger->WithFields({}); }

  // Returns copies, in the order the hook holds them. The type is written logging::Entry here
  // because a plain Entry inside this struct names the method above.
  std::vector<logging::Entry> WithMessage(const std::string& prefix) const {
    std::vector<logging::Entry> out;
    for (const auto& e : hook->Entries()) {
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test. "Finished gRPC engine API call" therefore also finds the failure lines that
      // go on with " with error: ...".
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

// A missing key and a value that is not a string both give "<absent>", which keeps them apart from
// a field that is present but empty. Numbers such as grpc.time_ms have to be read from the fields
// directly.
std::string Text(const logging::Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || !it->second.is_string()) return "<absent>";
  return it->second.get<std::string>();
}

// Handlers whose behaviour each test sets; they note what their context held.
class Handlers final : public quarvproto::UnimplementedQuarvServer {
 public:
  // May stay unset, which means success: GetVersion checks it first, because calling an empty
  // std::function throws. Tests capture locals by reference in it, so those must live until the
  // call is over.
  std::function<Error(const Context&)> version;
  // Empty until a handler runs, then overwritten by the next call, so it describes the latest one.
  std::optional<std::string> seen_rpc_id;
  logging::Fields seen_logger_fields;

  // Notes the context before it runs `version`, so the observations are there even when the test's
  // function fails or throws.
  Error GetVersion(const Context& ctx, const google::protobuf::Empty&, quarv::ServiceVersion* resp) override {
    seen_rpc_id = RPCIDFromContext(ctx);
    seen_logger_fields = logx::FromContext(ctx).Data();
    logx::FromContext(ctx).Info("inside the handler");
    resp->set_version("9.9.9");
    return version ? version(ctx) : nullptr;
  }
  // Ends the stream without sending a message, so the client's first Recv meets the end of the
  // stream.
  Error RecipeIssueCommand(const quarv::RecipeCommand&, quarvproto::RecipeIssueCommandServer& stream) override {
    seen_rpc_id = RPCIDFromContext(stream.context());
    return nullptr;
  }
};

// A real server on loopback whose calls pass call start, call logging,
// recovery and the catalogue conversion, in the daemon's order.
struct Loopback {
  // The order of the members matters. They are destroyed in reverse, so the channel and the server
  // go first, and the service, the handlers and the log they use go after them.
  RecordingLogger log;
  std::shared_ptr<Handlers> impl = std::make_shared<Handlers>();
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  // The panic handler decides what a thrown exception becomes. Tests that check stack logging pass
  // LogPanicCallStackFunc in place of the default.
  explicit Loopback(rpc::PanicHandler panic = rpc::DefaultPanicError) {
    rpc::ServerOptions opts;
    // The order carries the behaviour. Call start comes first so that the id and the logger are in
    // the context for the rest. Recovery sits inside logging, so an exception has already become
    // an error when the end line is written. The conversion is innermost, so a catalogue message
    // reaches logging as a status with its code.
    opts.unary = {UnaryRPCStartInterceptor(log.Entry()),
                  UnaryServerLoggingInterceptor(log.Entry(), GRPCLogErrorProducer),
                  rpc::RecoveryUnaryServerInterceptor(panic), message::ErrorHandlingServerInterceptor};
    // Mirrors the unary chain, so streams get the same id, end line and recovery. A change of
    // order in one list belongs in the other too.
    opts.stream = {StreamRPCStartInterceptor(log.Entry()),
                   StreamServerLoggingInterceptor(log.Entry(), GRPCLogErrorProducer),
                   rpc::RecoveryStreamServerInterceptor(panic), message::ErrorHandlingServerStreamInterceptor};
    grpc::ServerBuilder b;
    // Port 0 in the address lets the system pick a free one. The number is stored here when the
    // server starts, so the channel can be created only after BuildAndStart.
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The builder does not own the service, so the member keeps it alive for as long as the server
    // runs.
    service = quarvproto::RegisterQuarvServer(b, impl, std::move(opts));
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // Calls still open after two seconds are cancelled, so a handler that hangs cannot block the end
  // of a test forever.
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }
  // Wraps the same channel on each request for a client, so several clients in one test still talk
  // to the one server.
  quarvproto::QuarvClient Client() const { return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(channel)); }
};

TEST(CodeToLevel, FollowsTheStatusTable) {
  using C = grpc::StatusCode;
  struct Case {
    // A plain integer rather than the enum, so the table can also hold numbers that no status has.
    // The named codes end at 16, and 17 and 99 must fall back to Error.
    uint32_t code;
    Level level;
  };
  std::vector<Case> cases = {
      {C::OK, Level::Info},
      {C::CANCELLED, Level::Info},
      {C::UNKNOWN, Level::Error},
      {C::INVALID_ARGUMENT, Level::Info},
      {C::DEADLINE_EXCEEDED, Level::Warn},
      {C::NOT_FOUND, Level::Info},
      {C::ALREADY_EXISTS, Level::Info},
      {C::PERMISSION_DENIED, Level::Warn},
      {C::RESOURCE_EXHAUSTED, Level::Warn},
      {C::FAILED_PRECONDITION, Level::Warn},
      {C::ABORTED, Level::Warn},
      {C::OUT_OF_RANGE, Level::Warn},
      {C::UNIMPLEMENTED, Level::Error},
      {C::INTERNAL, Level::Error},
      {C::UNAVAILABLE, Level::Warn},
      {C::DATA_LOSS, Level::Error},
      {C::UNAUTHENTICATED, Level::Info},
      {17, Level::Error},
      {99, Level::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeToLevel(c.code), c.level) << "code " << c.code;
}

TEST(StreamType, NamesTheDirections) {
  auto info = [](bool client, bool server) {
    rpc::StreamServerInfo i;
    i.full_method = "/x.Y/Z";
    i.is_client_stream = client;
    i.is_server_stream = server;
    return i;
  };
  EXPECT_EQ(StreamType(info(true, true)), "bidirectional_stream");
  EXPECT_EQ(StreamType(info(true, false)), "client_stream");
  EXPECT_EQ(StreamType(info(false, true)), "server_stream");
  // With neither side streaming there is no direction to name, and the result is a fixed word
  // rather than an empty string.
  EXPECT_EQ(StreamType(info(false, false)), "unknown");
}

TEST(RPCID, EachIdIsANewVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewRPCID();
    EXPECT_TRUE(std::regex_match(id, kUUIDv4)) << id;
    seen.insert(id);
  }
  // A set drops repeats, so a single duplicate among the 64 ids would leave 63 here.
  EXPECT_EQ(seen.size(), 64u);
  // A context without an id gives nullopt, not an empty string, so callers can tell the two apart.
  EXPECT_EQ(RPCIDFromContext(Context::Background()), std::nullopt);
  EXPECT_EQ(RPCIDFromContext(WithRPCID(Context::Background(), "abc")), "abc");
}

TEST(GenerateRPCFields, OnlyWhatTheContextKnows) {
  // Outside a call there is no peer and, without an id, no rpcID.
  auto f = GenerateRPCFields(Context::Background(), "/quarv.Quarv/GetVersion");
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(Text(f, "method"), "/quarv.Quarv/GetVersion");
  f = GenerateRPCFields(WithRPCID(Context::Background(), "id-1"), "/m");
  EXPECT_EQ(Text(f, "rpcID"), "id-1");
  // An unknown peer leaves the key out altogether instead of logging it with an empty value.
  EXPECT_EQ(f.count("client"), 0u);
}

TEST(LoggerFromContext, CarriesTheCallIdOnlyUnderTheOwnKey) {
  auto with_id = LoggerFromContext(WithRPCID(Context::Background(), "id-7"));
  EXPECT_EQ(Text(with_id.Data(), "rpcID"), "id-7");
  // A context that carries an id but no logger falls back to the process logger, with the id added
  // as a field.
  EXPECT_EQ(with_id.GetLogger(), logging::ProcessLogger());
  EXPECT_TRUE(LoggerFromContext(Context::Background()).Data().empty());
  // A value stored under a plain "rpcID" key is someone else's.
  auto plain = Context::WithValue(Context::Background(), "rpcID", std::string("id-8"));
  EXPECT_TRUE(LoggerFromContext(plain).Data().empty());
  // Nor is an id that is not text.
  auto not_text = Context::WithValue(Context::Background(), kRPCIDKey, 42);
  EXPECT_TRUE(LoggerFromContext(not_text).Data().empty());
}

TEST(StringifyDetails, OnlyErrorMessageDetailsInOrder) {
  // No error at all and an error without a status are both accepted and give an empty list.
  EXPECT_TRUE(StringifyDetails(nullptr).empty());
  EXPECT_TRUE(StringifyDetails(errors::New("plain")).empty());

  ::errors::ErrorMessage first;
  first.set_message("first detail");
  ::errors::BadRequest other;
  // Placed between the two messages, this detail of another type shows that it is skipped without
  // ending the walk or changing the order.
  other.add_field_violations()->set_field("f");
  ::errors::ErrorMessage second;
  second.set_message("second detail");
  Error st = rpc::NewStatusWithDetails(grpc::StatusCode::INTERNAL, "boom", {&first, &other, &second});
  EXPECT_EQ(StringifyDetails(st), (std::vector<std::string>{"first detail", "second detail"}));
  // A status without details of that kind gives none.
  EXPECT_TRUE(StringifyDetails(message::ToGRPCStatus(message::New("engine.run.DOES_NOT_EXIST"))).empty());
}

TEST(CallLogging, SuccessfulCallLogsStartAndEndWithTheSameId) {
  Loopback lb;
  auto r = lb.Client().GetVersion(Context::Background(), {});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());

  auto starts = lb.log.WithMessage("Starting gRPC engine API call");
  auto ends = lb.log.WithMessage("Finished gRPC engine API call");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const auto& s = starts[0].data;
  const auto& e = ends[0].data;
  EXPECT_EQ(starts[0].level, Level::Info);
  EXPECT_EQ(ends[0].level, Level::Info);
  EXPECT_EQ(ends[0].message, "Finished gRPC engine API call");

  const std::string id = Text(s, "rpcID");
  EXPECT_TRUE(std::regex_match(id, kUUIDv4)) << id;
  EXPECT_EQ(Text(e, "rpcID"), id);
  // Compares an optional with a string, so this also fails if the handler never ran.
  EXPECT_EQ(lb.impl->seen_rpc_id, id);
  EXPECT_EQ(Text(s, "method"), "/quarv.Quarv/GetVersion");
  // The client's port differs from run to run, so only the address and the colon can be checked.
  EXPECT_THAT(Text(s, "client"), StartsWith("127.0.0.1:"));
  EXPECT_EQ(Text(e, "client"), Text(s, "client"));
  EXPECT_EQ(Text(s, "request"), "");  // an empty request in its one-line text form

  EXPECT_EQ(Text(e, "system"), "grpc");
  EXPECT_EQ(Text(e, "span.kind"), "server");
  EXPECT_EQ(Text(e, "grpc.service"), "quarv.Quarv");
  EXPECT_EQ(Text(e, "grpc.method"), "GetVersion");
  EXPECT_EQ(Text(e, "grpc.code"), "OK");
  // Stored as a JSON number, for which Text would answer "<absent>".
  EXPECT_TRUE(e.at("grpc.time_ms").is_number());
  EXPECT_GE(e.at("grpc.time_ms").get<double>(), 0.0);
  // Accepts either Z or a numeric offset, so the result does not depend on the machine's time
  // zone. Fractions of a second would not match.
  EXPECT_TRUE(
      std::regex_match(Text(e, "grpc.start_time"), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)")))
      << Text(e, "grpc.start_time");
  EXPECT_EQ(e.count("error"), 0u);
  // The background context has no deadline, and the field is then left out. The test with a
  // timeout covers the other case.
  EXPECT_EQ(e.count("grpc.request.deadline"), 0u);

  // The handler's own lines carry the call's name and id.
  EXPECT_EQ(Text(lb.impl->seen_logger_fields, "rpcID"), id);
  EXPECT_EQ(Text(lb.impl->seen_logger_fields, "method"), "/quarv.Quarv/GetVersion");
  auto inside = lb.log.WithMessage("inside the handler");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(Text(inside[0].data, "rpcID"), id);
}

// A connection handed over as a descriptor is known to the framework only as
// "fd:<n>"; the name the program gives it is what the log shows.
TEST(CallLogging, ConnectionAddedFromADescriptorLogsTheNameItWasGiven) {
  Loopback lb;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  // The server takes over sv[0] and the client channel sv[1], so the test closes neither of them.
  grpc::AddInsecureChannelFromFd(lb.server.get(), sv[0]);
  quarvproto::QuarvClient client(
      std::make_shared<rpc::ClientConn>(grpc::CreateInsecureChannelFromFd("pair", sv[1])));
  // Built from sv[0], the server's end, because the log shows the peer as the server knows it.
  const std::string label = "fd:" + std::to_string(sv[0]);

  SetDescriptorPeer(sv[0], "127.0.0.1:4242");
  ASSERT_TRUE(client.GetVersion(Context::Background(), {}).ok());
  // An empty name removes the entry. The second call uses the same connection and logs the plain
  // label again, so the name is looked up per call and not fixed when the connection is added.
  // Clearing it also matters because the system reuses descriptor numbers.
  SetDescriptorPeer(sv[0], "");
  ASSERT_TRUE(client.GetVersion(Context::Background(), {}).ok());

  auto starts = lb.log.WithMessage("Starting gRPC engine API call");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(Text(starts[0].data, "client"), "127.0.0.1:4242");
  EXPECT_EQ(Text(starts[1].data, "client"), label);
}

TEST(CallLogging, RequestTextAndDeadline) {
  Loopback lb;
  quarv::LookupMessageRequest req;
  req.mutable_msg()->set_code("engine.run.DOES_NOT_EXIST");
  // Thirty seconds is far more than the call needs. The timeout is there to give the call a
  // deadline to log, not to expire.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto r = lb.Client().LookupMessage(ctx, req);
  cancel();
  ASSERT_FALSE(r.ok());  // not implemented by these handlers
  auto starts = lb.log.WithMessage("Starting gRPC engine API call");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Text(starts[0].data, "request"), "msg { code: \"engine.run.DOES_NOT_EXIST\" }");
  auto ends = lb.log.WithMessage("Finished gRPC engine API call");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(Text(ends[0].data, "grpc.request.deadline"), "<absent>");
  // The level follows from the code as in the status table: UNIMPLEMENTED maps to Error. A method
  // without a handler still passes through the logging, so it has both its lines.
  EXPECT_EQ(Text(ends[0].data, "grpc.code"), "Unimplemented");
  EXPECT_EQ(ends[0].level, Level::Error);
}

// The environment and parameter values of every message that carries them
// are masked wherever they sit; names and every other field stay.
TEST(RequestLogText, MasksEnvironmentAndParameterValuesOfEveryMessage) {
  // Both markers end in the digits that are also used as a numeric parameter, so one search for
  // "6613" covers strings and numbers.
  const std::string env_secret = "env-marker-6613";
  const std::string param_secret = "param-marker-6613";
  auto launch = [&](quarv::RecipeWorkload* w) {
    w->mutable_launch_workload()->set_command("/bin/app --flag");
    (*w->mutable_launch_workload()->mutable_environment())["TOKEN"] = env_secret;
  };
  // Fills one value of each of four kinds. The list and the struct hold the secret one level down,
  // so masking only top-level strings would let it through.
  auto params = [&](google::protobuf::Map<std::string, google::protobuf::Value>* p) {
    (*p)["api_key"].set_string_value(param_secret);
    (*p)["count"].set_number_value(6613);
    (*p)["modes"].mutable_list_value()->add_values()->set_string_value(param_secret);
    (*(*p)["nested"].mutable_struct_value()->mutable_fields())["inner"].set_string_value(param_secret);
  };
  // The four messages hold the same maps at different depths: directly, under recipe_info, under
  // start_command and under metadata. Masking has to reach them wherever they are nested.
  quarv::RecipeValidateParametersRequest validate;
  validate.set_recipe_name("cpu");
  params(validate.mutable_parameters());
  launch(validate.mutable_workload());
  quarv::RecipeReadyRequest ready;
  params(ready.mutable_recipe_info()->mutable_parameters());
  launch(ready.mutable_recipe_info()->mutable_workload());
  ready.mutable_recipe_info()->set_name("cpu");
  quarv::RecipeCommand start;
  params(start.mutable_start_command()->mutable_parameters());
  launch(start.mutable_start_command()->mutable_workload());
  quarv::RunDescription description;
  (*description.mutable_metadata()->mutable_env())["TOKEN"] = env_secret;
  params(description.mutable_metadata()->mutable_parameters());

  for (const google::protobuf::Message* m :
       std::vector<const google::protobuf::Message*>{&validate, &ready, &start, &description}) {
    SCOPED_TRACE(m->GetTypeName());
    const std::string text = RequestLogText(*m);
    EXPECT_THAT(m->ShortDebugString(), HasSubstr(env_secret));  // the message itself is untouched
    EXPECT_EQ(text.find("marker-6613"), std::string::npos) << text;
    // Wider than the search before it: this also catches the number stored under "count", which
    // has no marker text.
    EXPECT_EQ(text.find("6613"), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("\"********\""));
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("key: \"api_key\""), HasSubstr("key: \"TOKEN\"")));
    // The run description is filled without a launch workload, so it has no command to look for.
    if (m != &description) { EXPECT_THAT(text, HasSubstr("command: \"/bin/app --flag\"")) << text; }
  }
  EXPECT_THAT(RequestLogText(validate), HasSubstr("recipe_name: \"cpu\""));
  // Environment values are plain strings, so the mask stands directly after "value:". Parameter
  // values are typed and keep the name of their kind around the mask.
  EXPECT_THAT(RequestLogText(validate), HasSubstr("key: \"TOKEN\" value: \"********\""));
  // Values that are not texts are masked with their kind, not as texts.
  (*validate.mutable_parameters())["on"].set_bool_value(true);
  (*validate.mutable_parameters())["off"].set_bool_value(false);
  (*validate.mutable_parameters())["none"].set_null_value(google::protobuf::NULL_VALUE);
  const std::string typed = RequestLogText(validate);
  // Only a string value has its mask in quotes. The other kinds show it bare, so a reader can
  // still tell which kind was sent.
  for (const std::string& want : {
           std::string("key: \"api_key\" value { string_value: \"********\" }"),
           std::string("key: \"count\" value { number_value: ******** }"),
           std::string("key: \"modes\" value { list_value: ******** }"),
           std::string("key: \"nested\" value { struct_value: ******** }"),
           std::string("key: \"on\" value { bool_value: ******** }"),
           std::string("key: \"off\" value { bool_value: ******** }"),
           std::string("key: \"none\" value { null_value: ******** }"),
       }) {
    EXPECT_THAT(typed, HasSubstr(want)) << typed;
  }
  EXPECT_EQ(typed.find("masked"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("true"), std::string::npos) << typed;
  // A text that looks like the stand-in of a kind stays a masked text.
  (*validate.mutable_parameters())["on"].set_string_value("\x01masked bool_value\x01");
  EXPECT_THAT(RequestLogText(validate), HasSubstr("key: \"on\" value { string_value: \"********\" }"));

  // A request with nothing to mask reads as it always did.
  quarv::RecipeValidateParametersRequest plain;
  plain.set_recipe_name("cpu");
  plain.mutable_workload()->mutable_launch_workload()->set_command("/bin/app");
  // Requests without such values must match the library's one-line form exactly, so this
  // comparison catches any side effect of the masking step.
  EXPECT_EQ(RequestLogText(plain), plain.ShortDebugString());
}

// What a caller sends decides nothing of how much of the log its call
// takes: long values are cut, fields the request's type does not know are
// left out, and the whole text is bounded, masked or not.
TEST(RequestLogText, IsBoundedWhateverTheRequestHolds) {
  // 2 << 20 is 2 MiB, far above what a log line may hold.
  const std::string big(2 << 20, 'a');
  quarv::RecipeValidateParametersRequest longValue;
  longValue.set_recipe_name(big);
  // A field of a number the type lacks, as a caller may add to any request.
  quarv::RecipeValidateParametersRequest unknown;
  unknown.set_recipe_name("cpu");
  // Unknown fields can only be added through reflection, since the generated class has no setters
  // for them.
  google::protobuf::UnknownFieldSet* extra = unknown.GetReflection()->MutableUnknownFields(&unknown);
  extra->AddLengthDelimited(1000, std::string(1 << 20, 'u'));
  extra->AddVarint(1001, 6613);
  quarv::RecipeValidateParametersRequest manyValues;
  // The values are short, so cutting long values does not help here and the limit on the whole
  // text has to act. Sorted as strings, "p0" comes first, while "p1999" has "p0" and 1110 other
  // keys starting with "p1" ahead of it.
  for (int i = 0; i < 2000; ++i) (*manyValues.mutable_parameters())["p" + std::to_string(i)].set_number_value(i);
  quarv::RecipeValidateParametersRequest masked;
  masked.set_recipe_name(big);
  (*masked.mutable_workload()->mutable_launch_workload()->mutable_environment())["TOKEN"] = big;
  struct Case {
    const char* name;
    // A reference, which avoids copying megabytes per case. The requests above must outlive the
    // table.
    const quarv::RecipeValidateParametersRequest& req;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"a long value", longValue, {"recipe_name: \"aaaa", "...<truncated>..."}, {std::string(300, 'a')}},
      {"unknown fields", unknown, {"recipe_name: \"cpu\""}, {"1000", "1001", "uuuu", "6613"}},
      {"many values", manyValues, {"key: \"p0\"", " bytes more)"}, {"key: \"p1999\""}},
      {"a long value and a masked one", masked, {"\"********\"", "...<truncated>..."}, {std::string(300, 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = RequestLogText(c.req);
    // The 64 extra bytes leave room for the closing note on how many bytes were left out, which
    // comes after the cut.
    EXPECT_LE(text.size(), kMaxLoggedRequestBytes + 64);
    for (const auto& want : c.has) EXPECT_THAT(text, HasSubstr(want));
    // For the long values, the absence of 300 letters in a row shows that the value was shortened
    // around its truncation mark.
    for (const auto& unwanted : c.lacks) EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
  }
}

TEST(CallLogging, StartLineOfACallMasksItsRequest) {
  Loopback lb;
  quarv::RecipeValidateParametersRequest req;
  req.set_recipe_name("cpu");
  (*req.mutable_parameters())["api_key"].set_string_value("param-marker-4471");
  (*req.mutable_workload()->mutable_launch_workload()->mutable_environment())["TOKEN"] = "env-marker-4471";
  auto r = lb.Client().RecipeValidateParameters(Context::Background(), req);
  ASSERT_FALSE(r.ok());  // not implemented by these handlers
  auto starts = lb.log.WithMessage("Starting gRPC engine API call");
  ASSERT_EQ(starts.size(), 1u);
  const std::string logged = Text(starts[0].data, "request");
  EXPECT_THAT(logged, HasSubstr("recipe_name: \"cpu\""));
  EXPECT_THAT(logged, HasSubstr("key: \"TOKEN\" value: \"********\""));
  // Searches the whole log, not just the start line, because the secret could also leak through
  // the end line or an error text. dump() turns nested values into text, so lists and objects are
  // covered as well.
  for (const auto& e : lb.log.hook->Entries()) {
    EXPECT_EQ(e.message.find("marker-4471"), std::string::npos) << e.message;
    for (const auto& [k, v] : e.data) EXPECT_EQ(v.dump().find("marker-4471"), std::string::npos) << k;
  }
}

TEST(CallLogging, FailuresLogTheirCodeAtItsLevel) {
  ::errors::ErrorMessage detail;
  detail.set_message("disk is full");
  struct Case {
    std::string name;
    // Returned by the handler as it is. The conversion turns the catalogue message into
    // FailedPrecondition, while a plain error ends as Unknown.
    Error err;
    std::string code;
    Level level;
    std::vector<std::string> details;
  };
  std::vector<Case> cases = {
      {"catalogue message", message::New("engine.run.DOES_NOT_EXIST"), "FailedPrecondition", Level::Warn, {}},
      {"plain error", errors::New("it broke"), "Unknown", Level::Error, {}},
      {"status with details",
       rpc::NewStatusWithDetails(grpc::StatusCode::RESOURCE_EXHAUSTED, "no room", {&detail}),
       "ResourceExhausted",
       Level::Warn,
       {"disk is full"}},
      {"not found", rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "gone"), "NotFound", Level::Info, {}},
      {"unnamed code", std::make_shared<rpc::StatusError>(uint32_t{20}, "odd"), "Code(20)", Level::Error, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and log for each case, so exactly one end line is expected. It is destroyed
    // before the loop moves on, which keeps the captured reference to `c` valid.
    Loopback lb;
    lb.impl->version = [&](const Context&) { return c.err; };
    auto r = lb.Client().GetVersion(Context::Background(), {});
    ASSERT_FALSE(r.ok());
    auto ends = lb.log.WithMessage("Finished gRPC engine API call");
    ASSERT_EQ(ends.size(), 1u);
    const auto& e = ends[0];
    EXPECT_EQ(Text(e.data, "grpc.code"), c.code);
    EXPECT_EQ(e.level, c.level);
    // Checked before the comparison below, which would otherwise accept "<absent>" on both sides.
    ASSERT_NE(Text(e.data, "error"), "<absent>");
    EXPECT_EQ(e.message, "Finished gRPC engine API call with error: " + Text(e.data, "error"));
    // Without details the key is missing, not present with an empty list.
    if (c.details.empty()) {
      EXPECT_EQ(e.data.count("grpc.error_details"), 0u);
    } else {
      ASSERT_EQ(e.data.count("grpc.error_details"), 1u);
      EXPECT_EQ(e.data.at("grpc.error_details"), nlohmann::ordered_json(c.details));
    }
  }
}

TEST(CallLogging, ExceptionInHandlerEndsAsUnknownAndServingGoesOn) {
  Loopback lb;
  bool fail = true;
  lb.impl->version = [&](const Context&) -> Error {
    // Recovery catches this inside the logging step, which is why the call still gets its end
    // line, with the code Unknown.
    if (fail) throw std::runtime_error("handler exploded");
    return nullptr;
  };
  auto r = lb.Client().GetVersion(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  auto st = rpc::StatusOf(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->Message(), "panic recovered: handler exploded");
  auto ends = lb.log.WithMessage("Finished gRPC engine API call");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(Text(ends[0].data, "grpc.code"), "Unknown");
  EXPECT_EQ(ends[0].level, Level::Error);

  // The handler reads the flag by reference, so the same server now answers normally. This shows
  // that the exception ended just the one call.
  fail = false;
  EXPECT_TRUE(lb.Client().GetVersion(Context::Background(), {}).ok());
}

TEST(CallLogging, StreamsGetAnIdAndTheirType) {
  Loopback lb;
  auto s = lb.Client().RecipeIssueCommand(Context::Background(), {});
  ASSERT_TRUE(s.ok());
  // Opening the stream does not mean that the handler is done. Waiting for the end of the stream
  // comes first, so that the entries read below are complete.
  auto m = (*s)->Recv();
  EXPECT_TRUE(rpc::IsEndOfStream(m.error())) << errors::TextOf(m.error());
  auto starts = lb.log.WithMessage("Starting gRPC engine API stream");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Text(starts[0].data, "stream_type"), "server_stream");
  // The start line of a stream is written without a request field, unlike that of a unary call.
  EXPECT_EQ(starts[0].data.count("request"), 0u);
  const std::string id = Text(starts[0].data, "rpcID");
  EXPECT_TRUE(std::regex_match(id, kUUIDv4));
  EXPECT_EQ(lb.impl->seen_rpc_id, id);
  auto ends = lb.log.WithMessage("Finished gRPC engine API call");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(Text(ends[0].data, "rpcID"), id);
  EXPECT_EQ(Text(ends[0].data, "grpc.method"), "RecipeIssueCommand");
}

TEST(LogPanicCallStackFunc, LogsThePanicAndItsStack) {
  logging::testing::TempDir dir;
  // LogPanicCallStackFunc takes just the exception and writes to the process logger, so the test
  // has to redirect that logger to see the lines.
  auto file = logging::SetLogOutputFile(dir / "panic.log");
  ASSERT_TRUE(file.ok());
  Error err;
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    err = LogPanicCallStackFunc(std::current_exception());
  }
  Error other;
  try {
    // An int has no what(), so the error text falls back to "unknown exception".
    throw 7;
  } catch (...) {
    other = LogPanicCallStackFunc(std::current_exception());
  }
  // Comes before the checks, so a failing ASSERT cannot leave later tests writing to this file.
  logging::SetLogOutputStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "panic recovered: bad state");
  EXPECT_EQ(other->Text(), "panic recovered: unknown exception");
  auto lines = logging::testing::Lines(logging::testing::ReadFile(dir / "panic.log"));
  // Two panics give two heading lines, and at least one frame line must come with them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"panic stack trace\" panic=\"bad state\""));
  // Then the frames, one error line each, with no tabs left.
  EXPECT_THAT(lines[1], HasSubstr("level=error"));
  for (const auto& l : lines) EXPECT_EQ(l.find('\t'), std::string::npos);
}

// Kept out of line so that it is a frame of its own in the trace.
[[gnu::noinline]] Error ThrowBoomFromHandler(int depth) {
  // The argument decides at run time, so the same function can throw on one call and succeed on
  // the next.
  if (depth > 0) throw std::runtime_error("boom");
  return nullptr;
}

TEST(LogPanicCallStackFunc, PanicInACallLogsTheStackFromTheThrowingFunction) {
  logging::testing::TempDir dir;
  auto file = logging::SetLogOutputFile(dir / "call-panic.log");
  ASSERT_TRUE(file.ok());
  // Runs the real path: the handler throws, recovery catches it and passes the exception to this
  // function, which logs the stack and returns the error that the client sees.
  Loopback lb(LogPanicCallStackFunc);
  bool fail = true;
  lb.impl->version = [&](const Context&) -> Error { return ThrowBoomFromHandler(fail ? 1 : 0); };
  auto r = lb.Client().GetVersion(Context::Background(), {});
  fail = false;
  auto next = lb.Client().GetVersion(Context::Background(), {});
  logging::SetLogOutputStderr();

  auto st = rpc::StatusOf(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->Message(), "panic recovered: boom");
  EXPECT_TRUE(next.ok()) << errors::TextOf(next.error());

  auto lines = logging::testing::Lines(logging::testing::ReadFile(dir / "call-panic.log"));
  size_t at = 0;
  while (at < lines.size() && lines[at].find("panic stack trace") == std::string::npos) ++at;
  ASSERT_LT(at, lines.size());
  // The value stands without quotes because it has no blank, unlike "bad state" in the test
  // before.
  EXPECT_THAT(lines[at], HasSubstr("level=error msg=\"panic stack trace\" panic=boom"));
  // Guards the reads of the two lines after the heading. With the heading at 0, the file needs at
  // least three lines.
  ASSERT_LT(at + 2, lines.size());
  // The first frame is the function that threw, then its source position
  // (its tab written as two blanks).
  EXPECT_THAT(lines[at + 1], HasSubstr("level=error"));
  EXPECT_THAT(lines[at + 1], HasSubstr("ThrowBoomFromHandler"));
  EXPECT_THAT(lines[at + 2], HasSubstr("grpclogging_test.cpp:"));
  for (const auto& l : lines) EXPECT_EQ(l.find('\t'), std::string::npos);
}

TEST(LogPanicCallStackFunc, WithoutATraceOfTheThrowTheWholeStackIsKept) {
  logging::testing::TempDir dir;
  auto file = logging::SetLogOutputFile(dir / "no-trace.log");
  ASSERT_TRUE(file.ok());
  // An exception that was never thrown has no trace of its throw.
  Error err = LogPanicCallStackFunc(std::make_exception_ptr(std::runtime_error("made")));
  logging::SetLogOutputStderr();
  EXPECT_EQ(err->Text(), "panic recovered: made");
  auto lines = logging::testing::Lines(logging::testing::ReadFile(dir / "no-trace.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("panic stack trace"));
  // The current stack, this test's body among its frames.
  bool test_frame = false;
  // GoogleTest builds the class name of a test body from the test's name, so that name shows up in
  // the frame. Renaming the test means changing this string too.
  for (const auto& l : lines) test_frame = test_frame || l.find("WithoutATraceOfTheThrowTheWholeStackIsKept") != std::string::npos;
  EXPECT_TRUE(test_frame) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace lumetra::grpclogging
