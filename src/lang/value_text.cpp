// Display text, print text, compact JSON, scalars and hexadecimal bytes.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "lang/value.h"
#include "lang/value_report.h"

namespace qv {

namespace {

// Writes values as display text, compact JSON, database scalars and hex. Two functions call each
// other for this: append_display hands containers to append_json, and append_json hands kinds
// without a JSON form of their own back to append_display, then quotes the result. One Walk goes
// through the whole recursion by reference, carrying the nesting depth and the size bound. Each
// public call starts its own Walk; value_report_text starts one that cuts, and catches the TextCut
// that ends it early.
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    // The longest input, -9223372036854775808, takes 20 characters, so the conversion cannot fail
    // and r.ec needs no test. No terminator is written, hence the append up to r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}


// How a walk bounds the text it builds. Display and JSON text stop with
// ValueSizeError past kMaxBuiltBytes (shared parts are written once per path,
// so the text can outgrow memory); a report's text stops at its own smaller
// bound and is cut there, its leaves written only as far as the bound.
struct Walk {
    std::size_t depth = 0;
    // Compared with the size of the whole output string, so text the caller had already put there
    // counts too.
    std::size_t max_bytes = kMaxBuiltBytes;
    bool cut = false;

    // Runs between pieces, not inside them, so the text may pass the bound by one leaf before this
    // throws. A size of exactly max_bytes is accepted.
    void check(const std::string& out) const {
        if (out.size() > max_bytes) [[unlikely]] {
            if (cut) throw TextCut{};
            throw ValueSizeError::text();
        }
    }
    // How much of a leaf is worth writing: all of it unless cutting. Each
    // byte of a text or byte string writes at least one character.
    std::size_t room(const std::string& out) const {
        if (!cut) return std::string_view::npos;
        // The extra 1 lets a shortened leaf end just past the bound, which is how later code knows
        // that something was left out. With max_bytes 100 and 98 written, room is 3 and the text
        // reaches 101. The first branch keeps the unsigned subtraction from wrapping.
        return out.size() > max_bytes ? 0 : max_bytes - out.size() + 1;
    }
    std::string_view bounded(const std::string& out, std::string_view s) const { return s.substr(0, room(out)); }
    std::span<const std::uint8_t> bounded(const std::string& out, std::span<const std::uint8_t> b) const {
        // Unlike substr, first() does not clamp its count, so the min is required.
        return b.first(std::min(b.size(), room(out)));
    }
    // Carries nothing: the text written so far stays in the caller's string, which outlives the
    // throw.
    struct TextCut {};
};

// Entered for each container written: bounds the nesting and the text.
struct DepthGuard {
    // A constructor that throws gets no destructor call. The two checks therefore come before the
    // increment, and the depth branch undoes its own, or the count would stay one too high.
    DepthGuard(Walk& w, const std::string& out) : walk(w) {
        walk.check(out);
        check_walk_stack();
        // Exactly kMaxValueDepth open containers are allowed; the next one throws.
        if (++walk.depth > kMaxValueDepth) {
            --walk.depth;
            throw ValueDepthError();
        }
    }
    ~DepthGuard() { --walk.depth; }
    Walk& walk;
};

void append_json(std::string& out, const Value& v, Walk& walk);

// A string is written bare here but quoted inside a container: the text ab shows as ab, while an
// array holding it shows as ["ab"]. There is no default case, so compilers that check switches
// over enums can point out a new kind.
void append_display(std::string& out, const Value& v, Walk& walk) {
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Empty: return;
        case ValueKind::Int: append_int(out, v.as_int()); return;
        case ValueKind::Float: append_float(out, v.as_float()); return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::String: out += walk.bounded(out, v.text()); return;
        // Each byte gives two digits, so a cutting walk can overshoot its bound here by more than
        // one character; value_report_text trims the rest.
        case ValueKind::Bytes: out += bytes_to_hex(walk.bounded(out, v.as_bytes().data), ""); return;
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance: append_json(out, v, walk); return;
        case ValueKind::LocalFunction:
        case ValueKind::Function:
        case ValueKind::Closure: out += "fn"; return;
        case ValueKind::NativeFunction: out += "native:"; out += v.text(); return;
        case ValueKind::BoundMethod: out += "native:"; out += v.as_bound_method().name->view(); return;
        case ValueKind::ExtensionFunction: out += "extension:"; out += v.as_extension_function().name->view(); return;
        case ValueKind::ExtensionObject: out += "ext_object:"; out += v.as_extension_object().type_name->view(); return;
        case ValueKind::Ffi:
            switch (v.ffi_kind()) {
                case FfiKind::Module: out += "ffi"; return;
                case FfiKind::Library: out += "ffi_library"; return;
                case FfiKind::Pointer: out += "ffi_pointer"; return;
                case FfiKind::Buffer: out += "ffi_buffer"; return;
            }
            return;
        case ValueKind::Class: out += "class "; out += v.as_class().name->view(); return;
        case ValueKind::Regex:
            out += '/';
            out += v.as_regex().pattern->view();
            out += '/';
            out += v.as_regex().flags->view();
            return;
        case ValueKind::Date: out += date_default_text(v.as_date()); return;
        // The `to_string` of Html, Url and Path answers the held text; should
        // the URL module ever normalise there, this is the place to call it.
        case ValueKind::Html:
        case ValueKind::Url:
        case ValueKind::Path: out += walk.bounded(out, v.text()); return;
        case ValueKind::Md5: out += v.as_md5().hex_digest(); return;
        // Paths are the operating system's: only invalid UTF-8 is replaced.
        case ValueKind::Fs: append_utf8_lossy(out, walk.bounded(out, v.text())); return;
        case ValueKind::Base64: out += "base64"; return;
        case ValueKind::Crypto: out += "crypto"; return;
        case ValueKind::QV: out += "QV"; return;
        case ValueKind::Math: out += "Math"; return;
        case ValueKind::Modbus: out += "modbus"; return;
        case ValueKind::Mysql: out += "mysql"; return;
        case ValueKind::MysqlTransaction: out += "mysql transaction"; return;
        case ValueKind::Net: out += "net"; return;
        case ValueKind::WebServer: out += "web server"; return;
        case ValueKind::TcpServer: out += "tcp server"; return;
        case ValueKind::TcpClient: out += "tcp client"; return;
        case ValueKind::UdpSocket: out += "udp socket"; return;
        case ValueKind::WsServer: out += "ws server"; return;
        case ValueKind::WsSocket: out += "ws socket"; return;
        case ValueKind::Process: out += "process"; return;
        case ValueKind::Reqwest: out += "reqwest"; return;
        case ValueKind::Device: out += "device"; return;
        case ValueKind::Task: out += "task"; return;
        case ValueKind::Timer: out += "timer"; return;
        case ValueKind::Iterator: out += "iterator"; return;
    }
}

void append_json(std::string& out, const Value& v, Walk& walk) {
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty:
        // These have no JSON counterpart. Ffi values become null whichever FfiKind they are, while
        // other handles reach the default case and become quoted names.
        case ValueKind::Ffi: out += "null"; return;
        case ValueKind::Int: append_int(out, v.as_int()); return;
        case ValueKind::Float:
            // JSON has no NaN or infinity, and writing append_float's words for them would make
            // the output invalid.
            if (std::isfinite(v.as_float())) append_float(out, v.as_float());
            else out += "null";
            return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::String: json_append_quoted(out, walk.bounded(out, v.text())); return;
        case ValueKind::Bytes: {
            const auto data = walk.bounded(out, v.as_bytes().data);
            // The three bytes of "Man" give {"type":"bytes","encoding":"base64","data":"TWFu"}.
            // The Base64 alphabet holds no character that JSON escapes, so the text goes between
            // the quotes as it is.
            out += R"({"type":"bytes","encoding":"base64","data":")";
            out += base64_encode(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), Base64Variant::Standard);
            out += "\"}";
            return;
        }
        case ValueKind::Array: {
            // Lives until the case block is left, by return or by exception, so the depth counts
            // only containers still open.
            DepthGuard guard(walk, out);
            out += '[';
            bool first = true;
            for (const Value& item : v.as_array().items) {
                // Checked per item, because a long flat array of numbers opens no further
                // container whose guard would check the size.
                walk.check(out);
                if (!first) out += ',';
                first = false;
                append_json(out, item, walk);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: {
            DepthGuard guard(walk, out);
            out += '{';
            bool first = true;
            for (const auto& entry : v.as_object().map) {
                walk.check(out);
                if (!first) out += ',';
                first = false;
                json_append_quoted(out, walk.bounded(out, entry.key->view()));
                out += ':';
                append_json(out, entry.value, walk);
            }
            out += '}';
            return;
        }
        case ValueKind::Instance: {
            DepthGuard guard(walk, out);
            out += '{';
            bool first = true;
            v.as_instance().for_each_member([&](const Text& key, const Value& value, bool is_public) {
                // Leaves the lambda only, and does so before the comma logic, so a hidden member
                // leaves no stray comma: hidden a followed by public b = 1 gives {"b":1}.
                if (!is_public) return;
                walk.check(out);
                if (!first) out += ',';
                first = false;
                json_append_quoted(out, walk.bounded(out, key->view()));
                out += ':';
                append_json(out, value, walk);
            });
            out += '}';
            return;
        }
        default: {
            // A separate buffer is needed because the text must be escaped as a whole. The walk
            // measures this buffer from zero, not what out already holds. Containers have their
            // own cases above, so append_display cannot bounce back here without end.
            std::string text;
            append_display(text, v, walk);
            json_append_quoted(out, text);
            return;
        }
    }
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // A run of ASCII goes in at once: most text is mostly ASCII.
            std::size_t end = i + 1;
            while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        // Number of continuation bytes the lead byte calls for. It stays 0 for bytes that cannot
        // start a character: 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t need = 0;
        // Range allowed for the second byte. It is narrowed after E0 and F0 to refuse overlong
        // forms, after ED to refuse surrogates and after F4 to refuse values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t k = 1;
        bool ok = need > 0;
        for (; ok && k <= need; ++k) {
            // The text ends inside a character; the bytes seen so far become one replacement.
            if (i + k >= s.size()) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            out.append("\xEF\xBF\xBD");
            // On failure k counts the bytes that fitted, and the one that did not is read again as
            // a possible start. For E2 82 41, k is 2: one replacement is written, then 41 comes
            // out as A.
            i += need == 0 ? 1 : k;
        }
    }
}

