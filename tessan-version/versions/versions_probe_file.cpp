// The version file of a development build that carries no version.
#include <string_view>

namespace lumetra::versions {
std::string_view EmbeddedVersionFile() { return "# A development build.\nCOMMIT = \"unknown\"\n"; }
}  // namespace lumetra::versions
