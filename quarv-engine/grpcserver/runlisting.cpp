#include "quarv-engine/grpcserver/runlisting.h"

#include <unordered_set>

#include "quarv-engine/grpcserver/recipeinfohandler.h"

namespace lumetra::grpcserver {

Error RunListingReplies::Fill(const std::string& run_id,
                              const std::shared_ptr<const run::RunDescription>& description,
                              quarv::ListedRun* out) {
  std::shared_ptr<const quarv::RunDescription> converted;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(run_id);
    if (it != entries_.end() && it->second.source == description) converted = it->second.converted;
  }
  if (!converted) {
    // The entry keeps its source alive, so an equal pointer is the same
    // description and never a new one at a reused address.
    auto proto = DescToProto(*description);
    if (!proto.ok()) return proto.error();
    converted = std::make_shared<const quarv::RunDescription>(std::move(*proto));
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(run_id, Entry{description, converted});
  }
  *out->mutable_description() = *converted;
  return nullptr;
}

void RunListingReplies::Retain(const std::vector<std::string>& run_ids) {
  const std::unordered_set<std::string> keep(run_ids.begin(), run_ids.end());
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = keep.count(it->first) ? std::next(it) : entries_.erase(it);
  }
}

size_t RunListingReplies::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace lumetra::grpcserver
