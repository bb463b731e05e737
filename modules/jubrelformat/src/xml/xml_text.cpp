#include "jubrelformat/xml/xml_text.h"

#include <tinyxml2.h>

#include "core/xml/xml_attributes.h"

namespace corlith::xml {

namespace {

bool is_signed_blank(char c) noexcept { return static_cast<signed char>(c) <= 32; }

}  // namespace

std::string_view trim_signed_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_signed_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_signed_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string trimmed_attribute(const tinyxml2::XMLElement& element, const char* name) {
    return std::string(trim_signed_blanks(attribute_text(element, name)));
}

}  // namespace corlith::xml
