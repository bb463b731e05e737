#include "quarv-engine/errors/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumetra {
namespace {

// Runs after the static objects made after its registration are destroyed.
void CopyCanceledAfterStaticsWent() {
  const Error canceled = errors::Canceled();
  if (!canceled || canceled->Text() != "context canceled") std::_Exit(3);
}

TEST(Errors, SentinelsStayReadableWhileTheProcessExits) {
  // A fresh process: the sentinel is made after the handler is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(CopyCanceledAfterStaticsWent);
        (void)errors::Canceled();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Errors, WrapPrintsCauseAndKeepsIt) {
  Error base = errors::New("disk full");
  Error wrapped = errors::Wrap("write settings", base);
  EXPECT_EQ(wrapped->Text(), "write settings: disk full");
  EXPECT_TRUE(errors::Is(wrapped, base));
  EXPECT_EQ(errors::Wrap("alone", nullptr)->Text(), "alone");
}

TEST(Errors, JoinSkipsAbsentAndPrintsOnePerLine) {
  Error a = errors::New("a"), b = errors::New("b");
  EXPECT_EQ(errors::Join({nullptr, nullptr}), nullptr);
  Error j = errors::Join({a, nullptr, b});
  EXPECT_EQ(j->Text(), "a\nb");
  ASSERT_EQ(j->Causes().size(), 2u);
  EXPECT_TRUE(errors::Is(j, b));
}

TEST(Errors, SentinelWrappingMatchesByIdentityOnly) {
  static const Error kNoDaemon = errors::New("no running daemon");
  Error detail = errors::New("lock busy");
  Error e = errors::WrapSentinel(kNoDaemon, detail);
  EXPECT_EQ(e->Text(), "no running daemon: lock busy");
  EXPECT_TRUE(errors::Is(e, kNoDaemon));
  EXPECT_FALSE(errors::Is(e, detail));  // "%v" does not wrap
  EXPECT_FALSE(errors::Is(e, errors::New("no running daemon")));
}

TEST(Errors, WalkIsPreOrderDepthFirst) {
  Error leaf1 = errors::New("l1"), leaf2 = errors::New("l2"), leaf3 = errors::New("l3");
  Error mid = errors::WithCauses("mid", {leaf1, leaf2});
  Error root = errors::WithCauses("root", {mid, leaf3});
  std::vector<std::string> seen;
  errors::Walk(root, [&](const Error& e) {
    seen.push_back(e->Text());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "mid", "l1", "l2", "l3"}));
}

TEST(Errors, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = errors::New("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(ok.error(), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text(), "nope");
}

}  // namespace
}  // namespace lumetra
