/*
 * Turns a DesktopError into text, either as a prefixed message for users or as a quoted form for
 * debugging. Both forms take their fixed words from one lookup by kind and add the stored text, so
 * a kind's wording is set in a single place. Errors that come from system calls are built here
 * too, because their text is derived from an error number.
 */
#include "bundle/desktop_error.h"

#include <cerrno>

#include "platform/os_error.h"

namespace qv {

namespace {

struct KindNames {
    const char* name;
    const char* prefix;
};

// The switch has no default label, so a compiler can warn when a new kind is added without its
// names.
KindNames names_of(DesktopErrorKind kind) {
    switch (kind) {
        case DesktopErrorKind::Compile: return {"Compile", "Compilation error: "};
        case DesktopErrorKind::Runtime: return {"Runtime", "Runtime error: "};
        case DesktopErrorKind::Io: return {"Io", "I/O error: "};
        case DesktopErrorKind::Json: return {"Json", "JSON parse error: "};
        case DesktopErrorKind::Config: return {"Config", "Configuration error: "};
        case DesktopErrorKind::Bundle: return {"Bundle", "Bundle error: "};
        case DesktopErrorKind::Desktop: return {"Desktop", "Desktop runtime error: "};
        case DesktopErrorKind::WebView: return {"WebView", "WebView error: "};
        case DesktopErrorKind::Toolkit: return {"Toolkit", "GTK error: "};
    }
    // Reached only for a value outside the enumerators; it then reads as a Desktop error.
    return {"Desktop", "Desktop runtime error: "};
}

// Quotes and backslashes are escaped so that the end of the payload stays unambiguous.
void append_debug_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

DesktopError DesktopError::io(int errnum) {
    DesktopError error(DesktopErrorKind::Io, os_error_text(errnum));
    error.errnum_ = errnum;
    return error;
}

std::string DesktopError::display_text() const { return names_of(kind_).prefix + text_; }

std::string DesktopError::debug_text() const {
    std::string out = names_of(kind_).name;
    out += '(';
    append_debug_quoted(out, text_);
    out += ')';
    return out;
}

std::string format_app_error(const DesktopError& error) { return error.display_text(); }

// With action "Write", path "out/app" and ETXTBSY the text is "Write: out/app; the target file may
// be running. Close it and try again: " and then the system's text. The number survives only
// inside that text, since the result is a Bundle error and its os_error() is 0.
DesktopError build_output_replace_error(std::string_view action, std::string_view path, int errnum) {
    // A running executable cannot be written (ETXTBSY), a mounted or locked
    // one cannot be replaced (EBUSY): both mean the target is in use.
    const bool busy = errnum == ETXTBSY || errnum == EBUSY;
    std::string text(action);
    text += ": ";
    text += path;
    if (busy) text += "; the target file may be running. Close it and try again";
    text += ": ";
    text += os_error_text(errnum);
    return DesktopError::bundle(std::move(text));
}

}  // namespace qv
