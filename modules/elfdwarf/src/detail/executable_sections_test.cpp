#include "elfdwarf/detail/executable_sections.h"

#include <gtest/gtest.h>

#include <set>

#include <llvm/MC/TargetRegistry.h>

#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::elfdwarf::detail {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

class executable_sections_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_disassembly_targets(); }
};

std::set<std::string> valid_names(const image_file_t& image, bool kernel_module) {
    std::set<std::string> names;
    for (const auto& [index, record] : get_valid_sections(image, kernel_module)) {
        EXPECT_EQ(record.section.getIndex(), index);
        names.insert(llvm::cantFail(record.section.getName()).str());
    }
    return names;
}

TEST_F(executable_sections_test, valid_sections_are_the_executable_ones) {
    const auto path = fixtures_t::get().shared_object("x64", "x86_64-linux-gnu");
    const mapped_image_file_t mapped = open_image_file(path);
    EXPECT_FALSE(is_relocatable_kernel_module(mapped.image));
    // .text, .plt and the custom executable section; never data, debug or
    // the dynamic tables.
    EXPECT_EQ(valid_names(mapped.image, false), (std::set<std::string>{".text", ".plt", ".custom"}));
}

TEST_F(executable_sections_test, same_address_keeps_text_or_the_later_section) {
    // In a relocatable object every section starts at address 0.
    auto& fixtures = fixtures_t::get();
    const auto text_first = fixtures.object(
        "text_first.o", "x86_64-linux-gnu", "",
        "int f(int x) { return x + 1; }\n"
        "__attribute__((section(\".later\"))) int g(int x) { return x * 2; }\n");
    EXPECT_EQ(valid_names(open_image_file(text_first).image, false), (std::set<std::string>{".text"}));

    const auto no_text = fixtures.object(
        "no_text.o", "x86_64-linux-gnu", "",
        "__attribute__((section(\".alpha\"))) int f(int x) { return x + 1; }\n"
        "__attribute__((section(\".beta\"))) int g(int x) { return x * 2; }\n");
    EXPECT_EQ(valid_names(open_image_file(no_text).image, false), (std::set<std::string>{".beta"}));
}

TEST_F(executable_sections_test, kernel_module_keeps_only_text_and_size_zero_is_never_valid) {
    auto& fixtures = fixtures_t::get();
    // .text is empty; the code is in .init.text and an empty executable
    // section follows.
    const auto module = fixtures.object(
        "module.ko", "x86_64-linux-gnu", "",
        "__attribute__((section(\".init.text\"))) int mod_other(int x) { return x * 2; }\n"
        "__asm__(\".section .empty_exec,\\\"ax\\\",@progbits\\n\");\n");
    const mapped_image_file_t mapped = open_image_file(module);
    ASSERT_TRUE(is_relocatable_kernel_module(mapped.image));
    EXPECT_EQ(valid_names(mapped.image, true), std::set<std::string>{});
    const std::string readelf = run_command("llvm-readelf-22 -S " + module.string());
    EXPECT_NE(readelf.find(".empty_exec"), std::string::npos) << "the fixture has an empty executable section";

    // The same bytes under another file name are no module.
    const auto object = fixtures.path("module.o");
    std::filesystem::copy_file(module, object, std::filesystem::copy_options::overwrite_existing);
    const mapped_image_file_t plain = open_image_file(object);
    EXPECT_FALSE(is_relocatable_kernel_module(plain.image));
    // Sections of size 0 (.text, .empty_exec) never count.
    EXPECT_EQ(valid_names(plain.image, false), (std::set<std::string>{".init.text"}));
}

struct target_case_t {
    const char* name;
    const char* target;
    const char* flags;
    basic_architecture_t architecture;
    bool slot0;
    bool slot1;
    instruction_family_t family;
    bool relocatable = false;
};

class target_properties_test : public executable_sections_test,
                               public ::testing::WithParamInterface<target_case_t> {};

TEST_P(target_properties_test, architecture_slots_and_family) {
    const target_case_t& param = GetParam();
    auto& fixtures = fixtures_t::get();
    const auto path = param.relocatable
                          ? fixtures.object(std::string(param.name) + ".o", param.target, param.flags,
                                            "int f(int x) { return x + 1; }\n")
                          : fixtures.shared_object(param.name, param.target, param.flags);
    const mapped_image_file_t mapped = open_image_file(path);
    const target_properties_t target = get_target_properties(mapped.image);
    EXPECT_EQ(target.architecture, param.architecture);
    EXPECT_EQ(get_basic_architecture(*mapped.image.object), param.architecture);
    EXPECT_EQ(target.disassemblers[0] != nullptr, param.slot0);
    EXPECT_EQ(target.disassemblers[1] != nullptr, param.slot1);
    EXPECT_EQ(target.second_subtarget_info != nullptr, param.slot0 && param.slot1);
    EXPECT_EQ(get_default_family(target), param.family);
    EXPECT_NE(target.instr_analysis, nullptr);
    EXPECT_NE(target.object_file_info, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    targets, target_properties_test,
    ::testing::Values(
        target_case_t{"a64", "aarch64-linux-gnu", "", basic_architecture_t::aarch64, true, false,
                      instruction_family_t::a64},
        target_case_t{"a64be", "aarch64_be-linux-gnu", "", basic_architecture_t::aarch64, true, false,
                      instruction_family_t::a64},
        target_case_t{"x64", "x86_64-linux-gnu", "", basic_architecture_t::x86_64, true, false,
                      instruction_family_t::unknown},
        target_case_t{"arm", "armv7a-linux-gnueabihf", "-marm", basic_architecture_t::aarch32, true, true,
                      instruction_family_t::a32},
        target_case_t{"m4", "thumbv7em-none-eabi", "-mcpu=cortex-m4", basic_architecture_t::aarch32, false, true,
                      instruction_family_t::t32, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(executable_sections_test, unregistered_target_fails_with_registry_text) {
    const auto path = fixtures_t::get().shared_object("rv64", "riscv64-linux-gnu");
    const mapped_image_file_t mapped = open_image_file(path);
    EXPECT_EQ(get_basic_architecture(*mapped.image.object), basic_architecture_t::other);
    try {
        (void)get_target_properties(mapped.image);
        FAIL() << "a RISC-V image found a target";
    } catch (const exception_t& e) {
        std::string registry_text;
        (void)llvm::TargetRegistry::lookupTarget(mapped.image.object->makeTriple(), registry_text);
        EXPECT_FALSE(registry_text.empty());
        EXPECT_EQ(e.message(), "Failed to find target: " + registry_text);
        EXPECT_EQ(e.path(), path);
    }
}

}  // namespace
}  // namespace corlith::elfdwarf::detail
