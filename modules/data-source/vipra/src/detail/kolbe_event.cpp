#include "data-source/vipra/detail/kolbe_event.h"

#include <optional>

#include "core/assertion.h"

namespace corlith::ds::vipra::detail {
namespace {

[[noreturn]] void fail_unknown(const char* what, std::uint64_t handle) {
    const std::string message = std::string("Unknown ") + what + " " + std::to_string(handle) + " referenced";
    CORLITH_FAIL(message.c_str());
}

template <typename record_t>
typename record_map_t<record_t>::iterator find_or_fail(record_map_t<record_t>& map, std::uint64_t handle,
                                                       const char* what) {
    const auto found = map.find(handle);
    if (found == map.end()) {
        fail_unknown(what, handle);
    }
    return found;
}

// Inserts a new record under its handle and then under its number; the first
// map keeps the record when the second refuses it.
template <typename record_t>
void insert_twice(record_map_t<record_t>& by_ptr, record_map_t<record_t>& by_nr, std::uint64_t handle,
                  std::uint64_t number, const std::shared_ptr<record_t>& record, const char* same_ptr,
                  const char* same_nr) {
    if (!by_ptr.emplace(handle, record).second) {
        CORLITH_FAIL(same_ptr);
    }
    if (!by_nr.emplace(number, record).second) {
        CORLITH_FAIL(same_nr);
    }
}

template <typename atom_t, typename ctx_t>
void retain(record_map_t<atom_t>& atoms, record_map_t<ctx_t>& ctxs, std::uint64_t atom, std::uint64_t ctx,
            const char* atom_kind, const char* ctx_kind) {
    const auto atom_item = find_or_fail(atoms, atom, atom_kind);
    const auto ctx_item = find_or_fail(ctxs, ctx, ctx_kind);
    CORLITH_CHECK(atom_item->second);
    atom_item->second->ctx = ctx_item->second;
}

template <typename atom_t, typename ctx_t>
void release(record_map_t<atom_t>& atoms, record_map_t<ctx_t>& ctxs, std::uint64_t atom, std::uint64_t ctx,
             const char* ctx_kind, const char* different) {
    const auto atom_item = atoms.find(atom);
    if (atom_item == atoms.end()) {
        return;
    }
    const auto ctx_item = find_or_fail(ctxs, ctx, ctx_kind);
    CORLITH_CHECK(atom_item->second);
    if (atom_item->second->ctx != ctx_item->second) {
        CORLITH_FAIL(different);
    }
    atom_item->second->ctx.reset();
}

template <typename record_t>
void remove_ctx(record_map_t<record_t>& map, std::uint64_t key) {
    const auto ctx_item = map.find(key);
    if (ctx_item == map.end()) {
        CORLITH_FAIL("Unknown context deleted");
    }
    const bool present = ctx_item->second != nullptr;
    map.erase(ctx_item);
    if (!present) {
        CORLITH_FAIL("*ctx_item != nullptr");
    }
}

}  // namespace

void cinstr_new_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    if (!processor.cinstr_ctxs.emplace(handle_, std::make_shared<cinstr_ctx_t>()).second) {
        CORLITH_FAIL("New context created with the same ptr as an existing one");
    }
}

void cinstr_ctx_add_nr_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    const auto item = find_or_fail(processor.cinstr_ctxs, first_, "cinstr context");
    CORLITH_CHECK(item->second);
    item->second->ctx_nr = second_;
}

void cinstr_del_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    remove_ctx(processor.cinstr_ctxs, handle_);
}

void cinstr_new_atom_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    insert_twice(processor.cinstr_atoms_by_ptr, processor.cinstr_atoms_by_nr, first_, second_,
                 std::make_shared<cinstr_atom_t>(cinstr_atom_t{nullptr, second_}),
                 "New atom created with the same ptr as an existing one",
                 "New atom created with the same nr as an existing one");
}

void cinstr_del_atom_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    const auto found = processor.cinstr_atoms_by_ptr.find(handle_);
    if (found == processor.cinstr_atoms_by_ptr.end()) {
        return;
    }
    const std::optional<std::shared_ptr<cinstr_atom_t>> atom_item = found->second;
    processor.cinstr_atoms_by_ptr.erase(found);
    CORLITH_CHECK(atom_item.value());
    std::optional<std::shared_ptr<cinstr_atom_t>> old_atom_item;
    if (const auto by_nr = processor.cinstr_atoms_by_nr.find((*atom_item)->atom_nr);
        by_nr != processor.cinstr_atoms_by_nr.end()) {
        old_atom_item = by_nr->second;
        processor.cinstr_atoms_by_nr.erase(by_nr);
    }
    CORLITH_CHECK(!!old_atom_item);
    CORLITH_CHECK(*old_atom_item != nullptr);
    CORLITH_CHECK(atom_item == old_atom_item);
    if ((*atom_item)->ctx) {
        CORLITH_FAIL("Can't delete cinstr atom when it's still being referenced");
    }
}

