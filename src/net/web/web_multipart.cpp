/*
 * Splits a multipart/form-data body into parts as its bytes arrive, without holding a whole part
 * in memory. feed appends to `pending_` and runs step until it makes no more progress; step moves
 * from Preamble through AfterBoundary, Head and Content, back to AfterBoundary for each further
 * part, and to Epilogue at the closing boundary. The sink hears part_begin, then part_data any
 * number of times, then part_end. finish must follow the last feed, since only it tells a complete
 * body from one cut short. The first failure is kept and returned by later calls.
 */
#include "net/web/web_multipart.h"

#include <string.h>

#include <algorithm>

#include "lang/text_utf8.h"
#include "libs/url/url_percent.h"
#include "net/http_client/http_header_params.h"
#include "net/http_client/http_mime.h"
#include "net/web/web_exchange.h"

namespace qv {
namespace {

// Spaces and tabs a sender may put after a boundary, before its line end.
constexpr std::size_t kPaddingLimit = 1024;


std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares raw bytes, so zero bytes in an uploaded file do not end the search.
std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
    const void* at = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

// An RFC 8187 value: charset, "'", language, "'", percent-encoded bytes;
// UTF-8 and ISO-8859-1 are read, other charsets give none.
std::optional<std::string> extended_value(std::string_view text) {
    const std::size_t first = text.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view charset = text.substr(0, first);
    // For `UTF-8''a%20b` the charset is `UTF-8`, the language is empty and the decoded bytes are
    // `a b`.
    const std::string bytes = percent_decode(text.substr(second + 1));
    if (web_header_name_equals(charset, "utf-8")) return bytes;
    if (!web_header_name_equals(charset, "iso-8859-1")) return std::nullopt;
    std::string out;
    // An ISO-8859-1 byte equals its code point, so 0xE9 becomes U+00E9, written as the two bytes
    // C3 A9.
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

// Content-Disposition: "form-data" and its parameters, of which `name`,
// `filename` and `filename*` matter (the first of each counts).
struct Disposition {
    bool form_data = false;
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> filename_ext;
};

std::optional<Disposition> read_disposition(std::string_view text) {
    Disposition d;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_http_token_char(static_cast<unsigned char>(text[i]))) ++i;
    // Another type is only recorded here; read_head refuses it, with an error text of its own.
    d.form_data = web_header_name_equals(text.substr(start, i - start), "form-data");
    auto params = read_header_params(text, i, HeaderParamStyle::FormDisposition);
    if (!params) return std::nullopt;
    for (HeaderParam& param : params.value()) {
        if (web_header_name_equals(param.name, "name")) {
            if (!d.name) d.name = std::move(param.value);
        } else if (web_header_name_equals(param.name, "filename")) {
            if (!d.filename) d.filename = std::move(param.value);
        } else if (web_header_name_equals(param.name, "filename*")) {
            // A value in an unsupported charset leaves this empty, and read_head then falls back
            // to the plain `filename`.
            if (!d.filename_ext) d.filename_ext = extended_value(param.value);
        }
    }
    return d;
}

}  // namespace

Result<std::string> web_multipart_boundary(std::string_view content_type) {
    auto mime = parse_mime_type(content_type);
    if (!mime) return fail("the Content-Type cannot be read: " + std::move(mime).error());
    std::optional<std::string> boundary = mime_param(mime.value(), "boundary");
    if (!boundary) return fail(std::string("the Content-Type names no boundary"));
    // An empty boundary would leave the delimiter as a line end and two dashes, which ordinary
    // content can hold.
    if (boundary->empty() || boundary->size() > 70)
        return fail(std::string("the boundary must be 1 to 70 characters long"));
    return std::move(*boundary);
}

WebMultipartParser::WebMultipartParser(std::string_view boundary, WebPartSink& sink)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink) {
    // The first boundary may open the body: read it as if a line end came first.
    pending_ = "\r\n";
}

// Clearing `pending_` invalidates each view into it, so callers return at once and pass the reason
// as a string of its own.
Result<void> WebMultipartParser::failed(std::string reason) {
    state_ = State::Failed;
    error_ = std::move(reason);
    pending_.clear();
    consumed_ = 0;
    return fail(error_);
}

// Bytes after the closing boundary are accepted and dropped.
Result<void> WebMultipartParser::feed(std::string_view bytes) {
    if (state_ == State::Failed) return fail(error_);
    if (state_ == State::Epilogue) return {};
    pending_.append(bytes);
    // One feed may hold several parts, so steps repeat until one must wait for more bytes or the
    // body has ended.
    for (bool progressed = true; progressed;) {
        progressed = false;
        if (auto stepped = step(progressed); !stepped) return stepped;
    }
    // What is consumed leaves the buffer once it is the larger part of it.
    if (consumed_ > 0 && consumed_ * 2 >= pending_.size()) {
        // Erasing only when at least half is consumed avoids shifting a large remainder after each
        // small step.
        pending_.erase(0, consumed_);
        consumed_ = 0;
    }
    return {};
}

Result<void> WebMultipartParser::finish() {
    if (state_ == State::Failed) return fail(error_);
    // Only the closing boundary leads to Epilogue, so a body that stops right after a part's
    // content fails here too.
    if (state_ != State::Epilogue) return failed("the body ends before the closing boundary");
    return {};
}

