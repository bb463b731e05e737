#pragma once
// The notifier that shows the progress of a run's stages (and of the tools'
// own progress stages) to the client.

#include <cstdint>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::notifiers {

struct StageInfo {
  std::string Name;
  int Num = 0;
  int Count = 0;
};

enum class ProgressUnit : int { Bytes = 1, Percent = 2 };

struct StageProgress {
  int64_t Sent = 0;
  int64_t Max = 0;
  ProgressUnit Unit = ProgressUnit::Percent;
  std::string Message;
  std::optional<uint64_t> EstimatedRemainingSeconds;
};

class StageNotifier {
 public:
  virtual ~StageNotifier() = default;
  virtual void OnStageStart(const StageInfo& info) = 0;
  virtual void OnStageProgress(const StageInfo& info, const StageProgress& progress) = 0;
  // `err` is null when the stage completed.
  virtual void OnStageEnd(const StageInfo& info, const Error& err) = 0;
};

}  // namespace lumetra::notifiers
