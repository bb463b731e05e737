#pragma once
// What the layers' tests read back: screenshot files decoded to RGBA, and
// counter samples as the fake daemon decoded them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"

namespace tarnix::testing {

struct decoded_image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // RGBA, top row first

    /// R, G, B, A of the pixel at column x of row y.
    std::vector<unsigned char> at(int x, int y) const;
};

/// A PNG or BMP file; width and height 0 when it cannot be read.
decoded_image decode_image(const std::string& path);

/// The sample values, in arrival order, of every counter defined with the
/// track name `track`, by counter title.
std::map<std::string, std::vector<std::int64_t>> counter_values(const std::vector<received_message>& messages,
                                                                const std::string& track);

}  // namespace tarnix::testing
