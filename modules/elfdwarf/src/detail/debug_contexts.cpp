#include "elfdwarf/detail/debug_contexts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <limits>

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugArangeSet.h>
#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Support/Endian.h>
#include <llvm/Support/Error.h>
#include <libdeflate.h>

#include "analysis/images/image_metadata_codec.h"
#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"
#include "core/mapped_file.h"
#include "elfdwarf/exception.h"
#include "elfdwarf/image_hash.h"

namespace corlith::elfdwarf::detail {

namespace {

constexpr std::size_t line_entry_growth = 262144;

void check_cancelled(const std::function<bool()>& cancelled) {
    if (cancelled()) {
        throw cancel_exception_t();
    }
}

/// The header of an ELF compressed section: its compression and size.
struct compression_header_t {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::size_t length = 0;
};

std::optional<compression_header_t> read_compression_header(llvm::StringRef contents, bool little_endian,
                                                            bool wide) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents.data());
    const llvm::endianness order = little_endian ? llvm::endianness::little : llvm::endianness::big;
    compression_header_t header;
    if (wide) {
        if (contents.size() < sizeof(llvm::ELF::Elf64_Chdr)) {
            return std::nullopt;
        }
        header.type = llvm::support::endian::read32(bytes, order);
        header.size = llvm::support::endian::read64(bytes + 8, order);
        header.length = sizeof(llvm::ELF::Elf64_Chdr);
    } else {
        if (contents.size() < sizeof(llvm::ELF::Elf32_Chdr)) {
            return std::nullopt;
        }
        header.type = llvm::support::endian::read32(bytes, order);
        header.size = llvm::support::endian::read32(bytes + 4, order);
        header.length = sizeof(llvm::ELF::Elf32_Chdr);
    }
    return header;
}

/// The ".dwp" package of the split units of `image`: beside it, named after
/// it. None for an entry of a package.
std::string split_package_path(const image_file_t& image) {
    if (!image.entry_name.empty() || image.path.empty()) {
        return {};
    }
    return image.path.string() + ".dwp";
}

/// The DWARF sections of a linked ELF image (whose debug sections are never
/// relocated), by the names the reader's own object takes them by. The
/// compressed sections that the reader reads whenever it reads a unit are
/// inflated side by side from the start, on threads of their own; the
/// others (macros, name tables, call frames) only when the reader first
/// asks for them. A section that cannot be inflated is empty and reported
/// when it is asked for, as the reader's own object reports it.
class lazy_dwarf_object_t final : public llvm::DWARFObject {
public:
    /// The sections the reader asks for by one name each.
    enum kind_t : std::uint8_t {
        abbrev, aranges, str, line_str, macinfo, cu_index, tu_index, gdb_index,
        loc, loclists, frame, eh_frame, line, ranges, rnglists, macro, pubnames, pubtypes, gnu_pubnames,
        gnu_pubtypes, str_offsets, addr, apple_names, apple_types, apple_namespaces, apple_objc, names,
        kind_count
    };

    /// None for an image this object does not read: a relocatable object or
    /// one holding split-unit sections or sections of a kind more than once
    /// (the reader's own object takes those).
    static std::unique_ptr<lazy_dwarf_object_t> make(const llvm::object::ObjectFile& object,
                                                     std::function<void(llvm::Error)> errors) {
        if (!object.isELF() || object.isRelocatableObject()) {
            return nullptr;
        }
        auto lazy = std::unique_ptr<lazy_dwarf_object_t>(new lazy_dwarf_object_t(object, std::move(errors)));
        std::map<std::string, unsigned> counts;
        std::vector<slot_t*> eager;
        for (const llvm::object::SectionRef& section : object.sections()) {
            llvm::Expected<llvm::StringRef> name_or_error = section.getName();
            llvm::StringRef name;
            if (name_or_error) {
                name = *name_or_error;
            } else {
                llvm::consumeError(name_or_error.takeError());
            }
            ++counts[name.str()];
            lazy->section_names_.push_back({name, true});
            if (section.isBSS() || section.isVirtual()) {
                continue;
            }
            const llvm::StringRef plain = name.substr(std::min(name.find_first_not_of("._"), name.size()));
            if (plain.ends_with(".dwo")) {
                return nullptr;
            }
            slot_t* slot = nullptr;
            if (plain == "debug_info" || plain == "debug_types") {
                std::deque<slot_t>& slots = plain == "debug_info" ? lazy->info_ : lazy->types_;
                if (!slots.empty()) {
                    return nullptr;
                }
                slot = &slots.emplace_back();
            } else if (const std::optional<kind_t> kind = kind_of(plain)) {
                slot = &lazy->slots_[*kind];
                if (slot->present) {
                    return nullptr;
                }
            } else {
                continue;
            }
            slot->present = true;
            slot->section = section;
            slot->name = name.str();
            slot->frame = plain == "debug_frame" || plain == "eh_frame";
            if (section.isCompressed() && (plain == "debug_info" || plain == "debug_types" || read_with_units(plain))) {
                eager.push_back(slot);
            }
        }
        for (llvm::SectionName& name : lazy->section_names_) {
            name.IsNameUnique = counts[name.Name.str()] <= 1;
        }
        lazy->inflate_ahead(std::move(eager));
        return lazy;
    }

    ~lazy_dwarf_object_t() override {
        for (std::thread& thread : inflating_) {
            thread.join();
        }
        const std::lock_guard lock(registry_mutex());
        registry().erase(this);
    }
    lazy_dwarf_object_t(const lazy_dwarf_object_t&) = delete;
    lazy_dwarf_object_t& operator=(const lazy_dwarf_object_t&) = delete;

    /// Whether reading unit entries of `object` can report nothing of its
    /// own: true for objects of other kinds (which read every section when
    /// made); for this one, when every compressed section read with the
    /// units inflates, which is waited for here.
    static bool reads_units_quietly(const llvm::DWARFObject& object) {
        const lazy_dwarf_object_t* lazy = nullptr;
        {
            const std::lock_guard lock(registry_mutex());
            if (registry().contains(&object)) {
                lazy = static_cast<const lazy_dwarf_object_t*>(&object);
            }
        }
        if (lazy == nullptr) {
            return true;
        }
        for (const std::deque<slot_t>* slots : {&lazy->info_, &lazy->types_}) {
            for (const slot_t& slot : *slots) {
                if (!lazy->loads_quietly(slot)) {
                    return false;
                }
            }
        }
        for (const slot_t& slot : lazy->slots_) {
            const llvm::StringRef name(slot.name);
            if (read_with_units(name.substr(std::min(name.find_first_not_of("._"), name.size()))) &&
                !lazy->loads_quietly(slot)) {
                return false;
            }
        }
        return true;
    }

    /// Whether `object` is one of these: the sections of a linked image,
    /// which are never relocated.
    static bool is_linked_image_object(const llvm::DWARFObject& object) {
        const std::lock_guard lock(registry_mutex());
        return registry().contains(&object);
    }

