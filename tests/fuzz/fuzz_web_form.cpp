// libFuzzer target: a request body as a client may send it, through the
// reading of forms: the first byte chooses the size of the pieces the body
// arrives in, the first line is the Content-Type, the rest the body.
// Nothing crashes; an url-encoded body gives the same fields under the
// field limit as without it, and fails exactly past it; a multipart body
// gives the same fields and files in pieces as whole; no uploaded file
// holds more than the upload limit, and each holds exactly what its part
// carried up to it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/web/web_form.h"
#include "net/web/web_multipart.h"
#include "net/web/web_request_read.h"

namespace {

constexpr std::uint64_t kUploadLimit = 64;
constexpr std::uint64_t kCountLimit = 8;  // fields, and files

struct Outcome {
    bool ok = false;
    qv::WebFormFields fields;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // name and size
};

Outcome read_form(std::string_view boundary, std::string_view body, std::size_t piece) {
    qv::WebFormReceiver receiver("/srv/uploads", qv::WebFormLimits{kUploadLimit, kCountLimit, kCountLimit});
    qv::WebMultipartParser parser(boundary, receiver);
    qv::Result<void> fed;
    for (std::size_t at = 0; at < body.size() && fed; at += piece) fed = parser.feed(body.substr(at, piece));
    if (fed) fed = parser.finish();
    Outcome outcome;
    outcome.ok = fed.ok();
    outcome.fields = receiver.fields();
    const auto& files = receiver.files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const qv::WebUploadFile& file = files[i];
        // A body that fails inside a file part leaves that part unfinished: its
        // size is not known, and the request's temporary files go with it.
        const bool unfinished = !outcome.ok && i + 1 == files.size();
        outcome.files.emplace_back(file.name, file.size);
        if (unfinished) continue;
        struct stat st {};
        if (::stat(file.temp_path.c_str(), &st) != 0) std::abort();
        if (static_cast<std::uint64_t>(st.st_size) != std::min(file.size, kUploadLimit)) std::abort();
        if (!file.target_path.starts_with("/srv/uploads/qv-upload-")) std::abort();
    }
    return outcome;
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    qv::WebRequest request;
    request.headers.add("content-type", std::string(text.substr(0, newline)));
    request.headers.add("content-length", std::string(text.substr(0, std::min<std::size_t>(newline, 24))));
    const std::string_view body = text.substr(newline + 1);
    qv::WebSettings limits;
    (void)qv::web_request_check_head(request, limits);
    switch (qv::web_form_kind(request)) {
        case qv::WebFormKind::None: return 0;
        case qv::WebFormKind::UrlEncoded: {
            // The fields in their order and with their values, whatever the limit.
            const auto all = qv::web_urlencoded_fields(body, UINT64_MAX);
            const auto limited = qv::web_urlencoded_fields(body, kCountLimit);
            if (!all || (limited && limited.value() != all.value())) std::abort();
            std::uint64_t values = 0;
            for (const auto& [name, list] : all.value()) values += list.size();
            if (limited.ok() != (values <= kCountLimit)) std::abort();
            return 0;
        }
        case qv::WebFormKind::Multipart: break;
    }
    auto boundary = qv::web_multipart_boundary(*request.headers.find("content-type"));
    if (!boundary) return 0;
    const Outcome whole = read_form(boundary.value(), body, body.size() + 1);
    const Outcome pieces = read_form(boundary.value(), body, piece);
    if (whole.ok != pieces.ok || whole.fields != pieces.fields || whole.files != pieces.files) std::abort();
    return 0;
}
