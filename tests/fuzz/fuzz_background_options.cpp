// libFuzzer target: any bytes a page sends as the options of a stream or a
// process decode or are refused with a text; error texts of any shape give
// a single line of at most 500 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "app/commands/http_streams.h"
#include "app/commands/managed_processes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string message = qv::stream_error_message(text);
    std::size_t characters = 0;
    for (unsigned char c : message) characters += (c & 0xC0) != 0x80;
    if (characters > 500 || message.find('\n') != std::string::npos || message.empty()) std::abort();
    (void)qv::bearer_allowed_for(text);

    boost::system::error_code error;
    boost::json::value options = boost::json::parse(text, error);
    if (error) return 0;
    boost::json::object wrapped;
    wrapped["options"] = std::move(options);
    const boost::json::value args(std::move(wrapped));
    auto stream = qv::decode_http_stream_options(qv::CommandArgs("http_stream_start", args));
    if (!stream && stream.error().empty()) std::abort();
    auto process = qv::decode_process_start_options(qv::CommandArgs("process_start", args));
    if (!process && process.error().empty()) std::abort();
    return 0;
}
