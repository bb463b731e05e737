#pragma once

// The software-trace byte stream of a Vantor GPU data stream (the data of the
// timeline packets of a vipra stream, or a stream that is software trace from its
// first byte), read in blocks of any size: preamble, directory, then messages,
// each handed to the mapper of its declaration, which calls the message visitor.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "data-source/vipra/detail/kolbe_event.h"
#include "data-source/vipra/message_mapper.h"
#include "data-source/vipra/swtproto/directory.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/external/kolbe_activity_parser.h"

namespace corlith::jubrelformat::external {

namespace detail {

namespace kd = ds::vipra::detail;
using ds::vipra::pthread_id_t;
using ds::vipra::raw_timestamp_t;

/// Turns the job-manager messages into events of the shared kolbe processor
/// (ignored without one) and passes every OpenCL message on to the OpenCL
/// receiver of the pass (ignored without one).
template <typename consumer_t>
class message_visitor_t final : public ds::vipra::i_message_visitor_t {
public:
    using activity_parser_t = vntr_uds_kolbe_activity_parser_t<consumer_t>;

    message_visitor_t(consumer_t& consumer, std::shared_ptr<activity_parser_t> activity_parser,
                      std::shared_ptr<ds::vipra::i_message_visitor_t> opencl)
        : consumer_(consumer), activity_parser_(std::move(activity_parser)), opencl_(std::move(opencl)) {}

    [[nodiscard]] const std::shared_ptr<activity_parser_t>& activity_parser() const noexcept { return activity_parser_; }
    [[nodiscard]] consumer_t& consumer() noexcept { return consumer_; }

    // Job-manager messages of the user-space driver.
    void on_cinstr_tl_new_ctx(raw_timestamp_t t, pthread_id_t, std::uint64_t ctx) override {
        cinstr<kd::cinstr_new_ctx_t>(t, ctx);
    }
    void on_cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t t, std::uint64_t ctx, std::uint64_t ctx_nr) override {
        cinstr<kd::cinstr_ctx_add_nr_t>(t, ctx, ctx_nr);
    }
    void on_cinstr_tl_del_ctx(raw_timestamp_t t, std::uint64_t ctx) override { cinstr<kd::cinstr_del_ctx_t>(t, ctx); }
    void on_cinstr_tl_new_atom(raw_timestamp_t t, std::uint64_t atom, std::uint64_t atom_nr) override {
        cinstr<kd::cinstr_new_atom_t>(t, atom, atom_nr);
    }
    void on_cinstr_tl_del_atom(raw_timestamp_t t, std::uint64_t atom) override { cinstr<kd::cinstr_del_atom_t>(t, atom); }
    void on_cinstr_tl_ret_atom_ctx(raw_timestamp_t t, std::uint64_t atom, std::uint64_t ctx) override {
        cinstr<kd::cinstr_ret_atom_ctx_t>(t, atom, ctx);
    }
    void on_cinstr_tl_nret_atom_ctx(raw_timestamp_t t, std::uint64_t atom, std::uint64_t ctx) override {
        cinstr<kd::cinstr_nret_atom_ctx_t>(t, atom, ctx);
    }

    // Job-manager messages of the kernel driver.
    void on_kzeb_tl_new_ctx(raw_timestamp_t t, std::uint64_t ctx, std::uint64_t ctx_nr) override {
        kzeb<kd::kzeb_new_ctx_t>(t, ctx, ctx_nr);
    }
    void on_kzeb_tl_del_ctx(raw_timestamp_t t, std::uint64_t ctx) override { kzeb<kd::kzeb_del_ctx_t>(t, ctx); }
    void on_kzeb_tl_new_atom(raw_timestamp_t t, std::uint64_t atom, std::uint64_t atom_nr) override {
        kzeb<kd::kzeb_new_atom_t>(t, atom, atom_nr);
    }
    void on_kzeb_tl_del_atom(raw_timestamp_t t, std::uint64_t atom) override { kzeb<kd::kzeb_del_atom_t>(t, atom); }
    void on_kzeb_tl_new_lpu(raw_timestamp_t t, std::uint64_t, std::uint64_t lpu, std::uint64_t lpu_nr) override {
        kzeb<kd::kzeb_new_lpu_t>(t, lpu, lpu_nr);
    }
    void on_kzeb_tl_ret_atom_ctx(raw_timestamp_t t, std::uint64_t atom, std::uint64_t ctx) override {
        kzeb<kd::kzeb_ret_atom_ctx_t>(t, atom, ctx);
    }
    void on_kzeb_tl_nret_atom_ctx(raw_timestamp_t t, std::uint64_t atom, std::uint64_t ctx) override {
        kzeb<kd::kzeb_nret_atom_ctx_t>(t, atom, ctx);
    }
    void on_kzeb_tl_ret_atom_lpu(raw_timestamp_t t, std::uint64_t atom, std::uint64_t lpu,
                                 std::string attrib_match_list) override {
        kzeb<kd::kzeb_ret_atom_lpu_t>(t, atom, lpu, std::move(attrib_match_list));
    }
    void on_kzeb_tl_nret_atom_lpu(raw_timestamp_t t, std::uint64_t atom, std::uint64_t lpu) override {
        kzeb<kd::kzeb_nret_atom_lpu_t>(t, atom, lpu);
    }

