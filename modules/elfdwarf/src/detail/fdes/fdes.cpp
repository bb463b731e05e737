/*
 * Turns the call frame information of an ELF image into one table of code ranges with their unwind
 * rows, and answers lookups in that table. `read_fde_table` drives it: it collects ".debug_frame",
 * then ".eh_frame" through a reader that works on raw records in parallel, with LLVM's own section
 * parser as the fallback, and finally sorts and cleans the result. An entry's instructions are
 * first evaluated in a fixed-size state and handed to LLVM's unwind table when that declines; both
 * routes meet in `record_from_rows`. If a list of reached addresses is given, entries outside it
 * keep only their extent. The lookups at the end depend on the order and the non-overlap that the
 * cleaning step establishes.
 */
#include "elfdwarf/detail/fdes.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <unordered_map>

#include <llvm/DebugInfo/DWARF/LowLevel/DWARFUnwindTable.h>
#include <llvm/Support/Error.h>

#include "analysis/images/reached_image_offsets.h"
#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"
#include "elfdwarf/exception.h"

namespace corlith::elfdwarf::detail {

namespace {

using llvm::dwarf::UnwindLocation;
using type_t = frame_location_t::type_t;

struct register_slot_t {
    std::uint32_t reg;
    std::int64_t slot;
};

// True when the location is the sum itself. With a dereference, the value would have to be loaded
// from that address, which the register form of a frame location does not express.
bool is_register_plus_offset(const UnwindLocation& location) {
    return location.getLocation() == UnwindLocation::RegPlusOffset && !location.getDereference();
}

// Unspecified and Same both leave the caller's value in the register, so neither shows that it has
// been saved.
bool has_real_rule(const std::optional<UnwindLocation>& rule) {
    return rule && rule->getLocation() != UnwindLocation::Unspecified && rule->getLocation() != UnwindLocation::Same;
}

// A CFA given in another way, such as by an expression, becomes a default location instead of
// failing the row.
frame_location_t cfa_location(const UnwindLocation& cfa) {
    if (is_register_plus_offset(cfa)) {
        return {cfa.getOffset(), cfa.getRegister(), type_t::register_plus_offset};
    }
    return {};
}

// An LLVM `Expected` must have its error taken before it is destroyed; `toString` does that and
// supplies the text of the exception. A null section pointer is a valid result and is passed on.
const llvm::DWARFDebugFrame* unwrap_frame_section(llvm::Expected<const llvm::DWARFDebugFrame*> section,
                                                  const std::filesystem::path& image_path) {
    if (!section) {
        throw exception_t(llvm::toString(section.takeError()), image_path);
    }
    return *section;
}

// A missing section and one without entries count the same, so either lets the second file be
// used.
bool is_present(const llvm::DWARFDebugFrame* section) { return section != nullptr && !section->empty(); }

}  // namespace

// Translates one register rule. `slot` is the place, relative to the register the CFA is based on,
// where a frame record would hold this value. With the CFA at register+16, a value saved at CFA-16
// lands at 16-16=0 and matches slot 0, and one saved at CFA-8 lands at 8 and matches slot 8.
frame_location_t to_frame_location(const UnwindLocation& cfa, const std::optional<UnwindLocation>& rule,
                                   std::int64_t slot) {
    // No rule means the register still holds the caller's value, the same as an explicit Same
    // rule.
    if (!rule) {
        return {0, 0, type_t::same_value};
    }
    switch (rule->getLocation()) {
        case UnwindLocation::Unspecified:
        case UnwindLocation::Same:
            return {0, 0, type_t::same_value};
        case UnwindLocation::Undefined:
        case UnwindLocation::DWARFExpr:
        case UnwindLocation::Constant:
            // These have no register-and-offset form, so the caller gets a default location.
            return {};
        case UnwindLocation::CFAPlusOffset: {
            const std::int64_t offset = rule->getOffset();
            if (rule->getDereference()) {
                // A CFA that is not register plus offset counts as 0 here, so the rule's own
                // offset is compared with the slot.
                const std::int64_t cfa_offset = is_register_plus_offset(cfa) ? cfa.getOffset() : 0;
                // The stored offset stays relative to the CFA in both outcomes; only the type
                // tells whether the place matches the frame record.
                return {offset, 0,
                        cfa_offset + offset == slot ? type_t::saved_in_frame_record : type_t::saved_at_cfa_offset};
            }
            // Without a dereference the value is the CFA plus an offset, so both sums fold into
            // one: a CFA of register 7 plus 16 and a rule of CFA-16 give register 7 plus 0.
            if (is_register_plus_offset(cfa)) {
                return {offset + cfa.getOffset(), cfa.getRegister(), type_t::register_plus_offset};
            }
            return {};
        }
        case UnwindLocation::RegPlusOffset:
            if (!rule->getDereference()) {
                return {rule->getOffset(), rule->getRegister(), type_t::register_plus_offset};
            }
            return {};
    }
    // The switch has no default and every case returns, so this is reached only by a value outside
    // the enumeration.
    CORLITH_FAIL("Unexpected llvm::dwarf::UnwindLocation::Location");
}

namespace {

/// The registers whose rules become the columns of a row, by architecture.
struct tracked_registers_t {
    // Entries from `count` onwards are padding; a 0 there does not mean register 0.
    std::array<std::uint32_t, 3> numbers{};
    std::size_t count = 0;
};

// The order here is a contract with `record_from_rows`, which reads the rules by column. Column 0
// becomes the frame pointer; on aarch32 column 1 is the alternate frame pointer and column 2 the
// return address, elsewhere column 1 is the return address. Reordering one side alone would mix
// them up.
tracked_registers_t tracked_registers(basic_architecture_t architecture) {
    switch (architecture) {
        case basic_architecture_t::aarch64:
            return {{29, 30, 0}, 2};
        case basic_architecture_t::aarch32:
            return {{11, 7, 14}, 3};
        case basic_architecture_t::x86_64:
            return {{6, 16, 0}, 2};
        case basic_architecture_t::other:
            break;
    }
    // With a count of 0, rows of other architectures carry no register rules.
    return {};
}

/// A register or CFA rule without a DWARF expression: what the common call
/// frame instructions produce, held without allocating.
struct plain_location_t {
    UnwindLocation::Location kind = UnwindLocation::Unspecified;
    std::uint32_t reg = llvm::dwarf::InvalidRegisterNumber;
    std::int32_t offset = 0;
    bool dereference = false;
};

// Lets rows from the plain evaluation pass through the same conversion as LLVM's rows. The "At"
// forms mean saved at that address, the "Is" forms mean the value is that sum.
UnwindLocation to_unwind_location(const plain_location_t& location) {
    switch (location.kind) {
        case UnwindLocation::Undefined:
            return UnwindLocation::createUndefined();
        case UnwindLocation::Same:
            return UnwindLocation::createSame();
        case UnwindLocation::CFAPlusOffset:
            return location.dereference ? UnwindLocation::createAtCFAPlusOffset(location.offset)
                                        : UnwindLocation::createIsCFAPlusOffset(location.offset);
        case UnwindLocation::RegPlusOffset:
            return location.dereference ? UnwindLocation::createAtRegisterPlusOffset(location.reg, location.offset)
                                        : UnwindLocation::createIsRegisterPlusOffset(location.reg, location.offset);
        case UnwindLocation::Constant:
            return UnwindLocation::createIsConstant(location.offset);
        case UnwindLocation::Unspecified:
        case UnwindLocation::DWARFExpr:
            // The plain evaluation does not produce expressions, as it gives up on such
            // instructions.
            break;
    }
    return UnwindLocation::createUnspecified();
}

/// One row of the plain evaluation: the CFA rule and the rules of the
/// tracked registers, in the order of `tracked_registers_t`.
struct plain_row_t {
    std::uint64_t address = 0;
    plain_location_t cfa;
    // An empty element means the register has no rule. Columns past the tracked count also stay
    // empty.
    std::array<std::optional<plain_location_t>, 3> rules;
};

/// The CFA rule and every register rule, as LLVM's unwind table keeps them
/// (a register has a rule or none), in a fixed number of slots.
struct plain_state_t {
    // A rule for a 33rd distinct register does not fit; `set` then reports false and the entry
    // goes to LLVM instead.
    static constexpr std::size_t max_rules = 32;
    plain_location_t cfa;
    // Only the first `count` elements are in use, with at most one per register and in no
    // particular order.
    std::array<std::pair<std::uint32_t, plain_location_t>, max_rules> rules{};
    std::size_t count = 0;

