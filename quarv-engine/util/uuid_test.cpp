#include "quarv-engine/util/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace lumetra::util {
namespace {

TEST(UUIDTest, VersionFourTextForms) {
  const std::regex dashed("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex bare("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string a = NewUUIDv4();
    std::string b = NewUUIDv4Hex();
    EXPECT_TRUE(std::regex_match(a, dashed)) << a;
    EXPECT_TRUE(std::regex_match(b, bare)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
}  // namespace lumetra::util