    [[nodiscard]] llvm::StringRef getFileName() const override { return object_.getFileName(); }
    [[nodiscard]] const llvm::object::ObjectFile* getFile() const override { return &object_; }
    [[nodiscard]] llvm::ArrayRef<llvm::SectionName> getSectionNames() const override { return section_names_; }
    [[nodiscard]] bool isLittleEndian() const override { return object_.isLittleEndian(); }
    [[nodiscard]] std::uint8_t getAddressSize() const override {
        return static_cast<std::uint8_t>(object_.getBytesInAddress());
    }
    void forEachInfoSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        for (const slot_t& slot : info_) {
            function(read(slot));
        }
    }
    void forEachTypesSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        for (const slot_t& slot : types_) {
            function(read(slot));
        }
    }
    [[nodiscard]] llvm::StringRef getAbbrevSection() const override { return data(abbrev); }
    [[nodiscard]] const llvm::DWARFSection& getLocSection() const override { return section(loc); }
    [[nodiscard]] const llvm::DWARFSection& getLoclistsSection() const override { return section(loclists); }
    [[nodiscard]] llvm::StringRef getArangesSection() const override { return data(aranges); }
    [[nodiscard]] const llvm::DWARFSection& getFrameSection() const override { return section(frame); }
    [[nodiscard]] const llvm::DWARFSection& getEHFrameSection() const override { return section(eh_frame); }
    [[nodiscard]] const llvm::DWARFSection& getLineSection() const override { return section(line); }
    [[nodiscard]] llvm::StringRef getLineStrSection() const override { return data(line_str); }
    [[nodiscard]] llvm::StringRef getStrSection() const override { return data(str); }
    [[nodiscard]] const llvm::DWARFSection& getRangesSection() const override { return section(ranges); }
    [[nodiscard]] const llvm::DWARFSection& getRnglistsSection() const override { return section(rnglists); }
    [[nodiscard]] const llvm::DWARFSection& getMacroSection() const override { return section(macro); }
    [[nodiscard]] llvm::StringRef getMacinfoSection() const override { return data(macinfo); }
    [[nodiscard]] const llvm::DWARFSection& getPubnamesSection() const override { return section(pubnames); }
    [[nodiscard]] const llvm::DWARFSection& getPubtypesSection() const override { return section(pubtypes); }
    [[nodiscard]] const llvm::DWARFSection& getGnuPubnamesSection() const override { return section(gnu_pubnames); }
    [[nodiscard]] const llvm::DWARFSection& getGnuPubtypesSection() const override { return section(gnu_pubtypes); }
    [[nodiscard]] const llvm::DWARFSection& getStrOffsetsSection() const override { return section(str_offsets); }
    // The reader's own object gives the range lists to split units too.
    [[nodiscard]] const llvm::DWARFSection& getRangesDWOSection() const override { return section(ranges); }
    [[nodiscard]] const llvm::DWARFSection& getAddrSection() const override { return section(addr); }
    [[nodiscard]] const llvm::DWARFSection& getAppleNamesSection() const override { return section(apple_names); }
    [[nodiscard]] const llvm::DWARFSection& getAppleTypesSection() const override { return section(apple_types); }
    [[nodiscard]] const llvm::DWARFSection& getAppleNamespacesSection() const override {
        return section(apple_namespaces);
    }
    [[nodiscard]] const llvm::DWARFSection& getNamesSection() const override { return section(names); }
    [[nodiscard]] const llvm::DWARFSection& getAppleObjCSection() const override { return section(apple_objc); }
    [[nodiscard]] llvm::StringRef getCUIndexSection() const override { return data(cu_index); }
    [[nodiscard]] llvm::StringRef getGdbIndexSection() const override { return data(gdb_index); }
    [[nodiscard]] llvm::StringRef getTUIndexSection() const override { return data(tu_index); }
    [[nodiscard]] std::optional<llvm::RelocAddrEntry> find(const llvm::DWARFSection&, std::uint64_t) const override {
        return std::nullopt;
    }

