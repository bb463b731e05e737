// A render worker for the worker's tests: the same entry as quvex's worker
// mode, with a small service of the tests when its configuration says
// "tests": "make" makes a table through the instance factory (under a key
// of its own), "fail" fails with a catalogue message, its metadata and a
// cause, "wrapped" with WrappedRefusal(request), "big" answers with the
// request's size in bytes as `x`s.
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/worker.h"
#include "quarv-engine/query/worker_test_helper.h"

namespace {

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
    if (method == "wrapped") return lumetra::query::testing::WrappedRefusal(request);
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
        if (config != "tests") return lumetra::errors::New("not a configuration of the tests: " + config);
        return std::shared_ptr<lumetra::query::RenderWorkerService>(std::make_shared<TestService>(instance));
      });
}
