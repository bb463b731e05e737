#include "analysis/report/disassembly_output.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/report/code_row_cells.h"
#include "analysis/report/report_files.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "elfdwarf/disassembler.h"

namespace corlith::analysis::report {

std::size_t disasm_symbol_key_hash_t::operator()(const disasm_symbol_key_t& key) const noexcept {
    const auto mix = [](std::size_t seed, std::uint64_t value) {
        return seed ^ (std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    return mix(mix(mix(0, std::get<0>(key)), std::get<1>(key)), std::get<2>(key));
}

disasm_symbol_uid_map_t make_disasm_symbol_uid_map(const profile_symbols_t& symbols) {
    disasm_symbol_uid_map_t map;
    for (const auto& [uid, symbol] : symbols) {
        if (symbol.function_records == nullptr || symbol.symbol_record == nullptr) {
            continue;
        }
        const disasm_symbol_key_t key{static_cast<std::uint64_t>(symbol.inlined_subroutine_uid),
                                      static_cast<std::uint64_t>(symbol.symbol_record->uid),
                                      static_cast<std::uint64_t>(symbol.function_records->image_uid())};
        const bool inserted = map.emplace(key, disasm_symbol_t{uid, symbol.parent_uid}).second;
        CORLITH_CHECK(inserted);
    }
    return map;
}

namespace {

/// The 32-bit fallback decodes A32 and T32 code of the v8-A architecture.
constexpr std::string_view aarch32_fallback_triple = "armv8a--";
constexpr std::string_view aarch64_fallback_triple = "aarch64--";

std::vector<std::string> split_features(std::string_view text) {
    std::vector<std::string> features;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(", ", start);
        const std::string_view item = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!item.empty()) {
            features.emplace_back(item);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return features;
}

std::string_view trim_name(std::string_view text) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) < '!'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view display_name(const images::function_record_t& record) {
    return record.unmangled_name.empty() ? std::string_view(record.name) : std::string_view(record.unmangled_name);
}

unsigned address_digits(images::basic_architecture_t architecture) {
    switch (architecture) {
        case images::basic_architecture_t::aarch64:
        case images::basic_architecture_t::x86_64:
            return 16;
        case images::basic_architecture_t::other:
        case images::basic_architecture_t::aarch32:
            return 8;
    }
    CORLITH_FAIL("Unexpected basic_architecture_t");
}

std::string hex_address(std::uint64_t address, unsigned digits) {
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw(static_cast<int>(digits)) << address;
    return std::move(text).str();
}

/// The console's state: whether the last line written was blank.
struct console_state_t {
    std::ostream* out = nullptr;
    bool last_blank = true;

    void blank_line_unless_blank() {
        if (out != nullptr && !last_blank) {
            *out << '\n';
        }
        last_blank = true;
    }
};

std::uint8_t progress_percent(std::uint64_t image, std::uint64_t images, std::uint64_t done, std::uint64_t total) {
    if (images == 0) {
        return 0;
    }
    if (image >= images) {
        return 100;
    }
    const std::uint64_t within = total == 0 ? 0 : std::min(total, done) * 100 / (total * images);
    return static_cast<std::uint8_t>(within + image * 100 / images);
}

/// The span of `spans` that contains `offset`, searching on from `next`.
template <typename Span>
const Span* find_span(const std::vector<Span>& spans, std::size_t& next, std::uint64_t offset) {
    while (next < spans.size() && spans[next].pos + spans[next].size <= offset) {
        ++next;
    }
    if (next < spans.size() && spans[next].pos <= offset) {
        return &spans[next];
    }
    return nullptr;
}

struct image_disassemblers_t {
    std::unique_ptr<elfdwarf::disassembler_t> own;
    std::unique_ptr<elfdwarf::disassembler_t> aarch64;
    std::unique_ptr<elfdwarf::disassembler_t> aarch32;

    ~image_disassemblers_t() {
        elfdwarf::destroy_disassembler(std::move(own));
        elfdwarf::destroy_disassembler(std::move(aarch64));
        elfdwarf::destroy_disassembler(std::move(aarch32));
    }

    /// The disassembler and mode for code of `family`, or null.
    elfdwarf::disassembler_t* choose(images::instruction_family_t family, unsigned& mode) const {
        mode = family == images::instruction_family_t::t32 ? 1 : 0;
        elfdwarf::disassembler_t* chosen = own ? own.get()
                                           : family == images::instruction_family_t::a64 ? aarch64.get()
                                                                                          : aarch32.get();
        if (chosen == nullptr || !chosen->has_mode(mode)) {
            return nullptr;
        }
        return chosen;
    }
};

class disassembly_writer_t {
public:
    disassembly_writer_t(const code_listing_context_t& context, const disasm_symbol_uid_map_t& symbol_map)
        : context_(context), symbol_map_(symbol_map) {}

    void write_image(const per_insn_data_t& entry, std::uint64_t image_index, std::uint64_t image_count,
                     percent_progress_monitor_t* monitor);

private:
    void write_function(const images::function_record_map_t& map, const images::function_record_t& record,
                        std::span<const std::int64_t> totals, const mapped_file_t& opcodes,
                        const image_disassemblers_t& disassemblers,
                        std::vector<std::pair<std::uint64_t, const std::vector<std::int64_t>*>>::const_iterator& pair,
                        std::vector<std::pair<std::uint64_t, const std::vector<std::int64_t>*>>::const_iterator end);

    const code_listing_context_t& context_;
    const disasm_symbol_uid_map_t& symbol_map_;
    code_row_printer_t printer_;
    console_state_t console_;
    unsigned digits_ = 16;
};

void disassembly_writer_t::write_image(const per_insn_data_t& entry, std::uint64_t image_index,
                                       std::uint64_t image_count, percent_progress_monitor_t* monitor) {
    const images::function_record_map_t* frm = context_.find_image(entry.image);
    CORLITH_CHECK(frm != nullptr);
    if (entry.slots.empty()) {
        CORLITH_LOG(debug) << "There is not slot data";
        return;
    }
    if (entry.total_by_symbol.empty()) {
        CORLITH_FAIL("!per_insn_data.total_by_symbol.empty()");
    }

    mapped_file_t opcodes;
    try {
        opcodes = images::map_image_metadata_file(frm->description().metadata_dir / "opcodes.bin");
    } catch (const std::exception& failure) {
        CORLITH_LOG(warn) << "Disassembly of " << images::image_display_name(frm->description(), true)
                          << " skipped: " << failure.what();
        return;
    }

    image_disassemblers_t disassemblers;
    disassemblers.own = elfdwarf::create_disassembler(frm->header().target_triple,
                                                      split_features(frm->header().target_features), false);
    if (!disassemblers.own) {
        disassemblers.aarch64 = elfdwarf::create_disassembler(aarch64_fallback_triple, {}, false);
        disassemblers.aarch32 = elfdwarf::create_disassembler(aarch32_fallback_triple, {}, false);
        const elfdwarf::disassembler_t* aarch64_disassembler = disassemblers.aarch64.get();
        const elfdwarf::disassembler_t* orvane32_disassembler = disassemblers.aarch32.get();
        CORLITH_CHECK(aarch64_disassembler != nullptr);
        CORLITH_CHECK(orvane32_disassembler != nullptr);
    }

    std::vector<std::pair<std::uint64_t, const std::vector<std::int64_t>*>> pairs;
    pairs.reserve(entry.slots.size());
    for (const auto& [slot, values] : entry.slots) {
        if (!values.empty()) {
            pairs.emplace_back(slot, &values);
        }
    }
    // The slot map is ordered already; the pairs keep its order.
    digits_ = address_digits(frm->header().architecture);

    printer_ = code_row_printer_t{};
    printer_.console = context_.options.print_results ? &context_.console : nullptr;
    printer_.labels = code_view_column_labels(context_.columns, context_.console_filter, context_.include_device_name);
    printer_.provider = &context_.provider;
    console_.out = printer_.console;

    output_file_stream_ptr_t file;
    if (!context_.options.csv_path.empty()) {
        file = open_report_file(context_.options.csv_path,
                                image_file_name("disassembly", context_.capture_name, context_.group_name,
                                                frm->description().image_name, frm->description().entry_name));
        printer_.csv = file.get();
    }

    // Header.
    if (printer_.console != nullptr) {
        std::ostream& out = *printer_.console;
        out << '\t' << std::left << std::setw(static_cast<int>(digits_)) << "Address" << " \t" << std::setw(9)
            << "Opcode" << " \t" << std::setw(41) << "Instruction" << std::setw(0) << std::right << '\t';
    }
    if (printer_.csv != nullptr) {
        *printer_.csv << "\"Address\",\"Opcode\",\"Instruction\",\"Arguments\",\"Target Symbol\"";
    }
    for (const std::string& label : printer_.labels) {
        if (label.empty()) {
            continue;
        }
        if (printer_.console != nullptr) {
            *printer_.console << " | " << label;
        }
        if (printer_.csv != nullptr) {
            *printer_.csv << ',';
            write_quoted_csv_text(*printer_.csv, trim_name(label));
        }
    }
    if (printer_.csv != nullptr) {
        *printer_.csv << ",\"Symbol UID\",\"Source File\",\"Line No\",\"Inlined From Function\","
                         "\"Inlined Function Source File\",\"Inlined Function Line No\"\n";
    }
    if (printer_.console != nullptr) {
        *printer_.console << "\n\n";
    }
    console_.last_blank = true;

    const std::vector<images::function_record_t>& records = frm->symbols();
    std::uint64_t last_symbol_address = records.empty() ? 0 : records.front().first_slot;
    auto pair = pairs.cbegin();
    std::uint64_t visited = 0;
    for (const images::function_record_t& symbol : records) {
        if (monitor != nullptr) {
            monitor->set_percent(progress_percent(image_index, image_count, visited, records.size()));
        }
        ++visited;
        const auto totals = entry.total_by_symbol.find(static_cast<std::uint64_t>(symbol.uid));
        if (totals == entry.total_by_symbol.end()) {
            continue;
        }
        if (totals->second.data() == nullptr) {
            CORLITH_FAIL("total_values_span.data() != nullptr");
        }
        if (!(last_symbol_address <= symbol.first_slot)) {
            CORLITH_FAIL("last_symbol_address <= symbol.symbol_slot_base");
        }
        last_symbol_address = symbol.first_slot;
        while (pair != pairs.cend() && pair->first < symbol.first_slot) {
            ++pair;
        }
        if (pair == pairs.cend()) {
            break;
        }
        write_function(*frm, symbol, totals->second, opcodes, disassemblers, pair, pairs.cend());
    }
    if (file) {
        file->close();
    }
}

void disassembly_writer_t::write_function(
    const images::function_record_map_t& map, const images::function_record_t& record,
    std::span<const std::int64_t> totals, const mapped_file_t& opcodes, const image_disassemblers_t& disassemblers,
    std::vector<std::pair<std::uint64_t, const std::vector<std::int64_t>*>>::const_iterator& pair,
    std::vector<std::pair<std::uint64_t, const std::vector<std::int64_t>*>>::const_iterator end) {
    const std::string_view name = display_name(record);
    if (printer_.console != nullptr) {
        console_.blank_line_unless_blank();
        *printer_.console << name << ":\n\n";
    }
    console_.last_blank = true;
    if (printer_.csv != nullptr) {
        *printer_.csv << '"' << hex_address(record.address, digits_) << "\",";
        write_quoted_csv_text(*printer_.csv, name);
        *printer_.csv << '\n';
    }

    const auto image_uid = static_cast<std::uint64_t>(map.image_uid());
    for (std::uint64_t r = 0; r < record.region_count; ++r) {
        const images::function_region_t& region = map.regions().at(record.first_region + r);
        const std::uint64_t region_address = record.address + region.start;
        const auto family = region.family;
        const bool code = family == images::instruction_family_t::a32 || family == images::instruction_family_t::a64 ||
                          family == images::instruction_family_t::t32;
        if (!code) {
            if (static_cast<unsigned>(family) > 4) {
                CORLITH_FAIL("Unexpected instruction_family_t");
            }
            if (region.size == 0) {
                continue;
            }
            if (printer_.console != nullptr) {
                *printer_.console << '\t' << hex_address(region_address, digits_) << ":\t" << region.size
                                  << " bytes of data\n\n";
                console_.last_blank = true;
            }
            if (printer_.csv != nullptr) {
                *printer_.csv << '"' << hex_address(region_address, digits_) << "\",\"Data (" << region.size
                              << " bytes)\"\n";
            }
            continue;
        }
        const std::span<const std::uint8_t> bytes =
            images::opcode_span_at(opcodes, record.opcodes_offset + region.start, region.size);
        unsigned mode = 0;
        elfdwarf::disassembler_t* disassembler = disassemblers.choose(family, mode);
        if (disassembler == nullptr) {
            CORLITH_LOG(debug) << "Skipping region in " << describe_function_record(record) << " no disasm";
            continue;
        }
        const std::uint64_t step = family == images::instruction_family_t::t32 ? 2 : 4;
        elfdwarf::disassembly_cursor_t cursor =
            elfdwarf::make_disassembly_cursor(*disassembler, bytes.data(), bytes.size(), region_address, mode);
        std::uint64_t offset = 0;
        std::size_t next_inline = 0;
        std::size_t next_line = 0;
        while (std::optional<elfdwarf::disassembled_instruction_t> instruction = elfdwarf::next_instruction(cursor)) {
            if (!instruction->valid || instruction->length == 0 || instruction->length % step != 0) {
                break;
            }
            const std::uint64_t unit = offset / step;
            const std::uint64_t slot = record.first_slot + region.first_slot + unit;
            const std::uint64_t address = region_address + offset;

            const images::inline_span_t* inline_span = find_span(region.inline_spans, next_inline, offset);
            const images::source_line_span_t* line_span = find_span(region.source_line_spans, next_line, offset);
            const std::uint64_t inline_uid = inline_span != nullptr ? inline_span->inlined_subroutine_uid : 0;
            const auto found =
                symbol_map_.find(disasm_symbol_key_t{inline_uid, static_cast<std::uint64_t>(record.uid), image_uid});
            if (context_.options.analyze_all_symbols && found == symbol_map_.end()) {
                CORLITH_FAIL("!options.vavuziz_all_symbols || global_symbol_uid_it != disasm_symbol_uid_map.end()");
            }
            const profile::global_symbol_uid_t symbol_uid =
                found != symbol_map_.end() ? found->second.uid : profile::global_symbol_uid_t::unknown;

            std::string annotation;
            if (instruction->has_target) {
                const images::function_record_lookup_t target = map.find_function_record_by_address(instruction->target);
                if (target.record != nullptr) {
                    const std::string_view target_name = trim_name(display_name(*target.record));
                    if (!target_name.empty()) {
                        std::ostringstream text;
                        text << target_name << " + 0x" << std::hex << target.offset;
                        annotation = std::move(text).str();
                    }
                }
            }

            const listed_instruction_t listed{instruction->text,
                                              std::span<const std::uint8_t>(instruction->bytes, instruction->length),
                                              true};
            while (pair != end && pair->first < slot) {
                ++pair;
            }
            print_instruction_cells(printer_, address, digits_, family, listed, annotation);
            if (pair != end && pair->first == slot) {
                if (printer_.console != nullptr) {
                    *printer_.console << '\t';
                }
                print_value_cells(printer_, totals, *pair->second);
            } else {
                print_empty_value_cells(printer_);
            }

            const images::inlined_subroutine_record_t* inlined =
                inline_uid != 0 ? map.find_inlined_subroutine(inline_uid) : nullptr;
            const std::string* source_path = nullptr;
            const std::string* inlined_path = nullptr;
            std::uint32_t line = 0;
            std::uint32_t inlined_line = 0;
            if (line_span != nullptr) {
                if (const images::source_file_record_t* file = map.find_source_file(line_span->source.source_file_uid)) {
                    source_path = &file->path;
                    line = line_span->source.line_no;
                }
                if (const images::source_file_record_t* file =
                        map.find_source_file(line_span->inline_location.source_file_uid)) {
                    inlined_path = &file->path;
                    inlined_line = line_span->inline_location.line_no;
                }
            }
            print_location_cells(printer_, inlined, source_path, line, inlined_path, inlined_line, symbol_uid);
            if (printer_.console != nullptr) {
                *printer_.console << '\n';
            }
            if (printer_.csv != nullptr) {
                *printer_.csv << '\n';
            }
            console_.last_blank = false;
            offset += instruction->length;
        }
    }
    console_.blank_line_unless_blank();
}

}  // namespace

void write_disassembly_output(const code_listing_context_t& context) {
    percent_progress_monitor_wrapper_t monitor;
    if (!context.options.print_results) {
        monitor = context.factory.create_monitor("Disassembly output generation");
    }
    percent_progress_monitor_t* progress = context.options.print_results ? nullptr : &monitor;
    const std::vector<per_insn_data_t>& entries = context.samples.per_insn_data;
    if (entries.empty()) {
        CORLITH_LOG(debug) << "There is not disassembly data";
        monitor.complete();
        return;
    }
    const disasm_symbol_uid_map_t symbol_map = make_disasm_symbol_uid_map(context.symbols);
    disassembly_writer_t writer(context, symbol_map);
    for (std::uint64_t index = 0; index < entries.size(); ++index) {
        writer.write_image(entries[index], index, entries.size(), progress);
    }
    monitor.complete();
}

}  // namespace corlith::analysis::report