void cinstr_ret_atom_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    retain(processor.cinstr_atoms_by_ptr, processor.cinstr_ctxs, first_, second_, "cinstr atom", "cinstr context");
}

void cinstr_nret_atom_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    release(processor.cinstr_atoms_by_ptr, processor.cinstr_ctxs, first_, second_, "cinstr context",
            "Unretained cinstr context is different than the last retained");
}

void kzeb_new_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    insert_twice(processor.kzeb_ctxs_by_ptr, processor.kzeb_ctxs_by_nr, first_, second_,
                 std::make_shared<kzeb_ctx_t>(kzeb_ctx_t{second_}),
                 "New context created with the same ptr as an existing one",
                 "New context created with the same nr as an existing one");
}

void kzeb_del_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    const auto found = processor.kzeb_ctxs_by_ptr.find(handle_);
    const std::uint64_t number = found != processor.kzeb_ctxs_by_ptr.end() && found->second ? found->second->ctx_nr : 0;
    remove_ctx(processor.kzeb_ctxs_by_ptr, handle_);
    remove_ctx(processor.kzeb_ctxs_by_nr, number);
}

void kzeb_new_atom_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    insert_twice(processor.kzeb_atoms_by_ptr, processor.kzeb_atoms_by_nr, first_, second_,
                 std::make_shared<kzeb_atom_t>(kzeb_atom_t{nullptr, second_}),
                 "New atom created with the same ptr as an existing one",
                 "New atom created with the same nr as an existing one");
}

void kzeb_del_atom_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    const auto found = processor.kzeb_atoms_by_ptr.find(handle_);
    if (found == processor.kzeb_atoms_by_ptr.end()) {
        return;
    }
    const std::optional<std::shared_ptr<kzeb_atom_t>> atom_item = found->second;
    processor.kzeb_atoms_by_ptr.erase(found);
    CORLITH_CHECK(*atom_item != nullptr);
    if ((*atom_item)->ctx) {
        CORLITH_FAIL("Can't delete kzeb atom when it's still being referenced");
    }
    if (processor.kzeb_atoms_by_nr.erase((*atom_item)->atom_nr) == 0) {
        CORLITH_FAIL("Unknown atom deleted");
    }
}

void kzeb_new_lpu_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    insert_twice(processor.kzeb_lpus_by_ptr, processor.kzeb_lpus_by_nr, first_, second_,
                 std::make_shared<kzeb_lpu_t>(kzeb_lpu_t{second_}),
                 "New job slot created with the same ptr as an existing one",
                 "New job slot created with the same nr as an existing one");
}

void kzeb_ret_atom_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    retain(processor.kzeb_atoms_by_ptr, processor.kzeb_ctxs_by_ptr, first_, second_, "kzeb atom", "kzeb context");
}

void kzeb_nret_atom_ctx_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) {
    processor.check_time(timestamp());
    release(processor.kzeb_atoms_by_ptr, processor.kzeb_ctxs_by_ptr, first_, second_, "kzeb context",
            "Unretained kzeb context is different than the last retained");
}

void kzeb_ret_atom_lpu_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t& consumer) {
    const std::uint64_t time = processor.check_time(timestamp());
    const auto atom_item = find_or_fail(processor.kzeb_atoms_by_ptr, first_, "kzeb atom");
    const auto lpu_item = find_or_fail(processor.kzeb_lpus_by_ptr, second_, "kzeb job slot");
    CORLITH_CHECK(atom_item->second);
    CORLITH_CHECK(lpu_item->second);
    processor.job_slot_started(lpu_item->second->lpu_nr, *atom_item->second, attrib_match_list_, time, consumer);
}

void kzeb_nret_atom_lpu_t::process(kolbe_processor_t& processor, i_kolbe_event_consumer_t& consumer) {
    const std::uint64_t time = processor.check_time(timestamp());
    const auto lpu_item = find_or_fail(processor.kzeb_lpus_by_ptr, second_, "kzeb job slot");
    CORLITH_CHECK(lpu_item->second);
    processor.job_slot_ended(lpu_item->second->lpu_nr, time, consumer);
}

}  // namespace corlith::ds::vipra::detail
