/*
 * Writes one JSON document that lists the ELF images in map order and then the jitdump files. Each
 * path appears both as text and as hex, because the text form can lose bytes that are not valid
 * UTF-8.
 */
#include "analysis/report/image_list.h"

#include <utility>

#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::analysis::report {

namespace {

std::string hex_bytes(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside the
        // digits.
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4U];
        hex += digits[byte & 0x0FU];
    }
    return hex;
}

}  // namespace

nlohmann::json path_description(const std::string& path) {
    return nlohmann::json{{"path", path}, {"path-bytes", hex_bytes(path)}, {"path-encoding", "hex"}};
}

void write_image_list(const std::filesystem::path& output, image_list_map_t&& images,
                      const std::vector<std::string>& jitdumps) {
    nlohmann::json document{{"version", 1}, {"images", nlohmann::json::array()}};
    nlohmann::json& list = document["images"];
    for (const auto& [path, build_id] : images) {
        // Names such as "[vdso]" are skipped; a bracket later in the path does not matter.
        if (path.starts_with('[')) {
            continue;
        }
        nlohmann::json entry = path_description(path);
        entry["kind"] = "elf";
        entry["build-id"] = build_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(build_id.to_hex_string());
        list.push_back(std::move(entry));
    }
    for (const std::string& path : jitdumps) {
        nlohmann::json entry = path_description(path);
        entry["kind"] = "jit";
        entry["build-id"] = nullptr;
        list.push_back(std::move(entry));
    }
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    const std::string text =
        document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    output_file_stream_ptr_t stream;
    try {
        stream = open_output_stream(output);
    } catch (const output_stream_failure_t& e) {
        CORLITH_LOG(debug) << e.what();
        throw output_stream_failure_t("stream is closed");
    }
    *stream << text;
    file_buffer_close(*stream);
    // The map is taken over only after writing succeeded, so an exception leaves the caller's map
    // as it was.
    image_list_map_t released = std::move(images);
    released.clear();
}

}  // namespace corlith::analysis::report
