#pragma once
// A temporary directory for one test, removed with everything in it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::cdf::testing {

using TempDir = testsupport::TempDir;

}  // namespace lumetra::cdf::testing
