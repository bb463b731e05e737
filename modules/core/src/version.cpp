/*
 * Builds the version text from fixed numbers, a flavour and a source revision the build can
 * define.
 */
#include "core/version.h"

#include <locale>
#include <sstream>

#ifndef CORLITH_SOURCE_REVISION
#define CORLITH_SOURCE_REVISION "000000000000"
#endif

namespace corlith {

namespace {
constexpr int version_major = 2;
constexpr int version_minor = 4;
constexpr int version_patch = 1;
constexpr const char* version_flavour = "drevik";
}  // namespace

std::string version_text() {
    std::ostringstream text;
    // The classic locale keeps a global locale from changing how the numbers are written.
    text.imbue(std::locale::classic());
    text << 'v' << version_major << '.' << version_minor << '.' << version_patch << " [" << version_flavour
         << "] (Build " << CORLITH_SOURCE_REVISION << ')';
    return text.str();
}

}  // namespace corlith
