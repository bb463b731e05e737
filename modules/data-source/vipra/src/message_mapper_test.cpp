/*
 * Checks the path from a directory entry through the factory to a recorded visitor call. Entries
 * come either from type and name strings, through the real argument parser, or are filled in by
 * hand where the argument order or the kinds must be unusual. Messages are built directly from
 * variant values, so no byte decoding is involved. A recording visitor turns each call into a
 * method name and a list of argument texts, which the tests compare with what they expect.
 */
#include "data-source/vipra/message_mapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/vipra/recording_message_visitor.h"

namespace corlith::ds::vipra {
namespace {

// Reduces the outcome of a call to one comparable string. The prefix tells bad input data, "codec:
// ", from a failed internal check, "check: ", and a call that returns normally gives "no failure".
// Exceptions of other types pass through to the test framework.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_vipra_data);
        const std::string what = error.what();
        // Cuts the text at its last ": ", so that whatever follows it in the exception's message
        // does not take part in the comparison. Without such a separator rfind returns npos and
        // the whole text is kept.
        return "codec: " + what.substr(0, what.rfind(": "));
    } catch (const assertion_failure_t& failure) {
        return std::string("check: ") + failure.what();
    }
    return "no failure";
}

// Thread ids are declared four bytes wide here, so 't' gives kind 1 and the matching message value
// is a uint32_t.
directory_entry_t declaration(const char* name, const char* types, const char* names) {
    directory_entry_t entry;
    entry.name = name;
    entry.args = parse_argument_types(types, names, field_size_t::four, field_size_t::eight);
    return entry;
}

// Shared by the tests: make_mapper is const, and at namespace scope the lambdas can use the
// factory without capturing it.
const vntr_message_mapper_factory_t factory;

TEST(vipra_message_mapper, finds_the_arguments_by_name_in_any_order) {
    recording_visitor_t visitor;
    // '@' and 't' supply their own names, timestamp and thread_id, so the name list covers just
    // the 'L'.
    const directory_entry_t in_order = declaration("CINSTR_TL_NEW_QUEUE", "@tL", "queue");
    auto mapper = factory.make_mapper(in_order, 0);
    ASSERT_NE(mapper, nullptr);
    swtrace_message_t message{&in_order, {std::uint64_t{100}, std::uint32_t{7}, std::uint64_t{42}}};
    mapper->map(message, visitor);

    // queue, thread id, timestamp on the wire.
    directory_entry_t reversed;
    reversed.name = "CINSTR_TL_NEW_QUEUE";
    // Written by hand because the order itself is under test. The lookup gives the positions 2, 1,
    // 0 where the first entry gave 0, 1, 2.
    reversed.args = {{2, "queue"}, {1, "thread_id"}, {2, "timestamp"}};
    auto reversed_mapper = factory.make_mapper(reversed, 0);
    ASSERT_NE(reversed_mapper, nullptr);
    swtrace_message_t reversed_message{&reversed, {std::uint64_t{42}, std::uint32_t{7}, std::uint64_t{100}}};
    reversed_mapper->map(reversed_message, visitor);

    // Both messages must produce the same call, since the visitor sees parameter order whatever
    // the wire order was.
    const recorded_call_t expected{"on_cinstr_tl_new_queue", {"100", "7", "42"}};
    EXPECT_EQ(visitor.calls, (std::vector<recorded_call_t>{expected, expected}));
}

