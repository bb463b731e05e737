#pragma once
// The contract of every stage that recipe execution drives: the steps of a
// run, and of the readiness, information, validation, render and
// deployment flows that run without one.

#include <string>

#include "quarv-engine/recipe/execution.h"

namespace lumetra::recipe {

class Stage {
 public:
  virtual ~Stage() = default;
  // True when the stage runs even after an earlier stage of its list failed
  // (releasing locks, starting and waiting for transfers).
  virtual bool AlwaysExecute() const = 0;
  // The run result recorded when this stage fails, or when the run is
  // cancelled while it runs. Asked after Execute, so Execute may choose it.
  virtual std::string ErrorType() const = 0;
  // Does the stage's work; a returned clean-up runs when the whole list has
  // been driven, the last returned first.
  virtual StageResult Execute(StageContext& ctx) = 0;
  // The display name of the stage's progress events.
  virtual std::string Name() const = 0;
};

}  // namespace lumetra::recipe
