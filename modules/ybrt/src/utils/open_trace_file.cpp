/*
 * Opens a trace through a handle the caller has set up and reads its first record into the
 * caller's header, leaving the handle placed at the record after it. Failures are reported by
 * exception.
 */
#include "ybrt/utils/open_trace_file.h"

#include "core/logging/log.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {

void open_trace_file(libybrt::ybrt_trace_handle_t& handle, const std::filesystem::path& path, ybrt_record_t& header) {
    const int code = libybrt::open_read(handle, path.string().c_str());
    if (code != libybrt::YBRT_OK) {
        CORLITH_LOG(error) << "Error [" << code << "] while opening ybrt file " << path;
        throw ybrt_exception_t("Error opening YBRT file");
    }
    const std::uint64_t got = libybrt::read(handle, &header, 1);
    if (got == 1 && record_kind(header) == static_cast<std::uint8_t>(libybrt::ybrt_magic[0])) {
        return;
    }
    // A record was read but has the wrong kind; reading none reaches the last throw.
    if (got == 1) {
        throw ybrt_exception_t("Bad file header in YBRT trace");
    }
    throw ybrt_exception_t("No records found when looking for file header.");
}

}  // namespace corlith::ybrt
