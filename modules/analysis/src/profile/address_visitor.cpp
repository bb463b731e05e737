/*
 * Turns the address of one sampled frame into a location: a symbol uid, an offset and, for image
 * code, pointers to frame data. visit_sample_addresses tries the image map first, then the kernel
 * symbols for kernel frames or the jitted code for other frames. A kernel frame in an image
 * without a matching function can still fall back on the kernel symbols. Symbol uids come from the
 * tracker behind the caller's lookup handle, and incomplete regions or clock errors are reported
 * to the image map's warnings. When no symbol is found, the result keeps the address that was
 * looked up.
 */
#include "analysis/profile/address_visitor.h"

#include <sstream>
#include <string>

#include "core/logging/log.h"

namespace corlith::analysis::profile {

namespace {

constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

resolved_location_t kernel_symbol_location(global_symbol_lookup_handle_t& symbols, vm_uid_t vm,
                                           const ds::lnx::kallsyms_entry_t& symbol, std::uint64_t address) {
    resolved_location_t result;
    result.in_kernel = true;
    result.has_symbol = true;
    result.is_mapped = true;
    // The symbol must cover the address, as this unsigned difference would wrap for an address
    // below its start. Start 0x1000 and address 0x1010 give 0x10.
    result.address = address - symbol.start_address;
    result.symbol_uid = symbols.tracker().kernel_symbol_uid(symbols, vm, symbol);
    return result;
}

std::string image_location_text(const images::image_description_t& description) {
    std::ostringstream out;
    out << "{ metadata_dir=" << description.metadata_dir.string() << ", image_name=" << description.image_name
        << ", entry_name=" << description.entry_name << " }";
    return out.str();
}

// The function record holding `offset`: in the address index first when the
// image's records are at absolute addresses, then in the file offset index.
images::function_record_lookup_t find_function(const images::function_record_map_t& image, std::uint64_t offset) {
    // A hit in the address index wins over a file offset match for the same number; a miss there
    // is not final and goes on to the file offset index.
    if (image.header().absolute_addresses) {
        const auto found = image.find_function_record_by_address(offset);
        if (found.record != nullptr) {
            return found;
        }
    }
    return image.find_function_record_by_file_offset(offset);
}

// The region of `record` holding `offset`, or null. A region run that reaches
// past the image's region table is reported through `past_end`.
const images::function_region_t* find_region(const images::function_record_map_t& image,
                                             const images::function_record_t& record, std::uint64_t offset,
                                             bool& past_end) {
    const auto& regions = image.regions();
    for (std::uint64_t i = 0; i < record.region_count; ++i) {
        const std::uint64_t index = record.first_region + i;
        // The first test catches a sum that wrapped round, the second a run longer than the table.
        // With first_region 8, region_count 3 and 10 regions, indexes 8 and 9 are searched before
        // 10 sets past_end, so a match in the earlier regions still counts.
        if (index < record.first_region || index >= regions.size()) {
            past_end = true;
            return nullptr;
        }
        const images::function_region_t& region = regions[static_cast<std::size_t>(index)];
        // Testing the start first keeps the subtraction from wrapping, and comparing the
        // difference avoids start + size, which could overflow. Start 16 and size 8 hold offsets
        // 16 to 23.
        if (region.start <= offset && offset - region.start < region.size) {
            return &region;
        }
    }
    return nullptr;
}

void warn_incomplete_regions(images::image_map_t& image_map, const images::function_record_map_t& image,
                             const std::string& detail) {
    // The detail of the single frame goes only to the debug log; the warning names just the image,
    // so its text is the same for each such frame in it.
    CORLITH_LOG(debug) << detail;
    const std::string name = images::image_display_name(image.description(), true);
    images::add_warning(image_map.warnings(), "Incomplete image metadata for " + name,
                        "Samples in " + name +
                            " fall into functions whose regions do not cover them; they are shown without inlined "
                            "functions and unwinding information.",
                        warning_severity_t::medium, warning_category_t::elf_dwarf);
}

resolved_location_t image_location(const db_kernel_symbols_metadata_t& kernel_symbols,
                                   images::image_map_t& image_map, const images::function_record_map_t& image,
                                   vm_uid_t vm, const frame_address_t& frame, std::uint64_t image_offset,
                                   bool in_kernel, global_symbol_lookup_handle_t& symbols) {
    global_symbol_tracker_t& tracker = symbols.tracker();
    const auto image_uid = static_cast<std::uint64_t>(image.image_uid());
    const images::function_record_lookup_t found = find_function(image, image_offset);
    if (found.record == nullptr) {
        if (in_kernel) {
            // The kernel symbols are searched by the frame's own address, not by the offset within
            // the image that the function lookup used.
            if (const auto* symbol =
                    find_covering_kernel_symbol(kernel_symbols, vm, frame.relative_offset_or_address)) {
                return kernel_symbol_location(symbols, vm, *symbol, frame.relative_offset_or_address);
            }
        }
        resolved_location_t result;
        result.in_kernel = in_kernel;
        result.is_mapped = true;
        result.address = image_offset;
        // Symbol and inlined ids of 0 put all such addresses of an image under one shared key, and
        // has_symbol is left unset.
        result.symbol_uid = tracker.image_symbol_uid(symbols, image_uid, 0, 0);
        return result;
    }

    const images::function_record_t& record = *found.record;
    const std::uint64_t offset = found.offset;
    resolved_location_t result;
    result.in_kernel = in_kernel;
    result.has_symbol = true;
    result.is_mapped = true;
    result.address = offset;

    bool past_end = false;
    const images::function_region_t* region = find_region(image, record, offset, past_end);
    if (region == nullptr) {
        std::ostringstream detail;
        if (past_end) {
            detail << frame << " = " << image_location_text(image.description()) << " : " << record.name
                   << ", regions run past the end of the region table";
        } else {
            detail << frame << " = " << image_location_text(image.description()) << " : " << record.name
                   << ", but pos = " << offset << " has no reg";
        }
        warn_incomplete_regions(image_map, image, detail.str());
        // The function is still known, so the location keeps its symbol and offset and loses only
        // the inlined function and the frame data.
        result.symbol_uid = tracker.image_symbol_uid(symbols, image_uid, static_cast<std::uint64_t>(record.uid), 0);
        return result;
    }

    const images::inline_span_t* inline_span = images::function_record_map_t::find_inline_span(*region, offset);
    const images::frame_location_span_t* location =
        images::function_record_map_t::find_frame_location_span(*region, offset);
    // Both pointers lead into the image's metadata, which must outlive the result. frame_location
    // is null where no span covers the offset.
    result.frame_facts = &record.header_footer;
    result.frame_location = location != nullptr ? &location->return_address : nullptr;
    // Code inlined into a function gets a symbol uid of its own, while the address stays relative
    // to the enclosing function. An inlined id of 0 means that no inline span covers this offset.
    result.symbol_uid = tracker.image_symbol_uid(symbols, image_uid, static_cast<std::uint64_t>(record.uid),
                                                 inline_span != nullptr ? inline_span->inlined_subroutine_uid : 0);
    return result;
}

resolved_location_t jitted_location(images::image_map_t& image_map, jitted_resolver_t& jitted, vm_uid_t vm,
                                    unique_thread_id_t thread, std::int64_t sample_time, std::uint64_t address,
                                    global_symbol_lookup_handle_t& symbols) {
    resolved_location_t result;
    result.address = address;
    result.searched_jitted_code = true;
    const jitted_code_lookup_t found = lookup_jitted_code_entry(jitted.code_map(), vm, thread, sample_time, address);
    if (found.clock_error) {
        CORLITH_LOG(debug) << "Sample outside the jitdump clock: " << *found.clock_error;
        images::add_warning(image_map.warnings(), "Samples before the start of the jitdump clock",
                            "Some samples were taken before the start of their virtual machine's jitdump clock; "
                            "their jitted frames are shown unresolved.",
                            warning_severity_t::low, warning_category_t::misc);
        return result;
    }
    if (found.entry == nullptr) {
        return result;
    }
    const auto resolved = jitted.resolve(*found.entry, address);
    global_symbol_tracker_t& tracker = symbols.tracker();
    // The uid for source key 0 comes first because the source-specific one takes it as its last
    // argument. Number 4 with source key 9 asks for {4, 0}, then for {4, 9} with the first uid,
    // and the second uid is returned.
    global_symbol_uid_t uid =
        tracker.jitted_symbol_uid(symbols, {resolved.number, 0}, resolved.code_offset, global_symbol_uid_t::unknown);
    if (resolved.source_key != 0) {
        uid = tracker.jitted_symbol_uid(symbols, {resolved.number, resolved.source_key}, resolved.code_offset, uid);
    }
    result.has_symbol = true;
    result.is_mapped = true;
    result.address = address - resolved.start_address;
    result.symbol_uid = uid;
    return result;
}

}  // namespace

bool frame_in_kernel(const db_kernel_symbols_metadata_t& kernel_symbols, vm_uid_t vm, const frame_address_t& frame) {
    const executable_path_t* path = frame.executable_path;
    if (path == nullptr) {
        // With no path only the address can tell: 0xffffffff81000000 has bit 63 set and counts as
        // kernel, 0x7f0000001000 does not.
        return (frame.relative_offset_or_address & top_bit) != 0;
    }
    switch (path->id) {
        case executable_path_id_t::none:
        case executable_path_id_t::idle:
        case executable_path_id_t::kernel:
            return true;
        case executable_path_id_t::anon:
            return false;
        default:
            break;
    }
    // Any other path is kernel code only if this virtual machine lists it as a module, so the
    // answer for one path can differ between machines.
    const auto modules = kernel_symbols.modules.find(vm);
    return modules != kernel_symbols.modules.end() && modules->second.contains(std::string(path->path));
}

resolved_location_t visit_sample_addresses(const db_kernel_symbols_metadata_t& kernel_symbols,
                                           images::image_map_t& image_map, jitted_resolver_t& jitted, vm_uid_t vm,
                                           unique_thread_id_t thread, std::int64_t sample_time,
                                           const frame_address_t& frame, global_symbol_lookup_handle_t& symbols) {
    const std::uint64_t a = frame.relative_offset_or_address;
    // The image lookup comes first for kernel and user frames alike, so jitted code is searched
    // only when no image is found for the mapping.
    const images::image_lookup_t image =
        image_map.find_image_for_mapping(frame.executable_path, static_cast<std::uint64_t>(vm), a);
    const bool in_kernel = frame_in_kernel(kernel_symbols, vm, frame);
    if (image.image != nullptr) {
        return image_location(kernel_symbols, image_map, *image.image, vm, frame, image.address, in_kernel, symbols);
    }
    // A kernel frame ends here even without a symbol and does not reach the jitted code; the
    // result then keeps the raw address and sets neither has_symbol nor is_mapped.
    if (in_kernel) {
        if (const auto* symbol = find_covering_kernel_symbol(kernel_symbols, vm, a)) {
            return kernel_symbol_location(symbols, vm, *symbol, a);
        }
        resolved_location_t result;
        result.in_kernel = true;
        result.address = a;
        return result;
    }
    return jitted_location(image_map, jitted, vm, thread, sample_time, a, symbols);
}

}  // namespace corlith::analysis::profile
