#include "layers/testsupport/decoding.h"

#include <variant>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tarnix::testing {

std::vector<unsigned char> decoded_image::at(int x, int y) const {
    const auto* p = pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

decoded_image decode_image(const std::string& path) {
    decoded_image image;
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
    if (data == nullptr) {
        image.width = 0;
        image.height = 0;
        return image;
    }
    image.pixels.assign(data, data + static_cast<std::size_t>(image.width) * image.height * 4);
    stbi_image_free(data);
    return image;
}

std::map<std::string, std::vector<std::int64_t>> counter_values(const std::vector<received_message>& messages,
                                                                const std::string& track) {
    namespace events = corlith::jubrelformat::events;
    std::map<std::uint32_t, std::string> titles;
    for (const auto& message : messages) {
        if (const auto* definition = std::get_if<events::annotation_counter_definition_t>(&message.event)) {
            if (definition->properties.name == track) {
                titles[definition->key] = definition->properties.title;
            }
        }
    }
    std::map<std::string, std::vector<std::int64_t>> values;
    for (const auto& message : messages) {
        if (const auto* sample = std::get_if<events::counter_event_t>(&message.event)) {
            auto title = titles.find(sample->key);
            if (title != titles.end()) {
                values[title->second].push_back(sample->value);
            }
        }
    }
    return values;
}

}  // namespace tarnix::testing
