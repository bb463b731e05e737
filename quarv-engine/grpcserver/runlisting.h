#pragma once
// The converted form of each listed run, kept for ListRuns: a run whose
// cached description is the same object as at the last listing is answered
// with a copy of the message converted from it then, without converting it
// again.

#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/listingcache.h"

namespace lumetra::grpcserver {

class RunListingReplies {
 public:
  // Sets `out`'s description to the reply form of `description`
  // (DescToProto), converted once per description object. Thread-safe.
  Error Fill(const std::string& run_id, const std::shared_ptr<const run::RunDescription>& description,
             quarv::ListedRun* out);
  // Keeps only the runs of `run_ids` (those a listing saw).
  void Retain(const std::vector<std::string>& run_ids) { entries_.Retain(run_ids); }
  size_t Size() const { return entries_.Size(); }

 private:
  struct Entry {
    std::shared_ptr<const run::RunDescription> source;
    std::shared_ptr<const quarv::RunDescription> converted;
  };
  run::ListingCache<Entry> entries_;
};

}  // namespace lumetra::grpcserver