private:
    using inflated_t = inflated_section_t;

    struct slot_t {
        bool present = false;
        bool frame = false;
        llvm::object::SectionRef section;
        std::string name;
        mutable std::future<inflated_t> pending;
        mutable std::once_flag once;
        mutable std::once_flag reported;
        mutable std::optional<std::string> failure;
        mutable llvm::DWARFSection contents;
        mutable llvm::SmallString<0> inflated;
    };

    static inflated_t inflate(const llvm::object::SectionRef& section, const std::string& name, bool little_endian,
                              bool wide) {
        llvm::StringRef contents;
        if (llvm::Expected<llvm::StringRef> read = section.getContents()) {
            contents = *read;
        } else {
            llvm::consumeError(read.takeError());
        }
        return inflate_section(name, contents, little_endian, wide);
    }

    lazy_dwarf_object_t(const llvm::object::ObjectFile& object, std::function<void(llvm::Error)> errors)
        : object_(object), errors_(std::move(errors)) {
        const std::lock_guard lock(registry_mutex());
        registry().insert(this);
    }

    static std::optional<kind_t> kind_of(llvm::StringRef name) {
        static const std::map<std::string, kind_t, std::less<>> kinds = {
            {"debug_abbrev", abbrev}, {"debug_aranges", aranges}, {"debug_str", str},
            {"debug_line_str", line_str}, {"debug_macinfo", macinfo}, {"debug_cu_index", cu_index},
            {"debug_tu_index", tu_index}, {"gdb_index", gdb_index}, {"debug_loc", loc},
            {"debug_loclists", loclists}, {"debug_frame", frame}, {"eh_frame", eh_frame},
            {"debug_line", line}, {"debug_ranges", ranges}, {"debug_rnglists", rnglists},
            {"debug_macro", macro}, {"debug_pubnames", pubnames}, {"debug_pubtypes", pubtypes},
            {"debug_gnu_pubnames", gnu_pubnames}, {"debug_gnu_pubtypes", gnu_pubtypes},
            {"debug_str_offsets", str_offsets}, {"debug_addr", addr}, {"apple_names", apple_names},
            {"apple_types", apple_types}, {"apple_namespaces", apple_namespaces},
            {"apple_namespac", apple_namespaces}, {"apple_objc", apple_objc}, {"debug_names", names},
        };
        const auto found = kinds.find(std::string_view(name.data(), name.size()));
        if (found == kinds.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    [[nodiscard]] const llvm::DWARFSection& section(kind_t kind) const { return read(slots_[kind]); }
    [[nodiscard]] llvm::StringRef data(kind_t kind) const { return read(slots_[kind]).Data; }

    /// The section's contents, read (and inflated, or taken from the thread
    /// that inflated it) on the first call; one that cannot be inflated is
    /// reported once.
    const llvm::DWARFSection& read(const slot_t& slot) const {
        load(slot);
        std::call_once(slot.reported, [&] {
            if (slot.failure) {
                errors_(llvm::make_error<llvm::StringError>(*slot.failure, llvm::inconvertibleErrorCode()));
            }
        });
        return slot.contents;
    }

    /// Reads (and inflates) the section once; a failure is kept for read()
    /// to report.
    void load(const slot_t& slot) const {
        std::call_once(slot.once, [&] {
            if (!slot.present) {
                return;
            }
            llvm::StringRef contents;
            if (slot.section.isCompressed()) {
                inflated_t inflated = slot.pending.valid()
                                          ? slot.pending.get()
                                          : inflate(slot.section, slot.name, object_.isLittleEndian(),
                                                    object_.getBytesInAddress() == 8);
                if (inflated.error) {
                    slot.failure = std::move(inflated.error);
                    return;
                }
                slot.inflated = std::move(inflated.bytes);
                contents = slot.inflated.str();
            } else if (llvm::Expected<llvm::StringRef> read = slot.section.getContents()) {
                contents = *read;
            } else {
                llvm::consumeError(read.takeError());
            }
            slot.contents.Data = contents;
            if (slot.frame) {
                slot.contents.Address = slot.section.getAddress();
            }
        });
    }

    /// Inflates the compressed sections of `slots` ahead of their reads: the
    /// largest on a thread of its own, the others one after another on a
    /// second, in the order the reader comes to them. Two threads are all
    /// the image's own thread starts; a slot left without one is inflated
    /// when read.
    void inflate_ahead(std::vector<slot_t*> slots) {
        if (slots.empty()) {
            return;
        }
        const auto compressed_size = [](const slot_t* slot) { return slot->section.getSize(); };
        const auto largest = std::max_element(slots.begin(), slots.end(), [&](const slot_t* a, const slot_t* b) {
            return compressed_size(a) < compressed_size(b);
        });
        std::vector<std::vector<slot_t*>> groups{{*largest}, {}};
        inflating_.reserve(groups.size());
        slots.erase(largest);
        std::stable_sort(slots.begin(), slots.end(),
                         [](const slot_t* a, const slot_t* b) { return read_rank(a->name) < read_rank(b->name); });
        groups[1] = std::move(slots);
        const bool little = object_.isLittleEndian();
        const bool wide = object_.getBytesInAddress() == 8;
        for (std::vector<slot_t*>& group : groups) {
            if (group.empty()) {
                continue;
            }
            std::vector<std::promise<inflated_t>> promises(group.size());
            std::vector<std::future<inflated_t>> futures;
            std::vector<std::pair<llvm::object::SectionRef, std::string>> sections;
            for (std::size_t i = 0; i < group.size(); ++i) {
                futures.push_back(promises[i].get_future());
                sections.emplace_back(group[i]->section, group[i]->name);
            }
            try {
                inflating_.emplace_back([promises = std::move(promises), sections = std::move(sections), little,
                                         wide]() mutable {
                    for (std::size_t i = 0; i < promises.size(); ++i) {
                        try {
                            promises[i].set_value(inflate(sections[i].first, sections[i].second, little, wide));
                        } catch (...) {
                            promises[i].set_exception(std::current_exception());
                        }
                    }
                });
            } catch (const std::system_error&) {
                // No thread: inflated when read.
                continue;
            }
            for (std::size_t i = 0; i < group.size(); ++i) {
                group[i]->pending = std::move(futures[i]);
            }
        }
    }

    /// Where a section comes in the reader's first reads of a unit.
    static int read_rank(llvm::StringRef name) {
        const llvm::StringRef plain = name.substr(std::min(name.find_first_not_of("._"), name.size()));
        static const std::array<llvm::StringRef, 13> order = {
            "debug_info", "debug_types", "debug_abbrev", "debug_str_offsets", "debug_str", "debug_line_str",
            "debug_addr", "debug_rnglists", "debug_ranges", "debug_aranges", "debug_loclists", "debug_loc",
            "debug_line"};
        const auto found = std::find(order.begin(), order.end(), plain);
        return static_cast<int>(found - order.begin());
    }

    /// Whether the section reads without a failure to report.
    [[nodiscard]] bool loads_quietly(const slot_t& slot) const {
        if (!slot.present || !slot.section.isCompressed()) {
            return true;
        }
        load(slot);
        return !slot.failure;
    }

    static std::mutex& registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<const llvm::DWARFObject*>& registry() {
        static std::set<const llvm::DWARFObject*> objects;
        return objects;
    }

    const llvm::object::ObjectFile& object_;
    std::function<void(llvm::Error)> errors_;
    std::vector<llvm::SectionName> section_names_;
    std::array<slot_t, kind_count> slots_;
    std::deque<slot_t> info_;
    std::deque<slot_t> types_;
    /// Joined before the sections they inflate go.
    std::vector<std::thread> inflating_;
};

std::shared_ptr<llvm::DWARFContext> make_context(const image_file_t& file, const std::string& split_package,
                                                 const std::shared_ptr<debug_error_slot_t>& errors,
                                                 analysis::images::warning_tracker_t& tracker) {
    CORLITH_CHECK(file.object != nullptr);
    const std::function<void(llvm::Error)> recoverable = [errors](llvm::Error error) {
        std::string text = llvm::toString(std::move(error));
        if (!errors->first_error) {
            errors->first_error = std::move(text);
        }
    };
    const std::function<void(llvm::Error)> warning = [&tracker](llvm::Error error) {
        analysis::images::add_warning(tracker, "Program Image Processing", llvm::toString(std::move(error)),
                                      warning_severity_t::medium, warning_category_t::elf_dwarf);
    };
    if (std::unique_ptr<lazy_dwarf_object_t> lazy = lazy_dwarf_object_t::make(*file.object, recoverable)) {
        return std::make_shared<llvm::DWARFContext>(std::move(lazy), split_package, recoverable, warning);
    }
    std::unique_ptr<llvm::DWARFContext> context =
        llvm::DWARFContext::create(*file.object, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr,
                                   split_package, recoverable, warning);
    return std::shared_ptr<llvm::DWARFContext>(std::move(context));
}

template <typename Function>
void for_each_compile_unit(llvm::DWARFContext& context, Function&& function) {
    for (const std::unique_ptr<llvm::DWARFUnit>& unit : context.info_section_units()) {
        if (!unit->isTypeUnit()) {
            function(*unit);
        }
    }
}

}  // namespace

inflated_section_t inflate_with_reader(llvm::StringRef name, llvm::StringRef contents, bool little_endian,
                                       bool wide) {
    inflated_section_t result;
    llvm::Expected<llvm::object::Decompressor> decompressor =
        llvm::object::Decompressor::create(name, contents, little_endian, wide);
    llvm::Error error = decompressor ? decompressor->resizeAndDecompress(result.bytes) : decompressor.takeError();
    if (error) {
        result.bytes.clear();
        result.error = "failed to decompress '" + name.str() + "', " + llvm::toString(std::move(error));
    }
    return result;
}

void debug_error_slot_t::check() const {
    if (first_error) {
        throw exception_t(*first_error, image_path);
    }
}

bool read_with_units(llvm::StringRef name) {
    return name == "debug_abbrev" || name == "debug_str" || name == "debug_line" || name == "debug_line_str" ||
           name == "debug_str_offsets" || name == "debug_addr" || name == "debug_ranges" ||
           name == "debug_rnglists" || name == "debug_loc" || name == "debug_loclists" || name == "debug_aranges";
}