    // OpenCL messages.
    void on_cinstr_tl_attrib_command_api_name(raw_timestamp_t t, pthread_id_t th, std::uint64_t command, std::uint64_t api_name) override { if (opencl_) opencl_->on_cinstr_tl_attrib_command_api_name(t, th, command, api_name); }
    void on_cinstr_tl_attrib_closure_timestamps(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, raw_timestamp_t start, raw_timestamp_t end) override { if (opencl_) opencl_->on_cinstr_tl_attrib_closure_timestamps(t, th, closure, start, end); }
    void on_cinstr_tl_attrib_kernel_name(raw_timestamp_t t, pthread_id_t th, std::uint64_t kernel, std::string name) override { if (opencl_) opencl_->on_cinstr_tl_attrib_kernel_name(t, th, kernel, std::move(name)); }
    void on_cinstr_tl_attrib_queue_device_name(raw_timestamp_t t, pthread_id_t th, std::uint64_t queue, std::string device_name) override { if (opencl_) opencl_->on_cinstr_tl_attrib_queue_device_name(t, th, queue, std::move(device_name)); }
    void on_cinstr_tl_attrib_thread_api_name(raw_timestamp_t t, pthread_id_t th, std::uint64_t api_name) override { if (opencl_) opencl_->on_cinstr_tl_attrib_thread_api_name(t, th, api_name); }
    void on_cinstr_tl_block_queue(raw_timestamp_t t, pthread_id_t th, std::uint64_t queue) override { if (opencl_) opencl_->on_cinstr_tl_block_queue(t, th, queue); }
    void on_cinstr_tl_del_closure(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure) override { if (opencl_) opencl_->on_cinstr_tl_del_closure(t, th, closure); }
    void on_cinstr_tl_del_command(raw_timestamp_t t, pthread_id_t th, std::uint64_t command) override { if (opencl_) opencl_->on_cinstr_tl_del_command(t, th, command); }
    void on_cinstr_tl_del_event(raw_timestamp_t t, pthread_id_t th, std::uint64_t event) override { if (opencl_) opencl_->on_cinstr_tl_del_event(t, th, event); }
    void on_cinstr_tl_dep_command_event(raw_timestamp_t t, pthread_id_t th, std::uint64_t command, std::uint64_t event) override { if (opencl_) opencl_->on_cinstr_tl_dep_command_event(t, th, command, event); }
    void on_cinstr_tl_dep_event_command(raw_timestamp_t t, pthread_id_t th, std::uint64_t event, std::uint64_t command) override { if (opencl_) opencl_->on_cinstr_tl_dep_event_command(t, th, event, command); }
    void on_cinstr_tl_dep_thread_queue(raw_timestamp_t t, pthread_id_t th, std::uint64_t queue) override { if (opencl_) opencl_->on_cinstr_tl_dep_thread_queue(t, th, queue); }
    void on_cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) override { if (opencl_) opencl_->on_cinstr_tl_enum(std::move(enum_name), enum_value); }
    void on_cinstr_tl_new_closure(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure) override { if (opencl_) opencl_->on_cinstr_tl_new_closure(t, th, closure); }
    void on_cinstr_tl_new_command(raw_timestamp_t t, pthread_id_t th, std::uint64_t command) override { if (opencl_) opencl_->on_cinstr_tl_new_command(t, th, command); }
    void on_cinstr_tl_new_queue(raw_timestamp_t t, pthread_id_t th, std::uint64_t queue) override { if (opencl_) opencl_->on_cinstr_tl_new_queue(t, th, queue); }
    void on_cinstr_tl_nret_closure_atom(raw_timestamp_t t, pthread_id_t th, std::uint64_t atom, std::uint64_t closure) override { if (opencl_) opencl_->on_cinstr_tl_nret_closure_atom(t, th, atom, closure); }
    void on_cinstr_tl_nret_closure_lpu(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, std::uint64_t lpu) override { if (opencl_) opencl_->on_cinstr_tl_nret_closure_lpu(t, th, closure, lpu); }
    void on_cinstr_tl_ret_closure_atom(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, std::uint64_t atom) override { if (opencl_) opencl_->on_cinstr_tl_ret_closure_atom(t, th, closure, atom); }
    void on_cinstr_tl_ret_closure_command(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, std::uint64_t command) override { if (opencl_) opencl_->on_cinstr_tl_ret_closure_command(t, th, closure, command); }
    void on_cinstr_tl_ret_closure_kernel(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, std::uint64_t kernel) override { if (opencl_) opencl_->on_cinstr_tl_ret_closure_kernel(t, th, closure, kernel); }
    void on_cinstr_tl_ret_closure_lpu(raw_timestamp_t t, pthread_id_t th, std::uint64_t closure, std::uint64_t lpu) override { if (opencl_) opencl_->on_cinstr_tl_ret_closure_lpu(t, th, closure, lpu); }
    void on_cinstr_tl_ret_command_closure(raw_timestamp_t t, pthread_id_t th, std::uint64_t command, std::uint64_t closure) override { if (opencl_) opencl_->on_cinstr_tl_ret_command_closure(t, th, command, closure); }
    void on_cinstr_tl_ret_command_queue(raw_timestamp_t t, pthread_id_t th, std::uint64_t command, std::uint64_t queue) override { if (opencl_) opencl_->on_cinstr_tl_ret_command_queue(t, th, command, queue); }
    void on_cinstr_tl_ret_event_command(raw_timestamp_t t, pthread_id_t th, std::uint64_t event, std::uint64_t command) override { if (opencl_) opencl_->on_cinstr_tl_ret_event_command(t, th, event, command); }
    void on_cinstr_tl_ret_queue_ctx(raw_timestamp_t t, pthread_id_t th, std::uint64_t queue, std::uint64_t ctx) override { if (opencl_) opencl_->on_cinstr_tl_ret_queue_ctx(t, th, queue, ctx); }

private:
    template <typename event_t, typename... args_t>
    void cinstr(args_t&&... args) {
        if (activity_parser_) {
            activity_parser_->processor().push_cinstr_event(std::make_unique<event_t>(std::forward<args_t>(args)...),
                                                            *activity_parser_);
        }
    }
    template <typename event_t, typename... args_t>
    void kzeb(args_t&&... args) {
        if (activity_parser_) {
            activity_parser_->processor().push_kzeb_event(std::make_unique<event_t>(std::forward<args_t>(args)...),
                                                          *activity_parser_);
        }
    }

