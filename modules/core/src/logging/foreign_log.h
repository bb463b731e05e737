#pragma once

namespace corlith::logging {

/// Routes the log messages of third-party libraries into `log_write`; called
/// once, on the first installation of a sink.
void register_foreign_log_handlers();

}  // namespace corlith::logging
