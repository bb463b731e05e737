#pragma once
// The converted form of each listed run, kept for ListRuns: a run whose
// cached description is the same object as at the last listing is answered
// with the message made and encoded from it then, without converting,
// copying or encoding it again.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/descriptions.h"

namespace lumetra::grpcserver {

class RunListingReplies {
 public:
  // Gives `out` the reply form of `description` (DescToProto), converted
  // and encoded once per description object. The encoded message goes into
  // `out` as its still undecoded `description` field: `out` is then sent
  // exactly as if that field were set, but within this process
  // has_description() stays false. Thread-safe.
  Error Fill(const std::string& run_id, const std::shared_ptr<const run::RunDescription>& description,
             quarv::ListedRun* out);
  // Keeps only the runs of `run_ids` (those a listing saw).
  void Retain(const std::vector<std::string>& run_ids);
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const run::RunDescription> source;
    std::shared_ptr<const std::string> encoded;  // a quarv::RunDescription
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lumetra::grpcserver
