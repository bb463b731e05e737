#pragma once
// The format of a run's log: one compact JSON object per line,
//   {"context":{"runID":"…"},"message":"…","severity":"info","timestamp":"2025-03-07T13:05:09Z"}
// with "context" only when the entry has fields.

#include "quarv-engine/logging/logger.h"

namespace lumetra::logging {

class JSONLinesFormatter final : public Formatter {
 public:
  // Fails, appending nothing, for a field value JSON cannot represent (NaN,
  // infinities, binary data).
  Error Format(const Entry& entry, std::string& out) const override;
};

}  // namespace lumetra::logging
