/*
 * Drives the HTTP query endpoint over real loopback sockets, through the httplib client where that
 * suffices and with hand-written bytes where a request has to be malformed, trickled or left half
 * sent. A fake runner answers accepted queries with a scripted byte stream, and the stream reports
 * into a probe what the server did with it: how large its reads were, how often it was closed and
 * whether the query's context had ended by then. The fixture starts a server on a free port and,
 * on teardown, cancels the run context before destroying the server. Log entries go to one
 * recorder shared by the whole process, so it is emptied before a test that looks at them. The
 * server may still be finishing a request when the client already has its answer, which is why
 * tests wait on the probe or on a log entry before checking either.
 */
#include "quarv-engine/query/httpquery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/descriptors.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/storage.h"

namespace lumetra::query {
namespace {

using Recorder = testsupport::LogRecorder;
// One recorder serves the whole process, so a test outside the fixture that checks log entries has
// to call Take() itself first; the fixture does so in SetUp.
Recorder& Logs() { return testsupport::LogRecorder::Process(); }
std::vector<logging::Entry> EntriesWith(const std::vector<logging::Entry>& all, const std::string& msg) {
  return testsupport::LogRecorder::With(all, msg);
}

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The wrong-token test repeats this value with just its last letter changed. Edit the two
// together, or that case stops being a near miss.
constexpr const char* kToken = "tok-3f9a_Zq";

// ------------------------------------------------------------------ logs




// ------------------------------------------------------------------ fake queries

std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  // The period 251 is prime and shares no factor with the chunk sizes used here, so a lost,
  // repeated or swapped chunk changes the bytes. Byte 1000, the first of a second 1000-byte chunk,
  // is 1000 % 251 = 247; with a period of 250 it would be 0 again and the mix-up would go unseen.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

// What a fake result stream saw.
struct Probe {
  // Held by the stream while it writes the read size, the close count and the context flag,
  // because that happens on a server thread while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  // The buffer size the server offered, not the bytes it got back. This is how a test sees which
  // chunk size is in effect.
  size_t largest_read = 0;
  int closes = 0;
  // Sampled inside Close, so it tells whether the context had ended by that moment; a cancellation
  // that came later leaves it false.
  bool ctx_ended_at_close = false;
  Context ctx = Context::Background();

  // Gives no sign of a timeout, so a test that must know the stream was closed checks Closes()
  // afterwards. A close that came before the call is not missed, since the predicate is tested
  // before waiting.
  void WaitClosed(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, timeout, [&] { return closes > 0; });
  }
  // A count rather than a flag, so that a stream closed twice is noticed; the tests expect exactly
  // one.
  int Closes() {
    std::lock_guard<std::mutex> lk(mu);
    return closes;
  }
};

// The script of one stream. fail_at takes precedence over total because Read tests it first: with
// total 10000 and fail_at 2500, the stream delivers 2500 bytes and then fails.
struct StreamPlan {
  size_t total = 0;                    // bytes before the end (SIZE_MAX: endless)
  std::optional<size_t> fail_at;       // a read error once this many bytes went out
  std::chrono::milliseconds delay{0};  // before every read
  bool block_at_end = false;           // at `total`, wait for the query's context instead of ending
};

// Pull-driven: a Read hands out the next slice of the pattern, a size of 0 means the end and an
// error means failure. The plan is copied in, so changing the runner's plan later does not affect
// a stream that is already open.
class FakeStream final : public ByteStream {
 public:
  FakeStream(StreamPlan plan, Context ctx, std::shared_ptr<Probe> probe)
      : plan_(plan), ctx_(std::move(ctx)), probe_(std::move(probe)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    {
      // Kept in its own scope so the lock is gone before the sleep and the context wait below.
      // Held across them, it would block a test thread in Closes() for just as long.
      std::lock_guard<std::mutex> lk(probe_->mu);
      probe_->largest_read = std::max(probe_->largest_read, n);
    }
    if (plan_.delay.count() > 0) std::this_thread::sleep_for(plan_.delay);
    // A fail_at of 0 makes the very first read fail, before a byte has gone out.
    if (plan_.fail_at && sent_ >= *plan_.fail_at) return errors::New("arrow reader failed");
    if (sent_ >= plan_.total) {
      if (!plan_.block_at_end) return size_t{0};
      // Nothing but the end of the query's context gets past this point. A server that stopped
      // without cancelling the query would leave the reading thread stuck here.
      ctx_.Wait();
      return errors::Wrap("query interrupted", ctx_.Err());
    }
    // Cannot underflow, because sent_ is below total once the check above has passed. With total
    // at SIZE_MAX this is simply n, which makes the stream endless in practice.
    size_t k = std::min(n, plan_.total - sent_);
    // Stops exactly at the failure point, so the error arrives in a read of its own. With fail_at
    // 2500 and 1000-byte buffers the reads give 1000, 1000 and 500 bytes, and the fourth one
    // fails.
    if (plan_.fail_at) k = std::min(k, *plan_.fail_at - sent_);
    // Starting the pattern at sent_ makes the joined slices equal one Pattern(total), which is
    // what the tests compare the received body with.
    std::string bytes = Pattern(k, sent_);
    std::copy(bytes.begin(), bytes.end(), buf);
    sent_ += k;
    return k;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(probe_->mu);
    ++probe_->closes;
    // Set before the lock is released, so a waiter woken by the new count sees the flag that
    // belongs to the same close.
    probe_->ctx_ended_at_close = ctx_.Done();
    probe_->cv.notify_all();
    return nullptr;
  }

