#pragma once

// The bridge that routes third-party libraries' log messages into the
// analyser's log.

namespace corlith::logging {

/// Routes the log messages of third-party libraries into `log_write`; called
/// once, on the first installation of a sink.
void register_foreign_log_handlers();

}  // namespace corlith::logging
