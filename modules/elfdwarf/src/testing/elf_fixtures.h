#pragma once

// Small ELF images built for the tests with the LLVM 22 tool chain, in a
// temporary directory that is removed at the end of the test program.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corlith::elfdwarf::testing {

/// Runs a shell command; its standard output, or a test failure.
inline std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

/// The texts one per line, for failure messages.
inline std::string join_lines(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        joined += text + "\n";
    }
    return joined;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

/// The C source of the shared-object fixtures: external calls through the
/// PLT (one of them to a C++ name), a static helper, a weak function, an
/// untyped label, a hidden label and a label at the end of its section.
inline constexpr const char* fixture_source = R"(
extern int ext_one(int);
extern int ext_two(int);
extern int _ZN3foo3barEi(int);
static int __attribute__((noinline)) helper(int x) { return ext_one(x) + 1; }
int exported(int x) { return helper(x) + ext_two(x) + _ZN3foo3barEi(x); }
__attribute__((weak)) int weak_fn(int x) { return x * 3; }
__asm__(".text\n.globl visible_label\nvisible_label:\nnop\n"
        ".globl hidden_label\n.hidden hidden_label\nhidden_label:\nnop\n"
        ".section .custom,\"ax\",%progbits\nnop\n.globl end_label\nend_label:\n");
)";

/// A function f inlining A, which inlines B: a two-level inline chain.
inline constexpr const char* inline_chain_source = R"(volatile int sink;
static inline __attribute__((always_inline)) void B(int x) {
  sink = x;
  sink = x + 1;
}
static inline __attribute__((always_inline)) void A(int x) {
  sink = x * 2;
  B(x);
  sink = x * 5;
}
void f(int x) {
  sink = 1;
  A(x);
  sink = 3;
}
)";

/// One temporary directory with the fixtures of every architecture.
class fixtures_t {
public:
    static fixtures_t& get() {
        static fixtures_t instance;
        return instance;
    }
    fixtures_t(const fixtures_t&) = delete;
    fixtures_t& operator=(const fixtures_t&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    /// Builds lib<name>.so for `target` (extra flags after it) once.
    std::filesystem::path shared_object(const std::string& name, const std::string& target,
                                        const std::string& extra = "") {
        const std::filesystem::path out = path("lib" + name + ".so");
        if (!std::filesystem::exists(out)) {
            run_command("clang-22 --target=" + target + " " + extra +
                        " -fuse-ld=lld -nostdlib -shared -fPIC -g -O2 -Wl,--build-id=sha1 -o " + out.string() + " " +
                        source_.string());
        }
        return out;
    }

    /// Compiles `source_text` (C) for `target` into the relocatable object
    /// `name` once.
    std::filesystem::path object(const std::string& name, const std::string& target, const std::string& flags,
                                 const std::string& source_text) {
        const std::filesystem::path out = path(name);
        if (!std::filesystem::exists(out)) {
            const std::filesystem::path source = path(name + ".c");
            write_text(source, source_text);
            run_command("clang-22 --target=" + target + " " + flags + " -O2 -c -o " + out.string() + " " +
                        source.string());
        }
        return out;
    }

    /// The inline chain built for `target` as a shared object with debug
    /// information, once.
    std::filesystem::path inline_chain(const std::string& target) {
        const std::filesystem::path out = path("inlines-" + target + ".so");
        if (!std::filesystem::exists(out)) {
            const std::filesystem::path source = path("inlines.c");
            write_text(source, inline_chain_source);
            run_command("clang-22 --target=" + target + " -O1 -g -nostdlib -shared -fPIC -fuse-ld=lld -o " +
                        out.string() + " " + source.string());
        }
        return out;
    }

    /// A stripped copy of `image`.
    std::filesystem::path stripped(const std::filesystem::path& image) {
        const std::filesystem::path out = path(image.stem().string() + "-stripped.so");
        if (!std::filesystem::exists(out)) {
            run_command("llvm-strip-22 -o " + out.string() + " " + image.string());
        }
        return out;
    }

private:
    fixtures_t() {
        std::string pattern = (std::filesystem::temp_directory_path() / "elfdwarf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir_ = pattern;
        source_ = dir_ / "fixture.c";
        write_text(source_, fixture_source);
    }
    ~fixtures_t() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    std::filesystem::path source_;
};

}  // namespace corlith::elfdwarf::testing
