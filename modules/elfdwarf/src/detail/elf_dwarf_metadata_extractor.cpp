#include "elfdwarf/detail/elf_dwarf_metadata_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/Error.h>

#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"
#include "core/logging/log.h"
#include "elfdwarf/detail/extractor_utils.h"
#include "elfdwarf/detail/large_stack.h"
#include "elfdwarf/detail/write_behind.h"
#include "elfdwarf/image_hash.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::elfdwarf::detail {

namespace {

using analysis::images::image_symbol_t;

void check_cancelled(const std::function<bool()>& cancelled) {
    if (cancelled()) {
        throw cancel_exception_t();
    }
}

template <typename ELFT>
std::optional<std::uint64_t> file_offset_from_program_headers(const llvm::object::ObjectFile& object,
                                                              std::uint64_t section_address, std::uint64_t address) {
    const auto* elf = llvm::cast<llvm::object::ELFObjectFile<ELFT>>(&object);
    auto headers = elf->getELFFile().program_headers();
    if (!headers) {
        throw exception_t(llvm::toString(headers.takeError()), {});
    }
    for (const auto& header : *headers) {
        const std::uint64_t start = header.p_vaddr;
        if (start <= section_address && section_address - start < header.p_memsz) {
            return header.p_offset + address - start;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> file_offset_without_contents(const image_file_t& image, std::uint64_t section_address,
                                                          std::uint64_t address) {
    switch (image.elf_kind) {
        case elf_kind_t::elf64le:
            return file_offset_from_program_headers<llvm::object::ELF64LE>(*image.object, section_address, address);
        case elf_kind_t::elf64be:
            return file_offset_from_program_headers<llvm::object::ELF64BE>(*image.object, section_address, address);
        case elf_kind_t::elf32le:
            return file_offset_from_program_headers<llvm::object::ELF32LE>(*image.object, section_address, address);
        case elf_kind_t::elf32be:
            return file_offset_from_program_headers<llvm::object::ELF32BE>(*image.object, section_address, address);
    }
    CORLITH_FAIL("Unhandled ELF file format");
}

/// The file offset a function record is stored with: a function in a
/// section without file contents takes it from the program headers.
std::uint64_t function_file_offset(const image_file_t& image, const symbol_record_t& record) {
    const llvm::object::ELFSectionRef section(record.section.section);
    if ((section.getType() & 1U) != 0) {
        return record.file_offset;
    }
    return file_offset_without_contents(image, record.section.section.getAddress(), record.address)
        .value_or(record.file_offset);
}

/// The address ranges of the functions holding a reached file offset, in
/// the extents the extraction gives them: those whose code is walked.
std::vector<address_range_t> walked_function_ranges(const image_file_t& image, const extracted_symbols_t& symbols,
                                                    std::span<const fde_record_t> fdes,
                                                    const valid_sections_t& valid_sections,
                                                    std::span<const std::uint64_t> reached,
                                                    const std::function<bool()>& cancelled) {
    std::vector<address_range_t> ranges;
    process_function_extents(
        symbols.symbols, fdes, valid_sections,
        [&](const symbol_record_t& record, std::uint64_t size, std::vector<analysis::images::symbol_names_t>,
            const fde_record_t*) {
            if (size != 0 && analysis::images::reaches_range(reached, function_file_offset(image, record), size)) {
                ranges.push_back({record.address, record.address + size});
            }
        },
        [&cancelled] { check_cancelled(cancelled); });
    return ranges;
}

/// The addresses of the reached file offsets that fall in a section with
/// contents, ascending: where the frame entries of reached code are.
std::vector<std::uint64_t> reached_addresses_of(const image_file_t& image, std::span<const std::uint64_t> offsets) {
    std::vector<std::uint64_t> addresses;
    for (const llvm::object::SectionRef& section_ref : image.object->sections()) {
        const llvm::object::ELFSectionRef section(section_ref);
        if ((section.getFlags() & llvm::ELF::SHF_ALLOC) == 0 || section.getType() == llvm::ELF::SHT_NOBITS ||
            section.getSize() == 0) {
            continue;
        }
        const std::uint64_t start = section.getOffset();
        const std::uint64_t size = section.getSize();
        for (auto it = std::lower_bound(offsets.begin(), offsets.end(), start);
             it != offsets.end() && *it - start < size; ++it) {
            addresses.push_back(section.getAddress() + (*it - start));
        }
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

/// The function's own source location (declaration line where known).
std::optional<source_line_t> function_source_location(function_extraction_context_t& context,
                                                      const symbol_record_t& record, std::uint64_t size) {
    line_entry_source_t& lines = context.lines;
    const std::uint64_t section_index = record.section.section.getIndex();
    // The reader's lookups walk the unit holding the address and its split
    // unit: a damaged one is left to the line list.
    llvm::DWARFCompileUnit* holder =
        lines.context != nullptr ? lines.context->getCompileUnitForCodeAddress(record.address) : nullptr;
    if (holder != nullptr && unit_and_split_unit_are_sound(context.inlines.checks, *holder)) {
        const llvm::object::SectionedAddress address{record.address, section_index};
        const llvm::DILineInfoSpecifier specifier(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                                  llvm::DILineInfoSpecifier::FunctionNameKind::None);
        const llvm::DIInliningInfo inlining = lines.context->getInliningInfoForAddress(address, specifier);
        std::optional<llvm::DILineInfo> info;
        if (inlining.getNumberOfFrames() > 0) {
            info = inlining.getFrame(inlining.getNumberOfFrames() - 1);
        } else {
            info = lines.context->getLineInfoForAddress(address, specifier);
        }
        if (info) {
            const std::uint32_t line = info->StartLine != 0 ? info->StartLine : info->Line;
            std::string name = forward_slashes(info->FileName);
            if (line != 0 && !name.empty()) {
                const std::uint64_t uid = source_file_uid(*lines.sources, std::move(name));
                if (uid != 0) {
                    return source_line_t{uid, line};
                }
            }
        }
    }
    if (lines.prepared) {
        const line_entry_t* entry = find_line_entry(lines, record.address);
        if (entry != nullptr && entry->end - record.address <= size) {
            return source_line_t{entry->source_file_uid, entry->line};
        }
        return std::nullopt;
    }
    if (lines.context != nullptr) {
        llvm::DWARFContext& dwarf = *lines.context;
        llvm::DWARFUnit* unit = nullptr;
        if (dwarf.getNumCompileUnits() == 1) {
            unit = dwarf.compile_units().begin()->get();
        } else {
            unit = dwarf.getCompileUnitForCodeAddress(record.address);
        }
        const auto* table = unit != nullptr ? dwarf.getLineTableForUnit(unit) : nullptr;
        if (table != nullptr) {
            const std::uint32_t row_index = table->lookupAddress({record.address, section_index});
            if (row_index != table->UnknownRowIndex) {
                const auto& row = table->Rows[row_index];
                std::string name;
                std::uint64_t uid = 0;
                const char* compilation_dir = unit->getCompilationDir();
                if (table->getFileNameByIndex(row.File, compilation_dir != nullptr ? compilation_dir : "",
                                              llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name)) {
                    uid = source_file_uid(*lines.sources, forward_slashes(std::move(name)));
                }
                return source_line_t{uid, row.Line};
            }
        }
    }
    return std::nullopt;
}

/// Appends fragments encoded on several threads to the image's writer in
/// their order: the thread that finishes the first one not yet appended
/// appends it and every finished one after it, outside the lock. The first
/// failure in that order ends the appending and is kept; what comes before
/// it is appended, as a single writer would have written it.
class ordered_appender_t {
public:
    using fragment_t = std::unique_ptr<analysis::images::image_metadata_writer_t>;

    /// `appended(index)` runs on the appending thread after the fragment of
    /// `index` is appended.
    explicit ordered_appender_t(analysis::images::image_metadata_writer_t& writer,
                                std::function<void(std::size_t)> appended = {})
        : writer_(writer), after_append_(std::move(appended)) {}

    /// A fragment to be handed in: the storage of those already appended is
    /// reused.
    [[nodiscard]] fragment_t make_fragment(analysis::images::symbol_offset_t opcodes_offset) {
        return analysis::images::image_metadata_writer_t::make_fragment(opcodes_offset, storage_);
    }

    /// Hands in the fragment of `index` (each index from 0 once), or its
    /// failure, and appends what can be appended unless another thread is.
    void done(std::size_t index, fragment_t fragment, std::exception_ptr error) {
        std::unique_lock lock(mutex_);
        waiting_.emplace(index, slot_t{std::move(fragment), std::move(error)});
        if (appending_) {
            return;
        }
        appending_ = true;
        for (auto next = waiting_.find(appended_); !failure_ && next != waiting_.end();
             next = waiting_.find(appended_)) {
            slot_t slot = std::move(next->second);
            waiting_.erase(next);
            lock.unlock();
            std::exception_ptr error_of_slot = std::move(slot.error);
            if (!error_of_slot) {
                try {
                    writer_.append_fragment(*slot.fragment);
                    if (after_append_) {
                        after_append_(appended_);
                    }
                } catch (...) {
                    error_of_slot = std::current_exception();
                }
            }
            analysis::images::image_metadata_writer_t::recycle_fragment(std::move(slot.fragment), storage_);
            lock.lock();
            if (error_of_slot) {
                failure_ = std::move(error_of_slot);
            } else {
                ++appended_;
            }
            appended_changed_.notify_all();
        }
        appending_ = false;
    }

    /// Waits until fewer than `behind` indices below `count` are not yet
    /// appended, or a failure is kept; gives the failure.
    std::exception_ptr wait(std::size_t count, std::size_t behind = 0) {
        std::unique_lock lock(mutex_);
        appended_changed_.wait(lock, [&] { return failure_ || appended_ + behind >= count; });
        return failure_;
    }

private:
    struct slot_t {
        fragment_t fragment;
        std::exception_ptr error;
    };

    analysis::images::image_metadata_writer_t& writer_;
    std::function<void(std::size_t)> after_append_;
    analysis::images::fragment_storage_pool_t storage_;
    std::mutex mutex_;
    std::condition_variable appended_changed_;
    /// Under `mutex_`: the finished indices not yet appended; how many are;
    /// whether a thread is appending; the first failure in order.
    std::map<std::size_t, slot_t> waiting_;
    std::size_t appended_ = 0;
    bool appending_ = false;
    std::exception_ptr failure_;
};

/// Writes prepared functions through fragments encoded by worker threads, in
/// chunks of consecutive functions, and appends the fragments to the image's
/// writer in function order: the files are the bytes a single writer would
/// have written. The workers append, so the caller only prepares functions.
/// Chunks in flight are bounded, so memory does not grow with the image.
/// Workers, up to `workers`, are started as chunks wait with none of them
/// free: an image whose reached functions fill one chunk runs on one.
class parallel_function_writer_t {
public:
    /// The most functions in one chunk.
    static constexpr std::size_t chunk_functions = 2048;

    /// A chunk closes at the first function that brings its code to
    /// `chunk_code_bytes`.
    parallel_function_writer_t(analysis::images::image_metadata_writer_t& writer, const image_file_t& image,
                               instruction_family_t default_family, mapping_symbol_map_t& mapping_symbols,
                               line_entry_source_t& lines, std::size_t workers, std::uint64_t chunk_code_bytes)
        : chunk_code_bytes_(std::max<std::uint64_t>(1, chunk_code_bytes)),
          appender_(writer),
          image_(image),
          default_family_(default_family),
          mapping_symbols_(mapping_symbols),
          lines_(lines),
          window_(workers + 2),
          next_offset_(writer.opcodes_end()),
          most_workers_(std::max<std::size_t>(1, workers)) {
        if (!start_worker()) {
            stop();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for the function writer");
        }
    }

    parallel_function_writer_t(const parallel_function_writer_t&) = delete;
    parallel_function_writer_t& operator=(const parallel_function_writer_t&) = delete;
    ~parallel_function_writer_t() { stop(); }

    void add(prepared_function_t function) {
        if (!open_) {
            open_ = std::make_unique<chunk_t>();
            open_->index = submitted_;
            open_->opcodes_offset = next_offset_;
            open_->line_cursor = function.line_cursor;
            open_->functions.reserve(first_chunk_capacity);
        }
        next_offset_ += function.symbol.size;
        open_->code_bytes += function.symbol.size;
        open_->functions.push_back(std::move(function));
        if (open_->code_bytes >= chunk_code_bytes_ || open_->functions.size() >= chunk_functions) {
            submit();
        }
    }

    /// Whether a chunk failed: its failure is the first in function order.
    [[nodiscard]] bool chunk_failed() const noexcept { return chunk_failed_; }

    /// Writes every chunk; the first failure of a chunk is raised here, in
    /// function order.
    void finish() {
        submit();
        raise(appender_.wait(submitted_));
    }

private:
    /// The room a chunk's list starts with: most chunks of a large image
    /// close on the code they hold well before `chunk_functions`.
    static constexpr std::size_t first_chunk_capacity = 256;

    struct chunk_t {
        std::size_t index = 0;
        std::vector<prepared_function_t> functions;
        std::uint64_t code_bytes = 0;
        analysis::images::symbol_offset_t opcodes_offset = 0;
        std::size_t line_cursor = 0;
    };

    void submit() {
        if (!open_) {
            return;
        }
        bool another_worker = false;
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(open_));
            another_worker = queue_.size() > free_workers_ && workers_.size() < most_workers_;
        }
        ++submitted_;
        work_ready_.notify_one();
        if (another_worker) {
            // Fewer workers than asked for when no more can start: those
            // running take every chunk.
            if (!start_worker()) {
                most_workers_ = workers_.size();
            }
        }
        raise(appender_.wait(submitted_, window_));
    }

    /// Starts one more worker, counted free until it takes a chunk; false
    /// when no thread could be had for it.
    bool start_worker() {
        {
            const std::lock_guard lock(mutex_);
            ++free_workers_;
        }
        workers_.push_back(std::make_unique<helper_threads_t>(1, [this] { work(); }));
        if (workers_.back()->threads() == 1) {
            return true;
        }
        // Its body runs only if a thread comes free before the writer stops;
        // it stays counted, as it would take a chunk then.
        return false;
    }

    /// Raises the first failure in function order, once.
    void raise(const std::exception_ptr& failure) {
        if (failure && !chunk_failed_) {
            chunk_failed_ = true;
            std::rethrow_exception(failure);
        }
    }

    void work() {
        // The target is made for the first chunk the worker takes: a worker
        // that takes none (an image of a few chunks) makes none.
        std::optional<target_properties_t> target;
        std::exception_ptr setup_error;
        bool set_up = false;
        function_write_state_t state;
        state.default_family = default_family_;
        state.mapping_symbols = &mapping_symbols_;
        state.lines = &lines_;
        state.own_cursors = true;
        while (true) {
            std::unique_ptr<chunk_t> chunk;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    return;
                }
                chunk = std::move(queue_.front());
                queue_.pop_front();
                --free_workers_;
            }
            if (!set_up) {
                set_up = true;
                try {
                    target.emplace(get_target_properties(image_));
                    state.disassembler = target->disassemblers[target->a32_default ? 0 : 1].get();
                } catch (...) {
                    setup_error = std::current_exception();
                }
            }
            ordered_appender_t::fragment_t fragment;
            std::exception_ptr error;
            try {
                if (setup_error) {
                    std::rethrow_exception(setup_error);
                }
                CORLITH_CHECK(state.disassembler != nullptr);
                state.line_cursor = chunk->line_cursor;
                state.mapping_cursors.clear();
                fragment = appender_.make_fragment(chunk->opcodes_offset);
                for (prepared_function_t& function : chunk->functions) {
                    take_symbol_names(function);
                    write_prepared_function(function, state, *fragment);
                }
                fragment->finish();
            } catch (...) {
                error = std::current_exception();
            }
            const std::size_t index = chunk->index;
            chunk.reset();
            appender_.done(index, std::move(fragment), std::move(error));
            const std::lock_guard lock(mutex_);
            ++free_workers_;
        }
    }

    void stop() noexcept {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (const std::unique_ptr<helper_threads_t>& worker : workers_) {
            worker->join();
        }
    }

    std::uint64_t chunk_code_bytes_;
    ordered_appender_t appender_;
    const image_file_t& image_;
    instruction_family_t default_family_;
    mapping_symbol_map_t& mapping_symbols_;
    line_entry_source_t& lines_;
    std::size_t window_;
    analysis::images::symbol_offset_t next_offset_;
    std::unique_ptr<chunk_t> open_;
    /// The caller's own: how many chunks it submitted; whether it raised a
    /// chunk's failure.
    std::size_t submitted_ = 0;
    bool chunk_failed_ = false;
    std::mutex mutex_;
    /// Under `mutex_`: the submitted chunks no worker has taken.
    std::deque<std::unique_ptr<chunk_t>> queue_;
    std::condition_variable work_ready_;
    bool stopping_ = false;
    /// Under `mutex_`: the workers started that hold no chunk.
    std::size_t free_workers_ = 0;
    /// The caller's own: the workers started, one thread each, and how many
    /// may be.
    std::vector<std::unique_ptr<helper_threads_t>> workers_;
    std::size_t most_workers_;
};

/// Writes the functions of an image whose debug information describes no
/// compilation unit on several threads from the start: nothing is then read
/// in function order, so stretches of the symbol list are prepared and
/// encoded side by side, each from the position a first walk took there,
/// and their fragments are appended in function order. The files are the
/// bytes a single writer writes; the first failure in function order is the
/// one raised, once every stretch before it is written.
///
/// A stretch closes at the first same-address run that brings its code to
/// `stretch_code_bytes`, and a stretch is begun only when at most
/// `workers` + 2 stretches before it are not yet appended: the fragments
/// held in memory (a few times the size of their code) stay a bounded
/// number of small ones, however large the image.
void write_functions_in_stretches(function_extraction_context_t& context, const image_file_t& image,
                                  std::span<const symbol_record_t> symbols, std::span<const fde_record_t> fdes,
                                  const valid_sections_t& valid_sections, std::size_t workers,
                                  std::uint64_t stretch_code_bytes, image_progress_t& progress,
                                  const std::function<bool()>& cancelled) {
    struct stretch_t {
        extent_position_t start;
        std::size_t stop = 0;
        analysis::images::symbol_offset_t opcodes_offset = 0;
        /// Same-address runs walked: the progress steps the stretch takes.
        std::size_t runs = 0;
    };
    analysis::images::image_metadata_writer_t& writer = context.writer;
    CORLITH_CHECK(context.lines.entries.empty() && context.inlines.subprograms.empty() &&
                  context.inlines.pending_units.empty());
    std::vector<stretch_t> stretches;
    {
        const std::uint64_t every = std::max<std::uint64_t>(1, stretch_code_bytes);
        analysis::images::symbol_offset_t offset = writer.opcodes_end();
        process_function_extents_between(
            symbols, fdes, valid_sections, {}, symbols.size(),
            [&offset](const symbol_record_t&, std::uint64_t size, std::vector<analysis::images::symbol_names_t>,
                      const fde_record_t*) { offset += size; },
            [&cancelled] { check_cancelled(cancelled); },
            [&](const extent_position_t& at) {
                if (stretches.empty() || offset - stretches.back().opcodes_offset >= every) {
                    stretch_t stretch;
                    stretch.start = at;
                    stretch.opcodes_offset = offset;
                    stretches.push_back(stretch);
                }
            });
    }
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        stretches[i].stop = i + 1 < stretches.size() ? stretches[i + 1].start.begin : symbols.size();
    }

    ordered_appender_t appender(writer, [&](std::size_t index) {
        for (std::size_t run = 0; run < stretches[index].runs; ++run) {
            progress.step();
        }
    });
    // Stretches after the first that failed are not begun; those before it
    // are finished.
    std::atomic<std::size_t> first_failed{stretches.size()};
    const std::size_t window = workers + 2;
    // The machine-code objects of the stretches not running: each thread
    // makes one for its first stretch and passes it on.
    std::mutex targets_mutex;
    std::vector<target_properties_t> idle_targets;
    fan_out_on_threads(stretches.size(), workers, [&](std::size_t index) {
        stretch_t& stretch = stretches[index];
        ordered_appender_t::fragment_t fragment;
        std::exception_ptr error;
        // The stretches before this one are all taken (in order), so the
        // earliest of them never waits here.
        const std::exception_ptr ahead = index >= window ? appender.wait(index + 1, window) : nullptr;
        if (!ahead && index < first_failed.load()) {
            std::optional<target_properties_t> kept;
            try {
                {
                    const std::lock_guard lock(targets_mutex);
                    if (!idle_targets.empty()) {
                        kept.emplace(std::move(idle_targets.back()));
                        idle_targets.pop_back();
                    }
                }
                if (!kept) {
                    kept.emplace(get_target_properties(image));
                }
                const target_properties_t& target = *kept;
                fragment = appender.make_fragment(stretch.opcodes_offset);
                // What the image's lines and inlines would give without
                // asking its debug reader, which is not for several threads.
                line_entry_source_t no_lines;
                no_lines.sources = context.lines.sources;
                no_lines.prepared = context.lines.prepared;
                inline_context_t no_inlines;
                no_inlines.sources = context.inlines.sources;
                no_inlines.names = context.inlines.names;
                function_extraction_context_t local{context.extractor, context.debug_path, context.mapping_symbols,
                                                    target,           no_lines,           no_inlines,
                                                    context.default_family, *fragment, context.reached};
                function_write_state_t state;
                state.disassembler = target.disassemblers[target.a32_default ? 0 : 1].get();
                CORLITH_CHECK(state.disassembler != nullptr);
                state.default_family = context.default_family;
                state.mapping_symbols = &context.mapping_symbols;
                state.lines = &context.lines;
                state.own_cursors = true;
                process_function_extents_between(
                    symbols, fdes, valid_sections, stretch.start, stretch.stop,
                    [&](const symbol_record_t& record, std::uint64_t size,
                        std::vector<analysis::images::symbol_names_t> aliases, const fde_record_t* fde) {
                        write_prepared_function(prepare_function_metadata(local, record, size, std::move(aliases), fde),
                                                state, *fragment);
                    },
                    [&] {
                        ++stretch.runs;
                        check_cancelled(cancelled);
                    });
                fragment->finish();
            } catch (...) {
                error = std::current_exception();
                std::size_t failed = first_failed.load();
                while (index < failed && !first_failed.compare_exchange_weak(failed, index)) {
                }
            }
            if (kept) {
                const std::lock_guard lock(targets_mutex);
                idle_targets.push_back(std::move(*kept));
            }
        } else {
            // Never appended: an earlier stretch's failure ends the appending.
            error = std::make_exception_ptr(cancel_exception_t());
        }
        appender.done(index, std::move(fragment), std::move(error));
    });
    if (const std::exception_ptr failure = appender.wait(stretches.size())) {
        std::rethrow_exception(failure);
    }
}

/// The image hash of a record's bytes. Bytes that are a whole regular file
/// are read from the file in blocks instead of through the mapping, where
/// hashing would leave every page of the file resident for the rest of the
/// extraction; anything else (a package entry, a copy, a file that changed
/// size or cannot be read) is hashed in memory.
/// With `stop` set the reading ends early and the result means nothing.
std::uint64_t hash_image_record(const image_file_t& image, const std::atomic<bool>* stop = nullptr) {
    if (image.data.empty() || !image.entry_name.empty() || image.container_offset != 0 || image.aligned_copy ||
        image.path.empty()) {
        return hash_image_bytes(image.data);
    }
    const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return hash_image_bytes(image.data);
    }
    struct close_t {
        int fd;
        ~close_t() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != image.data.size()) {
        return hash_image_bytes(image.data);
    }
    const std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
    if (state == nullptr || XXH64_reset(state.get(), analysis::images::image_hash_seed) != XXH_OK) {
        return hash_image_bytes(image.data);
    }
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    std::uint64_t done = 0;
    while (done < image.data.size()) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return 0;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), image.data.size() - done));
        const ::ssize_t got =
            lumetra::util::RetryOnEINTR([&] { return ::pread(fd, block.data(), want, static_cast<::off_t>(done)); });
        if (got <= 0) {
            return hash_image_bytes(image.data);
        }
        if (XXH64_update(state.get(), block.data(), static_cast<std::size_t>(got)) != XXH_OK) {
            return hash_image_bytes(image.data);
        }
        done += static_cast<std::uint64_t>(got);
    }
    return XXH64_digest(state.get());
}

