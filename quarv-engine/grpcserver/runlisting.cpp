#include "quarv-engine/grpcserver/runlisting.h"

#include "quarv-engine/grpcserver/recipeinfohandler.h"

namespace lumetra::grpcserver {

Error RunListingReplies::Fill(const std::string& run_id,
                              const std::shared_ptr<const run::RunDescription>& description,
                              quarv::ListedRun* out) {
  std::shared_ptr<const quarv::RunDescription> converted =
      entries_.Find(run_id, [&](const Entry* e) -> std::shared_ptr<const quarv::RunDescription> {
        if (e && e->source == description) return e->converted;
        return nullptr;
      });
  if (!converted) {
    // The entry keeps its source alive, so an equal pointer is the same
    // description and never a new one at a reused address.
    auto proto = DescToProto(*description);
    if (!proto.ok()) return proto.error();
    converted = std::make_shared<const quarv::RunDescription>(std::move(*proto));
    entries_.Put(run_id, Entry{description, converted});
  }
  *out->mutable_description() = *converted;
  return nullptr;
}

}  // namespace lumetra::grpcserver
