#pragma once
// The data of `quvex --json run list` written as text straight from the
// listed runs, without building a JSON tree per run first.

#include <string>
#include <vector>

#include "quarv-cli/service/clijson/runs.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::runcmd {

// Appends the compact text of clijson::CLIRunListing{runs}.ToJSON() to
// `out`, byte for byte as the envelope writer would write that tree: keys
// sorted at every depth, every number as a double. Fails as that writer
// does for a value it cannot write (a NaN or infinite parameter); `out` may
// then hold part of the text.
Error AppendRunListingJSON(std::string& out, const std::vector<clijson::CLIRunDescription>& runs);

}  // namespace lumetra::runcmd
