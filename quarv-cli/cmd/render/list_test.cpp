// The text of `render list`.

#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/render/render.h"

namespace lumetra::rendercmd {
namespace {

::quarv::RenderListing Listing(const std::vector<std::pair<std::string, std::string>>& sessions,
                               const std::vector<std::pair<std::string, double>>& dbs) {
  ::quarv::RenderListing l;
  for (const auto& [id, key] : sessions) {
    auto* s = l.add_sessions();
    s->set_session_id(id);
    s->set_db_key(key);
  }
  for (const auto& [key, gib] : dbs) {
    auto* d = l.add_db_instances();
    d->set_db_key(key);
    d->set_memory_usage_gib(gib);
  }
  return l;
}

std::string Print(const ::quarv::RenderListing& l) {
  std::ostringstream out;
  printSessions(l, out);
  return out.str();
}

TEST(PrintSessions, Empty) { EXPECT_EQ(Print({}), "0 render sessions found\n"); }

TEST(PrintSessions, OneSessionInOneDatabase) {
  EXPECT_EQ(Print(Listing({{"s1", "db"}}, {{"db", 0.5}})),
            "┏━━━━━━━━━━━━┳━━━━━━━━┓\n"
            "┃ SESSION ID ┃ DB KEY ┃\n"
            "┣━━━━━━━━━━━━╋━━━━━━━━┫\n"
            "┃ s1         ┃ db     ┃\n"
            "┗━━━━━━━━━━━━┻━━━━━━━━┛\n"
            "┏━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━┓\n"
            "┃ DB KEY ┃ MEMORY USAGE (GIB) ┃\n"
            "┣━━━━━━━━╋━━━━━━━━━━━━━━━━━━━━┫\n"
            "┃ db     ┃                0.5 ┃\n"
            "┗━━━━━━━━┻━━━━━━━━━━━━━━━━━━━━┛\n"
            "1 render session found\n");
}

TEST(PrintSessions, SortedRoundedAndCounted) {
  const std::string out = Print(Listing({{"s2", "b"}, {"s9", "a"}, {"s1", "b"}},
                                        {{"a", 1.5}, {"b", 12.25}, {"d", 0.12345}, {"c", 0.0005}, {"e", 0.0005}}));
  const std::vector<std::string> order = {"┃ s9         ┃ a      ┃", "┃ s1         ┃ b      ┃",
                                          "┃ s2         ┃ b      ┃", "┃ b      ┃              12.25 ┃",
                                          "┃ a      ┃                1.5 ┃", "┃ d      ┃              0.123 ┃",
                                          "┃ c      ┃              0.001 ┃", "┃ e      ┃              0.001 ┃",
                                          "3 render sessions found\n"};
  size_t at = 0;
  for (const auto& line : order) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found + line.size();
  }
}

TEST(PrintSessions, DatabasesWithoutSessions) {
  const std::string out = Print(Listing({}, {{"k", 2}}));
  EXPECT_EQ(out.find("SESSION ID"), std::string::npos);
  EXPECT_NE(out.find("┃ k      ┃                  2 ┃"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 24), "0 render sessions found\n");
}

}  // namespace
}  // namespace lumetra::rendercmd