Result<void> WebMultipartParser::step(bool& progressed) {
    // Taken afresh in each step, since feed's append and erase may move the buffer; `consumed_`
    // alone marks what is done.
    const std::string_view view = std::string_view(pending_).substr(consumed_);
    // Bytes that may begin a delimiter stay until the next feed tells.
    const std::size_t keep = delimiter_.size() - 1;
    switch (state_) {
        case State::Preamble: {
            const std::size_t at = find_bytes(view, delimiter_);
            if (at == std::string_view::npos) {
                // With boundary `abc` the delimiter has 7 bytes and `keep` is 6: of 10 bytes
                // without a match 4 are dropped, and the last 6 may still begin a delimiter.
                if (view.size() > keep) consumed_ += view.size() - keep;
                return {};
            }
            consumed_ += at + delimiter_.size();
            state_ = State::AfterBoundary;
            progressed = true;
            return {};
        }
        case State::AfterBoundary: {
            // Two bytes are needed to tell the closing `--` from a line end.
            if (view.size() < 2) return {};
            if (view.starts_with("--")) {
                // Progress stays false, so feed's loop stops here and the rest of the buffer is
                // discarded.
                consumed_ = pending_.size();
                state_ = State::Epilogue;
                return {};
            }
            std::size_t i = 0;
            while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
            // Checked before waiting for the line end, so endless padding cannot grow the buffer.
            if (i > kPaddingLimit) return failed("a boundary line is followed by other text");
            if (view.size() < i + 2) return {};
            if (view[i] != '\r' || view[i + 1] != '\n') return failed("a boundary line is followed by other text");
            consumed_ += i + 2;
            state_ = State::Head;
            progressed = true;
            return {};
        }
        case State::Head: {
            std::size_t end = 0;
            std::size_t skip = 0;
            // The boundary line's own line end is already consumed, so an empty header section
            // shows as a single line end, not the double one searched for below. read_head then
            // refuses it for want of a Content-Disposition.
            if (view.starts_with("\r\n")) {
                skip = 2;  // no header lines at all
            } else {
                // The 4 extra bytes make room for the blank line, so a section of exactly
                // kWebPartHeadLimit bytes still passes.
                end = find_bytes(view.substr(0, std::min(view.size(), kWebPartHeadLimit + 4)), "\r\n\r\n");
                if (end == std::string_view::npos) {
                    if (view.size() >= kWebPartHeadLimit + 4)
                        return failed("a part's header section is larger than " + std::to_string(kWebPartHeadLimit) +
                                      " bytes");
                    return {};
                }
                skip = end + 4;
            }
            if (auto read = read_head(view.substr(0, end)); !read) return read;
            consumed_ += skip;
            state_ = State::Content;
            progressed = true;
            return {};
        }
        case State::Content: {
            const std::size_t at = find_bytes(view, delimiter_);
            if (at == std::string_view::npos) {
                if (view.size() > keep) {
                    const std::size_t safe = view.size() - keep;
                    // The view points into `pending_`, so the sink must copy what it wants to keep
                    // beyond the call.
                    if (auto taken = sink_.part_data(view.substr(0, safe)); !taken) return failed(taken.error());
                    consumed_ += safe;
                }
                return {};
            }
            // An empty part has its delimiter at 0 and gets part_end with no part_data before it.
            if (at > 0) {
                if (auto taken = sink_.part_data(view.substr(0, at)); !taken) return failed(taken.error());
            }
            // Called before the rest of the boundary line is checked, so the body may still fail
            // after a part has ended.
            if (auto ended = sink_.part_end(); !ended) return failed(ended.error());
            // The line end before the boundary belongs to the delimiter and is not passed on as
            // content.
            consumed_ += at + delimiter_.size();
            state_ = State::AfterBoundary;
            progressed = true;
            return {};
        }
        case State::Epilogue:
            consumed_ = pending_.size();
            return {};
        case State::Failed: return fail(error_);
    }
    return {};
}

// `block` excludes the blank line that closes the section. The sink hears of the part only after
// all its headers have passed.
Result<void> WebMultipartParser::read_head(std::string_view block) {
    std::optional<std::string> disposition;
    std::optional<std::string> content_type;
    std::string* last_value = nullptr;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (line.starts_with(' ') || line.starts_with('\t')) {  // a folded line goes on the one before
            if (!last_value) return failed("a part's header section begins with a folded line");
            *last_value += ' ';
            *last_value += trim(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return is_http_token_char(static_cast<unsigned char>(c)); }))
            return failed("a part's header line is not `name: value`");
        const std::string value(trim(line.substr(colon + 1)));
        last_value = nullptr;
        // The first of each header counts; repeats and other headers are checked for form and then
        // ignored.
        if (web_header_name_equals(name, "content-disposition") && !disposition) {
            disposition = value;
            last_value = &*disposition;
        } else if (web_header_name_equals(name, "content-type") && !content_type) {
            content_type = value;
            last_value = &*content_type;
        }
    }
    if (!disposition) return failed("a part has no Content-Disposition header");
    const std::optional<Disposition> d = read_disposition(*disposition);
    if (!d) return failed("a part's Content-Disposition cannot be read");
    if (!d->form_data) return failed("a part's Content-Disposition is not form-data");
    if (!d->name) return failed("a part's Content-Disposition has no name");
    WebPartHead head;
    head.name = *d->name;
    // `filename*` wins over `filename` whichever came first; with neither, the part has no
    // filename.
    if (d->filename_ext) head.filename = *d->filename_ext;
    else head.filename = d->filename;
    head.content_type = std::move(content_type);
    // A refusal by the sink ends the whole parse, not just this part.
    if (auto begun = sink_.part_begin(head); !begun) return failed(begun.error());
    return {};
}

}  // namespace qv
