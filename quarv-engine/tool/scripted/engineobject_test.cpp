#include "quarv-engine/tool/scripted/engineobject.h"

#include <gtest/gtest.h>

TEST(EngineObjectNamesTest, TwentyEight) { EXPECT_EQ(lumetra::tool::scripted::EngineObjectFunctionNames().size(), 28u); }
