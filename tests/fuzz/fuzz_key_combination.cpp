// libFuzzer target: a page's accelerator text. A text that parses names a
// key with a keysym, and parses again, in other letter case, to the same
// identity; a text that does not parse says why.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/key_combination.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qv::KeyCombinationParse parsed = qv::parse_key_combination(text);
    if (!parsed.combination) {
        if (parsed.error.empty()) std::abort();
        return 0;
    }
    if (parsed.combination->keysym_name().empty()) std::abort();
    std::string other_case = text;
    for (char& c : other_case)
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c))
                                                                          : std::tolower(static_cast<unsigned char>(c)));
    const qv::KeyCombinationParse again = qv::parse_key_combination(other_case);
    if (!again.combination || again.combination->identity() != parsed.combination->identity()) std::abort();
    return 0;
}
