// A render worker for the worker's tests: the same entry as quvex's worker
// mode, with a small service of the tests when its configuration says
// "tests": "make" makes a table through the instance factory (under a key
// of its own), "fail" fails with a catalogue message, its metadata and a
// cause, "wrapped" with WrappedRefusal(request), "big" answers with the
// request's size in bytes as `x`s, "invalidate" invalidates the instance as
// DuckDB does after a fatal error, "end-late" shuts the worker's socket and
// ends it a moment later, by the exit code the request names or, for
// "abort", by SIGABRT. The configuration "tests-pair:<dir>" serves no
// method and holds the start of the first worker that takes it until a
// second one has started (each marks `<dir>`), or fails it after 50 s.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/valid_checker.hpp"

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/worker.h"

namespace {

// A refusal as the statement check gives it, wrapped twice beside a plain
// error; the worker's tests build the same and compare.
lumetra::Error WrappedRefusal(const std::string& id) {
  using namespace lumetra;
  return errors::Wrap(
      "query failed",
      errors::WithCauses("query failed: two causes",
                         {message::WithMetadata(message::New("engine.render.session_query.QUERY_REFUSED"),
                                                {{"reason", "refused " + id}}),
                          errors::New("plain " + id)}));
}

class TestService final : public lumetra::query::RenderWorkerService {
 public:
  explicit TestService(std::shared_ptr<lumetra::render::DatabaseFactory> instance) : instance_(std::move(instance)) {}
  lumetra::Result<std::string> Call(const lumetra::Context& ctx, const std::string& method,
                                    const std::string& request) override {
    if (method == "make") {
      auto db = instance_->Connect("a key of the service's own");
      if (!db.ok()) return db.error();
      lumetra::Error err = (*db)->Conn()->Exec(ctx, "CREATE TABLE vek_memory.s1." + request + " AS SELECT 7 AS n");
      (*db)->Close();
      if (err) return err;
      return std::string("made");
    }
    if (method == "fail") {
      return lumetra::message::WithCause(
          lumetra::message::WithMetadata(lumetra::message::New("engine.render.session.UNKNOWN_SESSION"),
                                         {{"sessionID", request}}),
          lumetra::errors::New("the cause of " + request));
    }
    if (method == "invalidate") {
      auto db = instance_->Connect("any");
      if (!db.ok()) return db.error();
      auto* native = reinterpret_cast<duckdb::Connection*>((*db)->Conn()->Native());
      duckdb::ValidChecker::Invalidate(*native->context->db, "a write that could not complete");
      (*db)->Close();
      return std::string("invalidated");
    }
    if (method == "end-late") {
      // The worker's socket is its descriptor 3.
      ::shutdown(3, SHUT_RDWR);
      ::usleep(300 * 1000);
      if (request == "abort") ::raise(SIGABRT);
      ::_exit(std::stoi(request));
    }
    if (method == "wrapped") return WrappedRefusal(request);
    if (method == "big") return std::string(std::stoul(request), 'x');
    return lumetra::errors::New("no method " + method);
  }

 private:
  std::shared_ptr<lumetra::render::DatabaseFactory> instance_;
};

}  // namespace

int main(int argc, char** argv) {
  return lumetra::query::RenderWorkerMain(
      std::vector<std::string>(argv + 1, argv + argc),
      [](const std::string& config, const std::shared_ptr<lumetra::render::DatabaseFactory>& instance)
          -> lumetra::Result<std::shared_ptr<lumetra::query::RenderWorkerService>> {
        if (config.empty()) return std::shared_ptr<lumetra::query::RenderWorkerService>();
        if (config.rfind("tests-pair:", 0) == 0) {
          const std::string dir = config.substr(std::string("tests-pair:").size());
          const int first = ::open((dir + "/first").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (first < 0) {
            const int second = ::open((dir + "/second").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (second >= 0) ::close(second);
            return std::shared_ptr<lumetra::query::RenderWorkerService>();
          }
          ::close(first);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
          struct stat st {};
          while (::stat((dir + "/second").c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() >= until) {
              return lumetra::errors::New("no second worker started while the first one's start waited");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return std::shared_ptr<lumetra::query::RenderWorkerService>();
        }
        if (config != "tests") return lumetra::errors::New("not a configuration of the tests: " + config);
        return std::shared_ptr<lumetra::query::RenderWorkerService>(std::make_shared<TestService>(instance));
      });
}
