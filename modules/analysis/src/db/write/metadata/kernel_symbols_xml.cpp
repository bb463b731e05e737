/*
 * Streams kernel symbols as compact XML straight into a printer, without building a document tree.
 * Creation opens the kallsyms root and leaves it open, each write call adds one complete vm
 * element inside it, and saving closes the root and writes the text to kernel-symbols.xml.
 */
#include "analysis/db/write/metadata/kernel_symbols_xml.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "analysis/db/write/process/database_side_xml.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

// The text is what printing the equivalent document tree compactly gives.
std::unique_ptr<kernel_symbols_xml_document_t> create_kernel_symbols_xml_document() {
    auto writer = std::make_unique<kernel_symbols_xml_document_t>();
    writer->printer.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    writer->printer.OpenElement("kallsyms", true);
    writer->printer.PushAttribute("version", 1);
    return writer;
}

void write_kernel_symbols_element(kernel_symbols_xml_document_t& writer, vm_uid_t vm,
                                  const std::vector<ds::lnx::kallsyms_entry_t>& entries) {
    // Once saving has closed the root, another vm would land outside it, so this call fails
    // instead.
    CORLITH_CHECK(!writer.closed);
    tinyxml2::XMLPrinter& printer = writer.printer;
    printer.OpenElement("vm", true);
    printer.PushAttribute("id", static_cast<std::uint64_t>(to_underlying_type(vm)));
    for (const ds::lnx::kallsyms_entry_t& entry : entries) {
        // Symbols of other types are skipped, but the vm element is written even when no symbol
        // remains.
        if (!ds::lnx::is_code_symbol_type(entry.type)) {
            continue;
        }
        printer.OpenElement("symbol", true);
        if (!entry.module.empty()) {
            printer.PushAttribute("module", entry.module.c_str());
        }
        printer.PushAttribute("name", entry.symbol.c_str());
        const std::array<char, 2> type{entry.type, '\0'};
        printer.PushAttribute("type", type.data());
        // The longest text is "0x", 16 hex digits and the terminator, 19 characters in all.
        std::array<char, 24> address{};
        std::snprintf(address.data(), address.size(), "0x%llx", static_cast<unsigned long long>(entry.start_address));
        printer.PushAttribute("address", address.data());
        printer.CloseElement(true);
    }
    printer.CloseElement(true);
}

void save_kernel_symbols_xml(kernel_symbols_xml_document_t& writer, const std::filesystem::path& directory) {
    // The flag makes a second save write the same text instead of closing the root twice.
    if (!writer.closed) {
        writer.printer.CloseElement(true);
        writer.closed = true;
    }
    save_database_side_text(
        std::string_view(writer.printer.CStr(), static_cast<std::size_t>(writer.printer.CStrSize() - 1)), directory,
        "kernel-symbols.xml");
}

}  // namespace corlith::analysis::db::write
