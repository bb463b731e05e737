#pragma once

// The writer of a database's "kernel-symbols.xml".

#include <filesystem>
#include <memory>
#include <vector>

#include <tinyxml2.h>

#include "core/types/strong_ids.h"
#include "data-source/linux/kallsyms_entry.h"

namespace corlith::analysis::db::write {

/// The "kernel-symbols.xml" document under construction, printed as it is
/// written: a kernel's symbol list is large, and a document tree of it would
/// take several times the memory of its text.
struct kernel_symbols_xml_document_t {
    tinyxml2::XMLPrinter printer{nullptr, true};
    /// Whether the root has been closed (by a save).
    bool closed = false;
};

/// A document holding the root "kallsyms" with "version" 1.
[[nodiscard]] std::unique_ptr<kernel_symbols_xml_document_t> create_kernel_symbols_xml_document();

/// Appends one "vm" element for `vm` with a "symbol" per entry of type T, t, W
/// or w, in the given order; other entries are skipped.
void write_kernel_symbols_element(kernel_symbols_xml_document_t& writer, vm_uid_t vm,
                                  const std::vector<ds::lnx::kallsyms_entry_t>& entries);

/// Saves the document as "kernel-symbols.xml" in `directory` (compact,
/// atomically). No element can be written after it.
void save_kernel_symbols_xml(kernel_symbols_xml_document_t& writer, const std::filesystem::path& directory);

}  // namespace corlith::analysis::db::write
