#pragma once

// A message visitor that keeps every call with its arguments as text, in
// order. Used by the tests and the fuzz targets.

#include <string>
#include <vector>

#include "data-source/vipra/message_mapper.h"

namespace corlith::ds::vipra {

struct recorded_call_t {
    std::string method;
    std::vector<std::string> args;
    friend bool operator==(const recorded_call_t&, const recorded_call_t&) = default;
};

/// Keeps every call with its arguments as text.
class recording_visitor_t final : public i_message_visitor_t {
public:
    std::vector<recorded_call_t> calls;

    void on_cinstr_tl_attrib_command_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t api_name) override { add("on_cinstr_tl_attrib_command_api_name", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command), std::to_string(api_name)}); }
    void on_cinstr_tl_attrib_closure_timestamps(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, raw_timestamp_t timestamp_start, raw_timestamp_t timestamp_end) override { add("on_cinstr_tl_attrib_closure_timestamps", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(timestamp_start), std::to_string(timestamp_end)}); }
    void on_cinstr_tl_attrib_kernel_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t kernel, std::string name) override { add("on_cinstr_tl_attrib_kernel_name", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(kernel), name}); }
    void on_cinstr_tl_attrib_queue_device_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue, std::string device_name) override { add("on_cinstr_tl_attrib_queue_device_name", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(queue), device_name}); }
    void on_cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t api_name) override { add("on_cinstr_tl_attrib_thread_api_name", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(api_name)}); }
    void on_cinstr_tl_block_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override { add("on_cinstr_tl_block_queue", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(queue)}); }
    void on_cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override { add("on_cinstr_tl_attrib_ctx_ctx_nr", {std::to_string(timestamp), std::to_string(ctx), std::to_string(ctx_nr)}); }
    void on_cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override { add("on_cinstr_tl_del_atom", {std::to_string(timestamp), std::to_string(atom)}); }
    void on_cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override { add("on_cinstr_tl_del_ctx", {std::to_string(timestamp), std::to_string(ctx)}); }
    void on_cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override { add("on_cinstr_tl_new_atom", {std::to_string(timestamp), std::to_string(atom), std::to_string(atom_nr)}); }
    void on_cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override { add("on_cinstr_tl_ret_atom_ctx", {std::to_string(timestamp), std::to_string(atom), std::to_string(ctx)}); }
    void on_cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override { add("on_cinstr_tl_nret_atom_ctx", {std::to_string(timestamp), std::to_string(atom), std::to_string(ctx)}); }
    void on_cinstr_tl_del_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override { add("on_cinstr_tl_del_closure", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure)}); }
    void on_cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override { add("on_cinstr_tl_del_command", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command)}); }
    void on_cinstr_tl_del_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event) override { add("on_cinstr_tl_del_event", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(event)}); }
    void on_cinstr_tl_dep_command_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t event) override { add("on_cinstr_tl_dep_command_event", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command), std::to_string(event)}); }
    void on_cinstr_tl_dep_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event, std::uint64_t command) override { add("on_cinstr_tl_dep_event_command", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(event), std::to_string(command)}); }
    void on_cinstr_tl_dep_thread_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override { add("on_cinstr_tl_dep_thread_queue", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(queue)}); }
    void on_cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) override { add("on_cinstr_tl_enum", {enum_name, std::to_string(enum_value)}); }
    void on_kzeb_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override { add("on_kzeb_tl_del_atom", {std::to_string(timestamp), std::to_string(atom)}); }
    void on_kzeb_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override { add("on_kzeb_tl_del_ctx", {std::to_string(timestamp), std::to_string(ctx)}); }
    void on_kzeb_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override { add("on_kzeb_tl_new_atom", {std::to_string(timestamp), std::to_string(atom), std::to_string(atom_nr)}); }
    void on_kzeb_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override { add("on_kzeb_tl_new_ctx", {std::to_string(timestamp), std::to_string(ctx), std::to_string(ctx_nr)}); }
    void on_kzeb_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t lpu_fn, std::uint64_t lpu, std::uint64_t lpu_nr) override { add("on_kzeb_tl_new_lpu", {std::to_string(timestamp), std::to_string(lpu_fn), std::to_string(lpu), std::to_string(lpu_nr)}); }
    void on_kzeb_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override { add("on_kzeb_tl_ret_atom_ctx", {std::to_string(timestamp), std::to_string(atom), std::to_string(ctx)}); }
    void on_kzeb_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu, std::string attrib_match_list) override { add("on_kzeb_tl_ret_atom_lpu", {std::to_string(timestamp), std::to_string(atom), std::to_string(lpu), attrib_match_list}); }
    void on_kzeb_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override { add("on_kzeb_tl_nret_atom_ctx", {std::to_string(timestamp), std::to_string(atom), std::to_string(ctx)}); }
    void on_kzeb_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu) override { add("on_kzeb_tl_nret_atom_lpu", {std::to_string(timestamp), std::to_string(atom), std::to_string(lpu)}); }
    void on_cinstr_tl_new_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override { add("on_cinstr_tl_new_closure", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure)}); }
    void on_cinstr_tl_new_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override { add("on_cinstr_tl_new_command", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command)}); }
    void on_cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t ctx) override { add("on_cinstr_tl_new_ctx", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(ctx)}); }
    void on_cinstr_tl_new_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override { add("on_cinstr_tl_new_queue", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(queue)}); }
    void on_cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t atom, std::uint64_t closure) override { add("on_cinstr_tl_nret_closure_atom", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(atom), std::to_string(closure)}); }
    void on_cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t lpu) override { add("on_cinstr_tl_nret_closure_lpu", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(lpu)}); }
    void on_cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t atom) override { add("on_cinstr_tl_ret_closure_atom", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(atom)}); }
    void on_cinstr_tl_ret_closure_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t command) override { add("on_cinstr_tl_ret_closure_command", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(command)}); }
    void on_cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t kernel) override { add("on_cinstr_tl_ret_closure_kernel", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(kernel)}); }
    void on_cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure, std::uint64_t lpu) override { add("on_cinstr_tl_ret_closure_lpu", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(closure), std::to_string(lpu)}); }
    void on_cinstr_tl_ret_command_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t closure) override { add("on_cinstr_tl_ret_command_closure", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command), std::to_string(closure)}); }
    void on_cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command, std::uint64_t queue) override { add("on_cinstr_tl_ret_command_queue", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(command), std::to_string(queue)}); }
    void on_cinstr_tl_ret_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event, std::uint64_t command) override { add("on_cinstr_tl_ret_event_command", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(event), std::to_string(command)}); }
    void on_cinstr_tl_ret_queue_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue, std::uint64_t ctx) override { add("on_cinstr_tl_ret_queue_ctx", {std::to_string(timestamp), std::to_string(thread_id), std::to_string(queue), std::to_string(ctx)}); }

private:
    void add(const char* method, std::vector<std::string> args) { calls.push_back({method, std::move(args)}); }
};

}  // namespace corlith::ds::vipra
