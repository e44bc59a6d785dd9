/*
 * Runs one GET and feeds the answer to a sink, which judges the status and announced length first
 * and then takes the body piece by piece. A sink refuses by returning an error, which comes back
 * as a failure of the Sink stage. A finishing callback then turns the failure, or the completed
 * body, into the caller's result. The same time limit is given to the request and to the wait
 * around it.
 */
#include "extensions/registry/registry_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>

#include "extensions/registry/download_progress.h"
#include "lang/utf8_valid.h"
#include "libs/crypto/digests.h"
#include "libs/fs/fs_support.h"
#include "net/http_client/http_client_request.h"
#include "platform/console.h"
#include "platform/os_error.h"
#include "runtime/io_runtime.h"
#include "runtime/tls_provider.h"

namespace qv {
namespace {

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

bool is_success(std::int64_t status) { return status >= 200 && status <= 299; }

using Stage = HttpStreamFailure::Stage;

// What one streamed transfer needs besides its sink: a fresh client, the
// plan of a plain GET and the wait on the I/O runtime under the limit.
// `to_text` turns a failure of the stream into the caller's message.
template <class T, class Sink, class Finish>
Result<T> run_transfer(const std::string& url, std::chrono::milliseconds limit, std::shared_ptr<Sink> sink,
                       Finish finish) {
    ensure_tls_provider();
    // The URL, limit and finisher are copied and the sink is shared, so the operation needs
    // nothing from this function's frame and the sink lives as long as anyone holds it.
    IoOperation<T> operation = [url, limit, sink, finish](IoContext&, const std::shared_ptr<IoCancellation>& cancel,
                                                          IoDone<T> done) {
        // Declared outside the try so that the one call of done below serves a finished transfer,
        // a refused client and exhausted memory alike.
        Result<T> result = fail(std::string("the transfer ended without a result"));
        try {
            // The client's own texts begin in lower case, as inside a script's errors.
            // A redirect may not leave the registry's origin: the metadata
            // names the package's digest, and http is allowed only on loopback.
            HttpClientKey key;
            key.redirect.kind = RedirectPolicy::Kind::SameOrigin;
            auto client = build_http_client(key);
            if (!client) {
                std::string text = std::move(client).error();
                // Only the first letter changes, and only in a text that begins with "failed", so
                // that it reads like the other messages here, which begin with a capital.
                if (text.starts_with("failed")) text[0] = 'F';
                result = fail(std::move(text));
            } else {
                HttpRequestPlan plan;
                plan.url = url;
                plan.method = "GET";
                plan.limit_ms = static_cast<std::uint64_t>(limit.count());
                // The stream runs to its end and fills the sink before finish is called, so finish
                // may read the sink's body or close its file.
                result = finish(http_client_stream(*client.value(), plan, *cancel, *sink));
            }
        } catch (const std::bad_alloc&) {
            result = fail(std::string("out of memory"));
        }
        done(std::move(result));
    };
    return io_block_on<T>(with_io_timeout<T>(limit, std::move(operation)));
}

// A text resource: refused above `limit`, announced or received; a body
// without an announced length is read only up to `limit` + 1 bytes.
class TextSink final : public HttpBodySink {
public:
    TextSink(std::string url, std::uint64_t limit, std::string label)
        : url_(std::move(url)), limit_(limit), label_(std::move(label)) {}

    Result<void> head(std::int64_t status, std::optional<std::uint64_t> length) override {
        if (!is_success(status)) return fail("Request to " + ticked(url_) + " returned HTTP " + std::to_string(status));
        // A length equal to the limit passes. An announced length is only an early check; chunk()
        // counts the bytes that really come.
        if (length && *length > limit_) return too_large();
        return {};
    }
    Result<void> chunk(std::string_view bytes) override {
        // Room is one byte more than may still be kept, so an excess shows without storing the
        // whole chunk. With a limit of 10 and 8 bytes held, room is 3; a chunk of 100 bytes adds
        // 3, and the 11 bytes are refused. The clipping keeps the body at no more than limit_ + 1
        // bytes.
        const std::uint64_t room = limit_ + 1 - body_.size();
        body_.append(bytes.substr(0, bytes.size() < room ? bytes.size() : static_cast<std::size_t>(room)));
        if (body_.size() > limit_) return too_large();
        return {};
    }
    Unexpected<std::string> too_large() const {
        return fail(label_ + " size exceeds " + std::to_string(limit_) + " bytes");
    }