    [[nodiscard]] const plain_location_t* find(std::uint32_t reg) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (rules[i].first == reg) {
                return &rules[i].second;
            }
        }
        return nullptr;
    }
    /// False when the slots are full.
    [[nodiscard]] bool set(std::uint32_t reg, const plain_location_t& location) {
        // An existing rule is replaced first, so changing a register still works when all slots
        // are taken.
        for (std::size_t i = 0; i < count; ++i) {
            if (rules[i].first == reg) {
                rules[i].second = location;
                return true;
            }
        }
        if (count == max_rules) {
            return false;
        }
        rules[count++] = {reg, location};
        return true;
    }
    void remove(std::uint32_t reg) {
        for (std::size_t i = 0; i < count; ++i) {
            if (rules[i].first == reg) {
                // Fills the hole with the last rule, so removal does not shift the others. With
                // three rules, removing slot 0 moves slot 2 there and leaves two. A register
                // without a rule is ignored.
                rules[i] = rules[--count];
                return;
            }
        }
    }
};

/// The row of `state` at `address`.
plain_row_t row_of(const plain_state_t& state, std::uint64_t address, const tracked_registers_t& tracked) {
    plain_row_t row;
    row.address = address;
    row.cfa = state.cfa;
    for (std::size_t i = 0; i < tracked.count; ++i) {
        // Registers without a rule leave their column empty, which later reads as an unchanged
        // value.
        if (const plain_location_t* rule = state.find(tracked.numbers[i])) {
            row.rules[i] = *rule;
        }
    }
    return row;
}

template <typename T>
bool take(llvm::Expected<T> value, T& out) {
    if (!value) {
        // LLVM errors must be handled before they are destroyed. The details are dropped because
        // the caller only needs to know that LLVM has to take over; `out` keeps its old value.
        llvm::consumeError(value.takeError());
        return false;
    }
    out = *value;
    return true;
}

