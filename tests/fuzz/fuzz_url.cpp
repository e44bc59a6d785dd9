// libFuzzer target: any byte string parses as a URL, alone and against a
// base made of its first line, or fails; a parsed URL serialises to a text
// that parses back to the same URL, and its origin and form data read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/url/url_parser.h"

namespace {

void check(const qv::UrlRecord& url) {
    const std::string href = url.href();
    auto again = qv::url_parse(href);
    if (!again || again->href() != href) std::abort();
    (void)url.origin().serialize();
    (void)url.host_and_port();
    (void)url.search();
    (void)qv::form_urlencoded_serialize(qv::form_urlencoded_parse(url.query.value_or("")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = qv::url_parse(text)) check(*url);
    const std::size_t newline = text.find('\n');
    if (newline != std::string_view::npos) {
        if (auto url = qv::url_parse_with_base(text.substr(newline + 1), text.substr(0, newline))) check(*url);
    }
    return 0;
}
