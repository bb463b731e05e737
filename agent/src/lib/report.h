#pragma once
// The agent's one error report.

#include <string_view>

namespace lumetra::agent {

// "[JVM Agent][ERROR] " + message + line end on the JVM's standard error.
void report_agent_error(std::string_view message);

}  // namespace lumetra::agent
