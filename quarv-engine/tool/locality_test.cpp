#include "quarv-engine/tool/locality.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"

namespace lumetra::tool {
namespace {

std::string Key(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

EngineLocality Named(const std::string& name, const std::string& root) {
  EngineLocality l;
  l.Name = name;
  l.ToolsRoot = root;
  return l;
}

TEST(EngineLocalityResolver, TargetAndUnsupportedNames) {
  auto r = std::make_shared<engineLocalityResolver>(Named("target", "/t"), nullptr, nullptr);
  auto resolve = r->Resolver();
  auto t = resolve("target");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Name, "target");
  EXPECT_EQ(t->ToolsRoot, "/t");
  for (const std::string name : {"Host", "", "TARGET", "host "}) {
    SCOPED_TRACE(name);
    auto got = resolve(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(Key(got.error()), "engine.tool.locality.UNSUPPORTED");
    EXPECT_EQ(message::IsMessage(got.error())->GetMetadata().at("locality"), name);
  }
  auto host = resolve("host");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(Key(host.error()), "common.UNKNOWN_ERROR");
  EXPECT_NE(host.error()->Text().find("no host resolver provided"), std::string::npos);
}

TEST(EngineLocalityResolver, ConcurrentHostResolutionsShareOneFactoryCall) {
  std::atomic<int> calls{0};
  auto engine = std::shared_ptr<Engine>();
  auto factory = [&]() -> Result<LocalityWithCleanup> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow connection
    auto l = Named("host", "/h");
    l.Engine = std::shared_ptr<Engine>(reinterpret_cast<Engine*>(0x1), [](Engine*) {});
    return LocalityWithCleanup{l, nullptr};
  };
  auto r = std::make_shared<engineLocalityResolver>(Named("target", "/t"), nullptr, factory);
  Result<EngineLocality> a = Error(), b = Error();
  std::thread t1([&] { a = r->Resolve("host"); });
  std::thread t2([&] { b = r->Resolve("host"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a->Engine.get(), b->Engine.get());
  EXPECT_NE(a->Engine, nullptr);
}

TEST(EngineLocalityResolver, FailingFactoryIsTriedAgain) {
  int calls = 0;
  const Error refused = errors::New("host session refused");
  auto factory = [&]() -> Result<LocalityWithCleanup> {
    if (++calls == 1) return refused;
    return LocalityWithCleanup{Named("host", "/h"), nullptr};
  };
  engineLocalityResolver r(Named("target", "/t"), nullptr, factory);
  auto first = r.Resolve("host");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), refused);
  auto second = r.Resolve("host");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Name, "host");
  EXPECT_EQ(calls, 2);
}

TEST(EngineLocalityResolver, CleanupRunsHostFirstThenTargetOnce) {
  std::vector<std::string> order;
  auto factory = [&]() -> Result<LocalityWithCleanup> {
    return LocalityWithCleanup{Named("host", "/h"), [&] { order.push_back("host"); }};
  };
  engineLocalityResolver r(Named("target", "/t"), [&] { order.push_back("target"); }, factory);
  ASSERT_TRUE(r.Resolve("host").ok());
  r.Cleanup();
  r.Cleanup();
  EXPECT_EQ(order, (std::vector<std::string>{"host", "target"}));

  std::vector<std::string> onlyTarget;
  engineLocalityResolver t(Named("target", "/t"), [&] { onlyTarget.push_back("target"); }, factory);
  t.Cleanup();
  t.Cleanup();
  EXPECT_EQ(onlyTarget, std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace lumetra::tool
