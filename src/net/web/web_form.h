// A request's form as the script sees it: fields with their values in
// order, and uploaded files received into temporary files of their own
// (random names, readable by this user alone) in the system's temporary
// folder, each checked against the upload limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/web/web_multipart.h"
#include "net/web/web_request_data.h"

namespace qv {

// Appends a value under `name`, after the field's earlier values (a new name
// goes last).
void web_form_add(WebFormFields& fields, std::string name, std::string value);

// The fields of an application/x-www-form-urlencoded body.
WebFormFields web_urlencoded_fields(std::string_view body);

// "Web upload file `{}` has a size of {} bytes, exceeding the {}-byte limit".
std::string web_upload_limit_text(std::string_view filename, std::uint64_t size, std::uint64_t limit);

// Takes a multipart body's parts: text parts become fields, file parts go
// to temporary files. A file past the upload limit stops the body when its
// part ends (what is beyond the limit is counted, not written).
class WebFormReceiver final : public WebPartSink {
public:
    WebFormReceiver(std::string upload_folder, std::uint64_t upload_file_limit);
    ~WebFormReceiver() override;

    Result<void> part_begin(const WebPartHead& head) override;
    Result<void> part_data(std::string_view piece) override;
    Result<void> part_end() override;

    // The upload limit's text when a file passed it.
    const std::optional<std::string>& upload_error() const noexcept { return upload_error_; }
    WebFormFields& fields() noexcept { return fields_; }
    std::vector<WebUploadFile>& files() noexcept { return files_; }
    const std::shared_ptr<WebUploadTemps>& temps() const noexcept { return temps_; }

private:
    std::string upload_folder_;
    std::uint64_t upload_file_limit_;
    WebFormFields fields_;
    std::vector<WebUploadFile> files_;
    std::shared_ptr<WebUploadTemps> temps_ = std::make_shared<WebUploadTemps>();
    std::optional<std::string> upload_error_;
    // The part being read.
    bool in_file_ = false;
    std::string field_name_;
    std::string field_value_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace qv
