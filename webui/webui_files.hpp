#pragma once
// The web UI's own files: read from the "webui" folder of the data folder, else
// from the archive "webui.zip" (in the data folder, else in the working folder),
// and their content types. Free functions without state, safe from any thread.
#include <string>

namespace pelmo::webui {

// The bytes of the web UI file at `relative_path` (a path below the web UI root,
// "/" separated); empty when it is found nowhere. In the folder only regular
// files that lie inside "webui" after every link is followed are read; in the
// archive the path is an entry name, compared case-sensitively.
std::string read_webui_file(const std::string& data_dir, const std::string& relative_path);

// The Content-Type for a file name by its extension (compared without regard to
// ASCII case), or null when the name has none or an unknown one.
const char* mime_type_for(const std::string& name);

}  // namespace pelmo::webui
