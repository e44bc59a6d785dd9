// The settings the setup page sends to create a project, and how the
// command reads them from its `input` argument.
#pragma once

#include <cstdint>
#include <string>

#include "app/commands/command_args.h"
#include "lang/result.h"

namespace qv {

struct CreateProjectInput {
    std::string app_name;
    std::string title;
    std::string version;
    std::string mode;
    std::string entry;
    bool watch = false;
    bool devtools = false;
    bool console = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool resizable = false;
    bool fullscreen = false;
    bool hide_titlebar = false;
    bool transparent = false;
    bool always_on_top = false;
};

// `input` as an object of the 15 camelCase members (others ignored) or an
// array of the 15 values in declaration order; failures read
// "invalid args `input` for command `project_create`: {cause}".
Result<CreateProjectInput> decode_create_project_input(const CommandArgs& args);

}  // namespace qv
