#pragma once

// Field formatting of the results file. Numbers never depend on the process locale: the
// decimal point is always "." and there is no digit grouping.

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvk::csv {

namespace detail {

inline void append_float_general(std::string& out, double value) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, r.ptr);
}

constexpr uint64_t kPow10[] = {1ull,       10ull,       100ull,       1000ull,       10000ull,       100000ull,
                               1000000ull, 10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull};
constexpr double kPow10Double[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2,
                                   1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10};

// Six significant digits of |value| = m * 2^e2, exactly rounded (half to even) at decimal
// exponent x: the integer nearest m * 2^e2 * 10^(5 - x). Needs -6 <= x <= 9 and e2 <= 10.
inline uint64_t scaled_digits(uint64_t m, int e2, int x, bool& below, bool& above) {
    const int k = 5 - x;
    uint64_t q, rem, half;
    bool tie_odd;
    if (k >= 0 && e2 < 0) {  // the usual case: a power-of-two denominator
        const uint64_t num = m * kPow10[k];
        const int s = -e2;
        q = num >> s;
        rem = num & ((uint64_t{1} << s) - 1);
        half = uint64_t{1} << (s - 1);
        tie_odd = rem == half && (q & 1);
        below = q < 100000;
        above = q >= 1000000;
        if (rem > half || tie_odd) ++q;
        return q;
    }
    uint64_t num = m, den = 1;
    if (e2 >= 0)
        num <<= e2;
    else
        den <<= -e2;
    if (k >= 0)
        num *= kPow10[k];
    else
        den *= kPow10[-k];
    q = num / den;
    rem = num % den;
    below = q < 100000;
    above = q >= 1000000;
    if (rem * 2 > den || (rem * 2 == den && (q & 1))) ++q;
    return q;
}

}  // namespace detail

// A float as an output stream prints it by default: up to 6 significant digits in the shorter
// of fixed or exponent notation, without trailing zeros (0.5, 12.3457, 1e-07, 1.23457e+06).
// Values from 1e-6 to 1e10 take an exact integer path; the others go through std::to_chars.
inline void append_float(std::string& out, float value) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = bits >> 31;
    const uint32_t biased = (bits >> 23) & 0xff;
    const uint32_t fraction = bits & 0x7fffff;
    if (biased == 0 && fraction == 0) {
        out += negative ? "-0" : "0";
        return;
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    // Normal numbers between 1e-6 and 1e10 only.
    if (biased == 0xff || !(magnitude >= 1e-6 && magnitude < 1e10)) {
        detail::append_float_general(out, static_cast<double>(value));
        return;
    }
    const uint64_t m = fraction | 0x800000u;
    const int e2 = static_cast<int>(biased) - 127 - 23;
    // The decimal exponent: the binary one gives it to within one, a comparison settles it
    // (no float equals an inexact double power of ten, so the comparison is exact).
    int x = ((static_cast<int>(biased) - 127) * 78913) >> 18;  // floor(e * log10(2))
    if (x < -6) x = -6;
    if (x + 1 <= 9 && magnitude >= detail::kPow10Double[x + 1 + 6]) ++x;
    bool below = false, above = false;
    uint64_t d = detail::scaled_digits(m, e2, x, below, above);
    if (below || above) {  // never expected; kept as a guard
        x += above ? 1 : -1;
        if (x < -6 || x > 9) {
            detail::append_float_general(out, static_cast<double>(value));
            return;
        }
        d = detail::scaled_digits(m, e2, x, below, above);
    }
    if (d == 1000000) {  // rounding carried into a seventh digit
        d = 100000;
        ++x;
    }

    char digits[6];
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + d % 10);
        d /= 10;
    }
    int last = 5;  // last significant digit, trailing zeros dropped
    while (last > 0 && digits[last] == '0') --last;

    char text[24];
    char* p = text;
    if (negative) *p++ = '-';
    if (x < -4 || x >= 6) {
        *p++ = digits[0];
        if (last > 0) {
            *p++ = '.';
            for (int i = 1; i <= last; ++i) *p++ = digits[i];
        }
        *p++ = 'e';
        *p++ = x < 0 ? '-' : '+';
        const int e = x < 0 ? -x : x;
        *p++ = static_cast<char>('0' + e / 10);
        *p++ = static_cast<char>('0' + e % 10);
    } else if (x >= 0) {
        for (int i = 0; i <= x; ++i) *p++ = digits[i];
        if (last > x) {
            *p++ = '.';
            for (int i = x + 1; i <= last; ++i) *p++ = digits[i];
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -x - 1; ++i) *p++ = '0';
        for (int i = 0; i <= last; ++i) *p++ = digits[i];
    }
    out.append(text, static_cast<size_t>(p - text));
}

inline void append_int(std::string& out, int64_t value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

inline void append_uint(std::string& out, uint64_t value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

inline void append_bool(std::string& out, bool value) { out += value ? '1' : '0'; }

// A text that holds a comma, a double quote, a line feed or a carriage return is written
// between double quotes with every inner double quote doubled; any other text as it is.
inline bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\n\r") != std::string_view::npos; }

inline void append_text(std::string& out, std::string_view text) {
    if (!needs_quotes(text)) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A text value of a results row (a zone label, a looked-at area name: names from configuration
// files). A spreadsheet takes a cell that begins with "=", "+", "-", "@", a tab or a carriage
// return for a formula, so such a text gets a leading apostrophe, the usual mark of a text
// cell, and can never run as one; any other text is written as append_text writes it.
inline bool looks_like_formula(std::string_view text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

inline void append_cell_text(std::string& out, std::string_view text) {
    if (!looks_like_formula(text)) {
        append_text(out, text);
        return;
    }
    std::string marked;
    marked.reserve(text.size() + 1);
    marked += '\'';
    marked.append(text);
    append_text(out, marked);
}

inline std::string quoted(std::string_view text) {
    std::string out;
    append_text(out, text);
    return out;
}

// The inverse of append_text for one field as it appears in a record.
inline std::string unquoted(std::string_view field) {
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
    std::string out;
    out.reserve(field.size() - 2);
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        out += field[i];
        if (field[i] == '"' && i + 2 < field.size() && field[i + 1] == '"') ++i;
    }
    return out;
}

// Whether a record is still inside a quoted field at its end (it then continues on the next line).
inline bool ends_inside_quotes(std::string_view record) {
    bool inside = false;
    for (size_t at = record.find('"'); at != std::string_view::npos; at = record.find('"', at + 1)) inside = !inside;
    return inside;
}

// Byte ranges [begin, end) of the first `limit` fields of a record; commas inside a quoted
// field do not separate fields. The last range returned runs to the end of the record when
// the record has no more than `limit` fields, else to the next separator.
struct FieldRange {
    size_t begin;
    size_t end;
};

inline std::vector<FieldRange> split_fields(std::string_view record, size_t limit = SIZE_MAX) {
    std::vector<FieldRange> fields;
    if (limit == 0) return fields;
    bool inside = false;
    size_t start = 0;
    for (size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (c == '"') {
            inside = !inside;
        } else if (c == ',' && !inside) {
            fields.push_back({start, i});
            start = i + 1;
            if (fields.size() == limit) return fields;
        }
    }
    fields.push_back({start, record.size()});
    return fields;
}

}  // namespace tvk::csv
