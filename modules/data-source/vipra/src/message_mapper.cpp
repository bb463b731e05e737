/*
 * Turns decoded trace messages into typed calls on a visitor. For a directory entry, the factory
 * looks the name up in a static table and, if the mapping version is high enough, resolves the
 * argument names that the visitor method needs into positions within that entry. The resulting
 * mapper keeps just the method pointer and those positions, so mapping a message compares no
 * strings. A mapper therefore fits only messages laid out like the entry it was made from.
 * Argument names are checked when the mapper is made, value kinds not until a message is mapped.
 */
#include "data-source/vipra/message_mapper.h"

#include <array>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::vipra {
namespace {

// Being noreturn, this can end a branch of extract that has no value to return.
[[noreturn]] void cannot_extract() {
    throw codec_exception_t(codec_error_code_t::invalid_vipra_data, "could not extract swtrace field");
}

/// Integers of kinds 0 to 4, widened with zero fill (a negative 32-bit value
/// is not sign-extended); texts of kind 6 only.
template <typename T>
T extract(swtrace_message_t& message, std::size_t index) {
    // The index was resolved against the directory entry, not against this message, so a message
    // with fewer values than its entry declares is stopped here. With one value and index 1, the
    // check fails before the vector is read.
    CORLITH_CHECK(index < message.values.size());
    swtrace_value_t& value = message.values[index];
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* text = std::get_if<std::string>(&value)) {
            // The text is moved out rather than copied, which is why the message is taken by
            // non-const reference. After this the message no longer holds a usable text at this
            // index, so it should not be mapped a second time.
            return std::move(*text);
        }
        cannot_extract();
    } else {
        // The alternative that the variant holds decides the conversion, not the kind declared in
        // the directory entry. Indexes 5 and 6, floating point and text, end in the default
        // branch.
        switch (value.index()) {
            case 0:
                return std::get<0>(value);
            case 1:
                return std::get<1>(value);
            case 2:
                return std::get<2>(value);
            case 3:
                // The step through uint32_t keeps the upper half zero: -1 becomes 0xFFFFFFFF,
                // which is 4294967295. Converting the signed value straight to 64 bits would give
                // 18446744073709551615 instead.
                return static_cast<std::uint32_t>(std::get<3>(value));
            case 4:
                // The width stays the same here, so the bit pattern survives: -1 becomes
                // 18446744073709551615.
                return static_cast<std::uint64_t>(std::get<4>(value));
            default:
                cannot_extract();
        }
    }
}

// Calls one visitor method whose parameter list is Args. Messages with the same parameter types
// share an instantiation and differ in the method pointer and positions they are constructed with.
template <typename... Args>
class message_mapper_t final : public i_message_mapper_t {
public:
    using method_t = void (i_message_visitor_t::*)(Args...);

    message_mapper_t(method_t method, std::array<std::size_t, sizeof...(Args)> indexes)
        : method_(method), indexes_(indexes) {}

    void map(swtrace_message_t& message, i_message_visitor_t& visitor) override {
        call(message, visitor, std::index_sequence_for<Args...>{});
    }

private:
    // Pairs the I-th parameter type with the I-th resolved position. If an entry declares queue,
    // thread_id, timestamp, then indexes_ for CINSTR_TL_NEW_QUEUE is {2, 1, 0}, and the wire
    // values 42, 7, 100 reach the method as 100, 7, 42. The tuple is complete before the visitor
    // is called, so a value that cannot be extracted leaves the visitor untouched, although texts
    // extracted before the failure have already left the message.
    template <std::size_t... I>
    void call(swtrace_message_t& message, i_message_visitor_t& visitor, std::index_sequence<I...>) {
        // Braced initialisation extracts the values in parameter order.
        std::tuple<Args...> values{extract<Args>(message, indexes_[I])...};
        (visitor.*method_)(std::move(std::get<I>(values))...);
    }

