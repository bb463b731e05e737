#include "elfdwarf/detail/fdes.h"

#include <algorithm>
#include <cstdlib>

#include <llvm/DebugInfo/DWARF/LowLevel/DWARFUnwindTable.h>
#include <llvm/Support/Error.h>

#include "core/assertion.h"
#include "elfdwarf/exception.h"

namespace corlith::elfdwarf::detail {

namespace {

using llvm::dwarf::UnwindLocation;
using type_t = frame_location_t::type_t;

struct register_slot_t {
    std::uint32_t reg;
    std::int64_t slot;
};

bool is_register_plus_offset(const UnwindLocation& location) {
    return location.getLocation() == UnwindLocation::RegPlusOffset && !location.getDereference();
}

bool has_real_rule(const std::optional<UnwindLocation>& rule) {
    return rule && rule->getLocation() != UnwindLocation::Unspecified && rule->getLocation() != UnwindLocation::Same;
}

frame_location_t cfa_location(const UnwindLocation& cfa) {
    if (is_register_plus_offset(cfa)) {
        return {cfa.getOffset(), cfa.getRegister(), type_t::register_plus_offset};
    }
    return {};
}

const llvm::DWARFDebugFrame* unwrap_frame_section(llvm::Expected<const llvm::DWARFDebugFrame*> section,
                                                  const std::filesystem::path& image_path) {
    if (!section) {
        throw exception_t(llvm::toString(section.takeError()), image_path);
    }
    return *section;
}

bool is_present(const llvm::DWARFDebugFrame* section) { return section != nullptr && !section->empty(); }

}  // namespace

frame_location_t to_frame_location(const UnwindLocation& cfa, const std::optional<UnwindLocation>& rule,
                                   std::int64_t slot) {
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
            return {};
        case UnwindLocation::CFAPlusOffset: {
            const std::int64_t offset = rule->getOffset();
            if (rule->getDereference()) {
                const std::int64_t cfa_offset = is_register_plus_offset(cfa) ? cfa.getOffset() : 0;
                return {offset, 0,
                        cfa_offset + offset == slot ? type_t::saved_in_frame_record : type_t::saved_at_cfa_offset};
            }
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
    CORLITH_FAIL("Unexpected llvm::dwarf::UnwindLocation::Location");
}

void append_fde_records(std::vector<fde_record_t>& output, const llvm::DWARFDebugFrame* primary,
                        const llvm::DWARFDebugFrame* second, basic_architecture_t architecture) {
    const llvm::DWARFDebugFrame* section = is_present(primary) ? primary : (is_present(second) ? second : nullptr);
    if (section == nullptr) {
        return;
    }
    if (static_cast<std::int32_t>(architecture) > 3) {
        CORLITH_FAIL("Unexpected basic_architecture_t");
    }
    const auto entries = section->entries();
    output.reserve(output.size() + static_cast<std::size_t>(std::distance(entries.begin(), entries.end())));
    for (const llvm::dwarf::FrameEntry& entry : entries) {
        const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        if (fde == nullptr || fde->getInitialLocation() == 0 || fde->getAddressRange() == 0) {
            continue;
        }
        llvm::Expected<llvm::dwarf::UnwindTable> table = llvm::dwarf::createUnwindTable(fde);
        if (!table) {
            llvm::consumeError(table.takeError());
            continue;
        }
        fde_record_t record;
        record.start_address = fde->getInitialLocation();
        record.size = fde->getAddressRange();
        bool monotone = true;
        std::uint32_t previous = 0;
        for (const llvm::dwarf::UnwindRow& row : *table) {
            if (!row.hasAddress()) {
                continue;
            }
            const UnwindLocation& cfa = row.getCFAValue();
            const auto m = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(cfa.getOffset())));
            record.stack_frame_size = std::max(record.stack_frame_size, m);
            monotone = monotone && m >= previous;
            previous = m;
            if (architecture == basic_architecture_t::other) {
                continue;
            }
            const auto& locations = row.getRegisterLocations();
            fde_row_t out;
            out.offset = row.getAddress() - record.start_address;
            out.cfa = cfa_location(cfa);
            switch (architecture) {
                case basic_architecture_t::aarch64:
                    out.frame_pointer = to_frame_location(cfa, locations.getRegisterLocation(29), 0);
                    out.return_address = to_frame_location(cfa, locations.getRegisterLocation(30), 8);
                    break;
                case basic_architecture_t::aarch32:
                    out.frame_pointer = to_frame_location(cfa, locations.getRegisterLocation(11), 0);
                    out.alternate_frame_pointer = to_frame_location(cfa, locations.getRegisterLocation(7), 0);
                    out.return_address = to_frame_location(cfa, locations.getRegisterLocation(14), 4);
                    break;
                case basic_architecture_t::x86_64: {
                    const auto frame_pointer_rule = locations.getRegisterLocation(6);
                    out.frame_pointer = to_frame_location(cfa, frame_pointer_rule, 0);
                    out.return_address = to_frame_location(cfa, locations.getRegisterLocation(16),
                                                           has_real_rule(frame_pointer_rule) ? 8 : 0);
                    break;
                }
                case basic_architecture_t::other:
                    break;
            }
            record.rows.push_back(out);
        }
        if (!monotone) {
            std::stable_sort(record.rows.begin(), record.rows.end(),
                             [](const fde_row_t& a, const fde_row_t& b) { return a.offset < b.offset; });
        }
        output.push_back(std::move(record));
    }
}

