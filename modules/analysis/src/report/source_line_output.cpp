/*
 * Prints, for each sampled image, a table of source lines with the values sampled on them, to the
 * console, to a CSV file, or both. A builder collects instruction slots by source line and by
 * function while the image is walked, and the result is a model whose lines are in ascending
 * order. The report then goes through the files by path, sums the slots of each line and of the
 * functions that contributed to it, and skips lines without values. The walk is restricted to
 * slots that have samples, and a cancelled walk leaves no model, which ends the whole listing with
 * false.
 */
#include <algorithm>
#include <atomic>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/report/code_row_cells.h"
#include "analysis/report/disassembly_output.h"
#include "analysis/report/report_files.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace {

// Keeps inlined subroutines apart from functions in one key space: function 5 has key 5, while
// inlined subroutine 5 has key 0x8000000000000005. This relies on uids staying below 2^63.
constexpr std::uint64_t inlined_key_bit = std::uint64_t{1} << 63;

// Receives one add call per instruction, then finish hands over the collected model. Because
// finish moves the members out, a builder serves a single walk.
class model_builder_t final : public images::source_line_model_builder_t<source_line_model_t> {
public:
    void add(images::symbol_uid_t function_uid, images::instruction_slot_index_t slot,
             const images::source_line_t& source, const images::source_line_t& inline_location,
             std::uint64_t inlined_subroutine_uid) override {
        static_cast<void>(inline_location);
        // Zero means the instruction has no source position. It is left out of the function's
        // slots as well as the lines, so function totals built from this model cover just the
        // instructions that map to a source line.
        if (source.source_file_uid == 0 || source.line_no == 0) {
            return;
        }
        const auto function = static_cast<std::uint64_t>(function_uid);
        const bool inlined = inlined_subroutine_uid != 0;
        const std::uint64_t key = inlined ? (inlined_key_bit | inlined_subroutine_uid) : function;
        // An entry that already exists is left as it is, so id and is_inlined are set once, by the
        // first instruction seen for the key. The id is stored without the marker bit, ready for
        // symbol lookup.
        auto [it, inserted] = model_.functions.try_emplace(key);
        if (inserted) {
            it->second.id = inlined ? inlined_subroutine_uid : function;
            it->second.is_inlined = inlined;
        }
        it->second.slots.push_back(slot);
        // For inlined code the reference also names the function it was inlined into; for a
        // function's own code that field is 0. Inlined subroutine 7 inside function 3 gives the
        // key with the top bit set plus 7, and inlined_into 3.
        lines_[source.source_file_uid][source.line_no].push_back(
            source_line_model_t::reference_t{key, inlined ? function : 0, slot});
    }

    void finish(std::optional<source_line_model_t>& result, const std::atomic<bool>& cancel,
                percent_progress_monitor_factory_t&) override {
        // Without a result the caller knows the walk was cut short, so a partly filled model is
        // never reported.
        if (cancel.load(std::memory_order_acquire)) {
            result.reset();
            return;
        }
        // The maps are ordered, so the lines of a file come out strictly ascending and without
        // duplicates. The report checks this order.
        for (auto& [file, lines] : lines_) {
            std::vector<source_line_model_t::line_t>& out = model_.files[file];
            for (auto& [line_no, references] : lines) {
                out.push_back(source_line_model_t::line_t{line_no, std::move(references)});
            }
        }
        for (auto& [key, function] : model_.functions) {
            // The same slot may have been added more than once; sorting first lets unique drop
            // every repeat, so slots 4, 2, 4 become 2, 4 and each counts once in the function
            // totals.
            std::sort(function.slots.begin(), function.slots.end());
            function.slots.erase(std::unique(function.slots.begin(), function.slots.end()), function.slots.end());
        }
        result = std::move(model_);
    }

private:
    // The functions are filled during the walk, the files not until finish.
    source_line_model_t model_;
    // Source file uid, then line number, then the references in the order they were added.
    std::map<std::uint64_t, std::map<std::uint32_t, std::vector<source_line_model_t::reference_t>>> lines_;
};

// Each image gets an equal share of the 100 percent, and done out of total fills that share. For
// image 1 of 4 with 1 of 2 files done, within is 100 / 8 = 12 and the start of the share is 25, so
// the result is 37. Capping done at total keeps the sum from passing 100.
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

// Strips spaces and control characters, which are all the bytes below '!'. The unsigned cast
// matters for UTF-8 text: where char is signed, its high bytes would compare as negative and be
// cut off too. The result is a view into the caller's text.
std::string_view trim_label(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) < '!') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) < '!') {
        text.remove_suffix(1);
    }
    return text;
}

