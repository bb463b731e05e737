/*
 * Decides support for a protocol number from its decoded class and version.
 */
#include "jubrelformat/types/protocol_version.h"

#include "core/assertion.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::capture {

bool is_supported_protocol_version(std::int32_t protocol) {
    const capture_version_code_t code = decode_capture_version(protocol);
    switch (code.version_class()) {
        case capture_version_class_t::unversioned:
        case capture_version_class_t::large_number:
        case capture_version_class_t::early_five:
            return false;
        case capture_version_class_t::regular:
            // The upper limit is exclusive: 940 to 969 pass, 939 and 970 do not.
            return code.compare_version(9, 4, 0) >= 0 && code.compare_version(9, 7, 0) < 0;
        case capture_version_class_t::negative:
            // Extra is ignored, so -1000 and -101000 both pass, while -1001 is 10.0.1 and fails.
            return code.compare_version(10, 0, 0) == 0;
    }
    CORLITH_FAIL("Invalid capture_version_class_t");
}

}  // namespace corlith::jubrelformat::capture