 private:
  StreamPlan plan_;
  // Has to see the same cancellation as the context the server passed in, since the blocking read
  // relies on it to return.
  Context ctx_;
  std::shared_ptr<Probe> probe_;
  // Bytes handed out so far, which is also the pattern offset of the next read.
  size_t sent_ = 0;
};

// Answers every query with a stream following `plan` (or fails with
// `fail`) and records what it was asked.
class FakeRunner final : public QueryRunner {
 public:
  // Records the call before deciding its outcome, so a query that fails is counted too. An empty
  // `calls` therefore proves that a request was refused before it reached the runner.
  Result<std::unique_ptr<ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                     const std::string& sql) override {
    // Covers queries arriving on different server threads. The tests set `fail` and read `calls`
    // without the lock, which holds because they do so between requests, after the previous answer
    // has arrived.
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back({session_id, sql});
    // Returns before a stream exists, so the probe records no read and no close for a failed
    // query.
    if (fail) return fail;
    probe->ctx = ctx;
    return std::unique_ptr<ByteStream>(std::make_unique<FakeStream>(plan, ctx, probe));
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  StreamPlan plan;
  Error fail;
  // Shared by all streams of this runner, so the close count adds up over its queries; a test with
  // two queries has to check it between them. Shared ownership also keeps the probe alive for a
  // stream that is released late.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

// ------------------------------------------------------------------ HTTP

using testing::Encode;

// Takes the whole header value, scheme included, so that tests can send malformed ones. Without an
// argument it is the value the server accepts.
httplib::Headers Bearer(const std::string& value = std::string("Bearer ") + kToken) {
  return {{"Authorization", value}};
}

// Dereferences the result, so the caller must first have asserted that an answer arrived. The
// header checks apply to whichever error is being looked at.
nlohmann::json ErrorBody(const httplib::Result& res) {
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // With exceptions switched off, a body that is not JSON comes back as a discarded value, and the
  // test reports the offending text instead of ending in a throw.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << res->body;
  return j;
}

// Used on refusals as well as on successes: a browser hides an answer without the allow-origin
// header from the page, so an error lacking it would be unreadable there.
void ExpectCORS(const httplib::Response& res) {
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(res.get_header_value("Access-Control-Expose-Headers"), "Content-Type, Content-Length");
  EXPECT_EQ(res.get_header_value("Access-Control-Max-Age"), "600");
}

class HTTPQueryTest : public ::testing::Test {
 protected:
  // Entries left by an earlier test would upset the checks that expect an exact number of them,
  // such as the single listening entry after a start.
  void SetUp() override { Logs().Take(); }
  void TearDown() override {
    // Empty when a test never called Start. Cancelling again after a test has cancelled by itself
    // is expected, since several of them end the run as part of what they check.
    if (cancel_) cancel_();
    server_.reset();
  }

  // Starts a server on an ephemeral loopback port.
  void Start(std::shared_ptr<QueryRunner> runner, int64_t chunk_bytes = 0, std::string token = kToken,
             std::chrono::milliseconds grace = 5000ms, std::chrono::milliseconds header_timeout = 30000ms) {
    HTTPQueryServerOptions o;
    o.ReadHeaderTimeout = header_timeout;
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with
    // other programs; the chosen one is read back through Port().
    o.Addr = "127.0.0.1:0";
    o.ChunkBytes = chunk_bytes;
    o.Executor = std::move(runner);
    o.BearerToken = std::move(token);
    o.ShutdownGrace = grace;
    server_ = std::make_unique<HTTPQueryServer>(std::move(o));
    // Assigned to the fixture's members so that a test can end the run itself through cancel_ and
    // TearDown can still do it for the others.
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without a
    // listening server and fails again at its first request.
    ASSERT_EQ(server_->Start(ctx_, cancel_), nullptr);
    ASSERT_GT(server_->Port(), 0);
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    // A server that falls silent for ten seconds makes the request fail, so it shows up as a
    // failed assertion rather than a hanging test.
    c.set_read_timeout(10, 0);
    return c;
  }

  std::unique_ptr<HTTPQueryServer> server_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
};

// ------------------------------------------------------------------ token

TEST(BearerToken, AcceptsOnlyTheExactSchemeAndToken) {
  struct Case {
    std::string header;
    std::string token;
    bool ok;
  };
  // The misses differ from the good header in one respect at a time: a wrong, an extra or a
  // missing letter, the case of the scheme, a doubled blank, another scheme, no scheme. A
  // comparison that checked only a prefix would accept "Bearer abcd" for the token "abc".
  const std::vector<Case> cases = {
      {"Bearer abc", "abc", true},
      {"Bearer abd", "abc", false},
      {"Bearer abcd", "abc", false},
      {"Bearer ab", "abc", false},
      {"bearer abc", "abc", false},
      {"BEARER abc", "abc", false},
      {"Bearer  abc", "abc", false},
      {"Bearer", "abc", false},
      {"Bearer ", "abc", false},
      {"Basic abc", "abc", false},
      {"", "abc", false},
      {"Bearer ", "", false},
      {"Bearer x", "", false},
      {"abc", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidBearerToken(c.header, c.token), c.ok) << "header \"" << c.header << "\" token \"" << c.token << "\"";
  }
}

// ------------------------------------------------------------------ requests

TEST_F(HTTPQueryTest, PreflightNeedsNoTokenAndAnswersCORS) {
  // Browsers send a preflight without the Authorization header, so asking for the token here would
  // keep a page from ever making its real request.
  Start(std::make_shared<FakeRunner>());
  auto cli = Client();
  auto res = cli.Options("/query");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  ExpectCORS(*res);
}

TEST_F(HTTPQueryTest, MissingOrWrongTokenIsUnauthorized) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  auto cli = Client();
  const std::string path = "/query?session_id=s1&sql=" + Encode("SELECT 1");
  // The nullopt row sends no Authorization header at all, which the loop turns into the plain Get
  // without headers; the other rows send the given value as it stands.
  const std::vector<std::optional<std::string>> headers = {
      std::nullopt,
      std::string("bearer ") + kToken,
      "Bearer",
      "Bearer ",
      std::string("Bearer ") + "tok-3f9a_Zr",
      std::string("Bearer ") + kToken + "x",
      std::string("Basic ") + kToken,
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.value_or("<none>"));
    auto res = h ? cli.Get(path.c_str(), Bearer(*h)) : cli.Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // HTTP requires a 401 to name the scheme the client should use.
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    ExpectCORS(*res);
    auto body = ErrorBody(res);
    EXPECT_EQ(body["error"]["message"], "unauthorized");
    EXPECT_EQ(body["error"]["severity"], "Error");
  }
  // Shows that the token was checked before the query was handed on, not merely before the answer
  // was written.
  EXPECT_TRUE(runner->calls.empty());
}

TEST_F(HTTPQueryTest, EmptyConfiguredTokenRefusesEveryRequest) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner, 0, "");
  auto cli = Client();
  for (const std::string h : {"Bearer ", "Bearer x"}) {
    auto res = cli.Get("/query?session_id=s&sql=x", Bearer(h));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_TRUE(runner->calls.empty());
}

TEST_F(HTTPQueryTest, OtherMethodsAreNotAllowedOnceAuthorized) {
  Start(std::make_shared<FakeRunner>());
  auto cli = Client();
  const char* path = "/query?session_id=s&sql=x";

  auto put = cli.Put(path, Bearer(), "SELECT 1", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(ErrorBody(put)["error"]["message"], "method not allowed");
  ExpectCORS(*put);

  // The token is checked first.
  auto put_anonymous = cli.Put(path, "SELECT 1", "text/plain");
  ASSERT_TRUE(put_anonymous);
  EXPECT_EQ(put_anonymous->status, 401);

  auto del = cli.Delete(path, Bearer());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto patch = cli.Patch(path, Bearer(), "x", "text/plain");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 405);
  // The answer to a HEAD carries no body, so there is no JSON error to look at, just the status.
  auto head = cli.Head(path, Bearer());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  // The client has no call for TRACE, so the request is put together by hand.
  httplib::Request trace;
  trace.method = "TRACE";
  trace.path = path;
  trace.headers = Bearer();
  auto traced = cli.send(trace);
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->status, 405);
}

