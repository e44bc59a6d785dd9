/*
 * Turns configured path texts into matchers and tests paths against them. `compile_watch_patterns`
 * normalises each text, then makes it either a glob or a literal and records a base path beside
 * the matcher. `watch_pattern_matches` looks only at the matcher; the base is for callers that
 * need to know where a pattern's matches begin.
 */
#include "bundle/watch_patterns.h"

#include <algorithm>
#include <system_error>

#include "lang/white_space.h"

namespace qv {

namespace {

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

std::string normalize_separators(std::string_view text) {
    std::string out(trim_white_space(text));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string glob_base_dir(std::string_view pattern) {
    std::string base;
    for (std::size_t from = 0;;) {
        const std::size_t slash = pattern.find('/', from);
        const std::string_view part =
            pattern.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (part.empty() || has_wildcard(part)) break;
        if (!base.empty()) base += '/';
        base += part;
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return base.empty() ? "." : base;
}

void push_unique_path(std::vector<std::string>& list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

Result<std::vector<WatchPattern>, DesktopError> compile_watch_patterns(const std::filesystem::path& root,
                                                                       const std::vector<std::string>& texts) {
    std::vector<WatchPattern> patterns;
    for (const std::string& raw : texts) {
        std::string text = normalize_separators(raw);
        if (text.empty()) continue;
        if (has_wildcard(text)) {
            auto glob = compile_glob(text, GlobDialect::Watch);
            if (!glob)
                return fail(DesktopError::config("Invalid resource glob `" + text + "`: " + glob.error().message()));
            patterns.push_back({glob_base_dir(text), std::move(glob.value())});
            continue;
        }
        // Joined as text, so that a leading "/" still names a path in the project.
        std::error_code ignored;
        // A trailing "/" marks a folder even if none exists yet. Otherwise the disk is asked once,
        // here; a missing path or a failed query counts as a file, and a folder created later does
        // not change the pattern.
        const bool is_dir = text.back() == '/' || std::filesystem::is_directory(root.native() + "/" + text, ignored);
        while (!text.empty() && text.back() == '/') text.pop_back();
        patterns.push_back({text, WatchLiteral{text, is_dir}});
    }
    return patterns;
}

bool watch_pattern_matches(const WatchPattern& pattern, std::string_view path) {
    if (const auto* glob = std::get_if<Glob>(&pattern.matcher)) return glob_matches(*glob, path);
    const auto& literal = std::get<WatchLiteral>(pattern.matcher);
    if (path == literal.text) return true;
    // The "/" after the text is what separates "assets/a.png", a match, from "assets2/a.png". The
    // size test keeps that index in range.
    return literal.is_dir && path.size() > literal.text.size() && path.substr(0, literal.text.size()) == literal.text &&
           path[literal.text.size()] == '/';
}

}  // namespace qv