    consumer_t& consumer_;
    std::shared_ptr<activity_parser_t> activity_parser_;
    std::shared_ptr<ds::vipra::i_message_visitor_t> opencl_;
};

/// Assembles a little-endian u32 byte by byte.
struct u32_reader_t {
    std::uint32_t read = 0;
    std::uint32_t value = 0;

    /// True when the fourth byte arrived.
    bool push(std::uint8_t byte) {
        value |= static_cast<std::uint32_t>(byte) << (8 * read);
        return ++read == 4;
    }
    void clear() { *this = {}; }
};

/// A length-prefixed text; a last zero byte is not part of it.
struct text_reader_t {
    u32_reader_t length;
    bool length_complete = false;
    std::uint32_t remaining = 0;
    std::string text;

    /// Takes bytes from [*at, end); true when the text is complete.
    bool push(const std::uint8_t*& at, const std::uint8_t* end) {
        while (!length_complete) {
            if (at == end) {
                return false;
            }
            if (length.push(*at++)) {
                length_complete = true;
                remaining = length.value;
            }
        }
        const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, static_cast<std::size_t>(end - at)));
        text.append(reinterpret_cast<const char*>(at), take);
        at += take;
        remaining -= take;
        if (remaining != 0) {
            return false;
        }
        if (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        return true;
    }
};

/// The directory being read: its count, then one entry after the other.
struct directory_reader_t {
    u32_reader_t count;
    bool count_complete = false;
    std::uint32_t sub_state = 0;
    u32_reader_t entry_id;
    std::array<text_reader_t, 4> texts{};
};

}  // namespace detail

template <typename consumer_t>
class vntr_uds_swtrace_protocol_t final : public external_protocol_processor_t {
public:
    using activity_parser_t = vntr_uds_kolbe_activity_parser_t<consumer_t>;