void normalise_fde_table(std::vector<fde_record_t>& records) {
    std::stable_sort(records.begin(), records.end(), [](const fde_record_t& a, const fde_record_t& b) {
        return a.start_address < b.start_address;
    });
    const auto last = std::unique(records.begin(), records.end(), [](const fde_record_t& a, const fde_record_t& b) {
        return a.start_address == b.start_address && a.size == b.size && a.stack_frame_size == b.stack_frame_size;
    });
    records.erase(last, records.end());
    records.shrink_to_fit();
    std::uint64_t max_end = 0;
    for (fde_record_t& record : records) {
        const std::uint64_t end = record.start_address + record.size;
        if (record.start_address < max_end) {
            record.size = 0;
            record.rows.clear();
            record.rows.shrink_to_fit();
        }
        max_end = std::max(max_end, end);
    }
}

std::vector<fde_record_t> read_fde_table(llvm::DWARFContext& primary, llvm::DWARFContext* second,
                                         basic_architecture_t architecture,
                                         const std::filesystem::path& image_path) {
    std::vector<fde_record_t> records;
    {
        const auto* first = unwrap_frame_section(primary.getDebugFrame(), image_path);
        const auto* other = second != nullptr ? unwrap_frame_section(second->getDebugFrame(), image_path) : nullptr;
        append_fde_records(records, first, other, architecture);
    }
    {
        const auto* first = unwrap_frame_section(primary.getEHFrame(), image_path);
        const auto* other = second != nullptr ? unwrap_frame_section(second->getEHFrame(), image_path) : nullptr;
        append_fde_records(records, first, other, architecture);
    }
    normalise_fde_table(records);
    return records;
}

fde_split_t split_fdes_at_symbol(std::span<const fde_record_t> records, std::uint64_t from_address,
                                 std::uint64_t symbol_address) {
    CORLITH_CHECK(from_address <= symbol_address);
    std::size_t before_from = 0;
    std::size_t before_symbol = 0;
    std::size_t overlap_symbol = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const fde_record_t& record = records[i];
        if (record.size == 0) {
            continue;
        }
        const std::uint64_t end = record.start_address + record.size;
        if (record.start_address < from_address) {
            before_from = before_symbol = overlap_symbol = i + 1;
        } else if (end <= symbol_address) {
            before_symbol = overlap_symbol = i + 1;
        } else if (record.start_address > symbol_address) {
            break;
        } else {
            overlap_symbol = i + 1;
        }
    }
    CORLITH_CHECK(before_from <= before_symbol);
    CORLITH_CHECK(before_symbol <= overlap_symbol);
    std::size_t overlap_count = 0;
    const fde_record_t* holder = nullptr;
    for (std::size_t i = before_symbol; i < overlap_symbol; ++i) {
        if (records[i].size != 0) {
            ++overlap_count;
            holder = &records[i];
        }
    }
    CORLITH_CHECK(((overlap_symbol - before_symbol) == 0) || (overlap_count < 2));
    return {records.subspan(overlap_symbol), overlap_count == 1 ? holder : nullptr,
            records.subspan(before_from, before_symbol - before_from)};
}

const fde_row_t* row_at_offset(std::uint64_t offset, std::uint64_t end, std::span<const fde_row_t>& cursor) {
    if (offset >= end || cursor.empty()) {
        return nullptr;
    }
    for (std::size_t i = 0; i < cursor.size(); ++i) {
        if (cursor[i].offset > offset) {
            if (i == 0) {
                return nullptr;
            }
            cursor = cursor.subspan(i - 1);
            return cursor.data();
        }
        if (cursor[i].offset == offset) {
            cursor = cursor.subspan(i);
            return cursor.data();
        }
    }
    return &cursor.back();
}

}  // namespace corlith::elfdwarf::detail