/// Runs the call frame instructions of `program` over `state` as LLVM's
/// row parser does, appending a row at each advance. False for anything the
/// plain evaluation does not take (DWARF expressions, set_loc, address
/// spaces, return address signing, register windows, any error, more rules
/// than the slots): the caller then asks LLVM for the whole table, which
/// gives the same rows or the same failure.
bool evaluate_plain(const llvm::dwarf::CFIProgram& program, plain_state_t& state, std::uint64_t& address,
                    const plain_state_t* initial, const tracked_registers_t& tracked, std::vector<plain_row_t>& rows,
                    std::vector<plain_state_t>& remembered) {
    // Each program remembers states of its own: a state the common entry
    // remembered cannot be restored by the entry's instructions.
    remembered.clear();
    // Copies the state as it stands, so later instructions do not alter rows already added.
    const auto push_row = [&] { rows.push_back(row_of(state, address, tracked)); };
    const auto set_rule = [&](std::uint64_t reg, UnwindLocation::Location kind, std::uint32_t base,
                              std::int64_t offset, bool dereference) {
        return state.set(static_cast<std::uint32_t>(reg),
                         {kind, base, static_cast<std::int32_t>(offset), dereference});
    };
    for (const llvm::dwarf::CFIProgram::Instruction& instruction : program) {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::int64_t offset = 0;
        switch (instruction.Opcode) {
            case llvm::dwarf::DW_CFA_advance_loc:
            case llvm::dwarf::DW_CFA_advance_loc1:
            case llvm::dwarf::DW_CFA_advance_loc2:
            case llvm::dwarf::DW_CFA_advance_loc4:
                // The row is added before the address moves, because it describes the code from
                // the old address up to the new one. For an entry at 0x1000 that advances by 1 and
                // then changes the CFA offset, the first row is at 0x1000 and the changed one at
                // 0x1001.
                push_row();
                // LLVM's operand reader already applies the code and data alignment factors of the
                // common entry, so nothing in this switch scales its operands again.
                if (!take(instruction.getOperandAsUnsigned(program, 0), first)) {
                    return false;
                }
                address += first;
                break;
            case llvm::dwarf::DW_CFA_restore:
            case llvm::dwarf::DW_CFA_restore_extended: {
                // `initial` is null while the common entry's own instructions run. There is no
                // earlier state to go back to then, so a restore is declined.
                if (initial == nullptr || !take(instruction.getOperandAsUnsigned(program, 0), first)) {
                    return false;
                }
                const auto reg = static_cast<std::uint32_t>(first);
                if (const plain_location_t* rule = initial->find(reg)) {
                    if (!state.set(reg, *rule)) {
                        return false;
                    }
                } else {
                    // If the common entry gave this register no rule, restoring means having none
                    // again, not having a Same rule.
                    state.remove(reg);
                }
                break;
            }
            case llvm::dwarf::DW_CFA_offset:
            case llvm::dwarf::DW_CFA_offset_extended:
            case llvm::dwarf::DW_CFA_offset_extended_sf:
            case llvm::dwarf::DW_CFA_val_offset:
            case llvm::dwarf::DW_CFA_val_offset_sf: {
                // The offset forms say where the register is saved, the
                // value forms what its value is.
                const bool saved_at = instruction.Opcode != llvm::dwarf::DW_CFA_val_offset &&
                                      instruction.Opcode != llvm::dwarf::DW_CFA_val_offset_sf;
                // The conditions run left to right, so the rule is stored only after both operands
                // have been read.
                if (!take(instruction.getOperandAsUnsigned(program, 0), first) ||
                    !take(instruction.getOperandAsSigned(program, 1), offset) ||
                    !set_rule(first, UnwindLocation::CFAPlusOffset, llvm::dwarf::InvalidRegisterNumber, offset,
                              saved_at)) {
                    return false;
                }
                break;
            }
            case llvm::dwarf::DW_CFA_nop:
            // Padding and the argument size change neither the CFA nor a register rule.
            case llvm::dwarf::DW_CFA_GNU_args_size:
                break;
            case llvm::dwarf::DW_CFA_remember_state:
                // Saves a full copy, so nested remember and restore pairs unwind like a stack.
                remembered.push_back(state);
                break;
            case llvm::dwarf::DW_CFA_restore_state:
                // A restore without a matching remember is an error for LLVM to report.
                if (remembered.empty()) {
                    return false;
                }
                // The CFA and the register rules come back together.
                state = remembered.back();
                remembered.pop_back();
                break;
            case llvm::dwarf::DW_CFA_undefined:
            case llvm::dwarf::DW_CFA_same_value:
                if (!take(instruction.getOperandAsUnsigned(program, 0), first) ||
                    !set_rule(first,
                              instruction.Opcode == llvm::dwarf::DW_CFA_undefined ? UnwindLocation::Undefined
                                                                                   : UnwindLocation::Same,
                              llvm::dwarf::InvalidRegisterNumber, 0, false)) {
                    return false;
                }
                break;
            case llvm::dwarf::DW_CFA_register:
                // The value now lives in another register, which is that register plus 0 without a
                // dereference.
                if (!take(instruction.getOperandAsUnsigned(program, 0), first) ||
                    !take(instruction.getOperandAsUnsigned(program, 1), second) ||
                    !set_rule(first, UnwindLocation::RegPlusOffset, static_cast<std::uint32_t>(second), 0, false)) {
                    return false;
                }
                break;
            case llvm::dwarf::DW_CFA_def_cfa_register:
                if (!take(instruction.getOperandAsUnsigned(program, 0), first)) {
                    return false;
                }
                // Normally only the register changes and the offset stays: register 7 plus 16
                // becomes register 6 plus 16. Without an earlier register rule there is no offset
                // to keep, so it starts at 0.
                if (state.cfa.kind != UnwindLocation::RegPlusOffset) {
                    state.cfa = {UnwindLocation::RegPlusOffset, static_cast<std::uint32_t>(first), 0, false};
                } else {
                    state.cfa.reg = static_cast<std::uint32_t>(first);
                }
                break;
            case llvm::dwarf::DW_CFA_def_cfa_offset:
            case llvm::dwarf::DW_CFA_def_cfa_offset_sf:
                // An offset alone makes sense only on top of a CFA that already names a register.
                if (!take(instruction.getOperandAsSigned(program, 0), offset) ||
                    state.cfa.kind != UnwindLocation::RegPlusOffset) {
                    return false;
                }
                state.cfa.offset = static_cast<std::int32_t>(offset);
                break;
            case llvm::dwarf::DW_CFA_def_cfa:
            case llvm::dwarf::DW_CFA_def_cfa_sf:
                if (!take(instruction.getOperandAsUnsigned(program, 0), first) ||
                    !take(instruction.getOperandAsSigned(program, 1), offset)) {
                    return false;
                }
                state.cfa = {UnwindLocation::RegPlusOffset, static_cast<std::uint32_t>(first),
                             static_cast<std::int32_t>(offset), false};
                break;
            // Covers the expression forms among others. Rows added so far may remain in `rows`;
            // the caller must ignore them when false comes back.
            default:
                return false;
        }
    }
    return true;
}

/// The rows of a frame description entry as LLVM's unwind table has them
/// (the rows of the common entry's instructions, those of the entry's own,
/// then the last row when it has any rule), or nothing when the plain
/// evaluation does not take the entry.
bool plain_unwind_rows(const llvm::dwarf::FDE& fde, const tracked_registers_t& tracked,
                       std::vector<plain_row_t>& rows) {
    // Kept per thread so its memory is reused from entry to entry without sharing between workers.
    thread_local std::vector<plain_state_t> remembered;
    rows.clear();
    const llvm::dwarf::CIE* cie = fde.getLinkedCIE();
    // The common entry holds the starting rules and the alignment factors, so an entry without one
    // is left to LLVM.
    if (cie == nullptr) {
        return false;
    }
    plain_state_t state;
    std::uint64_t address = fde.getInitialLocation();
    if (!evaluate_plain(cie->cfis(), state, address, nullptr, tracked, rows, remembered)) {
        return false;
    }
    // Copied between the two programs, because restore instructions in the entry go back to the
    // rules the common entry set up. Taken later, it would include the entry's own changes.
    const plain_state_t initial = state;
    // State and address carry on from the common entry's run; they are not reset.
    if (!evaluate_plain(fde.cfis(), state, address, &initial, tracked, rows, remembered)) {
        return false;
    }
    // Rows are otherwise added only at an advance, so the rules in force after the last one need
    // this extra row. A state with no rule at all adds nothing.
    if (state.count != 0 || state.cfa.kind != UnwindLocation::Unspecified) {
        rows.push_back(row_of(state, address, tracked));
    }
    return true;
}

