/*
 * Checks the client context at three levels: parsing and encoding as plain functions, the choice
 * of what a caller sends, and real gRPC calls over the loopback interface. For the calls, a
 * fixture starts a server with both server interceptors, and its handlers record the context and
 * metadata they received. Tests then make a call and look at the last record, either through the
 * client interceptors or with hand-made metadata that bypasses them. Handlers run on server
 * threads, so the records are shared under a mutex.
 */
#include "quarv-engine/clientcontext/clientcontext.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>

#include "api/quarvproto/quarv_service.h"

namespace lumetra::clientcontext {
namespace {

// Trailing spaces are legal JSON white space, so only the size changes and not the meaning.
// `total` must be at least the size of `json`, or the unsigned subtraction wraps round.
std::string Padded(std::string json, size_t total) {
  json.append(total - json.size(), ' ');
  return json;
}

TEST(Parse, Limits) {
  const std::string v256(256, 'v');
  const std::string v257(257, 'v');
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    Info want;
  };
  // The object is the first level; `n` more lists under an unknown member.
  auto nested = [](size_t n) {
    // The object itself is one level, so nested(511) has 512 levels and nested(512) has 513.
    return R"({"client":"cli","extra":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // Where an escape such as \xA0 is followed by a digit the literal is split in two, because a
  // hexadecimal escape would otherwise take "1" as one more of its digits. The NUL case is joined
  // from std::string parts, as a plain literal converted to a string would end at the NUL.
  const std::vector<Case> cases = {
      {"512 levels", nested(511), true, {.Client = "cli"}},
      {"513 levels", nested(512), false, {}},
      {"1500 levels", nested(1499), false, {}},
      {"NUL after the object", std::string(R"({"client":"cli"})") + '\0' + R"({"client":"gui"})", false, {}},
      {"member named twice takes the later value", R"({"client":"gui","client":"cli"})", true, {.Client = "cli"}},
      {"4096 bytes", Padded(R"({"client":"cli"})", 4096), true, {.Client = "cli"}},
      {"4097 bytes", Padded(R"({"client":"cli"})", 4097), false, {}},
      {"256-byte version", R"({"client":"cli","version":")" + v256 + R"("})", true, {.Client = "cli", .Version = v256}},
      {"257-byte version", R"({"client":"cli","version":")" + v257 + R"("})", false, {}},
      {"257-byte runtime of a cli", R"({"client":"cli","runtime":")" + v257 + R"("})", false, {}},
      {"limit before trimming", R"({"client":"cli","version":" )" + v256 + R"("})", false, {}},
      {"spaces trimmed", R"({"client":"cli","version":" 1.4.0 "})", true, {.Client = "cli", .Version = "1.4.0"}},
      {"unicode spaces trimmed", "{\"client\":\"cli\",\"version\":\"\xC2\xA0" "1.4.0\xE2\x80\x83\"}", true,
       {.Client = "cli", .Version = "1.4.0"}},
      {"tab in version", R"({"client":"cli","version":"1.4\t0"})", false, {}},
      {"line break in version", R"({"client":"cli","version":"1.4.0\n"})", false, {}},
      {"DEL in channel", R"({"client":"gui","updateChannel":"be\u007fta"})", false, {}},
      {"upper-case kind", R"({"client":"CLI"})", false, {}},
      {"kind with space", R"({"client":" cli"})", false, {}},
      {"unknown kind", R"({"client":"web"})", false, {}},
      {"no client member", R"({"version":"1.0"})", false, {}},
      {"client of wrong type", R"({"client":1})", false, {}},
      {"version of wrong type", R"({"client":"cli","version":5})", false, {}},
      {"null version", R"({"client":"cli","version":null})", true, {.Client = "cli"}},
      {"not JSON", "client=cli", false, {}},
      {"array", R"(["cli"])", false, {}},
      {"trailing data", R"({"client":"cli"} x)", false, {}},
      {"empty", "", false, {}},
      {"member names in any case", R"({"CLIENT":"gui","UpdateChannel":"beta","LEGACYGUIUUID":"u"})", true,
       {.Client = "gui", .UpdateChannel = "beta", .LegacyGUIUUID = "u"}},
      {"mcp drops gui fields", R"({"client":"mcp","version":"2","runtime":"electron"})", true,
       {.Client = "mcp", .Version = "2"}},
      {"gui keeps them", R"({"client":"gui","version":"2","runtime":"electron"})", true,
       {.Client = "gui", .Version = "2", .Runtime = "electron"}},
      {"operation members are not read", R"({"client":"cli","OperationID":"abc","operationName":"x"})", true,
       {.Client = "cli"}},
      {"unknown members ignored", R"({"client":"cli","extra":{"a":[1,2]}})", true, {.Client = "cli"}},
      {"invalid byte is an ordinary character", "{\"client\":\"cli\",\"version\":\"1\xFF\"}", true,
       {.Client = "cli", .Version = "1\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, ok] = Parse(c.text);
    EXPECT_EQ(ok, c.ok);
    // The whole record is compared, so a refused text must give an empty Info, without the fields
    // read before the refusal.
    EXPECT_EQ(info, c.want);
  }
}

TEST(ToJSON, CompactOrderedAndEscaped) {
  EXPECT_EQ(ToJSON({.Client = "cli"}), R"({"client":"cli"})");
  // The operation members are filled in to show that they do not reach the JSON.
  Info full{.Client = "gui", .Version = "1<2&3>0", .Runtime = "r", .UpdateChannel = "c", .LegacyGUIUUID = "u",
            .OperationID = "never", .OperationName = "sent", .OperationParentID = "here"};
  EXPECT_EQ(ToJSON(full),
            R"({"client":"gui","version":"1\u003c2\u00263\u003e0","runtime":"r","updateChannel":"c","legacyGuiUUID":"u"})");
  // The escapes are ordinary JSON, so parsing gives the original characters back.
  auto [back, ok] = Parse(ToJSON(full));
  ASSERT_TRUE(ok);
  EXPECT_EQ(back.Version, "1<2&3>0");
  EXPECT_TRUE(back.OperationID.empty());
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. An empty
    // optional means the variable was unset, which differs from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the constant kEnvVar does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ForCaller, EnvironmentOnlyForAGraphicalFrontEnd) {
  const std::string gui = R"({"client":"gui","version":"9.9","runtime":"electron"})";
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::string> env;
    Info want;
  };
  // The environment's "gui" context carries version 9.9 and the argument is 1.26.0, so the version
  // in the result shows which source was used.
  const std::vector<Case> cases = {
      {"unset", "", std::nullopt, {.Client = "cli", .Version = "1.26.0"}},
      {"gui context used unchanged", "", gui, {.Client = "gui", .Version = "9.9", .Runtime = "electron"}},
      {"mcp context ignored", "", R"({"client":"mcp","version":"3"})", {.Client = "cli", .Version = "1.26.0"}},
      {"invalid JSON ignored", "", "{", {.Client = "cli", .Version = "1.26.0"}},
      {"caller's kind wins", "mcp", gui, {.Client = "mcp", .Version = "1.26.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so each case starts from the original environment.
    ScopedEnv env(kEnvVar, c.env);
    EXPECT_EQ(ForCaller(c.kind, "1.26.0"), c.want);
  }
}

// What the handlers saw of the client context, per call.
class RecordingServer final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::mutex mu;
  std::vector<std::optional<Info>> seen;
  std::vector<rpc::Metadata> metadata;

  // Adds one element to both vectors for each call, so equal positions belong to the same call. A
  // call without a context is stored as an empty optional, not left out.
  void Record(const Context& ctx) {
    auto [info, ok] = FromContext(ctx);
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(ok ? std::optional<Info>(info) : std::nullopt);
    const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
    metadata.push_back(md ? *md : rpc::Metadata{});
  }
  Error GetVersion(const Context& ctx, const google::protobuf::Empty&, quarv::ServiceVersion*) override {
    Record(ctx);
    return nullptr;
  }
  // Returns without sending a message, so the client's first Recv meets the end of the stream.
  Error Query(const quarv::QueryRequest&, quarvproto::QueryServer& stream) override {
    Record(stream.context());
    return nullptr;
  }
};

class ClientContextWire : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to `port` when the server
    // starts, which is why the target is put together only after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service_ = quarvproto::RegisterQuarvServer(b, impl_, {{UnaryServerInterceptor}, {StreamServerInterceptor}});
    server_ = b.BuildAndStart();
    target_ = "127.0.0.1:" + std::to_string(port);
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  // Calls still open after two seconds are cancelled, so a stuck handler call does not hold up the
  // shutdown without limit.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  quarvproto::QuarvClient Client(std::optional<Info> info) {
    std::vector<rpc::UnaryClientInterceptor> unary;
    std::vector<rpc::StreamClientInterceptor> stream;
    // Without an Info no interceptor is installed, and metadata set by a test goes out as it is.
    if (info) {
      unary.push_back(OutgoingUnaryInterceptor(*info));
      stream.push_back(OutgoingStreamInterceptor(*info));
    }
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(channel_, unary, stream));
  }
  // A call whose metadata carries exactly the given client-context values.
  Error CallWithValues(const std::vector<std::string>& values) {
    rpc::Metadata md;
    // Repeated values become repeated entries under one key, which is how the duplicate case is
    // made.
    for (const auto& v : values) md.emplace(kMetadataKey, v);
    return Client(std::nullopt).GetVersion(rpc::WithOutgoingMetadata(Context::Background(), md), {}).error();
  }
  std::optional<Info> LastSeen() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // An empty result means either that no call arrived or that the last one had no context. Tests
    // that need to tell these apart look at `seen` directly.
    return impl_->seen.empty() ? std::nullopt : impl_->seen.back();
  }

