// What a request's script may see of it, copied into one plain record on
// the network thread: the only request data that crosses to the thread that
// runs the script. Nothing of the connection or its parser crosses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// One uploaded file, received into a temporary file of its own.
struct WebUploadFile {
    std::string name;          // the form field it was sent under
    std::string temp_path;     // where it was received
    std::string target_path;   // the site's upload folder joined with temp_path's file name
    std::string filename;      // the client's file name, or empty
    std::string content_type;  // the part's MIME type as written back, or empty
    std::uint64_t size = 0;
};

// The temporary files a request's form was received into: removed when the
// last holder (the request, or its script still running) lets go.
class WebUploadTemps {
public:
    WebUploadTemps() = default;
    WebUploadTemps(const WebUploadTemps&) = delete;
    WebUploadTemps& operator=(const WebUploadTemps&) = delete;
    ~WebUploadTemps();
    void add(std::string path) { paths_.push_back(std::move(path)); }

private:
    std::vector<std::string> paths_;
};

using WebFormFields = std::vector<std::pair<std::string, std::vector<std::string>>>;
using WebTextPairs = std::vector<std::pair<std::string, std::string>>;

struct WebRequestData {
    std::string method;
    std::string url;    // the path without its query and leading "/"s, still percent-encoded
    std::string query;  // after "?", as received
    WebFormFields fields;  // names in order of first appearance, values in order
    std::string form_body;  // an url-encoded body whose fields are still to be read
    std::vector<WebUploadFile> files;
    WebTextPairs cookies;  // without the session cookies
    std::optional<std::string> session_json;
    std::string method_text;
    std::string version;
    std::string scheme;
    WebTextPairs headers;  // lower-case names; a value that is not visible ASCII or tab reads as empty
    std::string local_addr;   // "socket://{}" or "unknown"
    std::string remote_addr;  // "socket://{}" or "unknown"
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    // Keeps the received files until the script has copied them.
    std::shared_ptr<WebUploadTemps> temps;
};

}  // namespace qv
