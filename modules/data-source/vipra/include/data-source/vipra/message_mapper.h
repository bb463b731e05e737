#pragma once

// Turns decoded software-trace messages into calls of named visitor methods,
// with the arguments a method needs found by name in the message's
// declaration.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data-source/vipra/swtproto/directory.h"

namespace corlith::ds::vipra {

/// A timestamp exactly as the message carries it.
using raw_timestamp_t = std::uint64_t;
/// A host thread id as the message carries it.
using pthread_id_t = std::uint64_t;

/// One method per known message, in slot order.
class i_message_visitor_t {
public:
    virtual ~i_message_visitor_t() = default;
    virtual void on_cinstr_tl_attrib_command_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t api_name) = 0;
    virtual void on_cinstr_tl_attrib_closure_timestamps(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, raw_timestamp_t timestamp_start, raw_timestamp_t timestamp_end) = 0;
    virtual void on_cinstr_tl_attrib_kernel_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t kernel, std::string name) = 0;
    virtual void on_cinstr_tl_attrib_queue_device_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue, std::string device_name) = 0;
    virtual void on_cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t api_name) = 0;
    virtual void on_cinstr_tl_block_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    virtual void on_cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) = 0;
    virtual void on_cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) = 0;
    virtual void on_cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) = 0;
    virtual void on_cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) = 0;
    virtual void on_cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void on_cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void on_cinstr_tl_del_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) = 0;
    virtual void on_cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) = 0;
    virtual void on_cinstr_tl_del_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event) = 0;
    virtual void on_cinstr_tl_dep_command_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t event) = 0;
    virtual void on_cinstr_tl_dep_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event, std::uint64_t command) = 0;
    virtual void on_cinstr_tl_dep_thread_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    virtual void on_cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) = 0;
    virtual void on_kzeb_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) = 0;
    virtual void on_kzeb_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) = 0;
    virtual void on_kzeb_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) = 0;
    virtual void on_kzeb_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) = 0;
    virtual void on_kzeb_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t lpu_fn, std::uint64_t lpu, std::uint64_t lpu_nr) = 0;
    virtual void on_kzeb_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void on_kzeb_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu, std::string attrib_match_list) = 0;
    virtual void on_kzeb_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void on_kzeb_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu) = 0;
    virtual void on_cinstr_tl_new_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) = 0;
    virtual void on_cinstr_tl_new_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) = 0;
    virtual void on_cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t ctx) = 0;
    virtual void on_cinstr_tl_new_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    virtual void on_cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t atom, std::uint64_t closure) = 0;
    virtual void on_cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t lpu) = 0;
    virtual void on_cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t atom) = 0;
    virtual void on_cinstr_tl_ret_closure_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t command) = 0;
    virtual void on_cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t kernel) = 0;
    virtual void on_cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t lpu) = 0;
    virtual void on_cinstr_tl_ret_command_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t closure) = 0;
    virtual void on_cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t queue) = 0;
    virtual void on_cinstr_tl_ret_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event, std::uint64_t command) = 0;
    virtual void on_cinstr_tl_ret_queue_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue, std::uint64_t ctx) = 0;
};

class i_message_mapper_t {
public:
    virtual ~i_message_mapper_t() = default;
    /// One visitor call with values taken from the message (texts are moved
    /// out of it). A value of the wrong kind raises codec_exception_t
    /// (invalid_vipra_data) "could not extract swtrace field".
    virtual void map(swtrace_message_t& message, i_message_visitor_t& visitor) = 0;
};

class i_message_mapper_factory_t {
public:
    virtual ~i_message_mapper_factory_t() = default;
    /// The mapper for the entry's name, or null when the name is not known
    /// or needs a higher mapping version.
    [[nodiscard]] virtual std::unique_ptr<i_message_mapper_t> make_mapper(const directory_entry_t& entry,
                                                                          std::uint32_t mapping_version) const = 0;
};

/// The mappers of the Vantor drivers' messages.
class vntr_message_mapper_factory_t final : public i_message_mapper_factory_t {
public:
    [[nodiscard]] std::unique_ptr<i_message_mapper_t> make_mapper(const directory_entry_t& entry,
                                                                  std::uint32_t mapping_version) const override;
};

/// The position of the entry's first argument named `name`; none raises
/// codec_exception_t "could not find named argument '<name>' in message
/// '<entry name>'".
[[nodiscard]] std::size_t find_argument_index(const directory_entry_t& entry, std::string_view name);

/// One mapper slot per entry, in entry order; a slot is null when the
/// factory knows no mapper for its entry.
[[nodiscard]] std::vector<std::unique_ptr<i_message_mapper_t>> make_message_mappers(
    const i_message_mapper_factory_t& factory, const std::vector<directory_entry_t>& entries,
    std::uint32_t mapping_version);

}  // namespace corlith::ds::vipra
