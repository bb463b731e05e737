#include "elfdwarf/inflate_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include "core/logging/log.h"
#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_processing.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::elfdwarf {

namespace {

/// One compressed section, inflated (or being inflated) ahead of its read.
struct ahead_section_t {
    enum class stage_t : std::uint8_t { queued, inflating, inflated, taken, dropped };

    std::string name;
    bool little_endian = true;
    bool wide = true;
    /// A copy of the compressed bytes (compression header included), which
    /// the reader's bytes are compared with.
    std::string compressed;
    std::uint64_t inflated_size = 0;
    stage_t stage = stage_t::queued;
    detail::inflated_section_t result;
};

using ahead_section_ptr = std::shared_ptr<ahead_section_t>;

}  // namespace

struct sections_inflated_ahead_t::state_t {
    std::vector<ahead_section_ptr> sections;
    bool listed = false;
    bool stopping = false;
    std::size_t taken = 0;
    std::size_t queued = 0;
    /// Inflated bytes queued, being inflated or inflated and not taken.
    std::uint64_t held = 0;
    /// Compressed bytes copied for the sections queued (kept until the end:
    /// the listing compares with them unlocked).
    std::uint64_t copied = 0;
    std::uint64_t section_limit = 0;
    std::uint64_t total_limit = 0;
};

