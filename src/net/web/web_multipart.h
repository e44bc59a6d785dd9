// multipart/form-data bodies (RFC 7578 over RFC 2046), read as they
// arrive: the parser finds the parts between the boundary lines, reads each
// part's header section and hands its content to a sink piece by piece, so
// a file part never has to be held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

// The boundary parameter of a multipart Content-Type (1 to 70 characters);
// the error is the reason there is none.
Result<std::string> web_multipart_boundary(std::string_view content_type);

// What a part's header section says of it.
struct WebPartHead {
    std::string name;                     // the form field name
    std::optional<std::string> filename;  // present for a file part (may be empty)
    std::optional<std::string> content_type;  // the Content-Type value, when given
};

class WebPartSink {
public:
    virtual ~WebPartSink() = default;
    virtual Result<void> part_begin(const WebPartHead& head) = 0;
    virtual Result<void> part_data(std::string_view piece) = 0;
    virtual Result<void> part_end() = 0;
};

// A part's header section may hold this many bytes.
inline constexpr std::size_t kWebPartHeadLimit = 16384;

class WebMultipartParser {
public:
    WebMultipartParser(std::string_view boundary, WebPartSink& sink);

    // The next bytes of the body; the first error (the parser's or the
    // sink's) is given again by every later call.
    Result<void> feed(std::string_view bytes);
    // The body has ended: it must have closed its last part.
    Result<void> finish();

private:
    enum class State { Preamble, AfterBoundary, Head, Content, Epilogue, Failed };
    Result<void> step(bool& progressed);
    Result<void> failed(std::string reason);
    Result<void> read_head(std::string_view block);

    std::string delimiter_;  // CR LF "--" boundary
    WebPartSink& sink_;
    State state_ = State::Preamble;
    std::string pending_;  // bytes not yet consumed
    std::size_t consumed_ = 0;  // of pending_
    std::string error_;
};

}  // namespace qv
