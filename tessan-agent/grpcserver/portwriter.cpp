#include "tessan-agent/grpcserver/portwriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcserver {

std::string PortAnnouncement(int port, const std::string& token) {
  std::string out = fmt::format("{}\n", port);
  if (!token.empty()) out += token + "\n";
  return out;
}

FilePortWriter::FilePortWriter(const std::string& dir, std::string token) : token_(std::move(token)) {
  std::string d = dir;
  if (d.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    d = tmp && *tmp ? tmp : "/tmp";
  }
  filename_ = fmt::format("{}/{}_{}.port", d, terminology::GetAgentBinaryName(), ::getpid());
}

Error FilePortWriter::Write(int port) { return util::WriteFileAtomic(filename_, PortAnnouncement(port, token_), 0600); }

Error FilePortWriter::Remove() {
  if (::unlink(filename_.c_str()) != 0 && errno != ENOENT) return util::NewSysError("remove", filename_, errno);
  return nullptr;
}

Error TerminalPortWriter::Write(int port) {
  std::ostream& out = out_ ? *out_ : std::cout;
  out << PortAnnouncement(port, token_);
  out.flush();
  if (!out) return errors::New("write port to standard output failed");
  return nullptr;
}

Error LoggingPortWriter::Write(int port) {
  logging::ProcessLogger()->WithField("port", port).Info("Server port chosen");
  return nullptr;
}

Error CompositePortWriter::Write(int port) {
  std::vector<Error> errs;
  for (const auto& w : Writers) {
    if (w) errs.push_back(w->Write(port));
  }
  return errors::Join(std::move(errs));
}

Error CompositePortWriter::Remove() {
  std::vector<Error> errs;
  for (const auto& w : Writers) {
    if (w) errs.push_back(w->Remove());
  }
  return errors::Join(std::move(errs));
}

std::shared_ptr<PortWriter> NewFilePortWriter(const std::string& dir, std::string token) {
  return std::make_shared<FilePortWriter>(dir, std::move(token));
}

}  // namespace lumetra::grpcserver
