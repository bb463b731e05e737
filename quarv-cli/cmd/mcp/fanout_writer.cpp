/*
 * Passes the same data to every writer, even after one fails, then returns the joined errors, or
 * the smallest count written if there were none.
 */
#include <algorithm>

#include "quarv-cli/cmd/mcp/mcp.h"

namespace lumetra::mcpcmd {

Result<size_t> fanoutWriter::Write(std::string_view data) {
  size_t least = data.size();
  std::vector<Error> errs;
  for (mcpproto::Writer* w : writers_) {
    auto n = w->Write(data);
    if (!n.ok()) {
      errs.push_back(n.error());
      least = 0;
      continue;
    }
    least = std::min(least, *n);
    // With 10 bytes given and 7 taken, this adds an error, so the caller gets that error and not
    // the count 7.
    if (*n < data.size()) errs.push_back(errors::New("short write"));
  }
  if (Error err = errors::Join(std::move(errs))) return err;
  return least;
}

}  // namespace lumetra::mcpcmd
