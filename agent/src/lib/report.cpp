/*
 * Forwards agent error messages to the JVMTI layer's line writer.
 */
#include "agent/src/lib/report.h"

#include "jni/src/jvmti/mod.h"

namespace lumetra::agent {

void report_agent_error(std::string_view message) { jvmti::write_agent_error_line(message); }

}  // namespace lumetra::agent
