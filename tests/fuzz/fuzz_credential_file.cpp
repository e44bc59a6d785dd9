// libFuzzer target: any bytes are a credential file or a refusal, and what
// is read back from the writer's own text is what went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/commands/credential_file.h"
#include "app/commands/production_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = qv::parse_credential_file(text);
    if (!file) return 0;
    const std::string_view key = file->api_key.view();
    if (!qv::validate_identifier(file->credential_id, "credential_id").ok() ||
        key.find_first_of("\"\\") != std::string_view::npos)
        return 0;
    for (unsigned char c : key)
        if (c < 0x20) return 0;
    auto again = qv::parse_credential_file(qv::credential_file_text(file->credential_id, key).view());
    if (!again || again->schema != 2 || again->credential_id != file->credential_id || again->api_key.view() != key)
        std::abort();
    return 0;
}
