/*
 * Appends messages for the user to a component file of the run, one JSON object per line. Open
 * asks the store for the path, opens the file there and builds the logger that Write later sends
 * entries through. The writer's logger and the returned Closer share one log file object, so
 * closing ends output for both.
 */
#include "quarv-engine/run/usermessages.h"

#include <fcntl.h>
#include <strings.h>

#include <spdlog/logger.h>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::run {
namespace {

// The size check comes first so that strncasecmp gets one length valid for both views, which need
// not be null-terminated; "INFO" matches "info", but "information" does not.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<Closer> ConcreteUserMessageWriter::Open(ComponentStore& store) {
  auto path = store.StoreComponent(kUserMessagesPath,
                                   cdf::ComponentType{kUserMessagesComponentName, kUserMessagesSchemaVersion});
  if (!path.ok()) return message::WithCause(message::New("engine.run.USER_MESSAGE_OPEN_FAILED"), path.error());
  // Never through a link at the name, nor one another user controls on the
  // way; a file root makes in a folder of another user is that user's.
  auto found = util::UserFile::Open(*path);
  if (!found.ok()) return message::WithCause(message::New("engine.run.USER_MESSAGE_OPEN_FAILED"), found.error());
  auto fd = found->OpenBeside("", fsops::kPrivateFileMode, O_WRONLY | O_APPEND);
  if (!fd.ok()) return message::WithCause(message::New("engine.run.USER_MESSAGE_OPEN_FAILED"), fd.error());
  auto file = logging::LogFile::Adopt(fd->release(), *path);
  auto output = std::make_shared<spdlog::logger>("user-messages", logging::internal::NewFileSink(file));
  output->set_level(spdlog::level::trace);
  // Trace is the lowest level, so every entry is flushed as it is logged rather than left in a
  // buffer.
  output->flush_on(spdlog::level::trace);
  // Members are set only after the last step that can return an error, so a failed first Open
  // leaves logger_ null and Write keeps dropping messages.
  logger_ = logging::Logger::Create(std::make_shared<logging::JSONLinesFormatter>(), logging::Level::Info, output);
  file_ = file;
  // The lambda holds its own shared_ptr, so the Closer stays usable after the writer is destroyed.
  auto opened = file;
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
