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
#include <unordered_map>
#include <vector>

#include "net/web/web_multipart.h"
#include "net/web/web_request_data.h"

namespace qv {

// A form's fields as they come: each value goes under its name, after the
// name's earlier values, and a new name goes last; names are found through
// an index, so a form of many names costs no more than their bytes. At
// most `limit` values.
class WebFormFieldsBuilder {
public:
    explicit WebFormFieldsBuilder(std::uint64_t limit) : limit_(limit) {}
    // The limit's text once the form holds `limit` values.
    Result<void> add(std::string name, std::string value);
    WebFormFields take();

private:
    WebFormFields fields_;
    std::unordered_map<std::string, std::size_t> index_;
    std::uint64_t values_ = 0;
    std::uint64_t limit_;
};

// "Web request form has more than {} fields (QV_WEB_FORM_FIELD_LIMIT)".
std::string web_form_field_limit_text(std::uint64_t limit);
// "Web upload of more than {} files in one request (QV_WEB_UPLOAD_COUNT_LIMIT)".
std::string web_upload_count_limit_text(std::uint64_t limit);

// The fields of an application/x-www-form-urlencoded body, at most `limit` values.
Result<WebFormFields> web_urlencoded_fields(std::string_view body, std::uint64_t limit);

// "Web upload file `{}` has a size of {} bytes, exceeding the {}-byte limit".
std::string web_upload_limit_text(std::string_view filename, std::uint64_t size, std::uint64_t limit);

struct WebFormLimits {
    std::uint64_t file_bytes = 0;  // of each file
    std::uint64_t fields = 0;      // text values
    std::uint64_t files = 0;
};

// Takes a multipart body's parts: text parts become fields, file parts go
// to temporary files. A file past the upload limit stops the body when its
// part ends (what is beyond the limit is counted, not written); a field or
// a file past their count stops it at once.
class WebFormReceiver final : public WebPartSink {
public:
    WebFormReceiver(std::string upload_folder, const WebFormLimits& limits);
    ~WebFormReceiver() override;

    Result<void> part_begin(const WebPartHead& head) override;
    Result<void> part_data(std::string_view piece) override;
    Result<void> part_end() override;

    // The text of the limit the form passed, if any.
    const std::optional<std::string>& limit_error() const noexcept { return limit_error_; }
    WebFormFields fields() { return fields_.take(); }
    std::vector<WebUploadFile>& files() noexcept { return files_; }
    const std::shared_ptr<WebUploadTemps>& temps() const noexcept { return temps_; }

private:
    std::string upload_folder_;
    WebFormLimits limits_;
    WebFormFieldsBuilder fields_;
    std::vector<WebUploadFile> files_;
    std::shared_ptr<WebUploadTemps> temps_ = std::make_shared<WebUploadTemps>();
    std::optional<std::string> limit_error_;
    // The part being read.
    bool in_file_ = false;
    std::string field_name_;
    std::string field_value_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace qv
