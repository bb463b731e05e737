// The SQL renderer: placeholders, the single-statement check and the output
// table or view, in render sessions over real runs.
#include "quarv-engine/renderimpls/sqlrenderer.h"

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {
}  // namespace
}  // namespace lumetra::renderimpls