/// The record of an entry from its rows: `rows` is a range whose elements
/// `cfa_of` and `rule_of(row, column)` read.
template <typename Rows, typename CfaOf, typename RuleOf>
fde_record_t record_from_rows(const llvm::dwarf::FDE& fde, const Rows& rows, std::size_t row_count,
                              basic_architecture_t architecture, const CfaOf& cfa_of, const RuleOf& rule_of) {
    fde_record_t record;
    record.start_address = fde.getInitialLocation();
    record.size = fde.getAddressRange();
    bool monotone = true;
    std::uint32_t previous = 0;
    if (architecture != basic_architecture_t::other) {
        record.rows.reserve(row_count);
    }
    for (const auto& row : rows) {
        const UnwindLocation cfa = cfa_of(row);
        // Widened to 64 bits before taking the absolute value, since the most negative 32-bit
        // offset has no positive 32-bit counterpart.
        const auto m = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(cfa.getOffset())));
        // The frame size is the largest CFA offset over all rows: offsets 8, 16, 48, 8 give 48.
        record.stack_frame_size = std::max(record.stack_frame_size, m);
        // Turns false once an offset is smaller than the one before, as at the final 8 in 8, 16,
        // 48, 8. It decides whether the rows are sorted at the end.
        monotone = monotone && m >= previous;
        previous = m;
        // Without tracked registers there are no rows to build, but the extent and the frame size
        // above are still filled in.
        if (architecture == basic_architecture_t::other) {
            continue;
        }
        fde_row_t out;
        // Rows are stored relative to the start of the code, so address 0x1004 in an entry at
        // 0x1000 becomes offset 4. `row_at_offset` searches by this value.
        out.offset = row.address - record.start_address;
        out.cfa = cfa_location(cfa);
        // The last argument is the slot of the value in a frame record: the frame pointer comes
        // first at 0, and the return address follows one pointer later, at 8 or, on aarch32, at 4.
        switch (architecture) {
            case basic_architecture_t::aarch64:
                out.frame_pointer = to_frame_location(cfa, rule_of(row, 0), 0);
                out.return_address = to_frame_location(cfa, rule_of(row, 1), 8);
                break;
            case basic_architecture_t::aarch32:
                out.frame_pointer = to_frame_location(cfa, rule_of(row, 0), 0);
                out.alternate_frame_pointer = to_frame_location(cfa, rule_of(row, 1), 0);
                out.return_address = to_frame_location(cfa, rule_of(row, 2), 4);
                break;
            case basic_architecture_t::x86_64: {
                // The return address slot depends on whether the frame pointer has been saved.
                // Before that, a CFA of register+8 with the return address at CFA-8 gives slot 0.
                // Once the frame pointer is saved at CFA-16 and the CFA is register+16, the frame
                // pointer has slot 0 and the return address 16-8=8.
                const auto frame_pointer_rule = rule_of(row, 0);
                out.frame_pointer = to_frame_location(cfa, frame_pointer_rule, 0);
                out.return_address =
                    to_frame_location(cfa, rule_of(row, 1), has_real_rule(frame_pointer_rule) ? 8 : 0);
                break;
            }
            case basic_architecture_t::other:
                break;
        }
        record.rows.push_back(out);
    }
    if (!monotone) {
        // Stable, so rows with the same offset keep the order in which the instructions produced
        // them.
        std::stable_sort(record.rows.begin(), record.rows.end(),
                         [](const fde_row_t& a, const fde_row_t& b) { return a.offset < b.offset; });
    }
    return record;
}

/// The record of one frame description entry through LLVM's unwind table.
std::optional<fde_record_t> convert_with_unwind_table(const llvm::dwarf::FDE& fde, basic_architecture_t architecture) {
    llvm::Expected<llvm::dwarf::UnwindTable> table = llvm::dwarf::createUnwindTable(&fde);
    // An entry whose instructions LLVM cannot evaluate gets no record, not even one with its
    // extent.
    if (!table) {
        llvm::consumeError(table.takeError());
        return std::nullopt;
    }
    // Gives LLVM's rows an `address` member, which is what `record_from_rows` reads. The pointers
    // refer into `table`, which must stay alive until the record is built.
    struct row_view_t {
        const llvm::dwarf::UnwindRow* row;
        std::uint64_t address;
    };
    std::vector<row_view_t> rows;
    rows.reserve(table->size());
    for (const llvm::dwarf::UnwindRow& row : *table) {
        // A row without an address cannot be placed in the code range, so it is left out.
        if (row.hasAddress()) {
            rows.push_back({&row, row.getAddress()});
        }
    }
    const tracked_registers_t tracked = tracked_registers(architecture);
    return record_from_rows(
        fde, rows, table->size(), architecture, [](const row_view_t& view) { return view.row->getCFAValue(); },
        [&tracked](const row_view_t& view, std::size_t column) {
            // Returns nothing for a register without a rule, as the plain rows do with an empty
            // column.
            return view.row->getRegisterLocations().getRegisterLocation(tracked.numbers[column]);
        });
}

}  // namespace

std::optional<fde_record_t> frame_entry_record(const llvm::dwarf::FrameEntry& entry,
                                               basic_architecture_t architecture, bool through_unwind_table) {
    const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
    // Common information entries and entries with a zero start or length have no record. The
    // readers below skip the same entries, so their results agree.
    if (fde == nullptr || fde->getInitialLocation() == 0 || fde->getAddressRange() == 0) {
        return std::nullopt;
    }
    // Goes straight to LLVM's table, without trying the plain evaluation first.
    if (through_unwind_table) {
        return convert_with_unwind_table(*fde, architecture);
    }
    // The common instructions are evaluated here without LLVM's table, whose
    // rows each copy a map of every register's rule; the rest goes to LLVM.
    thread_local std::vector<plain_row_t> rows;
    const tracked_registers_t tracked = tracked_registers(architecture);
    // Declining is not an error: LLVM evaluates the entry from the beginning and decides whether
    // it has a record.
    if (!plain_unwind_rows(*fde, tracked, rows)) {
        return convert_with_unwind_table(*fde, architecture);
    }
    return record_from_rows(
        *fde, rows, rows.size(), architecture, [](const plain_row_t& row) { return to_unwind_location(row.cfa); },
        [](const plain_row_t& row, std::size_t column) -> std::optional<UnwindLocation> {
            // An empty column must stay without a value, so that it reads as an unchanged register
            // rather than as some rule.
            if (!row.rules[column]) {
                return std::nullopt;
            }
            return to_unwind_location(*row.rules[column]);
        });
}