std::size_t resolve_worker_count(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<eh_frame_section_t> find_eh_frame_section(const image_file_t& image, std::uint16_t elf_type) {
    if (elf_type != llvm::ELF::ET_EXEC && elf_type != llvm::ELF::ET_DYN) {
        return std::nullopt;
    }
    std::optional<eh_frame_section_t> found;
    for (const llvm::object::SectionRef& section : image.object->sections()) {
        llvm::Expected<llvm::StringRef> name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        if (*name != ".eh_frame") {
            continue;
        }
        if (found || llvm::object::ELFSectionRef(section).getType() == llvm::ELF::SHT_NOBITS) {
            return std::nullopt;
        }
        llvm::Expected<llvm::StringRef> contents = section.getContents();
        if (!contents) {
            llvm::consumeError(contents.takeError());
            return std::nullopt;
        }
        eh_frame_section_t eh_frame;
        eh_frame.contents = {reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size()};
        eh_frame.address = section.getAddress();
        eh_frame.arch = image.object->getArch();
        eh_frame.address_size = image.object->getBytesInAddress();
        eh_frame.little_endian = image.object->isLittleEndian();
        found = eh_frame;
    }
    return found;
}

image_kind_t classify_image_name(const std::filesystem::path& display_path) {
    const std::string name = display_path.filename().string();
    if (name.size() >= 7 && name.starts_with("vmlinux")) {
        return image_kind_t::kernel_image;
    }
    if (name.size() >= 4 && name.ends_with(".ko")) {
        return image_kind_t::kernel_module;
    }
    return image_kind_t::ordinary;
}

prepared_function_t prepare_function_metadata(function_extraction_context_t& context, const symbol_record_t& record,
                                              std::uint64_t size, std::vector<analysis::images::symbol_names_t> aliases,
                                              const fde_record_t* fde, bool names_later) {
    elf_dwarf_metadata_extractor_t& extractor = context.extractor;
    const target_properties_t& target = context.target;
    const llvm::MCDisassembler* disasm = target.disassemblers[target.a32_default ? 0 : 1].get();
    CORLITH_CHECK(disasm != nullptr);

    prepared_function_t function;
    const llvm::object::ELFSectionRef section(record.section.section);
    function.has_contents = (section.getType() & 1U) != 0;
    function.section_index = record.section.section.getIndex();
    function.is_thumb = record.is_thumb;
    function.fde = fde != nullptr && fde->start_address == record.address ? fde : nullptr;

    const std::uint64_t file_offset = function_file_offset(extractor.image, record);
    if (context.reached != nullptr) {
        function.walked = analysis::images::reaches_range(*context.reached, file_offset, size);
    }
    // The code of a function nothing reaches is written as zeros: its bytes
    // are not looked at.
    if (function.has_contents && function.walked) {
        llvm::Expected<llvm::StringRef> contents = record.section.section.getContents();
        if (!contents) {
            throw exception_t(llvm::toString(contents.takeError()), extractor.image.display_path());
        }
        const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(contents->data()),
                                              contents->size());
        const std::uint64_t n = record.section_offset;
        CORLITH_CHECK(n <= s.size());
        function.bytes = s.subspan(n, std::min<std::uint64_t>(s.size() - n, size));

        llvm::SymbolInfoTy info(record.address, record.name, record.type);
        std::uint64_t claimed = 0;
        llvm::Expected<bool> handled = disasm->onSymbolStart(
            info, claimed, llvm::ArrayRef<std::uint8_t>(function.bytes.data(), function.bytes.size()), record.address);
        if (!handled) {
            llvm::consumeError(handled.takeError());
        } else if (*handled) {
            function.prefix = std::min(claimed, size);
        }
    }

    // The inline tree is read only for code that is walked: no reader takes
    // it from anywhere else.
    if (context.inlines.has_debug_info && record.type == 5 && function.has_contents && function.walked) {
        function.inlines = extract_inlines(context.inlines, record.address, context.debug_path);
    }
    // The source location of a function nothing reaches is not looked up:
    // its unit's lines and entries are not read (a later run that reaches
    // it extracts the image again).
    const std::optional<source_line_t> source =
        function.walked ? function_source_location(context, record, size) : std::nullopt;
    function.line_cursor = context.lines.cursor;

    image_symbol_t& symbol = function.symbol;
    symbol.file_offset = file_offset;
    symbol.address = record.address;
    symbol.size = size;
    symbol.stack_frame_size = function.fde != nullptr ? function.fde->stack_frame_size : 0;
    if (names_later) {
        function.names_from = &record;
    } else {
        symbol.names = {record.name, record.unmangled_name};
    }
    symbol.aliases = std::move(aliases);
    symbol.source_line_mapping = source;
    return function;
}