namespace {

/// The state of every live `sections_inflated_ahead_t`, with the one lock
/// and condition that guard it.
struct registry_t {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<sections_inflated_ahead_t::state_t*> scopes;
};

registry_t& registry() {
    static registry_t instance;
    return instance;
}

/// Whether a section of this name is one image reading inflates first.
bool inflated_first(llvm::StringRef name) {
    const llvm::StringRef plain = name.substr(std::min(name.find_first_not_of("._"), name.size()));
    return plain == "debug_info" || plain == "debug_types" || detail::read_with_units(plain);
}

/// The regular file at `path` mapped and parsed, or none. The path is
/// resolved once, to a descriptor that opens nothing (a FIFO or a device put
/// there is never opened), and what is mapped is the file checked through
/// it, whatever the path names by then.
std::optional<mapped_image_file_t> open_regular_image(const std::filesystem::path& path) {
    const lumetra::util::UniqueFd fd(
        lumetra::util::RetryOnEINTR([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        return std::nullopt;
    }
    return open_image_file("/proc/self/fd/" + std::to_string(fd.get()));
}

/// One compressed section of a mapped file, as it lies there.
struct found_section_t {
    llvm::StringRef name;
    llvm::StringRef contents;
    bool little_endian = true;
    bool wide = true;
    std::uint64_t inflated_size = 0;
};

/// Calls `offer` with each compressed section of `path` worth inflating
/// ahead, while the file is mapped; nothing for a file that cannot be read
/// or parsed.
template <typename Offer>
void for_each_section_of(const std::filesystem::path& path, Offer&& offer) {
    try {
        const std::optional<mapped_image_file_t> file = open_regular_image(path);
        if (!file) {
            return;
        }
        const llvm::object::ObjectFile* object = file->image.object.get();
        if (object == nullptr || !object->isELF() || object->isRelocatableObject()) {
            return;
        }
        const bool little_endian = object->isLittleEndian();
        const bool wide = object->getBytesInAddress() == 8;
        for (const llvm::object::SectionRef& section : object->sections()) {
            if (!section.isCompressed()) {
                continue;
            }
            llvm::Expected<llvm::StringRef> name = section.getName();
            if (!name) {
                llvm::consumeError(name.takeError());
                continue;
            }
            if (!inflated_first(*name)) {
                continue;
            }
            llvm::Expected<llvm::StringRef> contents = section.getContents();
            if (!contents) {
                llvm::consumeError(contents.takeError());
                continue;
            }
            llvm::Expected<llvm::object::Decompressor> decompressor =
                llvm::object::Decompressor::create(*name, *contents, little_endian, wide);
            if (!decompressor) {
                // The reader reports it when it reads the section.
                llvm::consumeError(decompressor.takeError());
                continue;
            }
            offer(found_section_t{*name, *contents, little_endian, wide, decompressor->getDecompressedSize()});
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        CORLITH_LOG(debug) << "Not inflating the sections of " << path << " ahead: " << e.what();
    }
}

/// Queues the sections of each listed file, as long as the limits allow.
/// Both what a section inflates to and the copy of its compressed bytes
/// kept to compare with count: each at most the section limit, and each
/// kind in all at most the total limit, so that neither a large stream nor
/// one claiming to inflate to little holds more. A section is copied only
/// once it is known to fit and not to be queued already, one at a time.
void list_sections(sections_inflated_ahead_t::state_t& state, const sections_inflated_ahead_t::file_list_t& files) {
    std::vector<std::filesystem::path> paths;
    try {
        paths = files();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        CORLITH_LOG(debug) << "Not inflating sections ahead: " << e.what();
    }
    registry_t& shared = registry();
    const auto fits = [&state](std::uint64_t bytes, std::uint64_t held) {
        return bytes <= state.section_limit && bytes <= state.total_limit - std::min(held, state.total_limit);
    };
    for (const std::filesystem::path& path : paths) {
        {
            const std::lock_guard lock(shared.mutex);
            if (state.stopping) {
                break;
            }
        }
        for_each_section_of(path, [&](const found_section_t& found) {
            // A file found twice (a search's copy in the capture and the
            // file it copied) is inflated once. Only this thread adds to the
            // list, and what it compares never changes: no lock is needed.
            // The copies only grow, so they are checked without it too.
            if (!fits(found.contents.size(), state.copied) ||
                std::any_of(state.sections.begin(), state.sections.end(), [&](const ahead_section_ptr& other) {
                    return other->compressed == found.contents && other->name == found.name &&
                           other->little_endian == found.little_endian && other->wide == found.wide;
                })) {
                return;
            }
            {
                const std::lock_guard lock(shared.mutex);
                if (!fits(found.inflated_size, state.held)) {
                    return;
                }
            }
            auto entry = std::make_shared<ahead_section_t>();
            entry->name = found.name.str();
            entry->little_endian = found.little_endian;
            entry->wide = found.wide;
            entry->compressed = found.contents.str();
            entry->inflated_size = found.inflated_size;
            // Only this thread adds to what is held; what readers take
            // meanwhile only makes more room.
            const std::lock_guard lock(shared.mutex);
            state.held += entry->inflated_size;
            state.copied += entry->compressed.size();
            ++state.queued;
            state.sections.push_back(std::move(entry));
            shared.changed.notify_all();
        });
    }
    const std::lock_guard lock(shared.mutex);
    state.listed = true;
    shared.changed.notify_all();
}

/// The largest queued section of `state`; null when none is queued.
ahead_section_t* next_queued(sections_inflated_ahead_t::state_t& state) {
    ahead_section_t* next = nullptr;
    for (const ahead_section_ptr& section : state.sections) {
        if (section->stage == ahead_section_t::stage_t::queued &&
            (next == nullptr || section->compressed.size() > next->compressed.size())) {
            next = section.get();
        }
    }
    return next;
}

void inflate_queued(sections_inflated_ahead_t::state_t& state) {
    registry_t& shared = registry();
    std::unique_lock lock(shared.mutex);
    for (;;) {
        ahead_section_t* next = nullptr;
        shared.changed.wait(lock, [&] {
            next = state.stopping ? nullptr : next_queued(state);
            return state.stopping || next != nullptr || state.listed;
        });
        if (next == nullptr) {
            return;
        }
        next->stage = ahead_section_t::stage_t::inflating;
        lock.unlock();
        detail::inflated_section_t result;
        bool no_memory = false;
        try {
            result = detail::inflate_section_now(next->name, next->compressed, next->little_endian, next->wide);
        } catch (const std::bad_alloc&) {
            // The reader inflates it itself.
            no_memory = true;
        }
        lock.lock();
        if (no_memory) {
            state.held -= next->inflated_size;
            next->stage = ahead_section_t::stage_t::dropped;
        } else {
            next->result = std::move(result);
            next->stage = ahead_section_t::stage_t::inflated;
        }
        shared.changed.notify_all();
    }
}

std::size_t resolve_threads(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 3);
}

}  // namespace

namespace detail {

std::optional<inflated_section_t> take_inflated_ahead(llvm::StringRef name, llvm::StringRef contents,
                                                      bool little_endian, bool wide) {
    registry_t& shared = registry();
    std::vector<std::pair<sections_inflated_ahead_t::state_t*, ahead_section_ptr>> candidates;
    {
        const std::lock_guard lock(shared.mutex);
        for (sections_inflated_ahead_t::state_t* scope : shared.scopes) {
            for (const ahead_section_ptr& section : scope->sections) {
                if (section->stage != ahead_section_t::stage_t::taken &&
                    section->stage != ahead_section_t::stage_t::dropped &&
                    section->compressed.size() == contents.size() && section->little_endian == little_endian &&
                    section->wide == wide && section->name == name) {
                    candidates.emplace_back(scope, section);
                }
            }
        }
    }
    for (const auto& [scope, section] : candidates) {
        // The copy never changes once queued: it is compared unlocked.
        if (std::memcmp(section->compressed.data(), contents.data(), contents.size()) != 0) {
            continue;
        }
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return section->stage != ahead_section_t::stage_t::inflating; });
        switch (section->stage) {
            case ahead_section_t::stage_t::queued:
                // Not started: inflated by the reader, and not here.
                section->stage = ahead_section_t::stage_t::taken;
                scope->held -= section->inflated_size;
                return std::nullopt;
            case ahead_section_t::stage_t::inflated: {
                section->stage = ahead_section_t::stage_t::taken;
                scope->held -= section->inflated_size;
                ++scope->taken;
                inflated_section_t result = std::move(section->result);
                section->result = {};
                return result;
            }
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace detail

sections_inflated_ahead_t::sections_inflated_ahead_t(file_list_t files, std::size_t threads,
                                                     std::uint64_t section_limit, std::uint64_t total_limit)
    : state_(std::make_shared<state_t>()) {
    state_->section_limit = section_limit;
    state_->total_limit = total_limit;
    {
        registry_t& shared = registry();
        const std::lock_guard lock(shared.mutex);
        shared.scopes.push_back(state_.get());
    }
    const std::size_t count = resolve_threads(threads);
    threads_.reserve(count);
    try {
        threads_.emplace_back([state = state_.get(), files = std::move(files)] {
            try {
                list_sections(*state, files);
            } catch (const std::bad_alloc&) {
                const std::lock_guard lock(registry().mutex);
                state->listed = true;
                registry().changed.notify_all();
            }
            inflate_queued(*state);
        });
        for (std::size_t i = 1; i < count; ++i) {
            threads_.emplace_back([state = state_.get()] { inflate_queued(*state); });
        }
    } catch (const std::system_error& e) {
        // Without the listing thread nothing is queued; the others that
        // started end once told to stop.
        CORLITH_LOG(debug) << "Not inflating sections ahead: " << e.what();
        if (threads_.empty()) {
            const std::lock_guard lock(registry().mutex);
            state_->listed = true;
        }
    }
}

sections_inflated_ahead_t::~sections_inflated_ahead_t() {
    registry_t& shared = registry();
    {
        const std::lock_guard lock(shared.mutex);
        state_->stopping = true;
        shared.changed.notify_all();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    const std::lock_guard lock(shared.mutex);
    for (const ahead_section_ptr& section : state_->sections) {
        if (section->stage != ahead_section_t::stage_t::taken) {
            section->stage = ahead_section_t::stage_t::dropped;
            section->result = {};
        }
    }
    std::erase(shared.scopes, state_.get());
    if (state_->queued != 0) {
        CORLITH_LOG(debug) << "Sections inflated ahead: " << state_->taken << " of " << state_->queued << " taken";
    }
    shared.changed.notify_all();
}

void sections_inflated_ahead_t::wait() const {
    registry_t& shared = registry();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] {
        if (state_->stopping) {
            return true;
        }
        if (!state_->listed) {
            return false;
        }
        return std::none_of(state_->sections.begin(), state_->sections.end(), [](const ahead_section_ptr& section) {
            return section->stage == ahead_section_t::stage_t::queued ||
                   section->stage == ahead_section_t::stage_t::inflating;
        });
    });
}

std::size_t sections_inflated_ahead_t::taken() const {
    const std::lock_guard lock(registry().mutex);
    return state_->taken;
}

std::size_t sections_inflated_ahead_t::queued() const {
    const std::lock_guard lock(registry().mutex);
    return state_->queued;
}

std::vector<std::filesystem::path> files_read_by_extraction(
    const analysis::capture_directory_t& capture, const std::vector<std::filesystem::path>& search_directories) {
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
    std::set<std::filesystem::path> seen;
    const auto add = [&](const std::filesystem::path& path) {
        std::error_code error;
        const std::uint64_t size = std::filesystem::file_size(path, error);
        if (!error && size != 0 && std::filesystem::is_regular_file(path, error) && !error &&
            seen.insert(path).second) {
            files.emplace_back(size, path);
        }
    };
    const std::map<std::string, std::filesystem::path> images = list_image_candidates(capture.images_directory());
    for (const auto& [name, path] : images) {
        add(path);
    }
    for (const auto& [name, path] : list_image_candidates(capture.debug_files_directory())) {
        add(path);
    }
    if (!search_directories.empty()) {
        for (const auto& [name, path] : images) {
            std::optional<debug_identity_t> identity;
            try {
                const std::optional<mapped_image_file_t> image = open_regular_image(path);
                if (image) {
                    identity = read_debug_identity(image->image);
                }
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                continue;
            }
            if (!identity || identity->build_id.size() < 2) {
                continue;
            }
            const std::string hex = identity->build_id.to_hex_string();
            for (const std::filesystem::path& directory : search_directories) {
                add(directory / ".build-id" / hex.substr(0, 2) / (hex.substr(2) + ".debug"));
            }
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::filesystem::path> paths;
    paths.reserve(files.size());
    for (auto& [size, path] : files) {
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace corlith::elfdwarf
