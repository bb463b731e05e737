#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "zindle-helper/utils/utils.h"

namespace zindle::utils {
namespace {

using namespace std::chrono_literals;

TEST(ProgressIndicator, StopWithoutStartDoesNothing) {
  std::ostringstream out;
  ProgressIndicator p(1ms, 50, &out);
  p.Stop();
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressIndicator, StopRightAfterStartPrintsOneLineFeed) {
  std::ostringstream out;
  ProgressIndicator p(std::chrono::hours(1), 50, &out);
  p.Start();
  p.Start();  // a second start is ignored
  p.Stop();
  p.Stop();
  EXPECT_EQ(out.str(), "\n");
}

TEST(ProgressIndicator, BreaksLinesAndEndsWithOneLineFeed) {
  std::ostringstream out;
  ProgressIndicator p(1ms, 50, &out);
  p.Start();
  while (p.Count() < 120) std::this_thread::sleep_for(1ms);
  p.Stop();
  std::string s = out.str();
  auto dots = p.Count();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  // Every line but the last holds exactly 50 dots; the last is not empty.
  std::istringstream lines(s);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i], std::string(50, '.'));
  EXPECT_FALSE(all.back().empty());
  EXPECT_EQ(static_cast<std::int64_t>(std::count(s.begin(), s.end(), '.')), dots);
  std::size_t lf = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  EXPECT_EQ(lf, static_cast<std::size_t>(dots / 50 + (dots % 50 ? 1 : 0)));
}

}  // namespace
}  // namespace zindle::utils