    /// `opencl` receives the OpenCL messages of the stream (may be empty, as may
    /// the activity parser).
    vntr_uds_swtrace_protocol_t(consumer_t& consumer, std::uint32_t mapping_version,
                                std::shared_ptr<activity_parser_t> activity_parser,
                                std::shared_ptr<ds::vipra::i_message_visitor_t> opencl)
        : mapping_version_(mapping_version), visitor_(consumer, std::move(activity_parser), std::move(opencl)) {}

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        const std::uint8_t* at = bytes;
        const std::uint8_t* const end = bytes + size;
        while (at != end) {
            switch (state_) {
                case 0:
                    static_cast<void>(ds::vipra::set_protocol_version(directory_, *at++));
                    state_ = 1;
                    break;
                case 1:
                    if (ds::vipra::set_pointer_size(directory_, *at++) == ds::vipra::preamble_step_t::directory) {
                        start_directory_reader();
                    } else {
                        state_ = 2;
                    }
                    break;
                case 2:
                    static_cast<void>(ds::vipra::set_thread_id_size(directory_, *at++));
                    start_directory_reader();
                    break;
                case 3:
                    read_directory(at, end);
                    break;
                case 4:
                    CORLITH_CHECK(!!next_id_state_machine_);
                    while (at != end) {
                        if (next_id_state_machine_->push(*at++)) {
                            start_message(next_id_state_machine_->value);
                            break;
                        }
                    }
                    break;
                case 5:
                    CORLITH_CHECK(!!msg_state_machine_);
                    while (at != end) {
                        if (msg_state_machine_->push(*at++)) {
                            finish_message();
                            break;
                        }
                    }
                    break;
                default:
                    CORLITH_FAIL("invalid state");
            }
        }
    }

    void finish() override {
        if (const auto& parser = visitor_.activity_parser()) {
            parser->processor().flush(*parser);
        }
    }

    /// The installed directory (empty until it is complete).
    [[nodiscard]] const std::vector<ds::vipra::directory_entry_t>& entries() const noexcept { return directory_.entries; }
    [[nodiscard]] std::uint8_t protocol_version() const noexcept { return directory_.protocol_version; }

private:
    void start_directory_reader() {
        directory_state_machine_.emplace();
        state_ = 3;
    }

    void read_directory(const std::uint8_t*& at, const std::uint8_t* end) {
        CORLITH_CHECK(!!directory_state_machine_);
        detail::directory_reader_t& reader = *directory_state_machine_;
        while (!reader.count_complete) {
            if (at == end) {
                return;
            }
            if (reader.count.push(*at++)) {
                reader.count_complete = true;
                if (ds::vipra::start_directory(directory_, reader.count.value)) {
                    install_directory();
                    return;
                }
            }
        }
        while (at != end) {
            switch (reader.sub_state) {
                case 0:
                    if (reader.entry_id.push(*at++)) {
                        reader.sub_state = 1;
                    }
                    break;
                case 1:
                case 2:
                case 3:
                    if (reader.texts[reader.sub_state - 1].push(at, end)) {
                        ++reader.sub_state;
                    }
                    break;
                case 4:
                    if (reader.texts[3].push(at, end)) {
                        reader.sub_state = 5;
                        directory_.current = {reader.entry_id.value, std::move(reader.texts[0].text),
                                              std::move(reader.texts[1].text), std::move(reader.texts[2].text),
                                              std::move(reader.texts[3].text)};
                        if (ds::vipra::add_directory_entry(directory_)) {
                            install_directory();
                            return;
                        }
                        reader.sub_state = 0;
                        reader.entry_id.clear();
                        reader.texts = {};
                    }
                    break;
                default:
                    CORLITH_FAIL("Invalid state");
            }
        }
    }

    void install_directory() {
        directory_state_machine_.reset();
        mappers_ = ds::vipra::make_message_mappers(factory_, directory_.entries, mapping_version_);
        next_id_state_machine_.emplace();
        state_ = 4;
    }

    void start_message(std::uint32_t id) {
        ds::vipra::check_message_id(directory_, id);
        declaration_ = &directory_.entries[id];
        message_id_ = id;
        msg_state_machine_.emplace(ds::vipra::make_message_decoder(declaration_->args));
        state_ = 5;
    }

    void finish_message() {
        ds::vipra::swtrace_message_t message{declaration_, std::move(msg_state_machine_->values())};
        next_id_state_machine_->clear();
        state_ = 4;
        msg_state_machine_.reset();
        if (const auto& mapper = mappers_[message_id_]) {
            mapper->map(message, visitor_);
        }
    }

    ds::vipra::vntr_message_mapper_factory_t factory_;
    std::uint32_t mapping_version_;
    ds::vipra::directory_t directory_;
    std::vector<std::unique_ptr<ds::vipra::i_message_mapper_t>> mappers_;
    std::optional<detail::directory_reader_t> directory_state_machine_;
    std::optional<detail::u32_reader_t> next_id_state_machine_;
    std::optional<ds::vipra::message_decoder_t> msg_state_machine_;
    const ds::vipra::directory_entry_t* declaration_ = nullptr;
    std::uint32_t message_id_ = 0;
    std::uint8_t state_ = 0;
    detail::message_visitor_t<consumer_t> visitor_;
};

}  // namespace corlith::jubrelformat::external
