#include "analysis/db/write/metadata/kernel_symbols_xml.h"

#include <array>
#include <cstdio>

#include "analysis/db/write/process/database_side_xml.h"

namespace corlith::analysis::db::write {

namespace {

bool is_code_symbol(ds::lnx::kallsyms_entry_type_t type) {
    return type == 'T' || type == 't' || type == 'W' || type == 'w';
}

}  // namespace

std::unique_ptr<kernel_symbols_xml_document_t> create_kernel_symbols_xml_document() {
    auto writer = std::make_unique<kernel_symbols_xml_document_t>();
    writer->root = writer->document.NewElement("kallsyms");
    writer->root->SetAttribute("version", 1);
    writer->document.InsertFirstChild(writer->root);
    return writer;
}

void write_kernel_symbols_element(kernel_symbols_xml_document_t& writer, vm_uid_t vm,
                                  const std::vector<ds::lnx::kallsyms_entry_t>& entries) {
    tinyxml2::XMLElement* element = writer.root->InsertNewChildElement("vm");
    element->SetAttribute("id", to_underlying_type(vm));
    for (const ds::lnx::kallsyms_entry_t& entry : entries) {
        if (!is_code_symbol(entry.type)) {
            continue;
        }
        tinyxml2::XMLElement* symbol = element->InsertNewChildElement("symbol");
        if (!entry.module.empty()) {
            symbol->SetAttribute("module", entry.module.c_str());
        }
        symbol->SetAttribute("name", entry.symbol.c_str());
        const std::array<char, 2> type{entry.type, '\0'};
        symbol->SetAttribute("type", type.data());
        std::array<char, 24> address{};
        std::snprintf(address.data(), address.size(), "0x%llx", static_cast<unsigned long long>(entry.start_address));
        symbol->SetAttribute("address", address.data());
    }
}

void save_kernel_symbols_xml(kernel_symbols_xml_document_t& writer, const std::filesystem::path& directory) {
    save_database_side_xml(writer.document, directory, "kernel-symbols.xml");
}

}  // namespace corlith::analysis::db::write
