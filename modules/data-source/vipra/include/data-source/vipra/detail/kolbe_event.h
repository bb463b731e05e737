#pragma once

// The events of the job-manager messages of a vipra stream. Each keeps the
// message's timestamp and the handles and numbers it needs; the cinstr_
// classes join the user-space queue, the kzeb_ classes the kernel-driver
// queue of the processor.

#include <cstdint>
#include <string>

#include "data-source/vipra/kolbe_processor.h"

namespace corlith::ds::vipra::detail {

/// An event naming one object handle.
class kolbe_handle_event_t : public i_kolbe_event_t {
public:
    kolbe_handle_event_t(std::uint64_t timestamp, std::uint64_t handle) : i_kolbe_event_t(timestamp), handle_(handle) {}

protected:
    std::uint64_t handle_;
};

/// An event naming two values: a handle and a number, or two handles.
class kolbe_pair_event_t : public i_kolbe_event_t {
public:
    kolbe_pair_event_t(std::uint64_t timestamp, std::uint64_t first, std::uint64_t second)
        : i_kolbe_event_t(timestamp), first_(first), second_(second) {}

protected:
    std::uint64_t first_;
    std::uint64_t second_;
};

#define CORLITH_KOLBE_EVENT(name, base)                                                      \
    class name final : public base {                                                         \
    public:                                                                                  \
        using base::base;                                                                    \
        void process(kolbe_processor_t& processor, i_kolbe_event_consumer_t& consumer) override; \
    }

/// CINSTR_TL_NEW_CTX (ctx)
CORLITH_KOLBE_EVENT(cinstr_new_ctx_t, kolbe_handle_event_t);
/// CINSTR_TL_ATTRIB_CTX_CTX_NR (ctx, ctx_nr)
CORLITH_KOLBE_EVENT(cinstr_ctx_add_nr_t, kolbe_pair_event_t);
/// CINSTR_TL_DEL_CTX (ctx)
CORLITH_KOLBE_EVENT(cinstr_del_ctx_t, kolbe_handle_event_t);
/// CINSTR_TL_NEW_ATOM (atom, atom_nr)
CORLITH_KOLBE_EVENT(cinstr_new_atom_t, kolbe_pair_event_t);
/// CINSTR_TL_DEL_ATOM (atom)
CORLITH_KOLBE_EVENT(cinstr_del_atom_t, kolbe_handle_event_t);
/// CINSTR_TL_RET_ATOM_CTX (atom, ctx)
CORLITH_KOLBE_EVENT(cinstr_ret_atom_ctx_t, kolbe_pair_event_t);
/// CINSTR_TL_NRET_ATOM_CTX (atom, ctx)
CORLITH_KOLBE_EVENT(cinstr_nret_atom_ctx_t, kolbe_pair_event_t);
/// KZEB_TL_NEW_CTX (ctx, ctx_nr)
CORLITH_KOLBE_EVENT(kzeb_new_ctx_t, kolbe_pair_event_t);
/// KZEB_TL_DEL_CTX (ctx)
CORLITH_KOLBE_EVENT(kzeb_del_ctx_t, kolbe_handle_event_t);
/// KZEB_TL_NEW_ATOM (atom, atom_nr)
CORLITH_KOLBE_EVENT(kzeb_new_atom_t, kolbe_pair_event_t);
/// KZEB_TL_DEL_ATOM (atom)
CORLITH_KOLBE_EVENT(kzeb_del_atom_t, kolbe_handle_event_t);
/// KZEB_TL_NEW_LPU (lpu, lpu_nr)
CORLITH_KOLBE_EVENT(kzeb_new_lpu_t, kolbe_pair_event_t);
/// KZEB_TL_RET_ATOM_CTX (atom, ctx)
CORLITH_KOLBE_EVENT(kzeb_ret_atom_ctx_t, kolbe_pair_event_t);
/// KZEB_TL_NRET_ATOM_CTX (atom, ctx)
CORLITH_KOLBE_EVENT(kzeb_nret_atom_ctx_t, kolbe_pair_event_t);
/// KZEB_TL_NRET_ATOM_LPU (atom, lpu)
CORLITH_KOLBE_EVENT(kzeb_nret_atom_lpu_t, kolbe_pair_event_t);

#undef CORLITH_KOLBE_EVENT

/// KZEB_TL_RET_ATOM_LPU (atom, lpu, attrib_match_list)
class kzeb_ret_atom_lpu_t final : public kolbe_pair_event_t {
public:
    kzeb_ret_atom_lpu_t(std::uint64_t timestamp, std::uint64_t atom, std::uint64_t lpu, std::string attrib_match_list)
        : kolbe_pair_event_t(timestamp, atom, lpu), attrib_match_list_(std::move(attrib_match_list)) {}
    void process(kolbe_processor_t& processor, i_kolbe_event_consumer_t& consumer) override;

private:
    std::string attrib_match_list_;
};

}  // namespace corlith::ds::vipra::detail