    method_t method_;
    // Indexed by parameter number and holding the position in message.values, so its order is that
    // of the method's parameters and not that of the wire.
    std::array<std::size_t, sizeof...(Args)> indexes_;
};

// One row of the message table. Rows have different parameter lists, and the std::function hides
// that difference so that they can share one vector.
struct known_message_t {
    const char* name;
    // Mapping versions below this get no mapper. The comparison is unsigned, so 0 admits every
    // version.
    std::uint32_t lowest_version;
    std::function<std::unique_ptr<i_message_mapper_t>(const directory_entry_t&)> make;
};

// Builds a table row. The compiler rejects a row whose listed types differ from the method's
// parameters, but it cannot compare the argument names with them. Give exactly one name per
// parameter: a shorter list still compiles and fills the rest of the array with null pointers.
template <typename... Args>
known_message_t entry(const char* name, std::uint32_t lowest_version, void (i_message_visitor_t::*method)(Args...),
                      std::array<const char*, sizeof...(Args)> argument_names) {
    // The method and the names are captured by value because the row outlives this call. The
    // lookup waits until a directory entry is known, since positions may differ from one trace to
    // the next.
    return {name, lowest_version, [method, argument_names](const directory_entry_t& e) {
                std::array<std::size_t, sizeof...(Args)> indexes{};
                for (std::size_t i = 0; i < indexes.size(); ++i) {
                    // A missing name throws out of make, so no mapper exists with an unresolved
                    // position.
                    indexes[i] = find_argument_index(e, argument_names[i]);
                }
                return std::unique_ptr<i_message_mapper_t>(
                    std::make_unique<message_mapper_t<Args...>>(method, indexes));
            }};
}

