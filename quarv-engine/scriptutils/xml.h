#pragma once
// The XML reader offered to tool-integration scripts as `lumetra/xml`.

#include <string_view>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/modules.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::scriptutils {

inline constexpr size_t kMaxXMLBytes = 8 * 1024 * 1024;
inline constexpr int kMaxXMLDepth = 64;
inline constexpr int kMaxXMLElements = 100000;

// The document's root as a node {name, attributes, children}; text is
// dropped. Namespaces, document type declarations, several roots and text
// outside the root are refused; limits are checked while reading.
Result<Value> parseXML(std::string_view text);

// Registers `lumetra/xml`, whose exports get `parse`.
void RegisterXML(ModuleRegistry& registry);

}  // namespace lumetra::scriptutils
