// `ext new <dir> [--kind qv|wasm]`: a ready-to-build project in a new or
// empty folder.
#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "extensions/descriptors/names.h"
#include "extensions/tools/ext_commands.h"
#include "extensions/tools/project_templates.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"
#include "lang/utf8_valid.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Words are compared exactly, so "Wasm" or an empty word is refused with the text that names both
// choices.
Result<ExtensionKind> parse_extension_kind(std::string_view word) {
    if (word == "qv") return ExtensionKind::Qv;
    if (word == "wasm") return ExtensionKind::Wasm;
    return fail("Unsupported extension kind " + ticked(word) + "; expected qv or wasm");
}

struct NewArguments {
    std::string folder;
    ExtensionKind kind = ExtensionKind::Qv;
};

// One pass takes the option and the folder in either order: "--kind wasm demo" and "demo
// --kind=wasm" read the same. A repeated --kind is accepted and the last one wins, while a second
// folder is an error.
Result<NewArguments> read_new_arguments(ToolArgs args) {
    NewArguments read;
    bool folder_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        std::optional<std::string_view> kind_word;
        if (word == "--kind") {
            if (i + 1 >= args.size()) return fail("Missing value for --kind: qv or wasm");
            // Steps over the value as well, or the loop would read it again as the folder. The
            // value is taken as it stands, even when it starts with a dash.
            kind_word = args[++i];
        } else if (word.starts_with("--kind=")) {
            // "--kind=" is seven characters, so "--kind=wasm" leaves "wasm", and a bare "--kind="
            // leaves an empty word that the kind check refuses.
            kind_word = std::string_view(word).substr(7);
        } else if (word.starts_with("-")) {
            return fail("Unknown new argument " + ticked(word));
        } else if (folder_given) {
            return fail("Unexpected extra new argument " + ticked(word));
        } else {
            read.folder = word;
            folder_given = true;
        }
        if (kind_word) {
            auto kind = parse_extension_kind(*kind_word);
            if (!kind) return fail(std::move(kind).error());
            read.kind = kind.value();
        }
    }
    if (!folder_given) return fail("Missing extension project directory: qv ext new <dir>");
    return read;
}

// A new file, never one that is there already.
Result<void> write_new_file(const std::string& path, std::string_view content) {
    std::error_code ec;
    // The link itself is looked at, not what it points to, so a dangling link also counts as a
    // file that is there.
    if (fs::exists(fs::symlink_status(path, ec)))
        return fail("File " + ticked(path) + " already exists; refusing to overwrite it");
    if (auto parent = path_parent(path); parent && !parent->empty()) {
        fs::create_directories(fs::path(*parent), ec);
        if (ec) return fail("Failed to create directory " + ticked(*parent) + ": " + os_error_text(ec.value()));
    }
    // O_EXCL makes the creating open fail if the path has come into being since the check above.
    if (auto written = write_whole_file(path, content, O_EXCL); !written)
        return fail("Failed to write " + ticked(path) + ": " + written.error());
    return {};
}

// A folder that may take the project: none, or an empty one.
Result<void> check_project_place(const std::string& folder) {
    std::error_code ec;
    // Links are followed here, so a link to an empty folder may take the project, and one to a
    // file is refused.
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) return {};
    if (!fs::is_directory(status)) return fail(ticked(folder) + " already exists but is not a directory");
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("Failed to read directory " + ticked(folder) + ": " + os_error_text(ec.value()));
    // Directory iteration leaves out "." and "..", so a first position equal to the end means
    // empty; a single hidden file is enough to refuse the folder.
    if (it != fs::directory_iterator())
        return fail("Extension project directory " + ticked(folder) + " already exists and is not empty");
    return {};
}

}  // namespace

// The arguments, the name and the state of the folder are all checked before the first directory
// is made, so a refusal on those grounds creates nothing.
Result<void> ext_new(ToolArgs args) {
    auto arguments = read_new_arguments(args);
    if (!arguments) return fail(std::move(arguments).error());
    const std::string& folder = arguments->folder;
    const auto last = path_file_name(folder);
    if (!last || last->empty() || !utf8_is_valid(*last))
        return fail("Could not derive extension name from " + ticked(folder));
    // The folder's last component becomes the extension name that goes into the templates, which
    // is why it has to pass the name rule and not just be a usable path.
    const std::string name(*last);
    if (!is_snake_case_name(name))
        return fail("Extension name " + ticked(name) +
                    " may contain only lowercase letters, digits, and underscores, and must start with a lowercase "
                    "letter");
    if (auto place = check_project_place(folder); !place) return place;
    std::error_code ec;
    // An existing empty folder is no error here, and missing parents are made as well.
    fs::create_directories(folder, ec);
    if (ec) return fail("Failed to create extension project directory: " + os_error_text(ec.value()));

    auto in_project = [&](std::string_view relative) {
        std::string path = folder;
        path_push(path, relative);
        return path;
    };
    const ExtensionKind kind = arguments->kind;
    // Each write returns at the first failure, and the files written before it stay in the folder.
    if (auto w = write_new_file(in_project("manifest.json"), manifest_template(name, kind)); !w) return w;
    if (auto w = write_new_file(in_project("bindings.json"), bindings_template(name)); !w) return w;
    // The file writer would make this folder too; making it here gives a failure its own message.
    fs::create_directories(in_project("src"), ec);
    if (ec) return fail("Failed to create src directory: " + os_error_text(ec.value()));
    // A qv project ends up with three files, the two descriptors and its source; a wasm project
    // has five, with a Cargo manifest, Rust source and a readme.
    if (kind == ExtensionKind::Qv) {
        if (auto w = write_new_file(in_project("src/lib.qv"), qv_library_template(name)); !w) return w;
    } else {
        if (auto w = write_new_file(in_project("Cargo.toml"), cargo_toml_template(name)); !w) return w;
        if (auto w = write_new_file(in_project("src/lib.rs"), rust_library_template(name)); !w) return w;
        if (auto w = write_new_file(in_project("README.md"), wasm_readme_template(name)); !w) return w;
    }
    tool_print_line("Created extension project: " + shown_path(folder));
    return {};
}

}  // namespace qv