const std::vector<known_message_t>& known_messages() {
    // Built on the first call and reused afterwards; the language makes this initialisation
    // thread-safe. The names in a row must follow the order of the method's parameters. Most
    // parameters are plain 64-bit integers, so swapping "command" and "event" in a row would still
    // compile and would hand the visitor the two values exchanged.
    static const std::vector<known_message_t> table = {
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_ATTRIB_COMMAND_API_NAME", 0, &i_message_visitor_t::on_cinstr_tl_attrib_command_api_name, {"timestamp", "thread_id", "command", "api_name"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, raw_timestamp_t, raw_timestamp_t>("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", 0, &i_message_visitor_t::on_cinstr_tl_attrib_closure_timestamps, {"timestamp", "thread_id", "closure", "timestamp_start", "timestamp_end"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::string>("CINSTR_TL_ATTRIB_KERNEL_NAME", 0, &i_message_visitor_t::on_cinstr_tl_attrib_kernel_name, {"timestamp", "thread_id", "kernel", "name"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::string>("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", 0, &i_message_visitor_t::on_cinstr_tl_attrib_queue_device_name, {"timestamp", "thread_id", "queue", "device_name"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_ATTRIB_THREAD_API_NAME", 0, &i_message_visitor_t::on_cinstr_tl_attrib_thread_api_name, {"timestamp", "thread_id", "api_name"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_BLOCK_QUEUE", 0, &i_message_visitor_t::on_cinstr_tl_block_queue, {"timestamp", "thread_id", "queue"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("CINSTR_TL_ATTRIB_CTX_CTX_NR", 2, &i_message_visitor_t::on_cinstr_tl_attrib_ctx_ctx_nr, {"timestamp", "ctx", "ctx_nr"}),
    entry<raw_timestamp_t, std::uint64_t>("CINSTR_TL_DEL_ATOM", 2, &i_message_visitor_t::on_cinstr_tl_del_atom, {"timestamp", "atom"}),
    entry<raw_timestamp_t, std::uint64_t>("CINSTR_TL_DEL_CTX", 2, &i_message_visitor_t::on_cinstr_tl_del_ctx, {"timestamp", "ctx"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("CINSTR_TL_NEW_ATOM", 2, &i_message_visitor_t::on_cinstr_tl_new_atom, {"timestamp", "atom", "atom_nr"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_ATOM_CTX", 2, &i_message_visitor_t::on_cinstr_tl_ret_atom_ctx, {"timestamp", "atom", "ctx"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("CINSTR_TL_NRET_ATOM_CTX", 0, &i_message_visitor_t::on_cinstr_tl_nret_atom_ctx, {"timestamp", "atom", "ctx"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_DEL_CLOSURE", 0, &i_message_visitor_t::on_cinstr_tl_del_closure, {"timestamp", "thread_id", "closure"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_DEL_COMMAND", 0, &i_message_visitor_t::on_cinstr_tl_del_command, {"timestamp", "thread_id", "command"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_DEL_EVENT", 0, &i_message_visitor_t::on_cinstr_tl_del_event, {"timestamp", "thread_id", "event"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_DEP_COMMAND_EVENT", 0, &i_message_visitor_t::on_cinstr_tl_dep_command_event, {"timestamp", "thread_id", "command", "event"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_DEP_EVENT_COMMAND", 0, &i_message_visitor_t::on_cinstr_tl_dep_event_command, {"timestamp", "thread_id", "event", "command"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_DEP_THREAD_QUEUE", 0, &i_message_visitor_t::on_cinstr_tl_dep_thread_queue, {"timestamp", "thread_id", "queue"}),
    entry<std::string, std::uint64_t>("CINSTR_TL_ENUM", 0, &i_message_visitor_t::on_cinstr_tl_enum, {"enum_name", "enum_value"}),
    entry<raw_timestamp_t, std::uint64_t>("KZEB_TL_DEL_ATOM", 2, &i_message_visitor_t::on_kzeb_tl_del_atom, {"timestamp", "atom"}),
    entry<raw_timestamp_t, std::uint64_t>("KZEB_TL_DEL_CTX", 2, &i_message_visitor_t::on_kzeb_tl_del_ctx, {"timestamp", "ctx"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("KZEB_TL_NEW_ATOM", 2, &i_message_visitor_t::on_kzeb_tl_new_atom, {"timestamp", "atom", "atom_nr"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("KZEB_TL_NEW_CTX", 2, &i_message_visitor_t::on_kzeb_tl_new_ctx, {"timestamp", "ctx", "ctx_nr"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t, std::uint64_t>("KZEB_TL_NEW_LPU", 2, &i_message_visitor_t::on_kzeb_tl_new_lpu, {"timestamp", "lpu_fn", "lpu", "lpu_nr"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("KZEB_TL_RET_ATOM_CTX", 2, &i_message_visitor_t::on_kzeb_tl_ret_atom_ctx, {"timestamp", "atom", "ctx"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t, std::string>("KZEB_TL_RET_ATOM_LPU", 2, &i_message_visitor_t::on_kzeb_tl_ret_atom_lpu, {"timestamp", "atom", "lpu", "attrib_match_list"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("KZEB_TL_NRET_ATOM_CTX", 2, &i_message_visitor_t::on_kzeb_tl_nret_atom_ctx, {"timestamp", "atom", "ctx"}),
    entry<raw_timestamp_t, std::uint64_t, std::uint64_t>("KZEB_TL_NRET_ATOM_LPU", 2, &i_message_visitor_t::on_kzeb_tl_nret_atom_lpu, {"timestamp", "atom", "lpu"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_NEW_CLOSURE", 0, &i_message_visitor_t::on_cinstr_tl_new_closure, {"timestamp", "thread_id", "closure"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_NEW_COMMAND", 0, &i_message_visitor_t::on_cinstr_tl_new_command, {"timestamp", "thread_id", "command"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_NEW_CTX", 2, &i_message_visitor_t::on_cinstr_tl_new_ctx, {"timestamp", "thread_id", "ctx"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t>("CINSTR_TL_NEW_QUEUE", 0, &i_message_visitor_t::on_cinstr_tl_new_queue, {"timestamp", "thread_id", "queue"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_NRET_CLOSURE_ATOM", 0, &i_message_visitor_t::on_cinstr_tl_nret_closure_atom, {"timestamp", "thread_id", "atom", "closure"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_NRET_CLOSURE_LPU", 0, &i_message_visitor_t::on_cinstr_tl_nret_closure_lpu, {"timestamp", "thread_id", "closure", "lpu"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_CLOSURE_ATOM", 0, &i_message_visitor_t::on_cinstr_tl_ret_closure_atom, {"timestamp", "thread_id", "closure", "atom"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_CLOSURE_COMMAND", 0, &i_message_visitor_t::on_cinstr_tl_ret_closure_command, {"timestamp", "thread_id", "closure", "command"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_CLOSURE_KERNEL", 0, &i_message_visitor_t::on_cinstr_tl_ret_closure_kernel, {"timestamp", "thread_id", "closure", "kernel"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_CLOSURE_LPU", 0, &i_message_visitor_t::on_cinstr_tl_ret_closure_lpu, {"timestamp", "thread_id", "closure", "lpu"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_COMMAND_CLOSURE", 0, &i_message_visitor_t::on_cinstr_tl_ret_command_closure, {"timestamp", "thread_id", "command", "closure"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_COMMAND_QUEUE", 0, &i_message_visitor_t::on_cinstr_tl_ret_command_queue, {"timestamp", "thread_id", "command", "queue"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_EVENT_COMMAND", 0, &i_message_visitor_t::on_cinstr_tl_ret_event_command, {"timestamp", "thread_id", "event", "command"}),
    entry<raw_timestamp_t, pthread_id_t, std::uint64_t, std::uint64_t>("CINSTR_TL_RET_QUEUE_CTX", 0, &i_message_visitor_t::on_cinstr_tl_ret_queue_ctx, {"timestamp", "thread_id", "queue", "ctx"}),
    };
    return table;
}

}  // namespace

// Compares whole names, case included, and returns the first match if a name is declared twice.
// The position is also valid for message.values, because the decoder stores one value per argument
// in declaration order.
std::size_t find_argument_index(const directory_entry_t& entry, std::string_view name) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        if (entry.args[i].name == name) {
            return i;
        }
    }
    throw codec_exception_t(codec_error_code_t::invalid_vipra_data,
                            "could not find named argument '" + std::string(name) + "' in message '" + entry.name +
                                "'");
}

// Returns null for a message that is not in the table or is too new for the mapping version, and
// throws when a wanted message lacks a needed argument. The caller can thus skip what it does not
// know but still notices a malformed declaration.
std::unique_ptr<i_message_mapper_t> vntr_message_mapper_factory_t::make_mapper(const directory_entry_t& entry,
                                                                               std::uint32_t mapping_version) const {
    for (const known_message_t& known : known_messages()) {
        if (entry.name == known.name) {
            // Tested before make, so a gated message yields null even if its arguments are
            // incomplete. CINSTR_TL_NEW_ATOM has lowest version 2: at mapping version 1, 2 > 1
            // holds and no mapper is made.
            if (known.lowest_version > mapping_version) {
                return nullptr;
            }
            return known.make(entry);
        }
    }
    return nullptr;
}

std::vector<std::unique_ptr<i_message_mapper_t>> make_message_mappers(const i_message_mapper_factory_t& factory,
                                                                      const std::vector<directory_entry_t>& entries,
                                                                      std::uint32_t mapping_version) {
    std::vector<std::unique_ptr<i_message_mapper_t>> mappers;
    mappers.reserve(entries.size());
    for (const directory_entry_t& entry : entries) {
        // Null results are stored too. This keeps mappers[i] belonging to entries[i], so a message
        // id can index both; dropping the nulls would shift the later mappers onto the wrong
        // messages. An exception from one entry abandons the whole list.
        mappers.push_back(factory.make_mapper(entry, mapping_version));
    }
    return mappers;
}

}  // namespace corlith::ds::vipra
