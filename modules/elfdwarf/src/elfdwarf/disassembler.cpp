/*
 * Builds a set of LLVM machine-code objects for a target triple and uses it to decode a byte range
 * one instruction at a time. Creation yields either a complete set or null, and fills a table of
 * two modes, each a decoder with its matching subtarget. A cursor picks one mode and borrows its
 * pointers from the disassembler, which must outlive it; each step decodes at the cursor and moves
 * it on. All cursors of one disassembler share its printer and its instruction analysis, whose
 * state is reset whenever a cursor is made, so finish one walk before starting the next.
 */
#include "elfdwarf/disassembler.h"

#include <llvm/ADT/ArrayRef.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrAnalysis.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCObjectFileInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/TargetParser/Triple.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/assertion.h"

namespace corlith::elfdwarf {
namespace {

// Big-endian and 32-bit-pointer variants count as well; a match adds the extension list to the
// requested features.
bool is_aarch64(const llvm::Triple& triple) {
    switch (triple.getArch()) {
        case llvm::Triple::aarch64:
        case llvm::Triple::aarch64_be:
        case llvm::Triple::aarch64_32:
            return true;
        default:
            return false;
    }
}

// Arm and Thumb triples are treated alike, because either one leads to the same two-mode table.
bool is_aarch32(const llvm::Triple& triple) {
    switch (triple.getArch()) {
        case llvm::Triple::arm:
        case llvm::Triple::armeb:
        case llvm::Triple::thumb:
        case llvm::Triple::thumbeb:
            return true;
        default:
            return false;
    }
}

// The features of `requested` that the target's feature table knows, joined
// into one feature string. LLVM prints a complaint on the standard error for
// every unknown name; dropping them here keeps start-up quiet.
std::string known_feature_string(const llvm::Target& target, const llvm::Triple& triple,
                                 const std::vector<std::string>& requested) {
    // Created with no CPU and no features, just to read the target's feature table. If it cannot
    // be made, the known set stays empty and every requested feature is dropped.
    std::unique_ptr<llvm::MCSubtargetInfo> probe(target.createMCSubtargetInfo(triple, "", ""));
    std::unordered_set<std::string> known;
    if (probe != nullptr) {
        for (const auto& feature : probe->getAllProcessorFeatures()) {
            known.emplace(feature.Key);
        }
    }
    std::string joined;
    for (const std::string& feature : requested) {
        // An entry needs a sign and at least one more character, and the table is searched without
        // the sign. On AArch64, {"+neon", "neon", "+no-such-feature"} comes out as "+neon".
        if (feature.size() < 2 || (feature[0] != '+' && feature[0] != '-') || !known.contains(feature.substr(1))) {
            continue;
        }
        if (!joined.empty()) {
            joined += ',';
        }
        joined += feature;
    }
    return joined;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& aarch64_disassembler_features() {
    static const std::vector<std::string> features = [] {
        const char* const names[] = {
            "v9.5a",        "aes",          "altnzcv",      "am",           "amvs",         "b16b16",
            "bf16",         "brbe",         "bti",          "ccdp",         "ccidx",        "ccpp",
            "chk",          "clrbhb",       "complxnum",    "cpa",          "crc",          "cssc",
            "d128",         "dit",          "dotprod",      "ecv",          "ete",          "f32mm",
            "f64mm",        "faminmax",     "fgt",          "flagm",        "fp16fml",      "fp8",
            "fp8dot2",      "fp8dot4",      "fp8fma",       "fp-armv8",     "fpmr",         "fptoint",
            "fullfp16",     "hbc",          "hcx",          "i8mm",         "ite",          "jsconv",
            "lor",          "ls64",         "lse",          "lse128",       "lse2",         "lut",
            "mops",         "mpam",         "mte",          "neon",         "nmi",          "nv",
            "pan",          "pan-rwv",      "pauth",        "pauth-lr",     "perfmon",      "predres",
            "rand",         "ras",          "rasv2",        "rcpc",         "rcpc3",        "rcpc-immo",
            "rdm",          "rme",          "sb",           "sel2",         "sha2",         "sha3",
            "sm4",          "sme",          "sme2p1",       "sme-f16f16",   "sme-f64f64",   "sme-f8f16",
            "sme-f8f32",    "sme-fa64",     "sme-i16i64",   "sme-lutv2",    "spe",          "specres2",
            "specrestrict", "spe-eef",      "ssbs",         "ssve-fp8dot2", "ssve-fp8dot4", "ssve-fp8fma",
            "sve",          "sve2",         "sve2-aes",     "sve2-bitperm", "sve2-sha3",    "sve2-sm4",
            "the",          "tlbiw",        "tlb-rmi",      "tme",          "tracev8.4",    "trbe",
            "uaops",        "vh",           "wfxt",         "xs",
        };
        std::vector<std::string> list;
        for (const char* name : names) {
            list.push_back(std::string("+") + name);
        }
        return list;
    }();
    return features;
}

disassembler_t::disassembler_t() = default;
// Defined here, where the LLVM headers make the owned types complete, as deleting them through
// unique_ptr requires.
disassembler_t::~disassembler_t() = default;

// The range test comes first so that a mode of 2 or more gives false and never indexes the table.
// False is also the answer for a mode the target lacks, such as mode 1 on x86.
bool disassembler_t::has_mode(unsigned mode) const noexcept {
    return mode < 2 && modes_[mode].disassembler != nullptr && modes_[mode].subtarget != nullptr;
}

// Returns null when the target is unknown or a required part cannot be made; whatever was built by
// then is freed with the result. The parts are made in order of dependency, since later ones take
// references or pointers to earlier ones.
std::unique_ptr<disassembler_t> create_disassembler(std::string_view triple_text,
                                                    const std::vector<std::string>& features, bool use_markup) {
    const llvm::Triple triple{llvm::StringRef(triple_text.data(), triple_text.size())};
    std::vector<std::string> requested = features;
    if (is_aarch64(triple)) {
        const auto& extra = aarch64_disassembler_features();
        // The extensions go after the caller's features. LLVM applies a feature string from left
        // to right, so a "+sve" from this list outweighs a "-sve" from the caller.
        requested.insert(requested.end(), extra.begin(), extra.end());
    }

    std::string error;
    // Finds registered targets only, so registration has to happen before the first call. The
    // error text is not passed on; the caller sees just null.
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, error);
    if (target == nullptr) {
        return nullptr;
    }
    auto result = std::make_unique<disassembler_t>();
    result->triple_ = std::string(triple_text);
    result->target_ = target;
    const std::string feature_string = known_feature_string(*target, triple, requested);

    result->subtarget_.reset(target->createMCSubtargetInfo(triple, "", feature_string));
    if (result->subtarget_ == nullptr) {
        return nullptr;
    }
    result->register_info_.reset(target->createMCRegInfo(triple));
    if (result->register_info_ == nullptr) {
        return nullptr;
    }
    const llvm::MCTargetOptions options;
    result->asm_info_.reset(target->createMCAsmInfo(*result->register_info_, triple, options));
    if (result->asm_info_ == nullptr) {
        return nullptr;
    }
    result->instr_info_.reset(target->createMCInstrInfo());
    if (result->instr_info_ == nullptr) {
        return nullptr;
    }
    // The context keeps the raw pointers it is given, so these three objects must live as long as
    // it does.
    result->context_ = std::make_unique<llvm::MCContext>(triple, result->asm_info_.get(), result->register_info_.get(),
                                                         result->subtarget_.get());
    // The two depend on each other: the object file info is made from the context and then handed
    // back to it, before a decoder uses the context.
    result->object_file_info_.reset(target->createMCObjectFileInfo(*result->context_, false, false));
    if (result->object_file_info_ == nullptr) {
        return nullptr;
    }
    result->context_->setObjectFileInfo(result->object_file_info_.get());
    result->disassembler_.reset(target->createMCDisassembler(*result->subtarget_, *result->context_));
    if (result->disassembler_ == nullptr) {
        return nullptr;
    }

    if (is_aarch32(triple)) {
        // M-profile cores execute T32 only. Mode 0 stays empty for them, and has_mode(0) is how a
        // caller finds out.
        if (result->subtarget_->checkFeatures("+mclass")) {
            result->modes_[1] = {result->subtarget_.get(), result->disassembler_.get()};
        } else {
            // The triple decides which state the first subtarget is in; the second one gets the
            // opposite. For an armv7a triple thumb is false and "+thumb-mode" is added, for a
            // thumbv7 triple "-thumb-mode".
            const bool thumb = result->subtarget_->checkFeatures("+thumb-mode");
            std::string alternate_features = feature_string;
            if (!alternate_features.empty()) {
                alternate_features += ',';
            }
            // Added at the end so that it overrides a thumb-mode entry among the requested
            // features.
            alternate_features += thumb ? "-thumb-mode" : "+thumb-mode";
            result->alternate_subtarget_.reset(target->createMCSubtargetInfo(triple, "", alternate_features));
            if (result->alternate_subtarget_ == nullptr) {
                return nullptr;
            }
            result->alternate_disassembler_.reset(
                target->createMCDisassembler(*result->alternate_subtarget_, *result->context_));
            if (result->alternate_disassembler_ == nullptr) {
                return nullptr;
            }
            const disassembler_t::mode_t primary{result->subtarget_.get(), result->disassembler_.get()};
            const disassembler_t::mode_t alternate{result->alternate_subtarget_.get(),
                                                   result->alternate_disassembler_.get()};
            // Index 0 means A32 and index 1 means T32 whichever of them the triple named, so
            // callers need not know which subtarget was made first.
            result->modes_[0] = thumb ? alternate : primary;
            result->modes_[1] = thumb ? primary : alternate;
        }
    } else {
        result->modes_[0] = {result->subtarget_.get(), result->disassembler_.get()};
    }

    // A target without an analysis still gets a disassembler here; make_disassembly_cursor is
    // where its presence is asserted.
    result->instr_analysis_.reset(target->createMCInstrAnalysis(result->instr_info_.get()));
    result->inst_printer_.reset(target->createMCInstPrinter(triple, result->asm_info_->getAssemblerDialect(),
                                                            *result->asm_info_, *result->instr_info_,
                                                            *result->register_info_));
    if (result->inst_printer_ == nullptr) {
        return nullptr;
    }
    // Branches print the address they lead to instead of the encoded distance: a 5-byte x86 call
    // at 0x1000 with distance 0x20 prints 0x1025. The calls below select the 0x prefix and keep
    // numbers from being replaced by labels.
    result->inst_printer_->setPrintBranchImmAsAddress(true);
    result->inst_printer_->setPrintImmHex(true);
    result->inst_printer_->setPrintHexStyle(llvm::HexStyle::C);
    result->inst_printer_->setSymbolizeOperands(false);
    result->inst_printer_->setUseMarkup(use_markup);
    result->inst_printer_->setMCInstrAnalysis(result->instr_analysis_.get());
    result->is_x86_ = triple.isX86();
    return result;
}

// Taking the pointer by value ends the caller's ownership; a null pointer is accepted.
void destroy_disassembler(std::unique_ptr<disassembler_t> disassembler) noexcept {
    disassembler.reset();
}

// The byte range is borrowed, not copied, and has to stay in place for the cursor and for the
// instructions read from it. The mode must be one that has_mode accepts.
disassembly_cursor_t make_disassembly_cursor(disassembler_t& owner, const std::uint8_t* bytes, std::uint64_t length,
                                             std::uint64_t address, unsigned mode) {
    // Must precede the table accesses below, which index by mode.
    CORLITH_CHECK(mode < 2);
    const llvm::MCDisassembler* disassembler = owner.modes_[mode].disassembler;
    const llvm::MCSubtargetInfo* subtarget = owner.modes_[mode].subtarget;
    llvm::MCInstPrinter* inst_printer = owner.inst_printer_.get();
    llvm::MCInstrAnalysis* instr_analysis = owner.instr_analysis_.get();
    CORLITH_CHECK(disassembler != nullptr);
    CORLITH_CHECK(subtarget != nullptr);
    CORLITH_CHECK(inst_printer != nullptr);
    CORLITH_CHECK(instr_analysis != nullptr);
    // Drops what an earlier walk left behind, so that it cannot influence the targets computed in
    // this one.
    instr_analysis->resetState();
    disassembly_cursor_t cursor;
    cursor.address = address;
    cursor.bytes = bytes;
    cursor.remaining = length;
    cursor.disassembler = disassembler;
    cursor.subtarget = subtarget;
    cursor.inst_printer = inst_printer;
    cursor.instr_analysis = instr_analysis;
    cursor.is_x86 = owner.is_x86_;
    return cursor;
}

// Each returned instruction covers at least one byte, so a loop over this function ends. Bytes
// that do not decode come back with their position and length, but with valid unset and no text;
// an empty optional means the walk is over.
std::optional<disassembled_instruction_t> next_instruction(disassembly_cursor_t& cursor) {
    if (cursor.remaining == 0) {
        return std::nullopt;
    }
    const llvm::ArrayRef<std::uint8_t> bytes(cursor.bytes, cursor.remaining);
    llvm::MCInst inst;
    std::uint64_t size = 0;
    const llvm::MCDisassembler::DecodeStatus status =
        cursor.disassembler->getInstruction(inst, size, bytes, cursor.address, llvm::nulls());
    // The decoder may fail without consuming anything. The target then suggests how far to skip,
    // cut to what is left: a suggestion of 4 with 2 bytes remaining skips 2.
    if (size == 0) {
        size = std::min<std::uint64_t>(cursor.disassembler->suggestBytesToSkip(bytes, 0), cursor.remaining);
        if (size == 0) {
            // No progress is possible, so the cursor is cleared; left in place, it would meet the
            // same bytes again.
            cursor = disassembly_cursor_t{};
            return std::nullopt;
        }
    }
    // The remaining count is unsigned and would wrap around if a size beyond the end were
    // subtracted.
    size = std::min(size, cursor.remaining);
    // Taken before the cursor moves, since printing and target evaluation need the instruction's
    // own start.
    const std::uint64_t address = cursor.address;
    const std::uint8_t* start = cursor.bytes;
    cursor.address += size;
    cursor.bytes += size;
    cursor.remaining -= size;

    disassembled_instruction_t result;
    result.bytes = start;
    result.length = size;
    // A SoftFail status does not end here: such an instruction is printed and counts as valid.
    // After a real failure the tracked state no longer describes the code that follows, hence the
    // reset.
    if (status == llvm::MCDisassembler::Fail) {
        cursor.instr_analysis->resetState();
        return result;
    }
    {
        llvm::raw_string_ostream out(result.text);
        // The x86 printer adds the encoded distance to the address it receives, which must be that
        // of the next instruction: 0x1000 + 5 + 0x20 = 0x1025. Other targets get the instruction's
        // own address.
        cursor.inst_printer->printInst(&inst, cursor.is_x86 ? address + size : address, "", *cursor.subtarget, out);
    }
    std::uint64_t target = 0;
    // A branch target is preferred; the address of a memory operand, such as a RIP-relative one on
    // x86, is tried when there is none. If neither can be computed, has_target is left unset.
    if (cursor.instr_analysis->evaluateBranch(inst, address, size, target)) {
        result.has_target = true;
        result.target = target;
    } else if (const auto memory = cursor.instr_analysis->evaluateMemoryOperandAddress(inst, cursor.subtarget,
                                                                                         address, size)) {
        result.has_target = true;
        result.target = *memory;
    }
    // Comes after the evaluation, so that a target is computed from the instructions before this
    // one.
    cursor.instr_analysis->updateState(inst, address);
    result.valid = true;
    return result;
}

}  // namespace corlith::elfdwarf