    std::string url_;
    std::uint64_t limit_;
    std::string label_;
    std::string body_;
};

// A package: its file made once the answer is known to be acceptable, each
// chunk hashed and written as it comes, the progress line kept.
class PackageSink final : public HttpBodySink {
public:
    PackageSink(std::string url, std::string path, std::uint64_t total)
        : url_(std::move(url)), path_(std::move(path)), total_(total) {}
    // Closes the file when the transfer ended before complete() took over the descriptor. A partly
    // written file stays at its path.
    ~PackageSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<void> head(std::int64_t status, std::optional<std::uint64_t> length) override {
        if (!is_success(status))
            return fail("Extension package download " + ticked(url_) + " returned HTTP " + std::to_string(status));
        if (length && *length > kPackageDownloadCap) return too_large();
        // Opened after both checks, because O_TRUNC empties an existing file: a refused answer
        // neither creates nor changes anything at the path. Once head() succeeds, the descriptor
        // and the progress line both exist, as chunk() and complete() require.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return fail("Failed to create temporary extension package " + ticked(path_) + ": " + os_error_text(errno));
        progress_.emplace(total_, is_terminal(stdout), ProgressClock::now());
        return {};
    }

    Result<void> chunk(std::string_view bytes) override {
        // Compared by subtraction, so no sum can overflow; received_ stays within the cap because
        // each chunk is checked before it is added. With 67108860 bytes received, a chunk of 4
        // fits and one of 5 is refused before it is hashed or written.
        if (bytes.size() > kPackageDownloadCap - received_) return stopped(too_large());
        received_ += bytes.size();
        digest_.update(bytes);
        if (auto written = fs_support::write_all(fd_, bytes); !written)
            return stopped(fail("Failed to write temporary extension package: " + written.error()));
        return progress_->advance(bytes.size(), ProgressClock::now());
    }

    // The body has ended: the file flushed, the line ended, the result made.
    Result<DownloadedPackage> complete() {
        // EINVAL is let through because fsync gives it for targets that cannot be synchronised,
        // such as a pipe.
        if (::fsync(fd_) != 0 && errno != EINVAL)
            return stopped(fail("Failed to flush temporary extension package: " + os_error_text(errno)));
        if (auto ended = progress_->end(ProgressClock::now()); !ended) return fail(std::move(ended).error());
        // The member is cleared before the close, whatever the close answers, so the destructor
        // cannot close the same number again when it may already belong to another file. The
        // answer is checked because a delayed write error may show only there.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            return fail("Failed to flush temporary extension package: " + os_error_text(errno));
        auto digest = digest_.finish_hex();
        if (!digest) return fail(std::move(digest).error());
        return DownloadedPackage{path_, std::move(digest.value()), received_};
    }

    // Before a failure is returned, a drawn progress line is ended.
    template <class Failure>
    Failure stopped(Failure failure) {
        finish_line();
        return failure;
    }
    // May be called before the file is opened: there is no progress line until head() has accepted
    // the answer.
    void finish_line() noexcept {
        if (progress_) progress_->finish();
    }
    static Unexpected<std::string> too_large() {
        return fail("Downloaded extension package size exceeds " + std::to_string(kPackageDownloadCap) + " bytes");
    }

    std::string url_;
    std::string path_;
    std::uint64_t total_;
    std::uint64_t received_ = 0;
    int fd_ = -1;
    Sha256Stream digest_;
    std::optional<DownloadProgress> progress_;
};

}  // namespace

Result<std::string> fetch_registry_text(const std::string& url, std::uint64_t limit, std::string_view label,
                                        std::chrono::milliseconds time_limit) {
    auto sink = std::make_shared<TextSink>(url, limit, std::string(label));
    return run_transfer<std::string>(
        url, time_limit, sink, [sink](Result<void, HttpStreamFailure> streamed) -> Result<std::string> {
            if (!streamed) {
                HttpStreamFailure& f = streamed.error();
                switch (f.stage) {
                    case Stage::Send: return fail("Request to " + ticked(sink->url_) + " failed: " + f.text);
                    case Stage::Read: return fail("Failed to read " + sink->label_ + ": " + f.text);
                    // A sink's refusal is already a full message, so it gets no prefix.
                    default: return fail(std::move(f.text));
                }
            }
            // Checked on the whole body, since a character may be split between two chunks.
            if (auto fault = utf8_first_fault(sink->body_))
                return fail(sink->label_ + " is not UTF-8 text: " + utf8_fault_text(*fault));
            return std::move(sink->body_);
        });
}

Result<DownloadedPackage> download_extension_package(const std::string& url, const std::string& path,
                                                     std::uint64_t total, std::chrono::milliseconds time_limit) {
    auto sink = std::make_shared<PackageSink>(url, path, total);
    return run_transfer<DownloadedPackage>(
        url, time_limit, sink, [sink](Result<void, HttpStreamFailure> streamed) -> Result<DownloadedPackage> {
            if (!streamed) {
                HttpStreamFailure& f = streamed.error();
                switch (f.stage) {
                    case Stage::Send:
                        return fail("Failed to download extension package " + ticked(sink->url_) + ": " + f.text);
                    case Stage::Read:
                        return sink->stopped(fail("Failed to read extension package download stream: " + f.text));
                    case Stage::TimedOut: return sink->stopped(fail(std::move(f.text)));
                    // The cap and write failures of chunk() have been through stopped() already,
                    // and head() fails before there is a line to end.
                    case Stage::Sink: return fail(std::move(f.text));
                }
            }
            return sink->complete();
        });
}

}  // namespace qv