TEST(vipra_message_mapper, names_match_exactly_and_versions_gate_the_atom_messages) {
    // Version 2 meets the highest requirement in the table, so a null result here can come only
    // from the name: once from its case, once from the trailing blank.
    EXPECT_EQ(factory.make_mapper(declaration("cinstr_tl_new_queue", "@tL", "queue"), 2), nullptr);
    EXPECT_EQ(factory.make_mapper(declaration("CINSTR_TL_NEW_QUEUE ", "@tL", "queue"), 2), nullptr);
    // One message with the answers expected at mapping versions 1 and 2, the two sides of the
    // gate.
    struct Case {
        const char* name;
        const char* types;
        const char* names;
        bool at_1;
        bool at_2;
    };
    const Case cases[] = {
        {"KZEB_TL_NEW_ATOM", "@LL", "atom,atom_nr", false, true},
        {"CINSTR_TL_NEW_ATOM", "@LL", "atom,atom_nr", false, true},
        {"CINSTR_TL_NRET_ATOM_CTX", "@LL", "atom,ctx", true, true},
        {"CINSTR_TL_NEW_QUEUE", "@tL", "queue", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const directory_entry_t entry = declaration(c.name, c.types, c.names);
        EXPECT_EQ(factory.make_mapper(entry, 1) != nullptr, c.at_1);
        EXPECT_EQ(factory.make_mapper(entry, 2) != nullptr, c.at_2);
    }
    // One slot per entry, empty where no mapper is known.
    const std::vector<directory_entry_t> entries = {declaration("CINSTR_TL_NEW_ATOM", "@LL", "atom,atom_nr"),
                                                    declaration("UNKNOWN", "I", "x"),
                                                    declaration("CINSTR_TL_NEW_QUEUE", "@tL", "queue")};
    // At mapping version 0 the first entry is known but gated, the second is not in the table, and
    // the third is accepted. The two kinds of null look alike to the caller.
    const auto mappers = make_message_mappers(factory, entries, 0);
    ASSERT_EQ(mappers.size(), 3U);
    EXPECT_EQ(mappers[0], nullptr);
    EXPECT_EQ(mappers[1], nullptr);
    EXPECT_NE(mappers[2], nullptr);
}

TEST(vipra_message_mapper, missing_arguments_and_wrong_kinds) {
    // The name "closures" contains "closure" but is not equal to it, so the lookup fails while the
    // mapper is being made.
    EXPECT_EQ(failure_of([] {
                  (void)factory.make_mapper(declaration("CINSTR_TL_NEW_CLOSURE", "@tL", "closures"), 0);
              }),
              "codec: could not find named argument 'closure' in message 'CINSTR_TL_NEW_CLOSURE'");

    // enum_name declared with I: the mapper is made, its first message fails.
    const directory_entry_t enum_entry = declaration("CINSTR_TL_ENUM", "II", "enum_name,enum_value");
    auto mapper = factory.make_mapper(enum_entry, 0);
    ASSERT_NE(mapper, nullptr);
    recording_visitor_t visitor;
    swtrace_message_t message{&enum_entry, {std::uint32_t{1}, std::uint32_t{2}}};
    // The value at the position of enum_name is a uint32_t, so the request for a string finds no
    // text in the variant and throws.
    EXPECT_EQ(failure_of([&] { mapper->map(message, visitor); }), "codec: could not extract swtrace field");

    const directory_entry_t queue = declaration("CINSTR_TL_NEW_QUEUE", "@tF", "queue");
    auto float_mapper = factory.make_mapper(queue, 0);
    // The 2.5 is stored as a double, alternative 5, which has no integer conversion in extract.
    swtrace_message_t with_float{&queue, {std::uint64_t{1}, std::uint32_t{2}, 2.5}};
    EXPECT_EQ(failure_of([&] { float_mapper->map(with_float, visitor); }), "codec: could not extract swtrace field");
    // The timestamp at index 0 can be read, but thread_id needs index 1 in a list of size 1. This
    // is reported as a failed check and not as bad data, hence the other prefix.
    swtrace_message_t short_message{&queue, {std::uint64_t{1}}};
    EXPECT_EQ(failure_of([&] { float_mapper->map(short_message, visitor); }),
              "check: index < message.values.size()");
    // None of the three failures reached the visitor, not even the short message whose first value
    // was extracted.
    EXPECT_TRUE(visitor.calls.empty());
}

TEST(vipra_message_mapper, integers_widen_without_sign_extension) {
    const directory_entry_t entry = declaration("CINSTR_TL_NRET_ATOM_CTX", "@il", "atom,ctx");
    auto mapper = factory.make_mapper(entry, 0);
    recording_visitor_t visitor;
    // The first value is a uint8_t although '@' declares kind 2. That is accepted, because
    // extraction goes by the stored alternative, and it covers kind 0, for which the parser has no
    // type letter. The two negative values show zero fill: 32 bits of ones give 4294967295, 64
    // bits of ones give 18446744073709551615.
    swtrace_message_t message{&entry, {std::uint8_t{200}, std::int32_t{-1}, std::int64_t{-1}}};
    mapper->map(message, visitor);
    ASSERT_EQ(visitor.calls.size(), 1U);
    EXPECT_EQ(visitor.calls[0].args, (std::vector<std::string>{"200", "4294967295", "18446744073709551615"}));
}

// What one message should do, stated independently of the mapper table. The params follow the
// order of the visitor method, and the flag marks those that travel as text instead of as an
// integer.
struct known_t {
    const char* name;
    const char* method;
    std::uint32_t lowest_version;
    std::vector<std::pair<const char*, bool>> params;  // argument name, text
};

TEST(vipra_message_mapper, every_known_message_calls_its_method_with_its_parameters) {
    const std::vector<known_t> known = {
        {"CINSTR_TL_ATTRIB_COMMAND_API_NAME", "on_cinstr_tl_attrib_command_api_name", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}, {"api_name", false}}},
        {"CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "on_cinstr_tl_attrib_closure_timestamps", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"timestamp_start", false}, {"timestamp_end", false}}},
        {"CINSTR_TL_ATTRIB_KERNEL_NAME", "on_cinstr_tl_attrib_kernel_name", 0, {{"timestamp", false}, {"thread_id", false}, {"kernel", false}, {"name", true}}},
        {"CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", "on_cinstr_tl_attrib_queue_device_name", 0, {{"timestamp", false}, {"thread_id", false}, {"queue", false}, {"device_name", true}}},
        {"CINSTR_TL_ATTRIB_THREAD_API_NAME", "on_cinstr_tl_attrib_thread_api_name", 0, {{"timestamp", false}, {"thread_id", false}, {"api_name", false}}},
        {"CINSTR_TL_BLOCK_QUEUE", "on_cinstr_tl_block_queue", 0, {{"timestamp", false}, {"thread_id", false}, {"queue", false}}},
        {"CINSTR_TL_ATTRIB_CTX_CTX_NR", "on_cinstr_tl_attrib_ctx_ctx_nr", 2, {{"timestamp", false}, {"ctx", false}, {"ctx_nr", false}}},
        {"CINSTR_TL_DEL_ATOM", "on_cinstr_tl_del_atom", 2, {{"timestamp", false}, {"atom", false}}},
        {"CINSTR_TL_DEL_CTX", "on_cinstr_tl_del_ctx", 2, {{"timestamp", false}, {"ctx", false}}},
        {"CINSTR_TL_NEW_ATOM", "on_cinstr_tl_new_atom", 2, {{"timestamp", false}, {"atom", false}, {"atom_nr", false}}},
        {"CINSTR_TL_RET_ATOM_CTX", "on_cinstr_tl_ret_atom_ctx", 2, {{"timestamp", false}, {"atom", false}, {"ctx", false}}},
        {"CINSTR_TL_NRET_ATOM_CTX", "on_cinstr_tl_nret_atom_ctx", 0, {{"timestamp", false}, {"atom", false}, {"ctx", false}}},
        {"CINSTR_TL_DEL_CLOSURE", "on_cinstr_tl_del_closure", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}}},
        {"CINSTR_TL_DEL_COMMAND", "on_cinstr_tl_del_command", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}}},
        {"CINSTR_TL_DEL_EVENT", "on_cinstr_tl_del_event", 0, {{"timestamp", false}, {"thread_id", false}, {"event", false}}},
        {"CINSTR_TL_DEP_COMMAND_EVENT", "on_cinstr_tl_dep_command_event", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}, {"event", false}}},
        {"CINSTR_TL_DEP_EVENT_COMMAND", "on_cinstr_tl_dep_event_command", 0, {{"timestamp", false}, {"thread_id", false}, {"event", false}, {"command", false}}},
        {"CINSTR_TL_DEP_THREAD_QUEUE", "on_cinstr_tl_dep_thread_queue", 0, {{"timestamp", false}, {"thread_id", false}, {"queue", false}}},
        {"CINSTR_TL_ENUM", "on_cinstr_tl_enum", 0, {{"enum_name", true}, {"enum_value", false}}},
        {"KZEB_TL_DEL_ATOM", "on_kzeb_tl_del_atom", 2, {{"timestamp", false}, {"atom", false}}},
        {"KZEB_TL_DEL_CTX", "on_kzeb_tl_del_ctx", 2, {{"timestamp", false}, {"ctx", false}}},
        {"KZEB_TL_NEW_ATOM", "on_kzeb_tl_new_atom", 2, {{"timestamp", false}, {"atom", false}, {"atom_nr", false}}},
        {"KZEB_TL_NEW_CTX", "on_kzeb_tl_new_ctx", 2, {{"timestamp", false}, {"ctx", false}, {"ctx_nr", false}}},
        {"KZEB_TL_NEW_LPU", "on_kzeb_tl_new_lpu", 2, {{"timestamp", false}, {"lpu_fn", false}, {"lpu", false}, {"lpu_nr", false}}},
        {"KZEB_TL_RET_ATOM_CTX", "on_kzeb_tl_ret_atom_ctx", 2, {{"timestamp", false}, {"atom", false}, {"ctx", false}}},
        {"KZEB_TL_RET_ATOM_LPU", "on_kzeb_tl_ret_atom_lpu", 2, {{"timestamp", false}, {"atom", false}, {"lpu", false}, {"attrib_match_list", true}}},
        {"KZEB_TL_NRET_ATOM_CTX", "on_kzeb_tl_nret_atom_ctx", 2, {{"timestamp", false}, {"atom", false}, {"ctx", false}}},
        {"KZEB_TL_NRET_ATOM_LPU", "on_kzeb_tl_nret_atom_lpu", 2, {{"timestamp", false}, {"atom", false}, {"lpu", false}}},
        {"CINSTR_TL_NEW_CLOSURE", "on_cinstr_tl_new_closure", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}}},
        {"CINSTR_TL_NEW_COMMAND", "on_cinstr_tl_new_command", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}}},
        {"CINSTR_TL_NEW_CTX", "on_cinstr_tl_new_ctx", 2, {{"timestamp", false}, {"thread_id", false}, {"ctx", false}}},
        {"CINSTR_TL_NEW_QUEUE", "on_cinstr_tl_new_queue", 0, {{"timestamp", false}, {"thread_id", false}, {"queue", false}}},
        {"CINSTR_TL_NRET_CLOSURE_ATOM", "on_cinstr_tl_nret_closure_atom", 0, {{"timestamp", false}, {"thread_id", false}, {"atom", false}, {"closure", false}}},
        {"CINSTR_TL_NRET_CLOSURE_LPU", "on_cinstr_tl_nret_closure_lpu", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"lpu", false}}},
        {"CINSTR_TL_RET_CLOSURE_ATOM", "on_cinstr_tl_ret_closure_atom", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"atom", false}}},
        {"CINSTR_TL_RET_CLOSURE_COMMAND", "on_cinstr_tl_ret_closure_command", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"command", false}}},
        {"CINSTR_TL_RET_CLOSURE_KERNEL", "on_cinstr_tl_ret_closure_kernel", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"kernel", false}}},
        {"CINSTR_TL_RET_CLOSURE_LPU", "on_cinstr_tl_ret_closure_lpu", 0, {{"timestamp", false}, {"thread_id", false}, {"closure", false}, {"lpu", false}}},
        {"CINSTR_TL_RET_COMMAND_CLOSURE", "on_cinstr_tl_ret_command_closure", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}, {"closure", false}}},
        {"CINSTR_TL_RET_COMMAND_QUEUE", "on_cinstr_tl_ret_command_queue", 0, {{"timestamp", false}, {"thread_id", false}, {"command", false}, {"queue", false}}},
        {"CINSTR_TL_RET_EVENT_COMMAND", "on_cinstr_tl_ret_event_command", 0, {{"timestamp", false}, {"thread_id", false}, {"event", false}, {"command", false}}},
        {"CINSTR_TL_RET_QUEUE_CTX", "on_cinstr_tl_ret_queue_ctx", 0, {{"timestamp", false}, {"thread_id", false}, {"queue", false}, {"ctx", false}}},
    };
    // The count covers this list alone, so a message added to the mapper table also needs a row
    // here to be exercised.
    ASSERT_EQ(known.size(), 42U);
    for (const known_t& k : known) {
        SCOPED_TRACE(k.name);
        // Declared in reverse parameter order, with an unrelated argument
        // first, so that every index is looked up.
        directory_entry_t entry;
        entry.name = k.name;
        entry.args.push_back({1, "unrelated"});
        // The value 999 belongs to the unrelated argument and appears in no expected list, so a
        // mapper that read by parameter number instead of by name would be caught.
        std::vector<swtrace_value_t> values{std::uint32_t{999}};
        std::vector<std::string> expected(k.params.size());
        // Testing before decrementing lets the unsigned index run down to 0 and stop without
        // wrapping. For CINSTR_TL_ENUM, i = 1 adds enum_value with 1001 at position 1, then i = 0
        // adds enum_name with "text enum_name" at position 2; the expected call still lists the
        // text first.
        for (std::size_t i = k.params.size(); i-- > 0;) {
            const auto& [name, text] = k.params[i];
            entry.args.push_back({text ? 6U : 2U, name});
            if (text) {
                values.emplace_back(std::string("text ") + name);
                expected[i] = std::string("text ") + name;
            } else {
                // Adding i makes each integer distinct within a message, so exchanged parameters
                // show up as a mismatch.
                values.emplace_back(std::uint64_t{1000 + i});
                expected[i] = std::to_string(1000 + i);
            }
        }
        // A lowest version of 0 has no version below it, and the unsigned subtraction would wrap
        // to the largest value.
        if (k.lowest_version > 0) {
            EXPECT_EQ(factory.make_mapper(entry, k.lowest_version - 1), nullptr);
        }
        auto mapper = factory.make_mapper(entry, k.lowest_version);
        ASSERT_NE(mapper, nullptr);
        recording_visitor_t visitor;
        swtrace_message_t message{&entry, values};
        mapper->map(message, visitor);
        EXPECT_EQ(visitor.calls, (std::vector<recorded_call_t>{{k.method, expected}}));
    }
}

}  // namespace
}  // namespace corlith::ds::vipra