void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form, rewritten positionally.
    char buf[40];
    // The shortest form needs at most 17 digits and 24 characters in all, so both this buffer and
    // digit_buf are large enough.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // The sign is taken from the text, not from a comparison with 0, so negative zero keeps it and
    // gives "-0".
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    char digit_buf[24];
    std::size_t n_digits = 0;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digit_buf[n_digits++] = c;
    std::string_view digits(digit_buf, n_digits);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading minus but not a plus.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (exponent >= 0) {
        // Digits before the decimal point. 1.5e+02 has digits 15 and int_len 3, so one zero is
        // added: 150. 1.25e+01 has digits 125 and int_len 2, so the point goes inside: 12.5.
        auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
        } else {
            out.append(digits.substr(0, int_len));
            out += '.';
            out.append(digits.substr(int_len));
        }
    } else {
        out += "0.";
        // 2.5e-03 has exponent -3, so two zeros come between the point and the digits: 0.0025.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

std::string format_float(double d) {
    std::string out;
    append_float(out, d);
    return out;
}

void json_append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape are copied whole.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text is neither escaped nor checked here.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// If the walk throws, out keeps the part already written.
void value_append_string(std::string& out, const Value& v) {
    Walk walk;
    append_display(out, v, walk);
}

std::string value_to_string(const Value& v) {
    // Gives what append_display would, without a walk.
    if (v.is_string()) return std::string(v.text());
    std::string out;
    value_append_string(out, v);
    return out;
}

std::string value_report_text(const Value& v) {
    std::string out;
    Walk walk{.max_bytes = kMaxReportedValueBytes, .cut = true};
    try {
        // Only TextCut is caught, so nesting beyond the limit still leaves as ValueDepthError.
        append_display(out, v, walk);
    } catch (const Walk::TextCut&) {
    }
    // A text of exactly the limit is complete, since a shortened leaf always ends past it.
    if (out.size() <= kMaxReportedValueBytes) return out;
    // Never split a UTF-8 character.
    std::size_t end = kMaxReportedValueBytes;
    // out[end] is the first byte to be dropped. If it is a continuation byte, the cut falls inside
    // a character, so end moves back to its lead byte, at most three steps away. With a limit of
    // 10 and a character at bytes 8 to 10, end becomes 8.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80; ++back) --end;
    out.resize(end);
    out += kReportCutMark;
    return out;
}

// Only an outermost Empty reads "empty"; inside a container it is written as null.
std::string value_display_text(const Value& v) { return v.is_empty() ? std::string("empty") : value_to_string(v); }

void value_append_json(std::string& out, const Value& v) {
    Walk walk;
    append_json(out, v, walk);
}

std::string value_to_json(const Value& v) {
    std::string out;
    value_append_json(out, v);
    return out;
}

Scalar value_to_scalar(const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: return std::monostate{};
        case ValueKind::Empty: return std::string();
        case ValueKind::Int: return v.as_int();
        case ValueKind::Float:
            if (!std::isfinite(v.as_float())) return std::monostate{};
            return v.as_float();
        case ValueKind::Bool: return v.as_bool();
        case ValueKind::String: return std::string(v.text());
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance: return value_to_json(v);
        // Bytes end up here as plain hex, not as the Base64 object that JSON uses.
        default: return value_to_string(v);
    }
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    if (bytes.empty()) return out;
    // Counts one separator too many, which only reserves a little extra: two bytes with ":"
    // reserve 6 and use 5.
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string date_default_text(const DateObject& date) {
    using namespace std::chrono;
    std::int64_t local = date.days * 86400 + static_cast<std::int64_t>(date.second_of_day) + date.offset_seconds;
    std::int64_t day = local / 86400, sec = local % 86400;
    // Division truncates towards zero, so a moment before 1970 leaves a negative remainder. For
    // local = -1, day 0 and sec -1 become day -1 and sec 86399, which is 1969-12-31 23:59:59.
    if (sec < 0) {
        sec += 86400;
        --day;
    }
    year_month_day ymd{sys_days{days{day}}};
    char buf[64];
    // Four digits after the sign of a negative year, as strftime's %Y.
    std::snprintf(buf, sizeof buf,
                  ymd.year() < year{0} ? "%05d-%02u-%02u %02d:%02d:%02d" : "%04d-%02u-%02u %02d:%02d:%02d",
                  static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sec / 3600),
                  static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60));
    return buf;
}

}  // namespace qv