void take_symbol_names(prepared_function_t& function) {
    if (function.names_from != nullptr) {
        function.symbol.names = {function.names_from->name, function.names_from->unmangled_name};
        function.names_from = nullptr;
    }
}

void write_prepared_function(const prepared_function_t& function, function_write_state_t& state,
                             analysis::images::image_metadata_writer_t& writer) {
    const image_symbol_t& symbol = function.symbol;
    const std::uint64_t size = symbol.size;
    if (!function.has_contents || !function.walked) {
        // A function nothing reaches is one region of unknown code, which no
        // reader takes bytes from: its code is not copied (a later run that
        // reaches it extracts the image again).
        writer.begin_symbol(symbol, analysis::images::zero_code_bytes_t(size));
        writer.begin_region(instruction_family_t::unknown, size);
        return;
    }
    std::span<const std::uint8_t> bytes = function.bytes;
    if (bytes.size() < size) {
        // The section ends before the function: the rest reads as zeros.
        state.buffer.assign(size, 0);
        std::copy(bytes.begin(), bytes.end(), state.buffer.begin());
        bytes = state.buffer;
        writer.begin_symbol(symbol, bytes);
    } else {
        // The section's bytes lie in the image, which outlasts the writing:
        // a fragment keeps where they are instead of a copy.
        writer.begin_symbol(symbol, analysis::images::lasting_code_bytes_t(bytes));
    }

    const auto mapping = state.mapping_symbols->find(function.section_index);
    mapping_symbols_t* mapping_symbols = mapping != state.mapping_symbols->end() ? &mapping->second : nullptr;

    function_walk_t walk;
    walk.address = symbol.address;
    walk.bytes = bytes;
    walk.mapping_symbols = mapping_symbols;
    walk.default_family = state.default_family;
    walk.is_thumb = function.is_thumb;
    walk.disassembler = state.disassembler;
    walk.prefix = function.prefix;
    walk.inlines = &function.inlines;
    walk.lines = state.lines->prepared ? state.lines : nullptr;
    walk.fde = function.fde;
    walk.function_source = symbol.source_line_mapping;
    if (state.own_cursors) {
        walk.line_cursor = &state.line_cursor;
        if (mapping_symbols != nullptr) {
            const auto [cursor, added] = state.mapping_cursors.try_emplace(function.section_index, 0);
            if (added) {
                // Entries at or before the function's start can be passed:
                // the walk looks for the last of them first.
                const auto& entries = mapping_symbols->entries;
                const auto after = std::upper_bound(
                    entries.begin(), entries.end(), symbol.address,
                    [](std::uint64_t address, const auto& entry) { return address < entry.first; });
                cursor->second = after == entries.begin() ? 0 : static_cast<std::size_t>(after - entries.begin()) - 1;
            }
            walk.mapping_cursor = &cursor->second;
        }
    }
    writer_region_sink_t sink(writer);
    walk_function(walk, sink);
}