inflated_section_t inflate_section(llvm::StringRef name, llvm::StringRef contents, bool little_endian, bool wide) {
    if (std::optional<inflated_section_t> ahead = take_inflated_ahead(name, contents, little_endian, wide)) {
        return std::move(*ahead);
    }
    return inflate_section_now(name, contents, little_endian, wide);
}

inflated_section_t inflate_section_now(llvm::StringRef name, llvm::StringRef contents, bool little_endian,
                                       bool wide) {
    // A zlib stream that inflates to exactly the size its header gives is
    // inflated in one call into a buffer nothing fills first; anything else
    // (another compression, a stream that ends early or runs over, a damaged
    // one) goes to the reader, which gives the bytes and errors it always
    // gave.
    // A deflate stream inflates to at most 1,032 times its size; a zstd
    // frame's blocks at most 32,768 times theirs (a block of one repeated
    // byte: 3 bytes of header and the byte give at most 128 KiB).
    constexpr std::uint64_t most_inflation = 1032;
    constexpr std::uint64_t most_zstd_inflation = 32768;
    const std::optional<compression_header_t> header = read_compression_header(contents, little_endian, wide);
    // A size no stream of these bytes reaches is damage: the reader would
    // reserve all of it before reading a byte.
    if (header && (header->type == llvm::ELF::ELFCOMPRESS_ZLIB || header->type == llvm::ELF::ELFCOMPRESS_ZSTD)) {
        const std::uint64_t stream = contents.size() - header->length;
        const std::uint64_t ratio =
            header->type == llvm::ELF::ELFCOMPRESS_ZLIB ? most_inflation : most_zstd_inflation;
        if (header->size / ratio > stream) {
            inflated_section_t refused;
            refused.error = "failed to decompress '" + name.str() + "', its header gives " +
                            std::to_string(header->size) + " bytes, more than its " + std::to_string(stream) +
                            " compressed bytes can hold";
            return refused;
        }
    }
    if (header && header->type == llvm::ELF::ELFCOMPRESS_ZLIB && header->size != 0 &&
        header->size / most_inflation <= contents.size() - header->length) {
        static thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
            decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (decompressor) {
            inflated_section_t result;
            result.bytes.resize_for_overwrite(static_cast<std::size_t>(header->size));
            std::size_t written = 0;
            const libdeflate_result outcome = libdeflate_zlib_decompress(
                decompressor.get(), contents.data() + header->length, contents.size() - header->length,
                result.bytes.data(), result.bytes.size(), &written);
            if (outcome == LIBDEFLATE_SUCCESS && written == result.bytes.size()) {
                return result;
            }
        }
    }
    return inflate_with_reader(name, contents, little_endian, wide);
}

debug_contexts_t create_debug_contexts(const image_file_t& image, const image_file_t* debug_file,
                                       analysis::images::warning_tracker_t& tracker,
                                       const std::filesystem::path& split_package) {
    const std::string package = split_package.empty() ? split_package_path(image) : split_package.string();
    debug_contexts_t contexts;
    contexts.errors = std::make_shared<debug_error_slot_t>();
    contexts.errors->image_path = image.display_path();
    contexts.image = make_context(image, package, contexts.errors, tracker);
    contexts.debug =
        debug_file != nullptr ? make_context(*debug_file, package, contexts.errors, tracker) : contexts.image;
    return contexts;
}

void compact_line_entries(std::vector<line_entry_t>& entries, const std::function<bool()>& cancelled) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const line_entry_t& a, const line_entry_t& b) { return a.start < b.start; });
    std::size_t kept = 0;
    bool open = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check_cancelled(cancelled);
        const line_entry_t entry = entries[i];
        if (open) {
            entries[kept - 1].end = entry.start;
        }
        if (entry.source_file_uid == 0 || entry.line == 0) {
            open = false;
            continue;
        }
        if (open && !entry.end_sequence && entries[kept - 1].source_file_uid == entry.source_file_uid &&
            entries[kept - 1].line == entry.line) {
            continue;
        }
        if (kept > 0 && entries[kept - 1].start == entries[kept - 1].end) {
            entries[kept - 1] = entry;
        } else {
            entries[kept++] = entry;
        }
        open = !entry.end_sequence;
    }
    if (open) {
        entries[kept - 1].end = std::numeric_limits<std::uint64_t>::max();
    }
    entries.resize(kept);
}

namespace {

/// Whether [start, end) meets one of `ranges` (ascending, disjoint).
bool meets_ranges(std::span<const address_range_t> ranges, std::uint64_t start, std::uint64_t end) {
    if (start >= end) {
        return false;
    }
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), start,
                                        [](std::uint64_t address, const address_range_t& range) {
                                            return address < range.end;
                                        });
    return after != ranges.end() && after->start < end;
}

/// The code of each unit ".debug_aranges" lists, [start, end) pairs by unit
/// offset. A set that cannot be read ends the section's sets: the units
/// after it are not listed.
std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> listed_unit_code(
    llvm::DWARFContext& context) {
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> listed;
    const llvm::DWARFObject& object = context.getDWARFObj();
    const llvm::DWARFDataExtractor aranges(object.getArangesSection(), object.isLittleEndian(), 0);
    std::uint64_t offset = 0;
    while (aranges.isValidOffset(offset)) {
        llvm::DWARFDebugArangeSet set;
        if (llvm::Error error = set.extract(aranges, &offset, [](llvm::Error warning) {
                llvm::consumeError(std::move(warning));
            })) {
            llvm::consumeError(std::move(error));
            break;
        }
        auto& code = listed[set.getCompileUnitDIEOffset()];
        for (const llvm::DWARFDebugArangeSet::Descriptor& descriptor : set.descriptors()) {
            code.emplace_back(descriptor.Address, descriptor.getEndAddress());
        }
    }
    return listed;
}

}  // namespace

std::vector<llvm::DWARFUnit*> units_meeting_ranges(llvm::DWARFContext& context,
                                                   std::span<const address_range_t> ranges) {
    // A unit ".debug_aranges" does not list is taken by its own ranges.
    const auto listed = listed_unit_code(context);
    std::vector<llvm::DWARFUnit*> units;
    for_each_compile_unit(context, [&](llvm::DWARFUnit& unit) {
        if (const auto found = listed.find(unit.getOffset()); found != listed.end()) {
            if (std::any_of(found->second.begin(), found->second.end(), [&](const auto& code) {
                    return meets_ranges(ranges, code.first, code.second);
                })) {
                units.push_back(&unit);
            }
            return;
        }
        llvm::Expected<llvm::DWARFAddressRangesVector> own = unit.collectAddressRanges();
        if (!own) {
            llvm::consumeError(own.takeError());
            units.push_back(&unit);
            return;
        }
        if (own->empty() || std::any_of(own->begin(), own->end(), [&](const llvm::DWARFAddressRange& range) {
                return meets_ranges(ranges, range.LowPC, range.HighPC);
            })) {
            units.push_back(&unit);
        }
    });
    return units;
}