TEST_F(HTTPQueryTest, MissingSessionOrSQLIsABadRequest) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  auto cli = Client();
  struct Case {
    std::string name;
    // Held back as a function so the request goes out inside the loop, under the trace that names
    // its case.
    std::function<httplib::Result()> send;
    std::string message;
  };
  // The SQL is taken from one place per method, the URL for GET and the body for POST. The two
  // rows that put it in the other place prove that there is no fallback. A body of blanks and line
  // ends counts as missing because nothing is left of it after trimming.
  const std::vector<Case> cases = {
      {"GET without session", [&] { return cli.Get("/query?sql=SELECT%201", Bearer()); }, "missing session_id"},
      {"GET with empty session", [&] { return cli.Get("/query?session_id=&sql=SELECT%201", Bearer()); },
       "missing session_id"},
      {"POST without session", [&] { return cli.Post("/query", Bearer(), "SELECT 1", "text/plain"); },
       "missing session_id"},
      {"GET without sql", [&] { return cli.Get("/query?session_id=s", Bearer()); }, "missing sql"},
      {"POST with sql only in the URL",
       [&] { return cli.Post("/query?session_id=s&sql=SELECT%201", Bearer(), "", "text/plain"); }, "missing sql"},
      {"POST with blank body", [&] { return cli.Post("/query?session_id=s", Bearer(), " \t\r\n ", "text/plain"); },
       "missing sql"},
      {"GET with sql only in a body",
       [&] {
         // Built by hand in order to give a GET a body.
         httplib::Request r;
         r.method = "GET";
         r.path = "/query?session_id=s";
         r.headers = Bearer();
         r.body = "SELECT 1";
         r.set_header("Content-Type", "text/plain");
         return cli.send(r);
       },
       "missing sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    ExpectCORS(*res);
    EXPECT_EQ(ErrorBody(res)["error"]["message"], c.message);
  }
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_TRUE(EntriesWith(Logs().All(), "HTTP query request").empty()) << "rejected requests take no request id";
}

// Sends raw bytes and returns everything the server answers until it closes
// the connection.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty answer makes ParseRawAnswer report status 0, so a failed connection shows in the
  // caller's status check.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // Limits each wait for data to five seconds: recv then returns -1, the loop ends and whatever
  // came so far is returned. Requests that ask for "Connection: close" normally spare the test
  // this wait, because the server ends the connection after answering.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(HTTPQueryTest, UnreadableBodyIsABadRequest) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  // A chunked body whose first chunk size is not a number.
  const std::string answer = RawExchange(server_->Port(),
                                         "POST /query?session_id=s HTTP/1.1\r\n"
                                         "Host: 127.0.0.1\r\n"
                                         "Connection: close\r\n"
                                         "Authorization: Bearer " +
                                             std::string(kToken) +
                                             "\r\n"
                                             "Content-Type: text/plain\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n"
                                             "zz\r\nSELECT 1\r\n0\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  // The reader's own cause follows the colon, so just the fixed beginning of the message is
  // compared.
  EXPECT_THAT(answer, HasSubstr("\"message\":\"failed to read sql body: "));
  EXPECT_TRUE(runner->calls.empty());
}

// The status code, the headers (lower-case names) and the body of the first
// answer in a raw exchange.
struct RawAnswer {
  // Stays 0 when the bytes do not start with an HTTP/1.1 status line, for instance when nothing
  // was received.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
// Handles answers whose length is announced. Without a Content-Length the body comes out empty,
// and chunked coding is not undone, so use it for the JSON errors and not for a streamed result.
RawAnswer ParseRawAnswer(const std::string& raw) {
  RawAnswer out;
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return out;
  // "HTTP/1.1 " is 9 characters long and atoi stops at the blank behind the number, so "HTTP/1.1
  // 413 ..." gives 413.
  out.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  size_t length = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    // An empty line, where the next line end sits right at pos, closes the header and the body
    // starts 2 bytes later. If the bytes break off inside the header, pos goes to the end and the
    // body is empty.
    if (eol == std::string::npos || eol == pos) {
      pos = eol == std::string::npos ? raw.size() : eol + 2;
      break;
    }
    std::string line = raw.substr(pos, eol - pos);
    // A line without a colon ends up as both its own name and its own value, because npos + 1
    // wraps to 0; it does not throw.
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so lower case gives the tests one spelling to look up.
    // The cast matters because tolower is undefined for a negative char.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    // If the value is nothing but blanks the search gives npos, and the erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    out.headers[name] = value;
    if (name == "content-length") length = std::stoul(value);
    pos = eol + 2;
  }
  // substr stops at the end of the data, so a body cut short stays short and fails to parse as
  // JSON instead of reading out of range.
  out.body = raw.substr(pos, length);
  return out;
}

