// The HTTP query endpoint over real render sessions.
#include <gtest/gtest.h>

namespace lumetra::query {
namespace {}
}  // namespace lumetra::query