  // Members are destroyed in reverse order, so the server goes before the registered service it
  // refers to.
  std::shared_ptr<RecordingServer> impl_ = std::make_shared<RecordingServer>();
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Both calls go through one client and so send the same encoded JSON; the differing identifiers
// must therefore come from the server side.
TEST_F(ClientContextWire, ValidContextWithFreshOperationIds) {
  auto client = Client(Info{.Client = "cli", .Version = "1.26.0"});
  ASSERT_EQ(client.GetVersion(Context::Background(), {}).error(), nullptr);
  auto first = LastSeen();
  ASSERT_EQ(client.GetVersion(Context::Background(), {}).error(), nullptr);
  auto second = LastSeen();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Client, "cli");
  EXPECT_EQ(first->Version, "1.26.0");
  EXPECT_EQ(first->OperationName, "/quarv.Quarv/GetVersion");
  const std::regex hex32("[0-9a-f]{32}"), hex16("[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(first->OperationID, hex32)) << first->OperationID;
  EXPECT_TRUE(std::regex_match(first->OperationParentID, hex16)) << first->OperationParentID;
  EXPECT_NE(first->OperationID, second->OperationID);
  EXPECT_NE(first->OperationParentID, second->OperationParentID);
}

// A forked process (the daemon's children, test helpers) must not repeat the
// identifiers its parent hands out next: a generator whose state is copied by
// fork would produce the same sequence in both.
TEST(OperationIDs, DifferAcrossFork) {
  Info warm;
  SetNewOperationIDs(warm);  // any per-thread state exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its 32 and 16 digits as one string of 48 bytes. It leaves by _exit, so that
  // neither the remaining tests nor the parent's exit handlers run a second time in it.
  if (child == 0) {
    Info info;
    SetNewOperationIDs(info);
    std::string out = info.OperationID + info.OperationParentID;
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  Info mine;
  SetNewOperationIDs(mine);
  std::string theirs(48, '\0');
  size_t got = 0;
  // A pipe may deliver the text in pieces, so reading goes on until all 48 bytes are there. The
  // parent has closed its own write end, so a child that dies early shows up as end of file
  // instead of a hang, and the size check below then fails.
  while (got < theirs.size()) {
    ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  EXPECT_NE(theirs.substr(0, 32), mine.OperationID);
  EXPECT_NE(theirs.substr(32), mine.OperationParentID);
  // Version 4, RFC 4122 variant.
  EXPECT_EQ(mine.OperationID[12], '4');
  // With no hyphens, 8 + 4 digits precede the version digit at index 12, and 8 + 4 + 4 precede the
  // variant digit at index 16. The variant's top bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(mine.OperationID[16]), std::string::npos) << mine.OperationID;
}

TEST_F(ClientContextWire, StreamsCarryTheContextToo) {
  auto reader = Client(Info{.Client = "mcp", .Version = "2"}).Query(Context::Background(), {});
  ASSERT_TRUE(reader.ok());
  // The end of the stream arrives once the handler has returned, so its record is in place before
  // LastSeen looks.
  EXPECT_TRUE(rpc::IsEndOfStream((*reader)->Recv().error()));
  auto seen = LastSeen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Client, "mcp");
  EXPECT_EQ(seen->OperationName, "/quarv.Quarv/Query");
}

TEST_F(ClientContextWire, CallsWithoutAValidContextStillSucceed) {
  const std::string valid = R"({"client":"cli"})";
  struct Case {
    std::string name;
    std::vector<std::string> values;
  };
  std::string garbage;
  // Since 37 is odd, i * 37 modulo 256 takes every byte value, NUL included, within the first 256
  // steps. The "-bin" ending of the key lets gRPC carry such bytes.
  for (int i = 0; i < 300; ++i) garbage += static_cast<char>((i * 37) & 0xFF);
  const std::vector<Case> cases = {
      {"no entry", {}},
      {"entry twice", {valid, valid}},
      {"not JSON", {"not json at all"}},
      {"garbage bytes", {garbage}},
      {"too long", {Padded(valid, 5000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallWithValues(c.values), nullptr);
    // Released at the end of each pass; held any longer, it would block the handler of the next
    // call, which takes the same mutex.
    std::lock_guard<std::mutex> lock(impl_->mu);
    ASSERT_FALSE(impl_->seen.empty());
    EXPECT_FALSE(impl_->seen.back().has_value());
  }
  // A valid value at the end shows that the empty records above come from the bad input and not
  // from a recorder that sees nothing.
  EXPECT_EQ(CallWithValues({valid}), nullptr);
  EXPECT_TRUE(LastSeen().has_value());
}

TEST_F(ClientContextWire, MetadataBeyondTheFrameworkLimitFailsOnlyThatCall) {
  // 64 KiB is above gRPC's default limit for received metadata, so the call is refused before
  // Parse could apply its own limit of 4096 bytes.
  Error refused = CallWithValues({Padded(R"({"client":"cli"})", 64 * 1024)});
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(rpc::StatusOf(refused)) << refused->Text();
  // The framework may drop the connection that carried the oversized header;
  // the server itself goes on serving new ones.
  channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  EXPECT_EQ(CallWithValues({R"({"client":"gui"})"}), nullptr);
  ASSERT_TRUE(LastSeen());
  EXPECT_EQ(LastSeen()->Client, "gui");
}

TEST_F(ClientContextWire, OutgoingInterceptorReplacesTheKeyAndKeepsOtherMetadata) {
  // The outgoing context already holds an "mcp" value under the same key; were it kept beside the
  // new one, the server would see two entries and record no context.
  rpc::Metadata md{{kMetadataKey, R"({"client":"mcp"})"}, {"x-other", "kept"}};
  auto ctx = rpc::WithOutgoingMetadata(Context::Background(), md);
  ASSERT_EQ(Client(Info{.Client = "gui", .Version = "5"}).GetVersion(ctx, {}).error(), nullptr);
  // Held to the end of the test because `got` refers to an element inside the shared vector.
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto& got = impl_->metadata.back();
  EXPECT_EQ(got.count(kMetadataKey), 1u);
  EXPECT_EQ(got.find(kMetadataKey)->second, R"({"client":"gui","version":"5"})");
  ASSERT_EQ(got.count("x-other"), 1u);
  EXPECT_EQ(got.find("x-other")->second, "kept");
  ASSERT_TRUE(impl_->seen.back());
  EXPECT_EQ(impl_->seen.back()->Client, "gui");
}

TEST(FromContext, EmptyOutsideACall) {
  auto [info, ok] = FromContext(Context::Background());
  EXPECT_FALSE(ok);
  EXPECT_EQ(info, Info{});
  // A context without incoming metadata comes back from RequestContext as it was, with no error to
  // handle.
  EXPECT_EQ(RequestContext(Context::Background(), "/quarv.Quarv/GetVersion").Value("x"), nullptr);
}

}  // namespace
}  // namespace lumetra::clientcontext
