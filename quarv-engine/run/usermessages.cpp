#include "quarv-engine/run/usermessages.h"

#include <fcntl.h>
#include <strings.h>

#include <spdlog/logger.h>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"

namespace lumetra::run {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<Closer> ConcreteUserMessageWriter::Open(ComponentStore& store) {
  auto path = store.StoreComponent(kUserMessagesPath,
                                   cdf::ComponentType{kUserMessagesComponentName, kUserMessagesSchemaVersion});
  if (!path.ok()) return message::WithCause(message::New("engine.run.USER_MESSAGE_OPEN_FAILED"), path.error());
  auto file = logging::LogFile::Open(*path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, fsops::kPrivateFileMode);
  if (!file.ok()) return message::WithCause(message::New("engine.run.USER_MESSAGE_OPEN_FAILED"), file.error());
  auto output = std::make_shared<spdlog::logger>("user-messages", logging::internal::NewFileSink(*file));
  output->set_level(spdlog::level::trace);
  output->flush_on(spdlog::level::trace);
  logger_ = logging::Logger::Create(std::make_shared<logging::JSONLinesFormatter>(), logging::Level::Info, output);
  file_ = *file;
  auto opened = *file;
  return Closer([opened]() { return opened->Close(); });
}

void ConcreteUserMessageWriter::Write(std::string_view level, std::string_view message) {
  if (!logger_) return;
  if (EqualFold(level, "info")) {
    logger_->Info(message);
  } else if (EqualFold(level, "warn")) {
    logger_->Warn(message);
  } else {
    logger_->Error(message);
  }
}

}  // namespace lumetra::run
