// The section readers of `app.json`: each takes the JSON reader at its value
// and gives its record. An object is read key by key (keys exact, unknown ones
// skipped, a repeated one refused), an array as the values in field order;
// values keep their text as written (no trimming here).
#pragma once

#include <vector>

#include "bundle/app_json.h"
#include "extensions/descriptors/strict_json.h"

namespace qv {

Result<AppInfo> read_app_info(StrictJsonReader& r);
Result<WindowConfig> read_window_config(StrictJsonReader& r);
Result<DevConfig> read_dev_config(StrictJsonReader& r);
Result<std::vector<FileAssociationConfig>> read_file_associations(StrictJsonReader& r);
Result<AppMain> read_app_main(StrictJsonReader& r);
// The whole file: the five sections, each at its defaults when absent.
Result<AppJson> read_app_json_sections(StrictJsonReader& r);

}  // namespace qv
