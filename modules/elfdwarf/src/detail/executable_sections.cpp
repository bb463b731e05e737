#include "elfdwarf/detail/executable_sections.h"

#include <map>
#include <string>
#include <utility>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/TargetParser/SubtargetFeature.h>

namespace corlith::elfdwarf::detail {

namespace {

bool is_aarch32(llvm::Triple::ArchType arch) {
    return arch == llvm::Triple::arm || arch == llvm::Triple::armeb || arch == llvm::Triple::thumb ||
           arch == llvm::Triple::thumbeb;
}

bool is_aarch64(llvm::Triple::ArchType arch) {
    return arch == llvm::Triple::aarch64 || arch == llvm::Triple::aarch64_be || arch == llvm::Triple::aarch64_32;
}

template <typename T>
std::unique_ptr<T> require(T* created, const char* message, const image_file_t& image) {
    if (created == nullptr) {
        throw exception_t(message, image.display_path());
    }
    return std::unique_ptr<T>(created);
}

}  // namespace

bool is_relocatable_kernel_module(const image_file_t& image) {
    const std::string name = image.display_path().filename().string();
    if (!name.ends_with(".ko") || image.object == nullptr) {
        return false;
    }
    const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(image.object.get());
    return elf != nullptr && elf->getEType() == llvm::ELF::ET_REL;
}

valid_sections_t get_valid_sections(const image_file_t& image, bool is_kernel_module) {
    std::map<std::uint64_t, std::pair<section_record_t, bool>> by_address;
    for (const llvm::object::SectionRef& section : image.object->sections()) {
        auto name = section.getName();
        if (!name) {
            llvm::consumeError(name.takeError());
            continue;
        }
        if (section.getSize() == 0) {
            continue;
        }
        const bool is_text = *name == ".text";
        if (is_kernel_module && !is_text) {
            continue;
        }
        const llvm::object::ELFSectionRef elf(section);
        if ((elf.getFlags() & llvm::ELF::SHF_EXECINSTR) == 0) {
            continue;
        }
        const auto found = by_address.find(section.getAddress());
        if (found == by_address.end()) {
            by_address.emplace(section.getAddress(), std::pair{section_record_t(image, section), is_text});
        } else if (!found->second.second) {
            found->second = std::pair{section_record_t(image, section), is_text};
        }
    }
    valid_sections_t sections;
    for (const auto& [address, entry] : by_address) {
        sections.emplace(entry.first.section.getIndex(), entry.first);
    }
    return sections;
}

basic_architecture_t get_basic_architecture(const llvm::object::ObjectFile& object) {
    const llvm::Triple::ArchType arch = object.getArch();
    if (is_aarch32(arch)) {
        return basic_architecture_t::aarch32;
    }
    if (is_aarch64(arch)) {
        return basic_architecture_t::aarch64;
    }
    if (arch == llvm::Triple::x86_64) {
        return basic_architecture_t::x86_64;
    }
    return basic_architecture_t::other;
}

// Members go in reverse order: the disassemblers and the context before the
// subtargets and the register and assembler information they refer to.
target_properties_t::~target_properties_t() = default;

target_properties_t get_target_properties(const image_file_t& image) {
    const llvm::object::ObjectFile& object = *image.object;
    target_properties_t target;
    target.architecture = get_basic_architecture(object);
    target.triple = object.makeTriple();

    auto features = object.getFeatures();
    if (!features) {
        throw exception_t(llvm::toString(features.takeError()), image.display_path());
    }
    const std::vector<std::string> feature_list = features->getFeatures();

    std::string error;
    const llvm::Target* llvm_target = llvm::TargetRegistry::lookupTarget(target.triple, error);
    if (llvm_target == nullptr) {
        throw exception_t("Failed to find target: " + error, image.display_path());
    }

    target.register_info = require(llvm_target->createMCRegInfo(target.triple), "Could not create MCRegisterInfo", image);
    const llvm::MCTargetOptions options;
    target.asm_info = require(llvm_target->createMCAsmInfo(*target.register_info, target.triple, options),
                              "Could not create MCAsmInfo", image);
    target.instr_info = require(llvm_target->createMCInstrInfo(), "Could not create MCInstrInfo", image);
    target.instr_analysis = require(llvm_target->createMCInstrAnalysis(target.instr_info.get()),
                                    "Could not create MCInstrAnalysis", image);

    const auto join = [](const std::vector<std::string>& list) {
        llvm::SubtargetFeatures joined;
        for (const std::string& feature : list) {
            joined.AddFeature(feature);
        }
        return joined.getString();
    };
    target.subtarget_info = require(llvm_target->createMCSubtargetInfo(target.triple, "", join(feature_list)),
                                    "Could not create MCSubtargetInfo", image);

    target.context = std::make_unique<llvm::MCContext>(target.triple, target.asm_info.get(),
                                                       target.register_info.get(), target.subtarget_info.get(),
                                                       nullptr, nullptr, true);
    target.object_file_info.reset(llvm_target->createMCObjectFileInfo(*target.context, false, false));
    if (target.object_file_info == nullptr) {
        throw exception_t("Could not create MCObjectFileInfo", image.display_path());
    }
    target.context->setObjectFileInfo(target.object_file_info.get());

    std::unique_ptr<const llvm::MCDisassembler> disassembler = require(
        llvm_target->createMCDisassembler(*target.subtarget_info, *target.context), "Could not create MCDisassembler",
        image);

    if (!is_aarch32(target.triple.getArch())) {
        target.disassemblers[0] = std::move(disassembler);
        target.a32_default = true;
    } else if (target.subtarget_info->checkFeatures("+mclass")) {
        target.disassemblers[1] = std::move(disassembler);
        target.a32_default = false;
    } else {
        const bool thumb_state = target.subtarget_info->checkFeatures("+thumb-mode");
        target.disassemblers[thumb_state ? 1 : 0] = std::move(disassembler);
        target.a32_default = !thumb_state;
        std::vector<std::string> other_features = feature_list;
        other_features.emplace_back(thumb_state ? "-thumb-mode" : "+thumb-mode");
        target.second_subtarget_info =
            require(llvm_target->createMCSubtargetInfo(target.triple, "", join(other_features)),
                    "Could not create MCSubtargetInfo", image);
        target.disassemblers[thumb_state ? 0 : 1] =
            require(llvm_target->createMCDisassembler(*target.second_subtarget_info, *target.context),
                    "Could not create MCDisassembler", image);
    }
    return target;
}

instruction_family_t get_default_family(const target_properties_t& target) {
    const llvm::Triple::ArchType arch = target.triple.getArch();
    if (is_aarch64(arch)) {
        return instruction_family_t::a64;
    }
    if (is_aarch32(arch)) {
        return target.a32_default ? instruction_family_t::a32 : instruction_family_t::t32;
    }
    return instruction_family_t::unknown;
}

}  // namespace corlith::elfdwarf::detail
