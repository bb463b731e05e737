#include "quarv-engine/progress/grpcnotifier.h"

#include "quarv-engine/logging/logx/logx.h"

namespace lumetra::progress {

quarv::StageProgressUnit ProtoProgressUnit(notifiers::ProgressUnit unit) {
  switch (static_cast<int>(unit)) {
    case 1:
      return quarv::UNIT_BYTES;
    case 2:
      return quarv::UNIT_PERCENT;
    default:
      return quarv::UNIT_UNKNOWN;
  }
}

quarv::RunMetadataChangeReason ProtoMetadataChangeReason(run::RunMetadataUpdateReason reason) {
  return reason == run::RunMetadataUpdateReasonSupportsStop ? quarv::RUN_METADATA_CHANGE_REASON_STOP_SUPPORT
                                                            : quarv::RUN_METADATA_CHANGE_REASON_UNSPECIFIED;
}

quarv::RecipeResponse RecipeStartMessage(const std::string& run_id) {
  quarv::RecipeResponse r;
  r.mutable_id()->set_value(run_id);
  r.mutable_recipe_start();
  return r;
}

Error SendRecipeStartMessage(RecipeStream& stream, const std::string& run_id) {
  return stream.Send(RecipeStartMessage(run_id));
}

GRPCRecipeStageNotifier::GRPCRecipeStageNotifier(RecipeStream& out) : out_(out) {
  sender_ = std::thread([this] { sendLoop(); });
}

GRPCRecipeStageNotifier::~GRPCRecipeStageNotifier() { Close(); }

std::string GRPCRecipeStageNotifier::RunID() const {
  std::lock_guard lk(mu_);
  return runID_;
}

size_t GRPCRecipeStageNotifier::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

quarv::RunId GRPCRecipeStageNotifier::currentIDLocked() const {
  quarv::RunId id;
  id.set_value(runID_);
  return id;
}

std::shared_ptr<GRPCRecipeStageNotifier::Item> GRPCRecipeStageNotifier::enqueueLocked(std::shared_ptr<Item> item) {
  if (closed_) return nullptr;
  if (!item->progressStage.empty()) {
    auto it = pendingProgress_.find(item->progressStage);
    if (it != pendingProgress_.end()) {
      // Still queued and nothing of its stage behind it: the newer sample
      // takes its place.
      it->second->msg = std::move(item->msg);
      it->second->fields = std::move(item->fields);
      return it->second;
    }
    pendingProgress_[item->progressStage] = item;
  }
  queue_.push_back(item);
  cv_.notify_all();
  return item;
}

void GRPCRecipeStageNotifier::enqueue(std::shared_ptr<Item> item) {
  std::lock_guard lk(mu_);
  enqueueLocked(std::move(item));
}

void GRPCRecipeStageNotifier::sendLoop() {
  for (;;) {
    std::shared_ptr<Item> item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      item = queue_.front();
      queue_.pop_front();
      if (!item->progressStage.empty()) {
        auto it = pendingProgress_.find(item->progressStage);
        if (it != pendingProgress_.end() && it->second == item) pendingProgress_.erase(it);
      }
    }
    Error err = item->stream->Send(item->msg);
    if (err) logx::DefaultLogger()->WithFields(item->fields).WithError(err).Error(item->failure);
    {
      std::lock_guard lk(mu_);
      item->done = true;
      item->err = err;
    }
    cv_.notify_all();
  }
}

void GRPCRecipeStageNotifier::stopAndJoin(bool drop_unsent) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    stopping_ = true;
    if (drop_unsent) {
      queue_.clear();
      pendingProgress_.clear();
    }
  }
  cv_.notify_all();
  std::call_once(joined_, [this] {
    if (sender_.joinable()) sender_.join();
  });
}

void GRPCRecipeStageNotifier::Close() { stopAndJoin(true); }

void GRPCRecipeStageNotifier::OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>&) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  runID_ = id.Value;
  auto item = std::make_shared<Item>();
  item->msg = RecipeStartMessage(id.Value);
  item->stream = &out_;
  item->failure = "failed to send recipe start proto message";
  item->fields = {{"runId", id.Value}};
  enqueueLocked(std::move(item));
}