void extract_function_metadata(function_extraction_context_t& context, const symbol_record_t& record,
                               std::uint64_t size, std::vector<analysis::images::symbol_names_t> aliases,
                               const fde_record_t* fde) {
    const prepared_function_t function = prepare_function_metadata(context, record, size, std::move(aliases), fde);
    const target_properties_t& target = context.target;
    function_write_state_t state;
    state.disassembler = target.disassemblers[target.a32_default ? 0 : 1].get();
    state.default_family = context.default_family;
    state.mapping_symbols = &context.mapping_symbols;
    state.lines = &context.lines;
    state.buffer = std::move(context.extractor.buffer);
    write_prepared_function(function, state, context.writer);
    context.extractor.buffer = std::move(state.buffer);
}

bool is_freestanding_image(const image_file_t& image, bool is_kernel_module) {
    const auto* elf = llvm::cast<llvm::object::ELFObjectFileBase>(image.object.get());
    llvm::Expected<std::uint64_t> start = elf->getStartAddress();
    if (!start) {
        throw exception_t(llvm::toString(start.takeError()), image.display_path());
    }
    const std::uint64_t entry = *start & ~std::uint64_t{1};
    bool entry_hit = false;
    bool interpreter = false;
    bool relocations = false;
    for (const llvm::object::SectionRef& section_ref : image.object->sections()) {
        const section_record_t record(image, section_ref);
        const llvm::object::ELFSectionRef section(record.section);
        if (section.getSize() == 0) {
            continue;
        }
        const bool executable = (section.getFlags() & llvm::ELF::SHF_EXECINSTR) != 0;
        llvm::Expected<llvm::StringRef> name = section.getName();
        const llvm::StringRef section_name = name ? *name : llvm::StringRef();
        if (!name) {
            llvm::consumeError(name.takeError());
        }
        if (is_kernel_module && executable && section_name != ".text") {
            continue;
        }
        if (executable) {
            if ((section.getFlags() & llvm::ELF::SHF_ALLOC) != 0 &&
                (section.getAddress() & ~std::uint64_t{1}) == entry) {
                entry_hit = true;
            }
            if (section_name.starts_with(".interp")) {
                interpreter = true;
            }
        } else if (section.getType() == llvm::ELF::SHT_REL || section.getType() == llvm::ELF::SHT_RELA) {
            relocations = true;
        }
    }
    return entry_hit && !interpreter && !relocations;
}