namespace {

std::optional<fde_record_t> convert_frame_entry(const llvm::dwarf::FrameEntry& entry,
                                                basic_architecture_t architecture,
                                                const std::vector<std::uint64_t>* reached_addresses) {
    // A null list asks for the rows of all entries; an empty list is different, as it still goes
    // through the test for reached code.
    if (reached_addresses != nullptr) {
        const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        // Entries with a zero start or length skip this shortcut and fall through to
        // `frame_entry_record`, which gives them no record.
        if (fde != nullptr && fde->getInitialLocation() != 0 && fde->getAddressRange() != 0 &&
            !analysis::images::reaches_range(*reached_addresses, fde->getInitialLocation(), fde->getAddressRange())) {
            // Its extent only: no walk reads the rows of code nothing reaches.
            fde_record_t record;
            record.start_address = fde->getInitialLocation();
            record.size = fde->getAddressRange();
            return record;
        }
    }
    return frame_entry_record(entry, architecture);
}

// Needs four readable bytes at `at`; the callers check that. Assembling the value byte by byte
// makes it independent of alignment and of the host's byte order: 10 00 00 00 reads as 16.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Overwrites four bytes that must already exist; the vector is not extended.
void write_u32_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

/// One record of ".eh_frame": where it starts and ends and, for a frame
/// description entry, where its common information entry starts.
struct eh_record_t {
    // The offset of the length field, from the start of the section; `end` is one past the
    // record's last byte.
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<std::size_t> cie;
};

/// The records up to the end or a zero terminator; nothing when a record is
/// not one this reader takes (64-bit lengths, a length past the end, an
/// entry whose common information entry is not an earlier record).
std::optional<std::vector<eh_record_t>> scan_eh_frame(std::span<const std::uint8_t> section) {
    std::vector<eh_record_t> records;
    // Ascending: each is appended as the scan passes it.
    std::vector<std::size_t> cies;
    std::size_t at = 0;
    while (at < section.size()) {
        // Fewer than four bytes cannot hold a length field, and the subtractions below rely on
        // this check.
        if (section.size() - at < 4) {
            return std::nullopt;
        }
        const std::uint32_t length = read_u32_le(section, at);
        if (length == 0) {
            // A terminator: nothing after it is read.
            records.push_back({at, at + 4, std::nullopt});
            break;
        }
        // The length is compared with the bytes left rather than added to the offset, so a huge
        // value cannot wrap round. Below 4 there would be no room for the id field.
        if (length >= 0xfffffff0U || length < 4 || length > section.size() - at - 4) {
            return std::nullopt;
        }
        eh_record_t record{at, at + 4 + length, std::nullopt};
        // An id of 0 marks a common information entry. Otherwise it is the distance back from the
        // id field itself: an entry at 0x20 with id 0x24 refers to 0x20+4-0x24=0.
        const std::uint32_t id = read_u32_le(section, at + 4);
        if (id == 0) {
            cies.push_back(at);
        } else {
            // The first test keeps the subtraction from wrapping below zero. The second accepts
            // only the exact start of a common entry already passed.
            if (id > at + 4 || !std::binary_search(cies.begin(), cies.end(), at + 4 - id)) {
                return std::nullopt;
            }
            record.cie = at + 4 - id;
        }
        records.push_back(record);
        at = record.end;
    }
    return records;
}

/// What a frame description entry's header needs of its common information
/// entry: the encoding of its two addresses.
struct cie_header_t {
    // Plain absolute pointers apply when the augmentation has no 'R'.
    std::uint8_t fde_encoding = llvm::dwarf::DW_EH_PE_absptr;
};

/// The header of the common information entry at `start`, read as LLVM's
/// frame parser reads it, or nothing for one it reads otherwise or rejects
/// (a version with its own address size, an augmentation it does not know,
/// a pointer it cannot decode, augmentation data of the wrong length).
std::optional<cie_header_t> read_cie_header(const llvm::DWARFDataExtractor& data, std::uint64_t start,
                                            std::uint64_t eh_frame_address) {
    // Skips the length and the id, four bytes each.
    std::uint64_t offset = start + 8;
    if (!data.isValidOffsetForDataOfSize(offset, 1)) {
        return std::nullopt;
    }
    const std::uint8_t version = data.getU8(&offset);
    if (version >= 4) {
        return std::nullopt;
    }
    const std::uint64_t string_at = offset;
    const llvm::StringRef augmentation = data.getCStrRef(&offset);
    // The string reader leaves the offset alone when it finds no terminator, while even an empty
    // string moves it by one.
    if (offset == string_at) {
        return std::nullopt;
    }
    // One error is shared by the reads that follow: once it is set, LLVM's readers do nothing
    // more, so it need not be tested after each. It must be consumed before any return that leaves
    // it set.
    llvm::Error error = llvm::Error::success();
    data.getULEB128(&offset, &error);
    data.getSLEB128(&offset, &error);
    // The return address register is a single byte in version 1 and a variable-length number
    // afterwards. Reading the wrong form would shift all that follows.
    if (version == 1) {
        data.getU8(&offset, &error);
    } else {
        data.getULEB128(&offset, &error);
    }
    std::optional<std::uint64_t> data_end;
    bool personality = false;
    cie_header_t header;
    for (std::size_t i = 0; i < augmentation.size() && !error; ++i) {
        switch (augmentation[i]) {
            case 'z':
                // 'z' announces the length of the augmentation data, so it is accepted only as the
                // first letter.
                if (i != 0) {
                    return std::nullopt;
                }
                // Holds the length first and then the end: a length of 1 whose field stops at
                // offset 17 gives an end of 18.
                data_end = data.getULEB128(&offset, &error);
                *data_end += offset;
                break;
            case 'L':
                // The encoding itself is not needed; the read only moves past its byte.
                data.getU8(&offset, &error);
                break;
            case 'P': {
                if (personality) {
                    return std::nullopt;
                }
                personality = true;
                const std::uint8_t encoding = data.getU8(&offset, &error);
                const std::uint64_t pointer_at = offset;
                // The pointer's value is not used, but it must be decoded to know how many bytes
                // it takes. An offset that has not moved means nothing was decoded.
                if (error || !data.getEncodedPointer(&offset, encoding, eh_frame_address + offset) ||
                    offset == pointer_at) {
                    llvm::consumeError(std::move(error));
                    return std::nullopt;
                }
                break;
            }
            case 'R':
                header.fde_encoding = data.getU8(&offset, &error);
                break;
            // These letters are flags without data, so the offset stays where it is.
            case 'S':
            case 'B':
            case 'G':
                break;
            default:
                llvm::consumeError(std::move(error));
                return std::nullopt;
        }
    }
    if (error) {
        llvm::consumeError(std::move(error));
        return std::nullopt;
    }
    // The letters must account for the announced data exactly; a difference means that something
    // was misread or unknown.
    if (data_end && offset != *data_end) {
        return std::nullopt;
    }
    return header;
}

/// Where the code of the frame description entry at `start` begins and how
/// long it is, decoded as LLVM's frame parser decodes them, or nothing when
/// either cannot be decoded.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_fde_extent(const llvm::DWARFDataExtractor& data,
                                                                       std::uint64_t start, const cie_header_t& cie,
                                                                       std::uint64_t eh_frame_address) {
    std::uint64_t offset = start + 8;
    const std::uint64_t location_at = offset;
    // A PC-relative location counts from the address of the field itself, which is the section
    // address plus the field's offset.
    const std::optional<std::uint64_t> location =
        data.getEncodedPointer(&offset, cie.fde_encoding, eh_frame_address + offset);
    if (!location || offset == location_at) {
        return std::nullopt;
    }
    const std::uint64_t range_at = offset;
    // The length uses the same encoding, but with a base of 0: it is a distance, so no address may
    // be added to it.
    const std::optional<std::uint64_t> range = data.getEncodedPointer(&offset, cie.fde_encoding, 0);
    if (!range || offset == range_at) {
        return std::nullopt;
    }
    return std::pair{*location, *range};
}