// Requests that the HTTP layer would otherwise refuse on its own (a method
// without a routing table, a body-carrying method without a length, a
// method it does not know) still get the endpoint's answers: CORS headers,
// a JSON error, the token checked before the method.
TEST_F(HTTPQueryTest, EveryAnswerOfTheEndpointCarriesCORSAndAJSONError) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  // Ends with its own line break so it can be appended straight to a request head.
  const std::string token = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    std::string name;
    std::string request_head;  // request line and headers, without the final blank line
    int status;
    std::string message;
  };
  // With the valid token a known but unsupported method gets 405, while an unknown one gets 401
  // despite the token. The POST without a length passes the token and method checks and then fails
  // for its empty body.
  const std::vector<Case> cases = {
      {"PUT without length", "PUT /query?session_id=s HTTP/1.1\r\n" + token, 405, "method not allowed"},
      {"PUT without length or token", "PUT /query?session_id=s HTTP/1.1\r\n", 401, "unauthorized"},
      {"DELETE without length", "DELETE /query HTTP/1.1\r\n" + token, 405, "method not allowed"},
      {"PATCH with a body", "PATCH /query HTTP/1.1\r\nContent-Length: 3\r\n" + token, 405, "method not allowed"},
      {"CONNECT", "CONNECT /query HTTP/1.1\r\n" + token, 405, "method not allowed"},
      {"unknown method", "FOO /query HTTP/1.1\r\n" + token, 401, "unauthorized"},
      {"unknown method with a query", "FOO /query?session_id=s HTTP/1.1\r\n", 401, "unauthorized"},
      {"POST without length", "POST /query?session_id=s HTTP/1.1\r\n" + token, 400, "missing sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "Connection: close" lets RawExchange see the end of the answer without waiting for its
    // timeout. Just the PATCH row announces a length, 3, so it alone is followed by the three
    // bytes "abc"; after any other row they would be read as the start of another request.
    const std::string raw = RawExchange(server_->Port(), c.request_head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n" +
                                                             (c.name == "PATCH with a body" ? "abc" : ""));
    RawAnswer answer = ParseRawAnswer(raw);
    ASSERT_EQ(answer.status, c.status) << raw;
    // Indexing a map adds an empty string for a missing header, so an absent header fails the
    // comparison instead of throwing.
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(answer.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
    EXPECT_EQ(answer.headers["access-control-max-age"], "600");
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    if (c.status == 401) { EXPECT_EQ(answer.headers["www-authenticate"], "Bearer"); }
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << answer.body;
    EXPECT_EQ(body["error"]["message"], c.message);
  }
  EXPECT_TRUE(runner->calls.empty());
}

// The SQL body is bounded: a larger one is refused with 413 and a JSON
// error, whether its length is announced or it arrives in chunks.
TEST_F(HTTPQueryTest, RequestBodyIsBounded) {
  auto runner = std::make_shared<FakeRunner>();
  // Used by the one accepted query at the end; the refused requests open no stream.
  runner->plan.total = 10;
  Start(runner);
  const std::string head = std::string("POST /query?session_id=s HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "Authorization: Bearer " + kToken + "\r\nConnection: close\r\n";
  // 1 << 20 is 1048576, the number the expected error text spells out, so the two have to change
  // together. The largest case below announces 67108865 bytes, 64 MiB plus one, because the shift
  // binds before the |.
  constexpr size_t kLimit = 1 << 20;

  // Announced too large: read to its end and dropped.
  RawAnswer announced = ParseRawAnswer(RawExchange(
      server_->Port(), head + "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n" + std::string(kLimit + 1, ' ')));
  // Announced larger than the server reads to drop: refused before a byte
  // of the body is read (none is sent here).
  RawAnswer huge = ParseRawAnswer(
      RawExchange(server_->Port(), head + "Content-Length: " + std::to_string(size_t{64} << 20 | 1) + "\r\n\r\n"));
  // Chunked, growing past the limit with its last chunk, which is read to
  // the end of the body and dropped.
  std::string chunked = std::string("POST /query?session_id=s HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                        "Authorization: Bearer " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, ' ');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 65536 becomes "10000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // Sixteen pieces of 65536 bytes make exactly 1048576, so up to here the body is still within the
  // limit.
  for (size_t sent = 0; sent < kLimit; sent += piece.size()) chunked += size_line + piece + "\r\n";
  // The one-byte chunk is what exceeds the limit, and the chunk of size 0 ends the body.
  chunked += "1\r\nx\r\n0\r\n\r\n";
  RawAnswer streamed = ParseRawAnswer(RawExchange(server_->Port(), chunked));
  for (const RawAnswer* a : {&announced, &huge, &streamed}) {
    EXPECT_EQ(a->status, 413);
    // at() is used because a const map has no operator[].
    EXPECT_EQ(a->headers.at("access-control-allow-origin"), "*");
    auto body = nlohmann::json::parse(a->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << a->body;
    EXPECT_EQ(body["error"].value("message_code", ""), "engine.render.session_query.REQUEST_TOO_LARGE");
    EXPECT_THAT(body["error"].value("explanation", ""), HasSubstr("at most 1048576 bytes")) << a->body;
    // Asserted before the element is read: indexing a JSON value by number throws when it is, say,
    // a string or an object.
    ASSERT_TRUE(body["error"]["children"].is_array()) << a->body;
    EXPECT_EQ(body["error"]["children"][0]["message"], "request body too large: the SQL text may be at most 1048576 bytes");
  }
  EXPECT_TRUE(runner->calls.empty());

  // Exactly at the limit is a query.
  std::string sql = "SELECT 1";
  // Pads the statement with blanks to exactly the limit. The size is thus judged on the body as
  // sent, while the runner gets the trimmed text, "SELECT 1".
  sql.resize(kLimit, ' ');
  auto cli = Client();
  auto res = cli.Post("/query?session_id=s", Bearer(), sql, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].second, "SELECT 1");
}

// A client still sending a refused body reads the refusal: the server does
// not close the connection under it (which would reset it and lose the
// answer), whatever the size, for a length announced or chunks.
TEST_F(HTTPQueryTest, ClientSendingARefusedBodyReadsThe413) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    std::string what;
    size_t size;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"one byte over, announced", kLimit + 1, false},
      {"4 MiB, announced", 4 * kLimit, false},
      {"16 MiB, announced", 16 * kLimit, false},
      {"one chunk over, chunked", kLimit + 64 * 1024, true},
      {"16 MiB, chunked", 16 * kLimit, true},
  };
  for (const auto& c : cases) {
    // Whether a reset would overtake the answer depends on timing, so each case runs three times,
    // each time over a new connection.
    for (int round = 0; round < 3; ++round) {
      auto cli = Client();
      auto send = [&]() -> httplib::Result {
        // A string body goes out with its length announced; the provider below has no length to
        // give and is therefore sent in chunks.
        if (!c.chunked) return cli.Post("/query?session_id=s", Bearer(), std::string(c.size, ' '), "text/plain");
        return cli.Post(
            "/query?session_id=s", Bearer(),
            [&, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
              static const std::string piece(64 * 1024, ' ');
              // The chunked rows are whole multiples of the piece, 17 and 256 of them, so `sent`
              // reaches the size exactly and no piece has to be cut.
              if (sent >= c.size) {
                sink.done();
                return true;
              }
              sent += piece.size();
              // A failed write is passed on as false, which makes the client give up the request.
              // A connection closed too early therefore surfaces as a missing result.
              return sink.write(piece.data(), piece.size());
            },
            "text/plain");
      };
      auto res = send();
      ASSERT_TRUE(res) << c.what << ", round " << round << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 413) << c.what;
      const auto body = ErrorBody(res);
      EXPECT_EQ(body["error"].value("message_code", ""), "engine.render.session_query.REQUEST_TOO_LARGE") << c.what;
      EXPECT_EQ(body["error"]["children"][0]["message"],
                "request body too large: the SQL text may be at most 1048576 bytes")
          << c.what;
    }
  }
  EXPECT_TRUE(runner->calls.empty());
}

