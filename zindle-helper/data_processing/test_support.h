/*
 * Lets tests build a capture from JSON text in memory, using the same stream loader that capture
 * files go through.
 */
#pragma once

#include <sstream>
#include <string>

#include "zindle-helper/common/test_support.h"
#include "zindle-helper/data_processing/zindle_sample_data.h"

namespace zindle::data_processing::testing {

inline ZindleSampleData Capture(const std::string& text) {
  std::istringstream in(text);
  return LoadZindleSampleData(in);
}

using common::testing::TempDir;

}  // namespace zindle::data_processing::testing