/// The records of ".eh_frame" when only the entries holding a reached
/// address need their rows: one pass over the records (with the checks of
/// `scan_eh_frame`) and their headers gives every entry's extent, and only
/// the reached entries (each after a copy of its common information entry)
/// are parsed by LLVM, on up to `workers` threads. The same records as the
/// slice reader gives with `reached_addresses`, or nothing when a record or
/// header is not one the pass reads or a reached entry does not parse: the
/// caller then reads the slices.
std::optional<std::vector<fde_record_t>> read_reached_eh_frame_records(
    const eh_frame_section_t& eh_frame, basic_architecture_t architecture, std::size_t workers,
    const std::vector<std::uint64_t>& reached_addresses) {
    const std::span<const std::uint8_t> section = eh_frame.contents;
    const llvm::StringRef contents(reinterpret_cast<const char*>(section.data()), section.size());
    // By offset, ascending: each is added as the pass reaches it.
    std::vector<std::pair<std::size_t, cie_header_t>> cies;
    // Links a reached entry to its place in `output`, where an extent-only record waits to be
    // replaced.
    struct reached_t {
        std::size_t output = 0;
        eh_record_t record;
    };
    std::vector<reached_t> reached;
    std::vector<fde_record_t> output;
    {
        // The frame description entries, counted by their lengths and ids
        // alone: the table is made once at its size.
        std::size_t entries = 0;
        // Counts only to reserve memory. It stops quietly at anything odd, since the main pass
        // below does the checking.
        for (std::size_t next = 0; section.size() - next >= 8;) {
            const std::uint32_t length = read_u32_le(section, next);
            if (length == 0 || length >= 0xfffffff0U || length > section.size() - next - 4) {
                break;
            }
            entries += read_u32_le(section, next + 4) != 0 ? 1 : 0;
            next += 4 + std::size_t{length};
        }
        output.reserve(entries);
    }
    std::size_t at = 0;
    while (at < section.size()) {
        if (section.size() - at < 4) {
            return std::nullopt;
        }
        const std::uint32_t length = read_u32_le(section, at);
        if (length == 0) {
            break;
        }
        if (length >= 0xfffffff0U || length < 4 || length > section.size() - at - 4) {
            return std::nullopt;
        }
        const eh_record_t record{at, at + 4 + length, std::nullopt};
        const std::uint32_t id = read_u32_le(section, at + 4);
        // Moved on here already, because several branches below continue with the next record.
        at = record.end;
        // Each header is read within its own record.
        const llvm::DWARFDataExtractor data(contents.take_front(record.end), true, eh_frame.address_size);
        if (id == 0) {
            const std::optional<cie_header_t> header = read_cie_header(data, record.start, eh_frame.address);
            if (!header) {
                return std::nullopt;
            }
            cies.emplace_back(record.start, *header);
            continue;
        }
        if (id > record.start + 4) {
            return std::nullopt;
        }
        const std::size_t cie_at = record.start + 4 - id;
        // The common entries are in ascending order, so a binary search finds the header; anything
        // but an exact match is declined.
        const auto cie = std::lower_bound(cies.begin(), cies.end(), cie_at,
                                          [](const auto& entry, std::size_t offset) { return entry.first < offset; });
        if (cie == cies.end() || cie->first != cie_at) {
            return std::nullopt;
        }
        const auto extent = read_fde_extent(data, record.start, cie->second, eh_frame.address);
        if (!extent) {
            return std::nullopt;
        }
        // Skipped without a record, as `frame_entry_record` does, so both readers return the same
        // entries.
        if (extent->first == 0 || extent->second == 0) {
            continue;
        }
        // The index is taken before the push below, so it names the record about to be added.
        if (analysis::images::reaches_range(reached_addresses, extent->first, extent->second)) {
            reached.push_back({output.size(), {record.start, record.end, cie_at}});
        }
        // Its extent only, unless it is reached: no walk reads the rows of
        // code nothing reaches.
        fde_record_t extent_only;
        extent_only.start_address = extent->first;
        extent_only.size = extent->second;
        output.push_back(std::move(extent_only));
    }
    // The reached entries, each parsed after a copy of its common information
    // entry, at an address that keeps its own bytes at their own addresses.
    constexpr std::size_t entries_per_step = 64;
    // Rounds up: 130 reached entries make 3 steps, and none make 0.
    const std::size_t steps = (reached.size() + entries_per_step - 1) / entries_per_step;
    // A byte per step instead of `vector<bool>`, whose packed bits would make writes from
    // different threads collide.
    std::vector<char> failed(steps, 0);
    // One byte per reached entry: whether LLVM gave no record for it.
    std::vector<char> dropped(reached.size(), 0);
    // Steps run at the same time. Each writes only its own flags and the output records of its own
    // entries, and `output` is not resized meanwhile, so no lock is needed.
    const auto parse_step = [&](std::size_t step) {
        std::vector<std::uint8_t> bytes;
        const std::size_t last = std::min(reached.size(), (step + 1) * entries_per_step);
        for (std::size_t k = step * entries_per_step; k < last; ++k) {
            const eh_record_t& record = reached[k].record;
            const std::size_t cie = *record.cie;
            // The record size is the length field's value plus the four bytes of the field itself.
            const std::size_t cie_end = cie + 4 + read_u32_le(section, cie);
            const std::size_t cie_size = cie_end - cie;
            bytes.assign(section.begin() + static_cast<std::ptrdiff_t>(cie),
                         section.begin() + static_cast<std::ptrdiff_t>(cie_end));
            bytes.insert(bytes.end(), section.begin() + static_cast<std::ptrdiff_t>(record.start),
                         section.begin() + static_cast<std::ptrdiff_t>(record.end));
            // The copy starts at 0, and the entry's id field sits at `cie_size + 4`, so that is
            // also the distance back. A common entry of 24 bytes gives id 28 at offset 28, which
            // points to 0.
            write_u32_le(bytes, cie_size + 4, static_cast<std::uint32_t>(cie_size + 4));
            const llvm::DWARFDataExtractor data(
                llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true,
                eh_frame.address_size);
            // The entry follows `cie_size` bytes of copy, so this base puts it at section address
            // plus `record.start`, and PC-relative addresses decode to the same values.
            llvm::DWARFDebugFrame frame(eh_frame.arch, true, eh_frame.address + record.start - cie_size);
            // One parse failure gives up the whole fast path; the caller then reads the slices.
            if (llvm::Error error = frame.parse(data)) {
                llvm::consumeError(std::move(error));
                failed[step] = 1;
                return;
            }
            // Assumed dropped until a record has been made for it.
            dropped[k] = 1;
            for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
                if (llvm::isa<llvm::dwarf::FDE>(&entry)) {
                    if (std::optional<fde_record_t> parsed = frame_entry_record(entry, architecture)) {
                        // Replaces the extent-only record in place, which keeps the section order
                        // whichever thread finishes first.
                        output[reached[k].output] = std::move(*parsed);
                        dropped[k] = 0;
                    }
                }
            }
        }
    };
    fan_out_on_threads(steps, workers, parse_step);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        return std::nullopt;
    }
    if (std::find(dropped.begin(), dropped.end(), 1) != dropped.end()) {
        // Entries whose rows LLVM cannot compute have no record at all.
        std::vector<char> keep(output.size(), 1);
        for (std::size_t k = 0; k < reached.size(); ++k) {
            if (dropped[k] != 0) {
                keep[reached[k].output] = 0;
            }
        }
        // Moves the kept records forward without changing their order: with keep flags 1, 0, 1 the
        // third moves to index 1 and the size becomes 2. The test against `i` avoids moving a
        // record onto itself.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < output.size(); ++i) {
            if (keep[i] != 0) {
                if (kept != i) {
                    output[kept] = std::move(output[i]);
                }
                ++kept;
            }
        }
        output.resize(kept);
    }
    return output;
}

}  // namespace

