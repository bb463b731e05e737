#pragma once

// The timeline export describes virtual machine 0 only; a document that meets
// data of another machine fails with its own exception so that the caller
// can drop that document and go on with the others.

#include <string>
#include <string_view>

#include "core/assertion.h"
#include "core/source_location.h"

namespace corlith::analysis::timeline {

/// "<file name> currently supports only vm0".
[[nodiscard]] inline std::string vm0_only_message(std::string_view file_name) {
    std::string message(file_name);
    message += " currently supports only vm0";
    return message;
}

/// The internal-check failure of a document that meets another machine's
/// data; its location is this header.
class vm0_only_failure_t : public assertion_failure_t {
public:
    explicit vm0_only_failure_t(std::string_view file_name)
        : assertion_failure_t(vm0_only_message(file_name), CORLITH_SOURCE_LOCATION) {}
};

[[noreturn]] inline void fail_vm0_only(std::string_view file_name) { throw vm0_only_failure_t(file_name); }

}  // namespace corlith::analysis::timeline