void GRPCRecipeStageNotifier::OnStageStart(const notifiers::StageInfo& info) {
  std::lock_guard lk(mu_);
  auto item = std::make_shared<Item>();
  *item->msg.mutable_id() = currentIDLocked();
  item->msg.mutable_stage_start()->set_stage_name(info.Name);
  item->stream = &out_;
  item->failure = "failed to send stage start proto message";
  item->fields = {{"stage", info.Name}, {"runId", runID_}};
  pendingProgress_.erase("stage:" + info.Name);
  enqueueLocked(std::move(item));
}

void GRPCRecipeStageNotifier::OnStageEnd(const notifiers::StageInfo& info, const Error& err) {
  std::lock_guard lk(mu_);
  auto item = std::make_shared<Item>();
  *item->msg.mutable_id() = currentIDLocked();
  auto* finish = item->msg.mutable_stage_finish();
  finish->set_stage_name(info.Name);
  finish->set_return_code(err ? quarv::ERROR : quarv::SUCCESS);
  item->stream = &out_;
  item->failure = "failed to send stage end proto message";
  item->fields = {{"stage", info.Name}, {"runId", runID_}, {"returnCode", quarvproto::EnumText(finish->return_code())}};
  pendingProgress_.erase("stage:" + info.Name);
  enqueueLocked(std::move(item));
}

void GRPCRecipeStageNotifier::OnStageProgress(const notifiers::StageInfo& info,
                                              const notifiers::StageProgress& progress) {
  std::lock_guard lk(mu_);
  auto item = std::make_shared<Item>();
  *item->msg.mutable_id() = currentIDLocked();
  auto* p = item->msg.mutable_stage_progress();
  p->set_stage_name(info.Name);
  p->set_count(progress.Sent);
  p->set_max(progress.Max);
  p->set_unit(ProtoProgressUnit(progress.Unit));
  p->set_message(progress.Message);
  if (progress.EstimatedRemainingSeconds) p->set_estimated_remaining_seconds(*progress.EstimatedRemainingSeconds);
  item->stream = &out_;
  // A stage's samples replace each other only among themselves: an empty
  // name would never be matched, so it is keyed apart from real names.
  item->progressStage = "stage:" + info.Name;
  item->failure = "failed to send stage progress proto message";
  item->fields = {{"stage", info.Name},
                  {"runId", runID_},
                  {"sent", progress.Sent},
                  {"max", progress.Max},
                  {"unit", quarvproto::EnumText(p->unit())},
                  {"message", progress.Message}};
  enqueueLocked(std::move(item));
}

void GRPCRecipeStageNotifier::OnRunMetadataChanged(run::RunMetadataUpdateReason reason) {
  std::lock_guard lk(mu_);
  auto item = std::make_shared<Item>();
  *item->msg.mutable_id() = currentIDLocked();
  item->msg.mutable_run_metadata_changed()->set_reason(ProtoMetadataChangeReason(reason));
  item->stream = &out_;
  item->failure = "failed to send run metadata changed proto message";
  item->fields = {{"runId", runID_}};
  enqueueLocked(std::move(item));
}

Error GRPCRecipeStageNotifier::sendRecipeFinishMessage(RecipeStream& stream, const quarv::RecipeFinish& finish) {
  std::shared_ptr<Item> item;
  {
    std::unique_lock lk(mu_);
    item = std::make_shared<Item>();
    *item->msg.mutable_id() = currentIDLocked();
    *item->msg.mutable_recipe_finish() = finish;
    item->stream = &stream;
    item->failure = "failed to send recipe finish proto message";
    item->fields = {{"runId", runID_}, {"returnCode", quarvproto::EnumText(finish.return_code())}};
    if (!enqueueLocked(item)) return errors::New("recipe finish message not sent: the progress stream is closed");
    closed_ = true;
    cv_.wait(lk, [&] { return item->done; });
  }
  stopAndJoin(false);
  return item->err;
}

Error GRPCRecipeStageNotifier::SendRecipeFinishMessage(RecipeStream& stream, quarv::StatusCode code,
                                                       const quarv::ErrorChain* error) {
  quarv::RecipeFinish finish;
  finish.set_return_code(code);
  if (error) *finish.mutable_error() = *error;
  return sendRecipeFinishMessage(stream, finish);
}

Error GRPCRecipeStageNotifier::SendDetachedRecipeFinishMessage(RecipeStream& stream) {
  quarv::RecipeFinish finish;
  finish.set_return_code(quarv::SUCCESS);
  finish.set_background_transfers_remaining(true);
  return sendRecipeFinishMessage(stream, finish);
}

}  // namespace lumetra::progress