// Reads one section only: the primary's if it has entries, otherwise the second's. The two are not
// merged. Records are added after those already in `output`, and nothing is added if neither
// section is present.
void append_fde_records(std::vector<fde_record_t>& output, const llvm::DWARFDebugFrame* primary,
                        const llvm::DWARFDebugFrame* second, basic_architecture_t architecture,
                        const std::vector<std::uint64_t>* reached_addresses) {
    const llvm::DWARFDebugFrame* section = is_present(primary) ? primary : (is_present(second) ? second : nullptr);
    if (section == nullptr) {
        return;
    }
    if (static_cast<std::int32_t>(architecture) > 3) {
        CORLITH_FAIL("Unexpected basic_architecture_t");
    }
    const auto entries = section->entries();
    // The count includes common information entries, which give no record, so it is an upper
    // bound.
    output.reserve(output.size() + static_cast<std::size_t>(std::distance(entries.begin(), entries.end())));
    for (const llvm::dwarf::FrameEntry& entry : entries) {
        if (std::optional<fde_record_t> record = convert_frame_entry(entry, architecture, reached_addresses)) {
            output.push_back(std::move(*record));
        }
    }
}

// Returning nothing means that this reader declines the section and LLVM has to parse it whole. An
// empty vector means it was read and held no usable entries. The records come in section order,
// unsorted by address.
std::optional<std::vector<fde_record_t>> read_eh_frame_records(const eh_frame_section_t& eh_frame,
                                                               basic_architecture_t architecture,
                                                               std::size_t workers, std::size_t slice_records,
                                                               const std::vector<std::uint64_t>* reached_addresses) {
    // A slice size of 0 would divide by zero in the slice count.
    const std::size_t eh_slice_records = std::max<std::size_t>(1, slice_records);
    if (static_cast<std::int32_t>(architecture) > 3) {
        CORLITH_FAIL("Unexpected basic_architecture_t");
    }
    // The length and id readers and the extractors here are all little endian.
    if (!eh_frame.little_endian || eh_frame.contents.empty()) {
        return std::nullopt;
    }
    if (reached_addresses != nullptr) {
        // If the faster pass declines, the slices below are tried before the section is given up.
        if (auto output = read_reached_eh_frame_records(eh_frame, architecture, workers, *reached_addresses)) {
            return output;
        }
    }
    const std::optional<std::vector<eh_record_t>> records = scan_eh_frame(eh_frame.contents);
    if (!records) {
        return std::nullopt;
    }
    // Each slice is its records, after copies of the common information
    // entries they refer to from before the slice, with the pointers to those
    // rewritten; the slice's own bytes keep their distances. The frame address
    // is chosen so that the slice's bytes sit at their own addresses, which
    // keeps PC-relative addresses what they are in the section.
    const std::size_t slice_count = (records->size() + eh_slice_records - 1) / eh_slice_records;
    // Each slice fills its own vector. They are joined by index later, so the order does not
    // depend on which thread finishes first.
    std::vector<std::vector<fde_record_t>> results(slice_count);
    // One byte per slice: the slices are parsed on several threads at once.
    std::vector<char> failed(slice_count, 0);
    const auto parse_slice = [&](std::size_t slice) {
        const std::size_t first = slice * eh_slice_records;
        const std::size_t last = std::min(records->size(), first + eh_slice_records);
        // The slice count is rounded up from the record count, so a slice has at least one record
        // and both lookups are valid.
        const std::size_t begin = (*records)[first].start;
        const std::size_t end = (*records)[last - 1].end;
        std::vector<std::size_t> outside;
        for (std::size_t i = first; i < last; ++i) {
            const auto& cie = (*records)[i].cie;
            // A common entry inside the slice keeps its distance to the entries using it, so only
            // earlier ones are copied, and each of them once.
            if (cie && *cie < begin && std::find(outside.begin(), outside.end(), *cie) == outside.end()) {
                outside.push_back(*cie);
            }
        }
        std::sort(outside.begin(), outside.end());
        std::vector<std::uint8_t> bytes;
        std::unordered_map<std::size_t, std::size_t> moved;
        for (const std::size_t cie : outside) {
            const std::size_t cie_end = cie + 4 + read_u32_le(eh_frame.contents, cie);
            // Maps the old section offset to the place in the copy. It must be noted before the
            // insertion changes the size.
            moved.emplace(cie, bytes.size());
            bytes.insert(bytes.end(), eh_frame.contents.begin() + static_cast<std::ptrdiff_t>(cie),
                         eh_frame.contents.begin() + static_cast<std::ptrdiff_t>(cie_end));
        }
        // The slice's own bytes start after the copied common entries, so their positions grow by
        // this amount.
        const std::size_t shift = bytes.size();
        bytes.insert(bytes.end(), eh_frame.contents.begin() + static_cast<std::ptrdiff_t>(begin),
                     eh_frame.contents.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t i = first; i < last; ++i) {
            const eh_record_t& record = (*records)[i];
            if (record.cie && *record.cie < begin) {
                // Example: a slice from 0x100 uses a common entry of 0x18 bytes copied to 0. For
                // an entry at 0x140 the id field is at 0x140-0x100+0x18+4=0x5c, and the new id is
                // 0x5c-0=0x5c.
                const std::size_t id_at = record.start - begin + shift + 4;
                write_u32_le(bytes, id_at, static_cast<std::uint32_t>(id_at - moved.at(*record.cie)));
            }
        }
        const llvm::DWARFDataExtractor data(
            llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true, eh_frame.address_size);
        llvm::DWARFDebugFrame frame(eh_frame.arch, true, eh_frame.address + begin - shift);
        if (llvm::Error error = frame.parse(data)) {
            llvm::consumeError(std::move(error));
            // One slice that cannot be parsed makes the whole result nothing, so a partly read
            // table is not returned.
            failed[slice] = 1;
            return;
        }
        // The copied common entries show up here as well, but they give no record, so copying one
        // into several slices creates no duplicates.
        for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
            if (std::optional<fde_record_t> record = convert_frame_entry(entry, architecture, reached_addresses)) {
                results[slice].push_back(std::move(*record));
            }
        }
    };
    fan_out_on_threads(slice_count, workers, parse_slice);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        return std::nullopt;
    }
    std::size_t total = 0;
    for (const auto& result : results) {
        total += result.size();
    }
    std::vector<fde_record_t> output;
    output.reserve(total);
    for (auto& result : results) {
        std::move(result.begin(), result.end(), std::back_inserter(output));
        // Frees each slice's vector once it has been moved, which limits the memory held twice.
        result = {};
    }
    return output;
}

