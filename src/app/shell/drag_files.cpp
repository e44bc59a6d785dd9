/*
 * Builds the JSON the page receives when files are dropped on the window.
 */
#include "app/shell/drag_files.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_support.h"

namespace qv {

std::string drag_files_payload(const std::vector<std::string>& paths) {
    boost::json::array list;
    // Failed paths leave no gap: if the second of three fails, the list has two entries. No paths
    // at all give an empty list.
    for (const auto& path : paths)
        if (auto absolute = absolute_path_text(path)) list.emplace_back(absolute.value());
    boost::json::object payload;
    payload["paths"] = std::move(list);
    return boost::json::serialize(payload);
}

std::optional<std::string> drop_event_payload(const std::vector<std::string>& paths) {
    if (!require_desktop_permission()) return std::nullopt;
    return drag_files_payload(paths);
}

}  // namespace qv
