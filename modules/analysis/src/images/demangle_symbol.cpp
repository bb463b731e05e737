/*
 * Turns a mangled symbol name into readable text and gives back unrecognised names unchanged.
 * Names starting with _R go to LLVM's Rust demangler first, and a usable answer from it is final.
 * Other names, and _R names it gives nothing for, go through llvm::demangle; when that changes the
 * name, escapes left by legacy Rust mangling are rewritten and a trailing hash is cut off. The
 * helpers work on the demangled text, not on the raw name, and keep no state.
 */
#include "analysis/images/demangle_symbol.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <llvm/Demangle/Demangle.h>

namespace corlith::analysis::images {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The caller has ruled out surrogates and values above 0x10FFFF, so four bytes suffice. 0xE9
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

/// The replacement of an escape token, or nothing to keep it with its "$"s.
std::optional<std::string> escape_replacement(std::string_view token) {
    if (token == "C") return ",";
    if (token == "SP") return "@";
    if (token == "BP") return "*";
    if (token == "RF") return "&";
    if (token == "LT") return "<";
    if (token == "GT") return ">";
    if (token == "LP") return "(";
    if (token == "RP") return ")";
    // At most eight digits follow the u, so code cannot overflow its 32 bits.
    if (token.size() >= 2 && token.front() == 'u' && token.size() <= 9) {
        std::uint32_t code = 0;
        for (const char c : token.substr(1)) {
            if (!is_hex_digit(c)) {
                return std::nullopt;
            }
            // Setting bit 0x20 lowers a letter's case: u7E and u7e both give 7 * 16 + 14 = 126, a
            // tilde.
            code = code * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt;
        }
        std::string out;
        append_utf8(out, code);
        return out;
    }
    return std::nullopt;
}

std::string rewrite_escapes(const std::string& r) {
    std::string out;
    std::size_t i = 0;
    while (i < r.size()) {
        const char c = r[i];
        if (c == '.' && i + 1 < r.size() && r[i + 1] == '.') {
            const bool third = i + 2 < r.size() && r[i + 2] == '.';
            // Looks at the input, not at out: the second pair of four dots has no third dot after
            // it but must stay dots too.
            const bool before = i > 0 && r[i - 1] == '.';
            out += (third || before) ? ".." : "::";
            i += 2;
        } else if (c == '$') {
            const std::size_t close = r.find('$', i + 1);
            if (close == std::string::npos) {
                out.append(r, i, std::string::npos);
                break;
            }
            const std::string_view token(r.data() + i + 1, close - i - 1);
            if (auto replacement = escape_replacement(token)) {
                out += *replacement;
            } else {
                out.append(r, i, close - i + 1);
            }
            i = close + 1;
        } else {
            out += c;
            ++i;
        }
    }
    if (out.starts_with("_<")) {
        out.erase(0, 1);
    }
    // Has to follow the loop that produces the "<": a::_$LT$b$GT$ is a::_<b> by now and becomes
    // a::<b>.
    for (std::size_t at = 0; out.size() >= 4 && (at = out.find("::_<", at)) != std::string::npos;) {
        out.erase(at + 2, 1);
    }
    for (std::size_t at = 0; (at = out.find("::_{{", at)) != std::string::npos;) {
        out.erase(at + 2, 1);
    }
    return out;
}

void remove_hash(std::string& text) {
    const std::size_t at = text.rfind("::h");
    // 19 is "::h" plus 16 digits, and the size test keeps the subtraction from wrapping.
    if (at == std::string::npos || text.size() < 19 || at != text.size() - 19) {
        return;
    }
    for (std::size_t i = at + 3; i < text.size(); ++i) {
        if (!is_lower_hex_digit(text[i])) {
            return;
        }
    }
    text.resize(at);
}

}  // namespace

std::string demangle_symbol(std::string_view name) {
    if (name.size() > 1 && name.starts_with("_R")) {
        // rustDemangle returns null or a malloc'ed buffer, so std::free has to release it.
        const std::unique_ptr<char, decltype(&std::free)> rust(llvm::rustDemangle(name), &std::free);
        if (rust != nullptr && *rust != '\0' && std::string_view(rust.get()) != name) {
            return rust.get();
        }
    }
    std::string r = llvm::demangle(name);
    if (r == name) {
        return r;
    }
    // C++ text with a variadic "..." gets here too; its three dots pass through unchanged.
    const bool rewrite = r.find('$') != std::string::npos || (r.size() > 1 && r.find("..") != std::string::npos);
    if (rewrite) {
        r = rewrite_escapes(r);
    }
    remove_hash(r);
    return r;
}

}  // namespace corlith::analysis::images