// Brings the table into the form the lookups rely on: ascending by start, equal neighbours merged,
// and no overlap between records of nonzero size. An overlapped record is not removed but emptied,
// so code that reads the table must skip size 0.
void normalise_fde_table(std::vector<fde_record_t>& records, std::size_t workers) {
    const auto by_start = [](const fde_record_t& a, const fde_record_t& b) {
        return a.start_address < b.start_address;
    };
    // Linkers mostly leave the entries in address order: a sorted table is
    // not sorted again.
    if (!std::is_sorted(records.begin(), records.end(), by_start)) {
        // A stable sort keeps records with the same start in reading order, so the earlier read
        // one is kept when duplicates are merged.
        stable_sort_on_threads(std::span(records), by_start, workers);
    }
    // Rows are not compared, and only neighbours are merged. An entry present in both frame
    // sections with the same frame size becomes one record, with the rows of the first.
    const auto last = std::unique(records.begin(), records.end(), [](const fde_record_t& a, const fde_record_t& b) {
        return a.start_address == b.start_address && a.size == b.size && a.stack_frame_size == b.stack_frame_size;
    });
    records.erase(last, records.end());
    records.shrink_to_fit();
    std::uint64_t max_end = 0;
    for (fde_record_t& record : records) {
        const std::uint64_t end = record.start_address + record.size;
        // A record that starts inside an earlier one loses its size and rows. After one covering
        // 0x1000 to 0x1100, a record at 0x1080 is emptied, while one at exactly 0x1100 stays.
        if (record.start_address < max_end) {
            record.size = 0;
            record.rows.clear();
            record.rows.shrink_to_fit();
        }
        // `end` was computed before the size was cleared, so an emptied record still extends the
        // covered range for those after it.
        max_end = std::max(max_end, end);
    }
}

// Joins the records of both kinds of frame section into one cleaned table. Within each kind, the
// second context is consulted only when the primary has no entries. Frame sections that LLVM
// cannot parse raise an exception carrying the image path.
std::vector<fde_record_t> read_fde_table(llvm::DWARFContext& primary, llvm::DWARFContext* second,
                                         basic_architecture_t architecture,
                                         const std::filesystem::path& image_path,
                                         const std::optional<eh_frame_section_t>& eh_frame, std::size_t workers,
                                         const std::vector<std::uint64_t>* reached_addresses) {
    std::vector<fde_record_t> records;
    {
        const auto* first = unwrap_frame_section(primary.getDebugFrame(), image_path);
        const auto* other = second != nullptr ? unwrap_frame_section(second->getDebugFrame(), image_path) : nullptr;
        append_fde_records(records, first, other, architecture, reached_addresses);
    }
    // Stays without a value when no raw section was given or the reader declined it; LLVM then
    // parses the section.
    std::optional<std::vector<fde_record_t>> sliced;
    if (eh_frame) {
        sliced = read_eh_frame_records(*eh_frame, architecture, workers, eh_frame_slice_records, reached_addresses);
    }
    if (sliced) {
        // The primary's ".eh_frame" has records, so it is the one read.
        if (records.empty()) {
            // With nothing read before, the whole vector is taken over instead of moving its
            // records one by one.
            records = std::move(*sliced);
        } else {
            records.reserve(records.size() + sliced->size());
            std::move(sliced->begin(), sliced->end(), std::back_inserter(records));
        }
    } else {
        const auto* first = unwrap_frame_section(primary.getEHFrame(), image_path);
        const auto* other = second != nullptr ? unwrap_frame_section(second->getEHFrame(), image_path) : nullptr;
        append_fde_records(records, first, other, architecture, reached_addresses);
    }
    // Done last, since appending puts a second run of addresses after the first and may repeat
    // entries.
    normalise_fde_table(records, workers);
    return records;
}

// Splits a cleaned table around a symbol into the records still ahead, the one holding the symbol,
// and those between `from_address` and it. Take records at 0x1000+0x10, 0x1400+0x20 and
// 0x2000+0x40, from 0x1010 and symbol 0x2000: the first is passed over, the second lies between,
// and the third is the holder. The results point into `records`, which must outlive them.
fde_split_t split_fdes_at_symbol(std::span<const fde_record_t> records, std::uint64_t from_address,
                                 std::uint64_t symbol_address) {
    CORLITH_CHECK(from_address <= symbol_address);
    std::size_t before_from = 0;
    std::size_t before_symbol = 0;
    std::size_t overlap_symbol = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const fde_record_t& record = records[i];
        // Emptied records move no boundary themselves; a later match sets the boundary past them.
        if (record.size == 0) {
            continue;
        }
        const std::uint64_t end = record.start_address + record.size;
        // A record that begins before `from_address` is passed over even if it reaches beyond it,
        // so all three boundaries move together.
        if (record.start_address < from_address) {
            before_from = before_symbol = overlap_symbol = i + 1;
        } else if (end <= symbol_address) {
            before_symbol = overlap_symbol = i + 1;
        } else if (record.start_address > symbol_address) {
            // The starts ascend, so no later record can hold the symbol either.
            break;
        } else {
            overlap_symbol = i + 1;
        }
    }
    CORLITH_CHECK(before_from <= before_symbol);
    CORLITH_CHECK(before_symbol <= overlap_symbol);
    std::size_t overlap_count = 0;
    const fde_record_t* holder = nullptr;
    // The range may include emptied records, so those of nonzero size are counted, not the length
    // of the range.
    for (std::size_t i = before_symbol; i < overlap_symbol; ++i) {
        if (records[i].size != 0) {
            ++overlap_count;
            holder = &records[i];
        }
    }
    // Records of nonzero size do not overlap in a cleaned table, so at most one can hold the
    // symbol; two mean the table was not normalised.
    CORLITH_CHECK(((overlap_symbol - before_symbol) == 0) || (overlap_count < 2));
    // The span of records in between can still contain some of size 0.
    return {records.subspan(overlap_symbol), overlap_count == 1 ? holder : nullptr,
            records.subspan(before_from, before_symbol - before_from)};
}

// Finds the last row that starts at or before `offset` and moves the cursor there, so later
// searches skip the rows already passed. Offsets must therefore ascend from call to call. With
// rows at 0, 4 and 8, offset 6 returns row 4 and drops row 0; asking for 2 afterwards gives null.
const fde_row_t* row_at_offset(std::uint64_t offset, std::uint64_t end, std::span<const fde_row_t>& cursor) {
    if (offset >= end || cursor.empty()) {
        return nullptr;
    }
    for (std::size_t i = 0; i < cursor.size(); ++i) {
        if (cursor[i].offset > offset) {
            // The first remaining row starts after the offset, so no row applies; the cursor stays
            // as it was.
            if (i == 0) {
                return nullptr;
            }
            // The row before the first larger one is in force here, and it stays in the cursor
            // because the next offset may fall in it too.
            cursor = cursor.subspan(i - 1);
            return cursor.data();
        }
        if (cursor[i].offset == offset) {
            cursor = cursor.subspan(i);
            return cursor.data();
        }
    }
    // All remaining rows start before the offset, so the last one is in force up to `end`. The
    // cursor is not moved in this case.
    return &cursor.back();
}

}  // namespace corlith::elfdwarf::detail