TEST_F(HTTPQueryTest, UnknownSessionAnswersTheLookupErrorTree) {
  // A real storage without that session.
  Start(std::make_shared<StorageQueryRunner>(std::make_shared<render::SessionStorage>()));
  auto cli = Client();
  auto res = cli.Get(("/query?session_id=no-such-session&sql=" + Encode("SELECT * FROM t")).c_str(), Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  ExpectCORS(*res);
  // The engine's failure (500), with the catalogue code of an unknown
  // session and the storage's text below it.
  auto body = ErrorBody(res);
  EXPECT_EQ(body["error"]["message_code"], "engine.render.session.UNKNOWN_SESSION") << body.dump();
  EXPECT_EQ(body["error"]["message"], "The render session `no-such-session` does not exist.");
  EXPECT_EQ(body["error"]["metadata"], (nlohmann::json{{"sessionID", "no-such-session"}}));
  ASSERT_EQ(body["error"]["children"].size(), 1u) << body.dump();
  EXPECT_EQ(body["error"]["children"][0]["message"], "session with id 'no-such-session' does not exist");
  // Waits because the entry may be written only after the client has its answer.
  auto failed = Logs().WaitFor("HTTP query failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logging::Level::Error);
  // A failing query's error is logged by its kind only (its text may echo
  // the SQL); the request's line names the session.
  EXPECT_EQ(failed->data.at("error").get<std::string>(),
            "query failed (engine.render.session.UNKNOWN_SESSION); the query's text is not logged");
  auto request = Logs().WaitFor("HTTP query request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data.at("session_id").get<std::string>(), "no-such-session");
  EXPECT_TRUE(failed->data.count("duration_ms"));
  EXPECT_TRUE(failed->data.count("request_id"));
}

TEST_F(HTTPQueryTest, CatalogueFailureKeepsItsKeyAndCauses) {
  auto runner = std::make_shared<FakeRunner>();
  runner->fail = message::Wrap("common.UNKNOWN_ERROR", errors::New("Parser Error: syntax error at or near \"<\""));
  Start(runner);
  auto cli = Client();
  auto res = cli.Post("/query?session_id=s", Bearer(), "SELEC <", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto tree = ErrorBody(res)["error"];
  EXPECT_EQ(tree["message_code"], "common.UNKNOWN_ERROR");
  EXPECT_THAT(tree["message"].get<std::string>(), HasSubstr("An unknown error occurred"));
  ASSERT_EQ(tree["children"].size(), 1u);
  EXPECT_EQ(tree["children"][0]["message"], "Parser Error: syntax error at or near \"<\"");
  // Engine JSON escapes "<" inside strings.
  EXPECT_THAT(res->body, HasSubstr("\\u003c"));
}

// A client query that the session refuses is answered 403, one that
// DuckDB or the session's bounds stop 400, each with its catalogue code and
// the reason; failures of the engine stay 500.
TEST_F(HTTPQueryTest, FailingClientQueriesAnswerByWhoseFaultItIs) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  struct Case {
    Error fail;
    int status;
    std::string code;  // message_code of the answer
    std::string reason;  // in its explanation (empty: not looked at)
  };
  // Errors without a catalogue code are sorted by how their text begins: a refusal or a
  // "Permission Error" gives 403, "Binder", "Parser" and "Catalog" errors give 400, and the rest
  // here 500. A code already present decides instead: the same kind of "Binder Error" wrapped in
  // common.UNKNOWN_ERROR stays 500 and keeps that code.
  const std::vector<Case> cases = {
      {errors::New("session query refused: SET is not allowed in a render session's queries: it changes the "
                   "database that the render sessions of the same runs share"),
       403, "engine.render.session_query.QUERY_REFUSED", "SET is not allowed in a render session's queries"},
      {errors::New("Permission Error: a render session's query cannot read outside the runs of the session (/etc)"),
       403, "engine.render.session_query.QUERY_REFUSED", "cannot read outside the runs of the session"},
      {errors::New("Binder Error: Referenced column \"nope\" not found in FROM clause!"), 400,
       "engine.render.session_query.QUERY_FAILED", "Referenced column \"nope\" not found"},
      {errors::New("Parser Error: syntax error at or near \"SELEC\""), 400,
       "engine.render.session_query.QUERY_FAILED", "syntax error"},
      {errors::New("Catalog Error: Table with name t does not exist!"), 400, "engine.render.session_query.QUERY_FAILED",
       "Table with name t does not exist"},
      {message::WithMetadata(message::New("engine.render.session_query.QUERY_TOO_LONG"),
                             {{"sizeBytes", "2000000"}, {"limitBytes", "1048576"}}),
       400, "engine.render.session_query.QUERY_TOO_LONG", "1048576"},
      {message::WithCause(message::WithMetadata(message::New("engine.render.session_query.MEMORY_LIMIT_REACHED"),
                                                {{"memoryLimit", "64.0 MiB"},
                                                 {"tempLimit", "16.0 MiB"},
                                                 {"memoryKey", "render-memory-limit-bytes"},
                                                 {"tempKey", "render-temp-limit-bytes"}}),
                          errors::New("Out of Memory Error: failed to allocate")),
       400, "engine.render.session_query.MEMORY_LIMIT_REACHED", "64.0 MiB"},
      {errors::New("INTERNAL Error: Attempted to access index 3 within vector of size 3"), 500, "", ""},
      {errors::New("session with id 's' does not exist"), 500, "", ""},
      {message::WithCause(message::WithMetadata(message::New("engine.render.session.UNKNOWN_SESSION"),
                                                {{"sessionID", "s"}}),
                          errors::New("session with id 's' does not exist")),
       500, "engine.render.session.UNKNOWN_SESSION", ""},
      {message::Wrap("common.UNKNOWN_ERROR", errors::New("Binder Error: x")), 500, "common.UNKNOWN_ERROR", ""},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(errors::TextOf(c.fail));
    // Replaced between requests, when no query is running, so one server can serve the whole
    // table.
    runner->fail = c.fail;
    auto res = cli.Post("/query?session_id=s", Bearer(), "SELECT 1", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    ExpectCORS(*res);
    auto tree = ErrorBody(res)["error"];
    // The default stands in for a missing key, so a row with an empty code expects an answer
    // without any code.
    EXPECT_EQ(tree.value("message_code", ""), c.code);
    if (!c.reason.empty()) {
      EXPECT_THAT(tree.value("explanation", ""), HasSubstr(c.reason)) << tree.dump();
    }
    // An engine failure without a code is passed on under its own text, not under a general
    // message.
    if (c.status == 500 && c.code.empty()) {
      EXPECT_EQ(tree.value("message", ""), errors::TextOf(c.fail));
    }
  }
}

// A header line longer than the server reads is answered 431, whatever
// token the request carries and wherever the long line stands.
TEST_F(HTTPQueryTest, AnOverlongHeaderIsAnsweredHeaderFieldsTooLarge) {
  auto runner = std::make_shared<FakeRunner>();
  Start(runner);
  const std::string token = std::string("Authorization: Bearer ") + kToken + "\r\n";
  // A single line of more than 1 MiB, so the length of one line is what trips the server, not the
  // number of headers.
  const std::string pad = "X-Pad: " + std::string(1 << 20, 'a') + "\r\n";
  const std::string line = "GET /query?session_id=s&sql=SELECT%201 HTTP/1.1\r\n";
  struct Case {
    std::string name, head;
  };
  // The row without a token expects 431 and not 401, which shows that the header's size is judged
  // before the token.
  const std::vector<Case> cases = {
      {"token first", line + token + pad},
      {"token last", line + pad + token},
      {"no token", line + pad},
      {"long token", line + "Authorization: Bearer " + std::string(1 << 20, 'b') + "\r\n"},
      {"POST", "POST /query?session_id=s HTTP/1.1\r\nContent-Length: 8\r\n" + token + pad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = RawExchange(server_->Port(), c.head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    RawAnswer answer = ParseRawAnswer(raw);
    ASSERT_EQ(answer.status, 431) << raw.substr(0, 300);
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "*");
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << answer.body;
    EXPECT_EQ(body["error"].value("message_code", ""), "engine.render.session_query.REQUEST_HEADER_TOO_LARGE");
    ASSERT_TRUE(body["error"]["children"].is_array()) << answer.body;
    EXPECT_EQ(body["error"]["children"][0]["message"], "request header fields too large");
  }
  EXPECT_TRUE(runner->calls.empty());
  // A header of ordinary size still reaches the query.
  auto res = Client().Get("/query?session_id=s&sql=SELECT%201", {{"Authorization", std::string("Bearer ") + kToken},
                                                                  {"X-Pad", std::string(4000, 'a')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HTTPQueryTest, QueryStreamsTheArrowBytesInChunks) {
  auto runner = std::make_shared<FakeRunner>();
  // With the chunk size of 1000 below, the reads give 1000, 1000, 1000 and 500 bytes, so the last
  // one is short.
  runner->plan.total = 3500;
  Start(runner, 1000);
  auto cli = Client();
  // The blanks, quotes and & would break or split the URL unless encoded, so this also tests the
  // decoding. The table name doubles as the word searched for in the log at the end.
  const std::string sql = "SELECT * FROM \"slices\" WHERE name = 'a&b'";

  auto get = cli.Get(("/query?session_id=sess-1&sql=" + Encode(sql)).c_str(), Bearer());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, Pattern(3500));
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/vnd.apache.arrow.stream");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(get->get_header_value("X-Content-Type-Options"), "nosniff");
  // The result's length is unknown until the stream has ended, so the answer goes out chunked
  // instead of with a length.
  EXPECT_FALSE(get->has_header("Content-Length"));
  EXPECT_EQ(get->get_header_value("Transfer-Encoding"), "chunked");
  ExpectCORS(*get);
  runner->probe->WaitClosed();
  // Checked before the second request, whose stream reports into the same probe and would raise
  // the count.
  EXPECT_EQ(runner->probe->Closes(), 1);
  EXPECT_EQ(runner->probe->largest_read, 1000u);

  // Blanks and line ends around the statement must be gone when it reaches the runner, which is
  // compared with the bare text below.
  auto post = cli.Post("/query?session_id=sess-2", Bearer(), "\n  " + sql + " \t\n", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, Pattern(3500));

  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[0], std::make_pair(std::string("sess-1"), sql));
  EXPECT_EQ(runner->calls[1], std::make_pair(std::string("sess-2"), sql));

  ASSERT_TRUE(Logs().WaitFor("HTTP query completed"));
  // WaitFor returns at the first completed entry, while the second request's may still be on its
  // way. The pause gives late entries time to arrive, so the search for leaked text covers them;
  // the count below still asks for no more than one.
  std::this_thread::sleep_for(50ms);
  auto logs = Logs().All();
  auto requests = EntriesWith(logs, "HTTP query request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].level, logging::Level::Info);
  EXPECT_EQ(requests[0].data.at("method"), "GET");
  EXPECT_EQ(requests[0].data.at("session_id"), "sess-1");
  EXPECT_EQ(requests[0].data.at("sql_len"), sql.size());
  EXPECT_EQ(requests[1].data.at("method"), "POST");
  // Consecutive requests get consecutive ids.
  const std::string first = requests[0].data.at("request_id");
  const std::string second = requests[1].data.at("request_id");
  ASSERT_EQ(first.rfind("httpq-", 0), 0u);
  // "httpq-" is 6 characters long, so the rest is the number. Just the step from one to the next
  // is compared, as earlier tests in the process may have used up ids.
  EXPECT_EQ(std::stoull(second.substr(6)), std::stoull(first.substr(6)) + 1);

  auto completed = EntriesWith(logs, "HTTP query completed");
  ASSERT_GE(completed.size(), 1u);
  EXPECT_EQ(completed[0].data.at("bytes"), 3500);
  EXPECT_EQ(completed[0].data.at("request_id"), first);
  EXPECT_TRUE(completed[0].data.count("duration_ms"));

  // Neither the SQL text nor the token reaches the log.
  for (const auto& e : logs) {
    // Searches the message and the data fields together, because a leak could sit in either.
    std::string text = e.message + nlohmann::ordered_json(e.data).dump();
    EXPECT_EQ(text.find("slices"), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
}

TEST_F(HTTPQueryTest, FormPostTakesTheSQLFromItsField) {
  auto runner = std::make_shared<FakeRunner>();
  runner->plan.total = 10;
  Start(runner);
  auto cli = Client();
  // A form field named "sql" stands in for the plain body and is trimmed in the same way, so the
  // runner is expected to see "SELECT 42" without its blanks.
  httplib::MultipartFormDataItems items = {{"sql", " SELECT 42 ", "", ""}};
  auto res = cli.Post("/query?session_id=s", Bearer(), items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].second, "SELECT 42");
}

TEST_F(HTTPQueryTest, DefaultChunkIsOneMebibyte) {
  auto runner = std::make_shared<FakeRunner>();
  // The extra 17 bytes make the last read a short one, so the end does not fall on a buffer
  // boundary.
  runner->plan.total = 3 * 1048576 + 17;
  Start(runner, 0);
  auto cli = Client();
  auto res = cli.Get("/query?session_id=s&sql=x", Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 3u * 1048576 + 17);
  EXPECT_EQ(res->body, Pattern(3 * 1048576 + 17));
  runner->probe->WaitClosed();
  EXPECT_EQ(runner->probe->largest_read, 1048576u);
}

TEST_F(HTTPQueryTest, ReadFailureMidStreamEndsTheResponseAndReleasesTheStream) {
  auto runner = std::make_shared<FakeRunner>();
  runner->plan.total = 10000;
  runner->plan.fail_at = 2500;
  Start(runner, 1000);
  auto cli = Client();
  auto res = cli.Get("/query?session_id=s&sql=x", Bearer());
  // The status was already sent; the body is cut short.
  EXPECT_TRUE(!res || res->body.size() < 10000u);
  auto failed = Logs().WaitFor("HTTP query response stream failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logging::Level::Error);
  // The stream failed with "arrow reader failed". That the entry says something else shows that
  // the error's own text is kept out of the log.
  EXPECT_EQ(failed->data.at("error").get<std::string>(), "query failed; the query's text is not logged");
  runner->probe->WaitClosed();
  EXPECT_EQ(runner->probe->Closes(), 1);
  EXPECT_TRUE(EntriesWith(Logs().All(), "HTTP query completed").empty());
}

TEST_F(HTTPQueryTest, ClientLeavingMidStreamCancelsTheQuery) {
  auto runner = std::make_shared<FakeRunner>();
  runner->plan.total = SIZE_MAX;  // endless result
  Start(runner, 65536);
  auto cli = Client();
  size_t received = 0;
  auto res = cli.Get("/query?session_id=s&sql=x", Bearer(), [&](const char*, size_t n) {
    received += n;
    // Returning false makes the client abort and close the connection. With 65536-byte chunks,
    // byte 200000 lies in the fourth, so the server is in the middle of the stream by then.
    return received < 200000;  // then hang up
  });
  EXPECT_FALSE(res);
  auto failed = Logs().WaitFor("HTTP query response stream failed");
  ASSERT_TRUE(failed);
  runner->probe->WaitClosed();
  EXPECT_EQ(runner->probe->Closes(), 1);
  // Since the flag is sampled in Close, this also fixes the order: the context has to be cancelled
  // before the stream is closed.
  EXPECT_TRUE(runner->probe->ctx_ended_at_close) << "the query's context ends when the client goes away";
}

TEST_F(HTTPQueryTest, OtherPathsAreNotFoundWithoutCORS) {
  Start(std::make_shared<FakeRunner>());
  auto cli = Client();
  // "/query/" and "/queryx" show that the path has to match exactly and not just begin with
  // "/query".
  for (const char* path : {"/", "/query/", "/queryx", "/other"}) {
    auto res = cli.Get(path, Bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << path;
  }
}

// ------------------------------------------------------------------ lifecycle

TEST_F(HTTPQueryTest, StartLogsTheBoundAddress) {
  Start(std::make_shared<FakeRunner>());
  EXPECT_EQ(server_->Address(), "127.0.0.1:" + std::to_string(server_->Port()));
  auto listening = EntriesWith(Logs().All(), "HTTP server is listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, logging::Level::Info);
  EXPECT_EQ(listening[0].data.at("http_address"), server_->Address());
}

TEST(HTTPQueryServerStart, BusyPortFailsAtOnce) {
  // The test owns this descriptor and keeps it open until the start has failed, which is what
  // keeps the port busy.
  auto holder = ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(holder.ok());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was opened on port 0, so the real port comes from getsockname, in network byte
  // order.
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  HTTPQueryServerOptions o;
  o.Addr = address;
  o.Executor = std::make_shared<StorageQueryRunner>(std::make_shared<render::SessionStorage>());
  o.BearerToken = kToken;
  HTTPQueryServer server(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err = server.Start(ctx, cancel);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::TextOf(err),
            "http server failed to listen: listen tcp " + address + ": bind: address already in use");
  EXPECT_FALSE(ctx.Done()) << "a failed start ends nothing";
  ::close(*holder);
  cancel();
}

TEST(HTTPQueryServerStart, ListenRefusesMalformedAddresses) {
  // A missing port, a service name, a number that is too large and a negative one. 70000 exceeds
  // the highest port, 65535, and would turn into 4464 if it were merely cut to 16 bits.
  for (const std::string address : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:-1"}) {
    auto fd = ListenTCP("tcp", address);
    EXPECT_FALSE(fd.ok()) << address;
    // An unexpected success hands over an open descriptor, which must not leak into the tests that
    // follow.
    if (fd.ok()) ::close(*fd);
  }
  EXPECT_FALSE(ListenTCP("udp", "127.0.0.1:0").ok());
}

TEST(HTTPQueryServerStart, ServesOnIPv6Loopback) {
  auto probe = ListenTCP("tcp", "[::1]:0");
  // A machine without IPv6 cannot run this test, so it is skipped there and does not count as a
  // failure.
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback: " << errors::TextOf(probe.error());
  ::close(*probe);
  // Without brackets the port is what follows the last colon, so "::1:0" is host "::1" and port 0.
  // Both spellings have to report the same bracketed address.
  for (const std::string addr : {"[::1]:0", "::1:0"}) {
    HTTPQueryServerOptions o;
    o.Addr = addr;
    o.Executor = std::make_shared<StorageQueryRunner>(std::make_shared<render::SessionStorage>());
    o.BearerToken = kToken;
    HTTPQueryServer server(std::move(o));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_EQ(server.Start(ctx, cancel), nullptr) << addr;
    EXPECT_EQ(server.Address(), "[::1]:" + std::to_string(server.Port()));
    httplib::Client cli("::1", server.Port());
    auto res = cli.Options("/query");
    ASSERT_TRUE(res) << addr;
    EXPECT_EQ(res->status, 204);
    cancel();
  }
}

// The kernel completes a connection as long as the socket listens, even before the server accepts
// it. A false result after Wait() therefore means that the listening socket itself is closed.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(HTTPQueryTest, EndOfRunLetsRunningQueriesFinishThenStops) {
  auto runner = std::make_shared<FakeRunner>();
  runner->plan.total = 10 * 1000;
  // Ten reads of 1000 bytes, each 40 ms late, stretch the answer to about 400 ms: long enough to
  // cancel in the middle, and well inside the 5-second grace period.
  runner->plan.delay = 40ms;
  Start(runner, 1000);
  std::mutex mu;
  std::condition_variable cv;
  bool first_bytes = false;
  httplib::Result result{nullptr, httplib::Error::Unknown};
  std::string body;
  std::thread client([&] {
    auto cli = Client();
    result = cli.Get("/query?session_id=s&sql=x", Bearer(), [&](const char* d, size_t n) {
      // Needs no lock, because the test thread reads the body only after joining this one.
      body.append(d, n);
      std::lock_guard<std::mutex> lk(mu);
      first_bytes = true;
      cv.notify_all();
      return true;
    });
  });
  {
    // The run may end only once the request is under way; cancelled earlier, the server could stop
    // before it had accepted the connection.
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return first_bytes; }));
  }
  cancel_();
  client.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(body, Pattern(10000)) << "the running answer is completed";
  server_->Wait();
  EXPECT_FALSE(CanConnect(server_->Port()));
  EXPECT_TRUE(Logs().WaitFor("HTTP query completed"));
}

// Sends `head` one byte at a time, each `pause` after the one before, as a
// client that holds a connection open by trickling its header would. True
// when the server ended the connection before the last byte went.
bool EndedWhileTrickling(int port, const std::string& head, std::chrono::milliseconds pause) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    ADD_FAILURE() << "cannot connect";
    return false;
  }
  bool ended = false;
  for (size_t i = 0; i < head.size() && !ended; ++i) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the SIGPIPE
    // would end the test process.
    if (::send(s, head.data() + i, 1, MSG_NOSIGNAL) != 1) ended = true;
    pollfd p{s, POLLIN, 0};
    // The poll is also the pause between bytes. It returns early only when the server has sent
    // something or ended the connection.
    if (!ended && ::poll(&p, 1, static_cast<int>(pause.count())) == 1) {
      char c;
      // 0 is an orderly close and -1 a reset, and both count as ended. A byte of an answer does
      // not, so the trickling goes on after it.
      ended = ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
    }
  }
  ::close(s);
  return ended;
}

// A header trickled a byte at a time, every pause far shorter than the read
// time-out, is cut off once the header's time-out has passed: the time-out
// holds for the whole header, in the first request of a connection and in
// a later one.
TEST_F(HTTPQueryTest, ATrickledHeaderIsCutOffAtTheHeaderTimeout) {
  constexpr auto kHeaderTimeout = 1500ms;
  // 1500 / 200 is 7 in whole numbers, so the padding is 28 bytes and the head 81 bytes long.
  // Trickled to its end it would take about 16 seconds, against a time-out of 1.5.
  constexpr auto kPause = 200ms;
  Start(std::make_shared<FakeRunner>(), 0, kToken, 5000ms, kHeaderTimeout);
  // Trickled whole, it would take many times the header's time-out.
  const std::string head = "OPTIONS /query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                           std::string(4 * (kHeaderTimeout / kPause), 'a') + "\r\n\r\n";
  EXPECT_TRUE(EndedWhileTrickling(server_->Port(), head, kPause));

  // The same after a first request answered on the same connection.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string first = "OPTIONS /query HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(s, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string answer;
  char buf[4096];
  // A 204 has no body, so the blank line is the end of the answer. Reading up to it leaves nothing
  // behind that the loop below could mistake for a reaction to the second header.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(answer, HasSubstr("204"));
  // Repeats the helper's loop because the helper opens a connection of its own, and here the
  // second request has to follow on the first one's.
  bool ended = false;
  for (size_t i = 0; i < head.size() && !ended; ++i) {
    if (::send(s, head.data() + i, 1, MSG_NOSIGNAL) != 1) ended = true;
    pollfd p{s, POLLIN, 0};
    if (!ended && ::poll(&p, 1, static_cast<int>(kPause.count())) == 1) ended = ::recv(s, buf, 1, MSG_DONTWAIT) <= 0;
  }
  ::close(s);
  EXPECT_TRUE(ended);

  // A header sent at once is answered as before.
  auto res = Client().Options("/query");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
}

// Connections that hold the server in their headers are bounded: one more
// than it serves at once is reset unread, not queued, and once they are
// gone a request is answered again.
TEST_F(HTTPQueryTest, ConnectionsPastTheBoundAreResetUnread) {
  // Must match the number of connections the server handles at once. If it were smaller, the extra
  // connection would be served and the expected reset would not come.
  constexpr int kServed = 256;
  // The header time-out is set above the 60-second poll below, so no held connection is cut off
  // meanwhile and makes room for the extra one.
  Start(std::make_shared<FakeRunner>(), 0, kToken, 5000ms, 120000ms);
  auto connect = [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  };
  std::vector<int> held;
  for (int i = 0; i < kServed; ++i) {
    held.push_back(connect());
    // One byte begins a header that is never finished, which keeps the connection occupied.
    ASSERT_EQ(::send(held.back(), "O", 1, MSG_NOSIGNAL), 1);
  }
  const int over = connect();
  (void)::send(over, "O", 1, MSG_NOSIGNAL);
  pollfd p{over, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  char c;
  const ssize_t n = ::recv(over, &c, 1, 0);
  // A close and a reset are both accepted, as either ends the connection without a byte of an
  // answer.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  ::close(over);
  for (int s : held) ::close(s);
  bool answered = false;
  // The server notices the closed connections in its own time, so a refused attempt is repeated,
  // with pauses adding up to at most 10 seconds.
  for (int i = 0; i < 200 && !answered; ++i) {
    auto res = Client().Options("/query");
    answered = res && res->status == 204;
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(HTTPQueryTest, IdleKeptAliveConnectionsDoNotHoldUpTheStop) {
  Start(std::make_shared<FakeRunner>());
  auto cli = Client();
  cli.set_keep_alive(true);
  auto res = cli.Options("/query");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // The client keeps its connection open for as long as the test runs: a
  // stop that waited for it would not end.
  cancel_();
  server_->Wait();
  EXPECT_FALSE(CanConnect(server_->Port()));
}

TEST_F(HTTPQueryTest, RequestsStillRunningAfterTheGracePeriodAreStopped) {
  auto runner = std::make_shared<FakeRunner>();
  // All 1000 bytes fit into the first chunk, so the client sees data and the following read blocks
  // until the context ends.
  runner->plan.total = 1000;
  runner->plan.block_at_end = true;  // the query never finishes on its own
  Start(runner, 1000, kToken, 300ms);
  std::atomic<bool> got_bytes{false};
  std::thread client([&] {
    auto cli = Client();
    cli.Get("/query?session_id=s&sql=x", Bearer(), [&](const char*, size_t) {
      got_bytes = true;
      return true;
    });
  });
  while (!got_bytes) std::this_thread::sleep_for(5ms);
  cancel_();
  // Returns only if the server cancels the query after the 300 ms of grace, because the stream's
  // blocked read has no other way out.
  server_->Wait();
  client.join();
  runner->probe->WaitClosed();
  EXPECT_EQ(runner->probe->Closes(), 1);
  EXPECT_TRUE(runner->probe->ctx_ended_at_close);
  EXPECT_TRUE(Logs().WaitFor("HTTP query response stream failed"));
}

// A connection that comes while the process has no descriptor left is
// ended at once rather than left waiting; once descriptors are free the
// endpoint answers again.
TEST_F(HTTPQueryTest, GoesOnAcceptingAfterTheDescriptorsRanOut) {
  Start(std::make_shared<FakeRunner>());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Opened before the descriptors are used up; afterwards this process, which is both client and
  // server, could not create it.
  const int starved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(starved, 0);
  testsupport::DescriptorsTaken taken(0);
  ASSERT_TRUE(taken.ok());
  // Connecting needs no new descriptor, and the kernel completes it from the listening socket's
  // queue even while the server cannot accept.
  ASSERT_EQ(::connect(starved, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{starved, POLLIN, 0};
  // Outcomes are kept in variables and checked after the release, so that an early exit or a
  // failure report does not happen while descriptors are short.
  const bool readable = ::poll(&p, 1, 60000) == 1;
  char c;
  // If nothing arrived, 1 stands for "not ended" and makes the later check fail without blocking
  // in recv.
  const ssize_t n = readable ? ::recv(starved, &c, 1, 0) : 1;
  // Saved at once, because the release and the close that follow may overwrite errno.
  const int e = errno;
  taken.Release();
  ::close(starved);
  EXPECT_TRUE(readable) << "the connection was left waiting";
  EXPECT_TRUE(n == 0 || (n < 0 && e == ECONNRESET));

  auto res = Client().Options("/query");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
}

TEST(HTTPQueryServerStart, ServingFailureEndsTheRun) {
  // A socket that was bound but never put into the listening state: every
  // accept on it fails.
  HTTPQueryServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Executor = std::make_shared<StorageQueryRunner>(std::make_shared<render::SessionStorage>());
  o.BearerToken = kToken;
  o.Listen = [](const std::string&, const std::string&) -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // From here on the server owns the descriptor, as ListenFunc demands, so the test must not
    // close it.
    return fd;
  };
  // This test runs outside the fixture, so no SetUp has emptied the recorder.
  Logs().Take();
  HTTPQueryServer server(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Succeeds although the socket is unusable: the fault shows only when the background task first
  // tries to accept.
  ASSERT_EQ(server.Start(ctx, cancel), nullptr);
  // Nobody in the test calls cancel, so the context can end only through the function handed to
  // Start.
  EXPECT_TRUE(ctx.WaitFor(5s)) << "the run context is cancelled";
  auto failed = Logs().WaitFor("HTTP server failed to serve");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logging::Level::Error);
  EXPECT_TRUE(failed->data.count("error"));
  server.Wait();
}

}  // namespace
}  // namespace lumetra::query