elf_dwarf_metadata_extractor_t::elf_dwarf_metadata_extractor_t(image_file_t image_file,
                                                               std::optional<image_file_t> debug,
                                                               bool parse_debug, bool bare_metal)
    : image(std::move(image_file)),
      debug_file(std::move(debug)),
      parse_debug_contexts(parse_debug),
      bare_metal_capture(bare_metal) {
    CORLITH_CHECK(image.object != nullptr);
    CORLITH_CHECK(!debug_file || debug_file->object != nullptr);
}

void elf_dwarf_metadata_extractor_t::run(analysis::images::warning_tracker_t& warnings, image_progress_t& progress,
                                         const std::function<bool()>& cancelled,
                                         const extraction_output_t& output) {
    run_with_large_stack([&] { run_stages(warnings, progress, cancelled, output); });
}

void elf_dwarf_metadata_extractor_t::run_stages(analysis::images::warning_tracker_t& warnings,
                                                image_progress_t& progress, const std::function<bool()>& cancelled,
                                                const extraction_output_t& output) {
    const std::filesystem::path display = image.display_path();
    const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(image.object.get());
    CORLITH_CHECK(elf != nullptr);
    const std::uint16_t elf_type = elf->getEType();
    if (elf_type != llvm::ELF::ET_REL && elf_type != llvm::ELF::ET_EXEC && elf_type != llvm::ELF::ET_DYN) {
        throw exception_t("Unknown ELF header type: " + std::to_string(elf_type), display);
    }
    const image_kind_t kind = classify_image_name(display);
    if (elf_type == llvm::ELF::ET_REL && kind != image_kind_t::kernel_module) {
        throw exception_t("Only kernel modules can be rel layout, all others must be EXEC/DYN", {});
    }
    const bool is_kernel_module = kind == image_kind_t::kernel_module && elf_type == llvm::ELF::ET_REL;
    const bool absolute_addresses =
        kind != image_kind_t::ordinary || (bare_metal_capture && is_freestanding_image(image, is_kernel_module));

    CORLITH_LOG(debug) << "Getting valid sections for image " << display;
    const valid_sections_t valid_sections = get_valid_sections(image, is_kernel_module);

    CORLITH_LOG(debug) << "Getting target properties for image " << display;
    const target_properties_t target = get_target_properties(image);
    const basic_architecture_t architecture = target.architecture;
    const instruction_family_t default_family = get_default_family(target);

    CORLITH_LOG(debug) << "Processing PLT for image " << display;
    const plt_section_and_symbols plt = get_plt_section_and_symbols(image, target, is_kernel_module);

    // The readers come first: the debug sections they read with every unit
    // are inflated while the symbols are extracted.
    CORLITH_LOG(debug) << "Parsing debug contexts for image " << display;
    debug_contexts_t contexts;
    if (parse_debug_contexts) {
        contexts = create_debug_contexts(image, debug_file ? &*debug_file : nullptr, warnings, split_package);
    }
    const auto check_debug_errors = [&contexts] {
        if (contexts.errors) {
            contexts.errors->check();
        }
    };

    // The hashes of the image files read each file once more: that runs
    // while the image is extracted. A run that ends early stops the reading
    // instead of waiting for it.
    struct background_hashes_t {
        std::atomic<bool> stop{false};
        std::future<std::pair<std::uint64_t, std::uint64_t>> result;
        ~background_hashes_t() {
            stop = true;
            if (result.valid()) {
                result.wait();
            }
        }
    } file_hashes;
    file_hashes.result = std::async(std::launch::async, [this, &stop = file_hashes.stop] {
        return std::pair{hash_image_record(image, &stop), debug_file ? hash_image_record(*debug_file, &stop) : 0};
    });

    // Kernel images and images at absolute addresses are looked up by
    // address, not by the file offsets the capture's frames give: their
    // functions are all walked.
    restricted = reached_file_offsets.has_value() && kind == image_kind_t::ordinary && !absolute_addresses;
    std::vector<std::uint64_t> reached_addresses;
    if (restricted) {
        reached_addresses = reached_addresses_of(image, *reached_file_offsets);
    }
    CORLITH_LOG(debug) << "Extracting symbols for image " << display;
    extracted_symbols_t symbols = extract_symbols(image, debug_file ? *debug_file : image, valid_sections, plt,
                                                  is_kernel_module, cancelled, &progress,
                                                  resolve_worker_count(worker_count));
    progress.step();

    CORLITH_LOG(debug) << "Extracting inlines for image " << display;
    split_unit_search_t split_units;
    split_units.tracker = &warnings;
    split_units.directories = split_unit_directories;
    split_units.search_folders = split_unit_search_folders;
    for (const image_file_t* file : {&image, debug_file ? &*debug_file : nullptr}) {
        if (file != nullptr && file->entry_name.empty() && file->path.has_parent_path()) {
            split_units.directories.push_back(file->path.parent_path());
        }
    }
    split_units.consulted = &split_inputs;
    // Only the units of walked functions are read for their inlines; those
    // ".debug_aranges" puts no reached address in are not read at all.
    inline_context_t inlines =
        make_inline_context(contexts.debug.get(), sources, inline_names, cancelled, split_units, restricted,
                            resolve_worker_count(worker_count), restricted ? &reached_addresses : nullptr);
    if (!split_inputs.empty()) {
        // The package the readers took split units from, or would have.
        std::filesystem::path package = split_package;
        if (package.empty() && image.entry_name.empty() && !image.path.empty()) {
            package = image.path.string() + ".dwp";
        }
        if (!package.empty()) {
            split_inputs.emplace(package, hash_split_input(package));
        }
    }
    inlines.has_debug_info = contexts.debug != nullptr;
    check_debug_errors();
    progress.step();

    CORLITH_LOG(debug) << "Extracting FDEs for image " << display;
    std::vector<fde_record_t> fdes;
    if (contexts.image) {
        fdes = read_fde_table(*contexts.image, contexts.debug != contexts.image ? contexts.debug.get() : nullptr,
                              architecture, display, find_eh_frame_section(image, elf_type),
                              resolve_worker_count(worker_count), restricted ? &reached_addresses : nullptr);
        check_debug_errors();
    }

    // The extents of the functions walked in full, once the symbols and
    // the frame entries that give them are read: their bytes are what the
    // caller may count this extraction at from now on, and their units the
    // only ones whose lines are read. Found only when one of the two asks.
    const bool units_to_choose = contexts.debug && contexts.debug->getNumCompileUnits() != 0;
    std::optional<std::vector<address_range_t>> walked;
    if (restricted && (output.walk_known || units_to_choose)) {
        walked = walked_function_ranges(image, symbols, fdes, valid_sections, *reached_file_offsets, cancelled);
        if (output.walk_known) {
            std::uint64_t walked_bytes = 0;
            for (const address_range_t& range : *walked) {
                walked_bytes += range.end - range.start;
            }
            output.walk_known(walked_bytes);
        }
    }

    CORLITH_LOG(debug) << "Extracting line info for image " << display;
    line_entry_source_t lines;
    lines.sources = &sources;
    lines.context = contexts.debug.get();
    if (contexts.debug) {
        // Only the functions holding a reached offset read lines: the line
        // tables of the units their code is in are those decoded.
        std::optional<std::vector<llvm::DWARFUnit*>> units;
        if (walked && units_to_choose) {
            units = units_meeting_ranges(*contexts.debug, *walked);
        }
        lines.entries = extract_line_entries(*contexts.debug, sources, cancelled, units ? &*units : nullptr);
        lines.prepared = true;
        check_debug_errors();
    }
    progress.step();

    CORLITH_LOG(debug) << "Processing symbols for image " << display;
    add_mapping_symbol_warning(warnings, image, valid_sections, symbols.mapping_symbols, target);
    const std::optional<debug_identity_t> identity = read_debug_identity(image);

    analysis::images::image_metadata_header_t header;
    header.architecture = architecture;
    std::tie(header.image_hash, header.debug_file_hash) = file_hashes.result.get();
    header.target_triple = target.subtarget_info->getTargetTriple().str();
    header.target_features = target.subtarget_info->getFeatureString().str();
    header.container_offset = image.container_offset;
    header.image_size = image.data.size();
    if (identity) {
        header.build_id = identity->build_id;
    }
    header.absolute_addresses = absolute_addresses;
    header.debug_contexts_parsed = parse_debug_contexts;

    std::error_code error;
    std::filesystem::create_directories(output.metadata_dir, error);
    if (error && !std::filesystem::is_directory(output.metadata_dir)) {
        throw std::filesystem::filesystem_error("Cannot create the image metadata directory", output.metadata_dir,
                                                error);
    }
    std::shared_ptr<analysis::images::image_metadata_writer_t> writer = analysis::images::open_image_metadata_writer(
        output.metadata_dir / "functions.bin", output.metadata_dir / "opcodes.bin", header);
    if (output.writer != nullptr) {
        *output.writer = writer;
    }
    // The files of a large image are hundreds of megabytes: their write-out
    // runs alongside the extraction instead of all in the commit's flush.
    auto write_behind = std::make_unique<write_behind_t>(output.metadata_dir);

    function_extraction_context_t context{*this,
                                          debug_file ? debug_file->display_path() : display,
                                          symbols.mapping_symbols,
                                          target,
                                          lines,
                                          inlines,
                                          default_family,
                                          *writer};
    if (restricted) {
        context.reached = &*reached_file_offsets;
    }
    const auto after_run = [&] {
        check_debug_errors();
        progress.step();
        check_cancelled(cancelled);
    };
    const std::size_t workers = resolve_worker_count(worker_count);
    // Debug information that describes no compilation unit gives no lines
    // and no inlines: nothing is then read in function order.
    const bool no_units = !contexts.debug || (contexts.debug->getNumCompileUnits() == 0 &&
                                              contexts.debug->getNumDWOCompileUnits() == 0);
    if (workers > 1 && no_units) {
        // A stretch of a few chunks: fewer and larger fragments to append,
        // still a small part of a large image's output each.
        write_functions_in_stretches(context, image, symbols.symbols, fdes, valid_sections, workers,
                                     chunk_code_bytes * 4, progress, cancelled);
        check_debug_errors();
    } else if (workers <= 1) {
        process_function_extents(
            symbols.symbols, fdes, valid_sections,
            [&context](const symbol_record_t& record, std::uint64_t size,
                       std::vector<analysis::images::symbol_names_t> aliases, const fde_record_t* fde) {
                extract_function_metadata(context, record, size, std::move(aliases), fde);
            },
            after_run);
    } else {
        // The debug information is read here in function order; the walks and
        // the encoding run on the workers.
        parallel_function_writer_t parallel(*writer, image, default_family, symbols.mapping_symbols, lines, workers,
                                            chunk_code_bytes);
        const symbol_record_t* const listed_begin = symbols.symbols.data();
        const symbol_record_t* const listed_end = listed_begin + symbols.symbols.size();
        std::exception_ptr failure;
        try {
            process_function_extents(
                symbols.symbols, fdes, valid_sections,
                [&](const symbol_record_t& record, std::uint64_t size,
                    std::vector<analysis::images::symbol_names_t> aliases, const fde_record_t* fde) {
                    // The symbol list outlives the writing; a record made
                    // for call-frame-only code is a temporary.
                    const bool listed = std::less_equal<const symbol_record_t*>()(listed_begin, &record) &&
                                        std::less<const symbol_record_t*>()(&record, listed_end);
                    parallel.add(
                        prepare_function_metadata(context, record, size, std::move(aliases), fde, listed));
                },
                after_run);
        } catch (...) {
            failure = std::current_exception();
        }
        // The functions before a failure of the preparation are written
        // first: one of them failing is what a single writer would have
        // reported. A failed chunk is already the first failure.
        if (!failure || !parallel.chunk_failed()) {
            parallel.finish();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // The last write-out runs while the caller finishes the files.
    write_behind->finish_soon();
    if (output.write_behind != nullptr) {
        *output.write_behind = std::move(write_behind);
    }
    CORLITH_LOG(debug) << "Complete for image " << display;
}

}  // namespace corlith::elfdwarf::detail
