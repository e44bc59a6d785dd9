// The error of the desktop engine's own operations: start, configuration,
// bundles, packaging and windows. Each kind displays with its own prefix.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class DesktopErrorKind { Compile, Runtime, Io, Json, Config, Bundle, Desktop, WebView, Toolkit };

class DesktopError {
public:
    DesktopError(DesktopErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static DesktopError compile(std::string text) { return {DesktopErrorKind::Compile, std::move(text)}; }
    static DesktopError runtime(std::string text) { return {DesktopErrorKind::Runtime, std::move(text)}; }
    // An operating-system failure, read as "No such file or directory (os error 2)".
    static DesktopError io(int errnum);
    // An I/O failure the system did not number (a short write, bytes that are not UTF-8).
    static DesktopError io_text(std::string text) { return {DesktopErrorKind::Io, std::move(text)}; }
    static DesktopError json(std::string text) { return {DesktopErrorKind::Json, std::move(text)}; }
    static DesktopError config(std::string text) { return {DesktopErrorKind::Config, std::move(text)}; }
    static DesktopError bundle(std::string text) { return {DesktopErrorKind::Bundle, std::move(text)}; }
    static DesktopError desktop(std::string text) { return {DesktopErrorKind::Desktop, std::move(text)}; }
    static DesktopError webview(std::string text) { return {DesktopErrorKind::WebView, std::move(text)}; }
    static DesktopError toolkit(std::string text) { return {DesktopErrorKind::Toolkit, std::move(text)}; }

    DesktopErrorKind kind() const { return kind_; }
    // The payload's own text, without the kind's prefix.
    const std::string& text() const { return text_; }
    // The system's error number of an Io error, else 0.
    int os_error() const { return errnum_; }
    // The prefix and the payload, as users read it.
    std::string display_text() const;
    // The kind's name and the payload quoted: Config("...").
    std::string debug_text() const;

private:
    DesktopErrorKind kind_;
    std::string text_;
    int errnum_ = 0;
};

std::string format_app_error(const DesktopError& error);

// The Bundle error of a failed replacement of a build output: the action, the
// output path, a hint when the file is busy (a running executable), and the
// system's text.
DesktopError build_output_replace_error(std::string_view action, std::string_view path, int errnum);

}  // namespace qv
