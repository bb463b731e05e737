#include "data-source/nerida/pipe_error_log.h"

#include <memory>

#include "core/logging/log.h"

namespace corlith::ds::nerida {

void pipe_error_log_sink_t::Consume(const std::string& text) {
    CORLITH_LOG(error) << text;
}

void route_pipe_errors_to_log() {
    (void)orvane::pipe::GetPipeLogger(orvane::pipe::PipeSeverity::Error)
        .ReplaceSinks({std::make_shared<pipe_error_log_sink_t>()});
}

}  // namespace corlith::ds::nerida
