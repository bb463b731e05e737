/*
 * Sorts a signed protocol number into a version class by range and splits its decimal digits into
 * major, minor and patch. A number that carries no version keeps its whole bit pattern in extra,
 * so decoding has a result for all inputs. An invalid class is only rejected when version_class()
 * reads it.
 */
#include "jubrelformat/types/capture_version_code.h"

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {

namespace {

constexpr std::int64_t regular_first = 600;
constexpr std::int64_t regular_last = 99999;
// In a negative number the last five decimal digits of the magnitude hold the version and the
// digits above them hold extra.
constexpr std::int64_t negative_modulus = 100000;
constexpr std::int64_t negative_first_version = 750;

}  // namespace

capture_version_class_t capture_version_code_t::version_class() const {
    const std::uint32_t value = raw_class();
    // The test relies on regular being the highest enumerator; one placed after it would be
    // rejected here.
    if (value > static_cast<std::uint32_t>(capture_version_class_t::regular)) {
        CORLITH_FAIL("Invalid capture_version_class_t");
    }
    return static_cast<capture_version_class_t>(value);
}

std::ostream& operator<<(std::ostream& out, capture_version_class_t value) {
    switch (value) {
        case capture_version_class_t::unversioned: return out << "unversioned";
        case capture_version_class_t::large_number: return out << "large_number";
        case capture_version_class_t::early_five: return out << "early_five";
        case capture_version_class_t::negative: return out << "negative";
        case capture_version_class_t::regular: return out << "regular";
    }
    return out << "capture_version_class_t(" << static_cast<unsigned>(value) << ")";
}

std::ostream& operator<<(std::ostream& out, capture_version_code_t value) {
    // The raw class is cast without a check, so a code with an invalid class can still be printed.
    out << static_cast<capture_version_class_t>(value.raw_class()) << ' ' << value.major() << '.' << value.minor()
        << '.' << value.patch();
    if (value.extra() != 0) {
        out << " extra=" << value.extra();
    }
    return out;
}

capture_version_code_t decode_capture_version(std::int32_t protocol) noexcept {
    using enum capture_version_class_t;
    const std::int64_t p = protocol;
    // As an unsigned pattern a negative number fits into extra too: -749 is kept as 4294966547.
    const auto pattern = static_cast<std::uint32_t>(protocol);
    if (p >= 1 && p <= 23) {
        return capture_version_code_t::make(early_five, 5, static_cast<std::uint32_t>(p), 0, 0);
    }
    // The first two digits are the minor number and the last is the patch, so 235 gives 5.23.5,
    // and 230 gives the same version as 23.
    if (p >= 230 && p <= 250) {
        return capture_version_code_t::make(early_five, 5, static_cast<std::uint32_t>(p / 10),
                                            static_cast<std::uint32_t>(p % 10), 0);
    }
    // The rule above would make this 5.26.0, so it needs a case of its own.
    if (p == 260) {
        return capture_version_code_t::make(early_five, 5, 25, 2, 0);
    }
    if (p >= regular_first && p <= regular_last) {
        return capture_version_code_t::make(regular, static_cast<std::uint32_t>(p / 100),
                                            static_cast<std::uint32_t>((p / 10) % 10),
                                            static_cast<std::uint32_t>(p % 10), 0);
    }
    if (p > regular_last) {
        return capture_version_code_t::make(large_number, 0, 0, 0, pattern);
    }
    // What is left here is 0, 24 to 229, 251 to 259 and 261 to 599.
    if (p >= 0) {
        return capture_version_code_t::make(unversioned, 0, 0, 0, pattern);
    }
    // Negated in 64 bits, so the most negative number has a magnitude too.
    const std::int64_t magnitude = -p;
    // For -201000, m is 1000 and e is 2, which gives 10.0.0 with extra 2.
    const std::int64_t m = magnitude % negative_modulus;
    const std::int64_t e = magnitude / negative_modulus;
    if (m < negative_first_version) {
        return capture_version_code_t::make(unversioned, 0, 0, 0, pattern);
    }
    return capture_version_code_t::make(negative, static_cast<std::uint32_t>(m / 100),
                                        static_cast<std::uint32_t>((m / 10) % 10), static_cast<std::uint32_t>(m % 10),
                                        static_cast<std::uint32_t>(e));
}

}  // namespace corlith::jubrelformat::capture