std::vector<std::int64_t> as_signed(const std::vector<std::uint64_t>& values) {
    return std::vector<std::int64_t>(values.begin(), values.end());
}

}  // namespace

// An empty result means that the model was not finished, as happens when the flag is already set.
// The predicate chooses which instruction slots take part in the walk.
std::optional<source_line_model_t> build_source_line_model(const images::function_record_map_t& map,
                                                           const cancellation_predicate_t& cancelled,
                                                           percent_progress_monitor_factory_t& factory,
                                                           const std::function<bool(std::uint64_t)>& predicate) {
    // The walk polls a flag of its own; a capture cancelled before the walk
    // starts gives no model.
    const std::atomic<bool> cancel{cancelled.is_set()};
    std::optional<source_line_model_t> result;
    images::prepare_source_line_model<source_line_model_t>(
        map, result, cancel, factory, predicate,
        [](const images::function_record_map_t&) { return std::make_unique<model_builder_t>(); });
    return result;
}

bool summarise_source_lines(const code_listing_context_t& context, const cancellation_predicate_t& cancelled) {
    percent_progress_monitor_wrapper_t monitor;
    if (!context.options.print_results) {
        monitor = context.factory.create_monitor("Source line output generation");
    }
    const std::vector<per_insn_data_t>& entries = context.samples.per_insn_data;
    // A null stream stands for no console output; the code below tests this pointer instead of the
    // option.
    std::ostream* console = context.options.print_results ? &context.console : nullptr;
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        const per_insn_data_t& entry = entries[j];
        const images::function_record_map_t* frm = context.find_image(entry.image);
        CORLITH_CHECK(frm != nullptr);
        // The model is built afresh for each image, from the slots that have samples in this
        // entry.
        const std::optional<source_line_model_t> model =
            build_source_line_model(*frm, cancelled, context.factory,
                                    [&entry](std::uint64_t slot) { return entry.slots.contains(slot); });
        // Stops at the first image without a model. CSV files of earlier images are already closed
        // and stay on disk.
        if (!model) {
            CORLITH_LOG(warn) << "Source line output stopped: no source line model for "
                              << images::image_display_name(frm->description(), true);
            monitor.complete();
            return false;
        }

        std::vector<std::uint64_t> file_keys;
        for (const auto& [key, lines] : model->files) {
            file_keys.push_back(key);
        }
        // Gives null for a key without a file record. The pointer refers to the record inside the
        // image's map, so no path is copied while sorting.
        const auto path_of = [frm](std::uint64_t key) -> const std::string* {
            const images::source_file_record_t* file = frm->find_source_file(key);
            return file != nullptr ? &file->path : nullptr;
        };
        // Orders files by path rather than by uid. Keys with equal paths keep the order in which
        // the model listed them, and a key without a record sorts as an empty path.
        std::stable_sort(file_keys.begin(), file_keys.end(), [&path_of](std::uint64_t a, std::uint64_t b) {
            const std::string* pa = path_of(a);
            const std::string* pb = path_of(b);
            return (pa != nullptr ? std::string_view(*pa) : std::string_view()) <
                   (pb != nullptr ? std::string_view(*pb) : std::string_view());
        });

        code_row_printer_t printer;
        printer.console = console;
        printer.labels = code_view_column_labels(context.columns, context.console_filter, context.include_device_name);
        printer.provider = &context.provider;
        output_file_stream_ptr_t file;
        // One CSV file per image, named after the capture, the group and the image, so it is
        // opened inside the image loop.
        if (!context.options.csv_path.empty()) {
            file = open_report_file(context.options.csv_path,
                                    image_file_name("sources", context.capture_name, context.group_name,
                                                    frm->description().image_name, frm->description().entry_name));
            printer.csv = file.get();
        }

        if (console != nullptr) {
            *console << '\t' << std::left << std::setw(8) << "Line No" << std::setw(0) << std::right
                     << "\tInlined\t";
        }
        if (printer.csv != nullptr) {
            *printer.csv << "\"File\",\"Line No\",\"Inlined\"";
        }
        // A column with an empty label gets no heading in either output. The console takes the
        // label with its padding, the CSV takes it trimmed and quoted.
        for (const std::string& label : printer.labels) {
            if (label.empty()) {
                continue;
            }
            if (console != nullptr) {
                *console << " | " << label;
            }
            if (printer.csv != nullptr) {
                *printer.csv << ',';
                write_quoted_csv_text(*printer.csv, trim_label(label));
            }
        }
        if (console != nullptr) {
            *console << "\t|| Functions\n\n";
        }
        if (printer.csv != nullptr) {
            // Each row ends with the functions the line's code was inlined
            // into, after the functions themselves.
            *printer.csv << ",\"Functions\",\"Inlined Into\"\n";
        }
        // The console header above ends with an empty line, so no further separator is due yet.
        bool last_blank = true;

        const std::size_t counters = context.samples.totals.size();
        for (std::uint64_t k = 0; k < file_keys.size(); ++k) {
            if (!context.options.print_results) {
                monitor.set_percent(progress_percent(j, entries.size(), k, file_keys.size()));
            }
            const auto found = model->files.find(file_keys[k]);
            if (found == model->files.end()) {
                continue;
            }
            const std::string* src_filename = path_of(file_keys[k]);
            // Every file that reaches the output must have a record, since its path is the heading
            // and the first CSV cell.
            CORLITH_CHECK(src_filename != nullptr);
            bool heading_pending = true;
            std::uint32_t last_line_no = 0;
            for (const source_line_model_t::line_t& line : found->second) {
                CORLITH_CHECK(last_line_no < line.line_no);
                last_line_no = line.line_no;

                std::vector<std::uint64_t> line_totals(counters, 0);
                std::vector<std::uint64_t> function_totals(counters, 0);
                std::set<std::uint64_t> functions;
                source_line_symbol_set_t function_set;
                source_line_symbol_set_t inlined_into_set;
                bool has_original_insns = false;
                bool has_inline_insns = false;
                bool line_has_values = false;
                for (const source_line_model_t::reference_t& reference : line.references) {
                    // The call stands to the left of ||, so it runs for every reference. With the
                    // operands swapped, the first hit would stop the summing and the line total
                    // would be too small.
                    line_has_values = accumulate_row_values(entry.slots, line_totals, reference.slot) || line_has_values;
                    const source_line_model_t::function_t& function = model->functions.at(reference.function);
                    functions.insert(reference.function);
                    collect_line_symbol(*frm, function_set, function.id, function.is_inlined);
                    if (function.is_inlined && reference.inlined_into != 0) {
                        collect_line_symbol(*frm, inlined_into_set, reference.inlined_into, false);
                    }
                    if (function.is_inlined) {
                        has_inline_insns = true;
                    } else {
                        has_original_insns = true;
                    }
                }
                // Lines without values are skipped before anything is written, so a file with no
                // such values gets no heading either.
                if (!line_has_values) {
                    continue;
                }
                bool function_total_has_values = false;
                // The set holds each function once, however many of its instructions lie on this
                // line. If slots 4 and 5 both belong to function 10, all slots of function 10 are
                // still added a single time.
                for (const std::uint64_t key : functions) {
                    for (const std::uint64_t slot : model->functions.at(key).slots) {
                        function_total_has_values =
                            accumulate_row_values(entry.slots, function_totals, slot) || function_total_has_values;
                    }
                }
                // Holds because the builder puts each slot of a line into its function's slots
                // too: a line with values implies a function with values.
                CORLITH_CHECK(function_total_has_values);
                CORLITH_CHECK(has_original_insns || has_inline_insns);
                // "B" marks a line with both a function's own code and inlined code, "I" one with
                // inlined code alone. Otherwise the CSV cell stays empty and the console shows
                // "-".
                const std::string_view marker = has_original_insns && has_inline_insns ? "B"
                                                : has_inline_insns                      ? "I"
                                                                                        : "";
                if (console != nullptr) {
                    if (heading_pending) {
                        if (!last_blank) {
                            *console << '\n';
                        }
                        *console << *src_filename << "\n\n";
                    }
                    *console << '\t' << std::left << std::setw(8) << line.line_no << std::setw(0) << '\t'
                             << std::setw(7) << (marker.empty() ? std::string_view("-") : marker) << std::setw(0)
                             << std::right << '\t';
                }
                // Cleared after the first printed line, so the path appears once per file.
                heading_pending = false;
                if (printer.csv != nullptr) {
                    write_quoted_csv_text(*printer.csv, *src_filename);
                    *printer.csv << ',' << line.line_no << ',' << marker;
                }
                const std::vector<std::int64_t> totals = as_signed(function_totals);
                const std::vector<std::int64_t> row = as_signed(line_totals);
                print_value_cells(printer, totals, row);
                print_symbol_list_cell(printer, function_set);
                if (printer.csv != nullptr) {
                    *printer.csv << ',';
                }
                print_symbol_list_cell(printer, inlined_into_set);
                if (console != nullptr) {
                    *console << '\n';
                }
                if (printer.csv != nullptr) {
                    *printer.csv << '\n';
                }
                last_blank = false;
            }
            // Separates a file's rows from what follows; a file that printed no rows adds no empty
            // line.
            if (console != nullptr && !last_blank) {
                *console << '\n';
            }
            last_blank = true;
        }
        if (file) {
            file->close();
        }
    }
    monitor.complete();
    return true;
}

}  // namespace corlith::analysis::report
