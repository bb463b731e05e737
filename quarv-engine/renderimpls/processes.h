#pragma once
// The processes and threads renderer: each run's applications.xml becomes a
// `processes` and a `threads` table (0.1.0), filled through DuckDB's
// appender. A run without the file gets two empty tables; a file still in
// transfer makes the renderer pending.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/xmldecode.h"

namespace lumetra::renderimpls {

struct ProcessesAndThreadsConfig {
  // The entity holding applications.xml; "tool/drevik/0/" when empty.
  std::string Entity;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("entity", Entity); }
};

// The attributes of applications.xml as written (texts), by element.
struct applicationsThread {
  std::string UID, TID, Start, End, Kernel, Idle, Name;
};
struct applicationsProcess {
  std::string UID, PID, VMUID, Start, End, Name;
  std::vector<applicationsThread> Threads;
};
struct applicationsFile {
  std::vector<applicationsProcess> Processes;
  // The root must be <applications>.
  Error FromXML(const util::XMLElement& root);
};

struct processRow {
  int64_t processUID = 0, pid = 0, vmUID = 0;
  std::string name;
  std::optional<int64_t> startTime, endTime;
};
struct threadRow {
  int64_t threadUID = 0, tid = 0, pid = 0, processUID = 0;
  std::string name;
  bool kernel = false, idle = false;
  std::optional<int64_t> startTime, endTime;
};

struct parsedApplications {
  std::vector<processRow> processes;
  std::vector<threadRow> threads;
};

// The rows of an applications.xml document, in document order; the first
// bad value ends parsing.
Result<parsedApplications> parseApplicationsXML(std::string_view data);

class ProcessesAndThreadsRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "ProcessesAndThreadsParser"; }
  std::string Version() const override { return "0.1.0"; }

 private:
  render::Config config;
  ProcessesAndThreadsConfig specificConfig;
};

}  // namespace lumetra::renderimpls
