/*
 * Turns a relative path in either separator style into one "/"-joined name, refusing what could
 * point outside the package. Components are checked in order, so the first bad one decides the
 * error.
 */
#include "bundle/bundle_path.h"

#include "bundle/windows_path.h"
#include "lang/utf8_valid.h"
#include "lang/value_text.h"

namespace qv {

namespace {

// The path is appended lossily because it may itself be the text that is not valid UTF-8.
DesktopError refused(const char* what, std::string_view relative) {
    std::string text = what;
    append_utf8_lossy(text, relative);
    return DesktopError::bundle(std::move(text));
}

}  // namespace

Result<std::string, DesktopError> bundle_path_from_relative(std::string_view relative) {
    std::string out;
    for (const WindowsPathComponent& component : parse_windows_path(relative).components) {
        switch (component.kind) {
            case PathComponentKind::CurrentDir: continue;
            // Refused outright, not resolved: "a/../b" fails although it would stay inside.
            case PathComponentKind::ParentDir: return fail(refused("Bundle path cannot contain ..: ", relative));
            case PathComponentKind::Prefix:
            case PathComponentKind::Root: return fail(refused("Bundle path must be relative: ", relative));
            case PathComponentKind::Normal:
                if (!utf8_is_valid(component.text)) return fail(refused("Resource path is not valid UTF-8: ", relative));
                if (!out.empty()) out += '/';
                out += component.text;
                break;
        }
    }
    // Reached by an empty path and by one made only of "." components.
    if (out.empty()) return fail(DesktopError::bundle("Bundle path cannot be empty"));
    return out;
}

}  // namespace qv