std::vector<line_entry_t> extract_line_entries(llvm::DWARFContext& context, source_file_table_t& sources,
                                               const std::function<bool()>& cancelled,
                                               const std::vector<llvm::DWARFUnit*>* units) {
    const auto for_each_unit = [&](auto&& function) {
        if (units == nullptr) {
            for_each_compile_unit(context, function);
            return;
        }
        for (llvm::DWARFUnit* unit : *units) {
            function(*unit);
        }
    };
    std::size_t total = 0;
    for_each_unit([&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        const auto* table = context.getLineTableForUnit(&unit);
        total += table != nullptr ? table->Rows.size() : 0;
    });
    std::vector<line_entry_t> entries;
    entries.reserve(total);
    for_each_unit([&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        const auto* table = context.getLineTableForUnit(&unit);
        if (table == nullptr) {
            return;
        }
        const std::optional<std::uint64_t> last = table->getLastValidFileIndex();
        if (!last) {
            return;
        }
        const char* compilation_dir = unit.getCompilationDir();
        std::vector<std::uint64_t> uids(*last + 1, 0);
        for (std::uint64_t index = 0; index <= *last; ++index) {
            std::string name;
            if (table->getFileNameByIndex(index, compilation_dir != nullptr ? compilation_dir : "",
                                          llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
                std::replace(name.begin(), name.end(), '\\', '/');
                uids[index] = source_file_uid(sources, std::move(name));
            }
        }
        for (const auto& row : table->Rows) {
            if (row.File > *last) {
                continue;
            }
            if (entries.size() == entries.capacity()) {
                const std::size_t needed = entries.size() + 1;
                entries.reserve((needed + line_entry_growth - 1) / line_entry_growth * line_entry_growth);
            }
            entries.push_back({row.Address.Address, row.Address.Address, uids[row.File], row.Line,
                               static_cast<bool>(row.EndSequence)});
        }
    });
    compact_line_entries(entries, cancelled);
    return entries;
}

const line_entry_t* find_line_entry(const std::vector<line_entry_t>& entries, std::size_t& cursor,
                                   std::uint64_t address) {
    const auto found = analysis::images::detail::scan_ranges(
        entries, cursor, address, [](const line_entry_t& e) { return e.start; },
        [](const line_entry_t& e) { return e.end; });
    return found ? &entries[*found] : nullptr;
}

const line_entry_t* find_line_entry(line_entry_source_t& source, std::uint64_t address) {
    return find_line_entry(source.entries, source.cursor, address);
}

namespace {

/// Whether the file at `path` holds split units, none of them the one of
/// `id`: a file of another build, whose units a rebuild replaced.
bool holds_only_other_split_units(const std::filesystem::path& path, std::uint64_t id) {
    llvm::Expected<llvm::object::OwningBinary<llvm::object::ObjectFile>> binary =
        llvm::object::ObjectFile::createObjectFile(path.string());
    if (!binary) {
        llvm::consumeError(binary.takeError());
        return false;
    }
    const auto quiet = [](llvm::Error error) { llvm::consumeError(std::move(error)); };
    std::unique_ptr<llvm::DWARFContext> context =
        llvm::DWARFContext::create(*binary->getBinary(), llvm::DWARFContext::ProcessDebugRelocations::Ignore,
                                   nullptr, "", quiet, quiet);
    bool others = false;
    for (const std::unique_ptr<llvm::DWARFUnit>& split : context->dwo_compile_units()) {
        const std::optional<std::uint64_t> split_id = split->getDWOId();
        if (!split_id) {
            continue;
        }
        if (*split_id == id) {
            return false;
        }
        others = true;
    }
    return others;
}

/// The unit DIE of the split unit of skeleton `unit`, or an invalid DIE
/// when its file is found nowhere; `missing` is then the file looked for,
/// and `stale` true when a file of that name was found that holds only
/// split units of another build.
llvm::DWARFDie find_split_unit(llvm::DWARFUnit& unit, const split_unit_search_t& search, std::string& missing,
                               bool& stale) {
    const auto consult = [&search](const std::filesystem::path& path) {
        if (search.consulted != nullptr && !search.consulted->contains(path)) {
            search.consulted->emplace(path, hash_split_input(path));
        }
    };
    const llvm::DWARFDie skeleton = unit.getUnitDIE();
    const std::optional<const char*> name = llvm::dwarf::toString(
        skeleton.find({llvm::dwarf::DW_AT_dwo_name, llvm::dwarf::DW_AT_GNU_dwo_name}));
    const bool named = name && *name != nullptr && **name != 0;
    const std::filesystem::path dwo(named ? *name : "");
    const char* compilation_dir = unit.getCompilationDir();
    if (named) {
        // Where the compiler put it, which the reader looks at first.
        missing = (dwo.is_relative() && compilation_dir != nullptr ? std::filesystem::path(compilation_dir) / dwo : dwo)
                      .lexically_normal()
                      .string();
        consult(missing);
    }
    // Only the split unit's own entry is read here; its functions are read
    // when the unit is indexed.
    llvm::DWARFDie split = unit.getNonSkeletonUnitDIE(true);
    if (split.isValid() && split.getDwarfUnit() != &unit) {
        return split;
    }
    if (!named) {
        missing = "(a split unit without a file name)";
        return {};
    }
    const std::optional<std::uint64_t> id = unit.getDWOId();
    const auto note_stale = [&](const std::filesystem::path& path) {
        if (!stale && id && holds_only_other_split_units(path, *id)) {
            stale = true;
            missing = path.lexically_normal().string();
        }
    };
    {
        std::error_code error;
        if (std::filesystem::is_regular_file(missing, error)) {
            note_stale(missing);
        }
    }
    // In each directory the name as the skeleton gives it (when it is
    // relative and has folders), then its file name.
    for (const std::filesystem::path& directory : search.directories) {
        std::vector<std::filesystem::path> candidates;
        if (dwo.is_relative() && dwo.has_parent_path()) {
            candidates.push_back(directory / dwo);
        }
        candidates.push_back(directory / dwo.filename());
        for (const std::filesystem::path& candidate : candidates) {
            consult(candidate);
            std::error_code error;
            if (!std::filesystem::is_regular_file(candidate, error)) {
                continue;
            }
            split = unit.getNonSkeletonUnitDIE(true, candidate.string());
            if (split.isValid() && split.getDwarfUnit() != &unit) {
                stale = false;
                return split;
            }
            note_stale(candidate);
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> hash_split_input(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    try {
        const mapped_file_t file = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
        if (file.is_empty()) {
            return hash_image_bytes({});
        }
        if (!file.is_open()) {
            return std::nullopt;
        }
        return hash_image_bytes(file.contents());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

/// Another reader's sections, for a reader of its own over them: the unit
/// entries a thread reads in it are that thread's alone. With `info`, that
/// is the one unit section the reader reads (a part of the other's, for a
/// reader of a few of its units).
class shared_dwarf_object_t final : public llvm::DWARFObject {
public:
    explicit shared_dwarf_object_t(const llvm::DWARFObject& object,
                                   std::optional<llvm::DWARFSection> info = std::nullopt)
        : object_(object), info_(info) {}

    [[nodiscard]] llvm::StringRef getFileName() const override { return object_.getFileName(); }
    [[nodiscard]] const llvm::object::ObjectFile* getFile() const override { return object_.getFile(); }
    [[nodiscard]] llvm::ArrayRef<llvm::SectionName> getSectionNames() const override {
        return object_.getSectionNames();
    }
    [[nodiscard]] bool isLittleEndian() const override { return object_.isLittleEndian(); }
    [[nodiscard]] std::uint8_t getAddressSize() const override { return object_.getAddressSize(); }
    void forEachInfoSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        if (info_) {
            function(*info_);
            return;
        }
        object_.forEachInfoSections(function);
    }
    void forEachTypesSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        object_.forEachTypesSections(function);
    }
    void forEachInfoDWOSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        object_.forEachInfoDWOSections(function);
    }
    void forEachTypesDWOSections(llvm::function_ref<void(const llvm::DWARFSection&)> function) const override {
        object_.forEachTypesDWOSections(function);
    }
    [[nodiscard]] llvm::StringRef getAbbrevSection() const override { return object_.getAbbrevSection(); }
    [[nodiscard]] const llvm::DWARFSection& getLocSection() const override { return object_.getLocSection(); }
    [[nodiscard]] const llvm::DWARFSection& getLoclistsSection() const override {
        return object_.getLoclistsSection();
    }
    [[nodiscard]] llvm::StringRef getArangesSection() const override { return object_.getArangesSection(); }
    [[nodiscard]] const llvm::DWARFSection& getFrameSection() const override { return object_.getFrameSection(); }
    [[nodiscard]] const llvm::DWARFSection& getEHFrameSection() const override {
        return object_.getEHFrameSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getLineSection() const override { return object_.getLineSection(); }
    [[nodiscard]] llvm::StringRef getLineStrSection() const override { return object_.getLineStrSection(); }
    [[nodiscard]] llvm::StringRef getStrSection() const override { return object_.getStrSection(); }
    [[nodiscard]] const llvm::DWARFSection& getRangesSection() const override { return object_.getRangesSection(); }
    [[nodiscard]] const llvm::DWARFSection& getRnglistsSection() const override {
        return object_.getRnglistsSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getMacroSection() const override { return object_.getMacroSection(); }
    [[nodiscard]] llvm::StringRef getMacroDWOSection() const override { return object_.getMacroDWOSection(); }
    [[nodiscard]] llvm::StringRef getMacinfoSection() const override { return object_.getMacinfoSection(); }
    [[nodiscard]] llvm::StringRef getMacinfoDWOSection() const override { return object_.getMacinfoDWOSection(); }
    [[nodiscard]] const llvm::DWARFSection& getPubnamesSection() const override {
        return object_.getPubnamesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getPubtypesSection() const override {
        return object_.getPubtypesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getGnuPubnamesSection() const override {
        return object_.getGnuPubnamesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getGnuPubtypesSection() const override {
        return object_.getGnuPubtypesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getStrOffsetsSection() const override {
        return object_.getStrOffsetsSection();
    }
    [[nodiscard]] llvm::StringRef getAbbrevDWOSection() const override { return object_.getAbbrevDWOSection(); }
    [[nodiscard]] const llvm::DWARFSection& getLineDWOSection() const override {
        return object_.getLineDWOSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getLocDWOSection() const override { return object_.getLocDWOSection(); }
    [[nodiscard]] const llvm::DWARFSection& getLoclistsDWOSection() const override {
        return object_.getLoclistsDWOSection();
    }
    [[nodiscard]] llvm::StringRef getStrDWOSection() const override { return object_.getStrDWOSection(); }
    [[nodiscard]] const llvm::DWARFSection& getStrOffsetsDWOSection() const override {
        return object_.getStrOffsetsDWOSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getRangesDWOSection() const override {
        return object_.getRangesDWOSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getRnglistsDWOSection() const override {
        return object_.getRnglistsDWOSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getAddrSection() const override { return object_.getAddrSection(); }
    [[nodiscard]] const llvm::DWARFSection& getAppleNamesSection() const override {
        return object_.getAppleNamesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getAppleTypesSection() const override {
        return object_.getAppleTypesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getAppleNamespacesSection() const override {
        return object_.getAppleNamespacesSection();
    }
    [[nodiscard]] const llvm::DWARFSection& getNamesSection() const override { return object_.getNamesSection(); }
    [[nodiscard]] const llvm::DWARFSection& getAppleObjCSection() const override {
        return object_.getAppleObjCSection();
    }
    [[nodiscard]] llvm::StringRef getCUIndexSection() const override { return object_.getCUIndexSection(); }
    [[nodiscard]] llvm::StringRef getGdbIndexSection() const override { return object_.getGdbIndexSection(); }
    [[nodiscard]] llvm::StringRef getTUIndexSection() const override { return object_.getTUIndexSection(); }
    [[nodiscard]] std::optional<llvm::RelocAddrEntry> find(const llvm::DWARFSection& section,
                                                           std::uint64_t offset) const override {
        return object_.find(section, offset);
    }

private:
    const llvm::DWARFObject& object_;
    /// The reader's units keep a reference to their section.
    std::optional<llvm::DWARFSection> info_;
};

/// What reading one compile unit's entry gave, for a unit whose functions
/// can wait: whether the entry is valid, whether the unit is a skeleton, the
/// ranges its code lies in (empty: it does not say, or they cannot be read)
/// and what the reader reported meanwhile, in order (true: an error).
struct unit_entry_scan_t {
    bool valid = false;
    bool skeleton = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<std::pair<bool, std::string>> reports;
};

/// The ranges of `unit_die` that hold code, or none when it gives none.
std::vector<std::pair<std::uint64_t, std::uint64_t>> code_ranges(const llvm::DWARFDie& unit_die) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    llvm::Expected<llvm::DWARFAddressRangesVector> ranges = unit_die.getAddressRanges();
    if (!ranges) {
        llvm::consumeError(ranges.takeError());
        return pairs;
    }
    for (const llvm::DWARFAddressRange& range : *ranges) {
        if (range.LowPC < range.HighPC) {
            pairs.emplace_back(range.LowPC, range.HighPC);
        }
    }
    return pairs;
}

/// Reads one compile unit's entry into `scan`.
void scan_unit_entry(llvm::DWARFUnit& unit, unit_entry_scan_t& scan) {
    const llvm::DWARFDie unit_die = unit.getUnitDIE(true);
    scan.valid = unit_die.isValid();
    if (scan.valid) {
        scan.skeleton = !unit.isDWOUnit() && unit.getDWOId();
        if (!scan.skeleton) {
            scan.ranges = code_ranges(unit_die);
        }
    }
}

/// How many compile units each thread that reads unit entries takes at
/// least.
constexpr std::size_t units_per_worker = 32;

/// How many runs of consecutive units each thread takes on average, so
/// that one run of slow units does not hold the others back.
constexpr std::size_t unit_runs_per_worker = 4;

/// Where a unit of a unit section starts and ends, whether it is a type
/// unit, and its index among the section's compile units.
struct unit_place_t {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    bool type = false;
    std::size_t compile_index = 0;
};

/// The units of the unit section `data` one after another, as their
/// lengths (and the unit types of version 5 units) give them, up to the
/// first that does not fit in the section.
std::vector<unit_place_t> unit_places(llvm::StringRef data, bool little_endian) {
    const llvm::endianness order = little_endian ? llvm::endianness::little : llvm::endianness::big;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::uint64_t size = data.size();
    std::vector<unit_place_t> places;
    std::size_t compile_index = 0;
    for (std::uint64_t offset = 0; size - offset >= 4;) {
        std::uint64_t length = llvm::support::endian::read32(bytes + offset, order);
        std::uint64_t header = 4;
        if (length == 0xffffffffU) {
            if (size - offset < 12) {
                break;
            }
            length = llvm::support::endian::read64(bytes + offset + 4, order);
            header = 12;
        } else if (length >= 0xfffffff0U) {
            break;
        }
        if (length > size - offset - header || length < 3) {
            break;
        }
        const std::uint8_t* fields = bytes + offset + header;
        const std::uint16_t version = llvm::support::endian::read16(fields, order);
        const bool type =
            version >= 5 && (fields[2] == llvm::dwarf::DW_UT_type || fields[2] == llvm::dwarf::DW_UT_split_type);
        places.push_back({offset, offset + header + length, type, compile_index});
        compile_index += type ? 0 : 1;
        offset += header + length;
    }
    return places;
}

/// For each compile unit of `context` (in its order), whether its entries
/// need not be read at all because ".debug_aranges" says where its code is
/// and none of `reached` (ascending) lies there. Only full units of version
/// 5 or later are left out so: their header says they are no skeleton, whose
/// split unit is looked for whether reached or not. A unit the section does
/// not list, or lists after a set that cannot be read, is read as before.
std::vector<bool> units_without_reached_code(llvm::DWARFContext& context, std::span<const std::uint64_t> reached) {
    const auto listed = listed_unit_code(context);
    std::vector<bool> left_out;
    for_each_compile_unit(context, [&](llvm::DWARFUnit& unit) {
        const auto found = listed.find(unit.getOffset());
        const bool full_unit = unit.getVersion() >= 5 && unit.getUnitType() == llvm::dwarf::DW_UT_compile;
        left_out.push_back(full_unit && found != listed.end() &&
                           std::none_of(found->second.begin(), found->second.end(), [&](const auto& range) {
                               const auto at = std::lower_bound(reached.begin(), reached.end(), range.first);
                               return at != reached.end() && *at < range.second;
                           }));
    });
    return left_out;
}

/// Reads the entries of the compile units of `context` (in its order) as
/// scan_unit_entries does, each run of consecutive units in a reader of its
/// own whose unit section is the part of the image's that holds them: no
/// reader reads the headers of units it does not read, and the image's
/// reader reads its own unit headers meanwhile. False, with `scans` to be
/// discarded, when that could give anything but what readers over the
/// whole section give: the units are not all in the one unit section of a
/// linked image (whose sections are never relocated), the units are too
/// few, a section read with them does not inflate, a reader does not read
/// the units where their lengths put them, or a reader of a part reported
/// anything (its texts give offsets in the part it read).
bool scan_unit_runs(llvm::DWARFContext& context, std::size_t workers, const std::function<bool()>& cancelled,
                    const std::vector<bool>& left_out, std::vector<unit_entry_scan_t>& scans) {
    const llvm::DWARFObject& object = context.getDWARFObj();
    if (!lazy_dwarf_object_t::is_linked_image_object(object)) {
        return false;
    }
    const llvm::DWARFSection* section = nullptr;
    std::size_t sections = 0;
    object.forEachInfoSections([&](const llvm::DWARFSection& info) {
        section = &info;
        ++sections;
    });
    if (sections != 1) {
        return false;
    }
    const std::vector<unit_place_t> places = unit_places(section->Data, object.isLittleEndian());
    const std::size_t compile_units = places.empty() ? 0 : places.back().compile_index + (places.back().type ? 0 : 1);
    workers = std::min(workers, compile_units / units_per_worker);
    if (workers <= 1 || !lazy_dwarf_object_t::reads_units_quietly(object)) {
        return false;
    }
    const std::size_t runs = std::min(places.size(), workers * unit_runs_per_worker);
    scans.assign(compile_units, {});
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    // Step 0 reads the image reader's unit headers, which must be the units
    // found here; the others each read a run.
    fan_out_on_threads(runs + 1, workers, [&](std::size_t step) {
        if (step == 0) {
            std::size_t at = 0;
            for (const std::unique_ptr<llvm::DWARFUnit>& unit : context.info_section_units()) {
                if (at == places.size() || &unit->getInfoSection() != section ||
                    unit->getOffset() != places[at].offset || unit->getNextUnitOffset() != places[at].end ||
                    unit->isTypeUnit() != places[at].type) {
                    failed = true;
                    return;
                }
                ++at;
            }
            if (at != places.size()) {
                failed = true;
            }
            return;
        }
        const std::size_t run = step - 1;
        const std::size_t first = places.size() * run / runs;
        const std::size_t end = places.size() * (run + 1) / runs;
        if (first == end || failed || stop) {
            return;
        }
        const std::uint64_t start = places[first].offset;
        bool reported = false;
        const auto report = [&reported](llvm::Error error) {
            llvm::consumeError(std::move(error));
            reported = true;
        };
        const llvm::DWARFSection part{section->Data.substr(start, places[end - 1].end - start), section->Address};
        llvm::DWARFContext own(std::make_unique<shared_dwarf_object_t>(object, part), "", report, report);
        std::size_t at = first;
        for (const std::unique_ptr<llvm::DWARFUnit>& unit : own.info_section_units()) {
            if (reported || at == end || start + unit->getOffset() != places[at].offset ||
                start + unit->getNextUnitOffset() != places[at].end || unit->isTypeUnit() != places[at].type) {
                failed = true;
                return;
            }
            const unit_place_t& place = places[at++];
            if (place.type) {
                continue;
            }
            if (failed || stop) {
                return;
            }
            if (cancelled()) {
                stop = true;
                return;
            }
            if (!left_out.empty() && left_out[place.compile_index]) {
                continue;
            }
            scan_unit_entry(*unit, scans[place.compile_index]);
        }
        if (reported || at != end) {
            failed = true;
        }
    });
    return !failed && !stop;
}

/// Reads the entries of the compile units of `context` (in its order) on
/// up to `workers` threads, each in a reader of its own over the same
/// sections (over parts of the unit section, where scan_unit_runs can), so
/// that the abbreviations of every unit are parsed side by side instead of
/// one unit after another. Empty when the units are too few. The units
/// `left_out` marks are not read.
std::vector<unit_entry_scan_t> scan_unit_entries(llvm::DWARFContext& context, std::size_t workers,
                                                 const std::function<bool()>& cancelled,
                                                 const std::vector<bool>& left_out) {
    std::vector<unit_entry_scan_t> scans;
    if (scan_unit_runs(context, workers, cancelled, left_out, scans)) {
        return scans;
    }
    scans.clear();
    std::size_t units = 0;
    for_each_compile_unit(context, [&units](llvm::DWARFUnit&) { ++units; });
    workers = std::min(workers, units / units_per_worker);
    // A section that fails to inflate is reported where it is first read:
    // that is kept in order by reading the units here one after another.
    if (workers <= 1 || !lazy_dwarf_object_t::reads_units_quietly(context.getDWARFObj())) {
        return scans;
    }
    // Read in readers over the whole section, which report as the image's.
    scans.resize(units);
    std::atomic<bool> stop{false};
    const auto scan = [&](std::size_t first) {
        unit_entry_scan_t* current = nullptr;
        const auto report = [&current](bool error) {
            return [&current, error](llvm::Error reported) {
                std::string text = llvm::toString(std::move(reported));
                if (current != nullptr) {
                    current->reports.emplace_back(error, std::move(text));
                }
            };
        };
        llvm::DWARFContext own(std::make_unique<shared_dwarf_object_t>(context.getDWARFObj()), "", report(true),
                               report(false));
        std::size_t index = 0;
        for_each_compile_unit(own, [&](llvm::DWARFUnit& unit) {
            const std::size_t at = index++;
            if (at % workers != first || stop) {
                return;
            }
            if (cancelled()) {
                stop = true;
                return;
            }
            if (!left_out.empty() && left_out[at]) {
                return;
            }
            current = &scans[at];
            scan_unit_entry(unit, *current);
            current = nullptr;
        });
    };
    // Without enough threads the calling one reads the rest of the units.
    fan_out_on_threads(workers, workers, scan);
    check_cancelled(cancelled);
    return scans;
}

}  // namespace

inline_context_t make_inline_context(llvm::DWARFContext* context, source_file_table_t& sources,
                                     inline_name_table_t& names, const std::function<bool()>& cancelled,
                                     const split_unit_search_t& split_units, bool on_demand, std::size_t workers,
                                     const std::vector<std::uint64_t>* reached) {
    inline_context_t inlines;
    inlines.sources = &sources;
    inlines.names = &names;
    inlines.context = context;
    inlines.has_debug_info = true;
    inlines.checks.tracker = split_units.tracker;
    if (context == nullptr) {
        return inlines;
    }
    // `described` holds the functions; `unit_die` gives the address ranges
    // (a skeleton's for its split unit).
    const auto index = [&](llvm::DWARFUnit& described, llvm::DWARFUnit* line_unit, const llvm::DWARFDie& unit_die) {
        if (on_demand) {
            const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = code_ranges(unit_die);
            if (!pairs.empty()) {
                add_pending_unit(inlines, described, line_unit, pairs);
                return;
            }
            // A unit that does not say where its code lies is read now.
        }
        if (unit_is_sound(inlines.checks, described)) {
            index_subprograms(inlines.subprograms, described, described.getUnitDIE(false), line_unit);
        }
    };
    // Units whose functions wait are only registered: their entries are
    // read side by side first, and what the reader reported while reading
    // one is passed on where the unit comes, as if it had been read here.
    // Units no reached code lies in, where ".debug_aranges" says so, are not
    // read: a function there (its code reached past the unit's listed code)
    // is found by the reader's own lookup.
    const std::vector<bool> left_out = on_demand && reached != nullptr
                                           ? units_without_reached_code(*context, *reached)
                                           : std::vector<bool>{};
    const std::vector<unit_entry_scan_t> scans =
        on_demand ? scan_unit_entries(*context, workers, cancelled, left_out) : std::vector<unit_entry_scan_t>{};
    std::size_t unit_index = 0;
    std::size_t compile_index = 0;
    std::set<std::string> missing_files;
    std::set<std::string> stale_files;
    for_each_compile_unit(*context, [&](llvm::DWARFUnit& unit) {
        check_cancelled(cancelled);
        if (!left_out.empty() && left_out[compile_index++]) {
            unit_index += scans.empty() ? 0 : 1;
            return;
        }
        if (!scans.empty()) {
            const unit_entry_scan_t& scan = scans[unit_index++];
            if (!scan.valid || (!scan.skeleton && !scan.ranges.empty())) {
                for (const auto& [error, text] : scan.reports) {
                    llvm::Error reported = llvm::make_error<llvm::StringError>(text, llvm::inconvertibleErrorCode());
                    if (error) {
                        context->getRecoverableErrorHandler()(std::move(reported));
                    } else {
                        context->getWarningHandler()(std::move(reported));
                    }
                }
                if (scan.valid) {
                    add_pending_unit(inlines, unit, nullptr, scan.ranges);
                }
                return;
            }
            // A skeleton, or a unit read now: as below.
        }
        // Counting the entries would read them all: a valid unit entry is
        // enough.
        const llvm::DWARFDie unit_die = unit.getUnitDIE(on_demand);
        if (!unit_die.isValid()) {
            return;
        }
        if (!unit.isDWOUnit() && unit.getDWOId()) {
            // A skeleton: its functions are described in its split unit,
            // which is found here, before any function is read, once.
            std::string missing;
            bool stale = false;
            const llvm::DWARFDie split = find_split_unit(unit, split_units, missing, stale);
            if (split.isValid()) {
                index(*split.getDwarfUnit(), &unit, unit_die);
            } else {
                (stale ? stale_files : missing_files).insert(std::move(missing));
            }
            return;
        }
        index(unit, nullptr, unit_die);
    });
    sort_pending_units(inlines);
    if (!stale_files.empty() && split_units.tracker != nullptr) {
        std::string files;
        for (const std::string& file : stale_files) {
            files += (files.empty() ? "" : ", ") + file;
        }
        analysis::images::add_warning(
            *split_units.tracker, "Program Image Processing",
            "The split debug information of " + std::to_string(stale_files.size()) +
                (stale_files.size() == 1 ? " compilation unit is" : " compilation units is") +
                " stale, so the functions inlined there are not shown. Stale: " + files +
                " (each holds the split units of another build of the program: their DWO ids differ). Rebuild the "
                "program with its .dwo files, or put the .dwo files of this build where they are looked for.",
            warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    if (!missing_files.empty() && split_units.tracker != nullptr) {
        std::string files;
        for (const std::string& file : missing_files) {
            files += (files.empty() ? "" : ", ") + file;
        }
        std::string folders;
        for (const std::filesystem::path& folder : split_units.search_folders) {
            folders += (folders.empty() ? "" : ", ") + folder.string();
        }
        const std::string searched =
            folders.empty() ? " No --search-images folder was given to look in."
                            : " Also looked for by name in the --search-images folders: " + folders + ".";
        analysis::images::add_warning(
            *split_units.tracker, "Program Image Processing",
            "No split debug information was found for " + std::to_string(missing_files.size()) +
                (missing_files.size() == 1 ? " compilation unit" : " compilation units") +
                ", so the functions inlined there are not shown. Missing: " + files + "." + searched +
                " Put each .dwo file where its compilation directory names it or in a search folder, or build a "
                ".dwp package beside the program (llvm-dwp -e <program>).",
            warning_severity_t::medium, warning_category_t::elf_dwarf);
    }
    return inlines;
}

}  // namespace corlith::elfdwarf::detail
