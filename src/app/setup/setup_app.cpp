/*
 * Supplies the setup application's page, configuration and source, which work together because the
 * configured entry and the page's path are the same constant.
 */
#include "app/setup/setup_app.h"

#include <cstddef>

// The page's bytes, built into the program (src/app/CMakeLists.txt).
extern "C" const unsigned char qv_setup_page_data[];
extern "C" const std::size_t qv_setup_page_size;

namespace qv {

// A view of static data, valid for the whole run. The size is passed along, so the bytes need no
// closing zero.
std::string_view setup_page_html() {
    return {reinterpret_cast<const char*>(qv_setup_page_data), qv_setup_page_size};
}

AppJson setup_app_json() {
    AppJson config;
    AppInfo& app = config.app;
    app.id = std::string(kAppIdPrefix) + ".setup";
    app.name = "ZIDizevaz";
    app.title = "Hi, Hello";
    app.version = "1.0.0";
    app.mode = "static";
    app.entry = std::string(kSetupPagePath);
    app.storage = "app";
    app.main = AppMain{AppMain::Kind::Disabled, {}};
    config.dev.watch = false;
    config.dev.devtools = false;
    config.dev.console = false;
    config.dev.delay = 500;
    return config;
}

AppSource setup_app_source() {
    auto pages = std::make_shared<std::vector<BuiltInPage>>();
    // The source gets its own copy of the page's text.
    pages->push_back({std::string(kSetupPagePath), std::string(setup_page_html())});
    return BuiltInSource(std::move(pages));
}

}  // namespace qv
