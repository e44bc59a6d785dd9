/*
 * Turns request bodies into form fields and uploaded files. URL-encoded bodies go pair by pair
 * into WebFormFieldsBuilder; multipart bodies reach WebFormReceiver as part_begin, any number of
 * part_data, then part_end, one part at a time, with the part's state held in members between the
 * calls. Each upload is written to a temporary file listed in temps_, whose destruction unlinks
 * it. A limit that is passed is both returned and kept in limit_error_, so that a caller can tell
 * it from a system failure.
 */
#include "net/web/web_form.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "lang/value_text.h"
#include "libs/path/path_text.h"
#include "libs/url/url_parser.h"
#include "net/http_client/http_mime.h"
#include "net/web/web_exchange.h"
#include "platform/os_error.h"
#include "platform/secure_random.h"
#include "platform/termination_signals.h"

namespace qv {
namespace {

std::string lossy(std::string_view bytes) {
    std::string out;
    append_utf8_lossy(out, bytes);
    return out;
}

// The part's Content-Type as the MIME parser writes it back; empty when
// there is none or it is not one.
std::string part_content_type(const std::optional<std::string>& header) {
    if (!header || !web_header_value_valid(*header)) return {};
    // web_header_value_valid lets bytes from 128 up through; here they make the whole type empty.
    for (unsigned char c : *header)
        if (c > 126) return {};
    auto mime = parse_mime_type(*header);
    return mime ? mime_type_text(mime.value()) : std::string();
}

// The folder uploads are received in: one of this process's own in the
// system's temporary folder, removed with what it holds when the process
// ends, even by a signal (the system's temporary folder itself when it
// cannot be made).
const std::filesystem::path& upload_temp_folder() {
    // Made once, at the first upload, and never deleted, so the reference stays valid even while
    // the process is exiting.
    static const std::filesystem::path* folder = [] {
        std::error_code ec;
        std::filesystem::path system = std::filesystem::temp_directory_path(ec);
        if (ec) system = "/tmp";
        std::string pattern = (system / "qv-uploads-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return new std::filesystem::path(system);
        // Only a folder made here is registered for removal. The fallback above returns earlier,
        // since the system's folder holds other programs' files.
        termination_remove_folder_at_end(pattern.c_str());
        return new std::filesystem::path(pattern);
    }();
    return *folder;
}

// A new file only this user can read, under a name no one can guess.
Result<std::pair<std::string, int>> create_temp_file() {
    const std::filesystem::path& folder = upload_temp_folder();
    // Only a name that is already taken leads to another attempt; any other error ends the loop at
    // once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[16];
        if (int err = secure_random_bytes(random, sizeof random); err != 0)
            return fail("no random bytes for an upload's file name: " + os_error_text(err));
        static constexpr char kHex[] = "0123456789abcdef";
        std::string name = "qv-upload-";
        for (unsigned char b : random) {
            // Each byte gives two hex digits, high half first: 0xA7 becomes "a7", so 16 bytes make
            // a 32-digit name.
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
        std::string path = (folder / name).string();
        // O_EXCL makes the open fail if anything, even a symbolic link, already has the name, so
        // an existing file is never written over.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return std::make_pair(std::move(path), fd);
        if (errno != EEXIST) return fail("cannot create a file for an upload in `" + folder.string() + "`: " + os_error_text(errno));
    }
    return fail(std::string("cannot create a file for an upload: every name tried exists"));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write an upload's file: " + os_error_text(errno));
        // write() may take fewer bytes than asked, so the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

WebUploadTemps::~WebUploadTemps() {
    // A failed unlink is ignored, so a file that was already moved away does no harm.
    for (const std::string& path : paths_) ::unlink(path.c_str());
}

Result<void> WebFormFieldsBuilder::add(std::string name, std::string value) {
    // Values are counted, not names: with a limit of 2, a=1&a=2&b=3 fails at b although only one
    // name is held.
    if (values_ >= limit_) return fail(web_form_field_limit_text(limit_));
    ++values_;
    // The index maps a name to its position in fields_. For a, b, a it holds a at 0 and b at 1,
    // and the third value joins fields_[0]. The name is copied into the index, so it can still be
    // moved into fields_ below.
    const auto [at, added] = index_.try_emplace(name, fields_.size());
    if (!added) {
        fields_[at->second].second.push_back(std::move(value));
        return {};
    }
    fields_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    return {};
}

WebFormFields WebFormFieldsBuilder::take() {
    index_.clear();
    values_ = 0;
    return std::exchange(fields_, {});
}

std::string web_form_field_limit_text(std::uint64_t limit) {
    return "Web request form has more than " + std::to_string(limit) + " fields (QV_WEB_FORM_FIELD_LIMIT)";
}

std::string web_upload_count_limit_text(std::uint64_t limit) {
    return "Web upload of more than " + std::to_string(limit) + " files in one request (QV_WEB_UPLOAD_COUNT_LIMIT)";
}

Result<WebFormFields> web_urlencoded_fields(std::string_view body, std::uint64_t limit) {
    WebFormFieldsBuilder fields(limit);
    Result<void> added;
    form_urlencoded_each(body, [&](std::string name, std::string value) {
        // A refused add does not raise the count, so any further add would fail as well and
        // `added` still holds the error after the walk.
        added = fields.add(std::move(name), std::move(value));
        return added.ok();
    });
    if (!added) return fail(std::move(added).error());
    return fields.take();
}

std::string web_upload_limit_text(std::string_view filename, std::uint64_t size, std::uint64_t limit) {
    return "Web upload file `" + std::string(filename.empty() ? std::string_view("upload") : filename) +
           "` has a size of " + std::to_string(size) + " bytes, exceeding the " + std::to_string(limit) +
           "-byte limit";
}

WebFormReceiver::WebFormReceiver(std::string upload_folder, const WebFormLimits& limits)
    : upload_folder_(std::move(upload_folder)), limits_(limits), fields_(limits.fields) {}

WebFormReceiver::~WebFormReceiver() {
    // The descriptor is still open only when the body stopped inside a file part.
    if (fd_ >= 0) ::close(fd_);
}

Result<void> WebFormReceiver::part_begin(const WebPartHead& head) {
    in_file_ = head.filename.has_value();
    size_ = 0;
    if (!in_file_) {
        field_name_ = lossy(head.name);
        field_value_.clear();
        return {};
    }
    // Checked before the file is created, so a refused upload leaves nothing on disk.
    if (files_.size() >= limits_.files) {
        limit_error_ = web_upload_count_limit_text(limits_.files);
        return fail(*limit_error_);
    }
    auto created = create_temp_file();
    if (!created) return fail(std::move(created).error());
    auto [path, fd] = std::move(created).value();
    // Listed as soon as it exists, so the file is unlinked even if a later step or part fails.
    temps_->add(path);
    fd_ = fd;
    WebUploadFile file;
    file.name = lossy(head.name);
    file.filename = lossy(*head.filename);
    file.content_type = part_content_type(head.content_type);
    // The target takes its last component from the random temporary name, not from the filename
    // the client sent. The path is moved into temp_path only after this has read it.
    const std::vector<PathTextComponent> parts = path_components(path);
    file.target_path = upload_folder_;
    path_push(file.target_path, parts.empty() ? std::string_view("upload.tmp") : parts.back().text);
    file.temp_path = std::move(path);
    files_.push_back(std::move(file));
    return {};
}

Result<void> WebFormReceiver::part_data(std::string_view piece) {
    if (!in_file_) {
        field_value_.append(piece);
        return {};
    }
    const std::uint64_t before = size_;
    size_ += piece.size();
    // Past the limit the part is only counted, to tell its size.
    if (before >= limits_.file_bytes) return {};
    // With a limit of 100 and 90 bytes received, a piece of 30 has room for 10: those are written
    // and size_ becomes 120, which part_end reports.
    const std::uint64_t room = limits_.file_bytes - before;
    return write_all(fd_, piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()))));
}

Result<void> WebFormReceiver::part_end() {
    if (!in_file_) {
        // Decoded only now that the value is whole, because a multi-byte character may be split
        // between two pieces and would be damaged if each were decoded alone.
        auto added = fields_.add(std::move(field_name_), lossy(field_value_));
        field_value_.clear();
        if (!added) limit_error_ = added.error();
        return added;
    }
    in_file_ = false;
    // fd_ is cleared before closing so that the destructor cannot close the same number again.
    const int fd = std::exchange(fd_, -1);
    const bool closed = ::close(fd) == 0;
    WebUploadFile& file = files_.back();
    file.size = size_;
    // A file of exactly the limit passes. This test comes before the one on close(), so an
    // oversized file is reported as such even if closing failed too.
    if (size_ > limits_.file_bytes) {
        limit_error_ = web_upload_limit_text(file.filename, size_, limits_.file_bytes);
        return fail(*limit_error_);
    }
    if (!closed) return fail("cannot write an upload's file: " + os_error_text(errno));
    return {};
}

}  // namespace qv
