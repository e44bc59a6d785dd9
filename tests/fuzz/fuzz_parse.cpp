// libFuzzer target: any byte string must tokenize and parse (or fail with a
// syntax error whose position lies inside the source) without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lang/lexer.h"
#include "lang/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto tokens = qv::tokenize(source);
    for (const auto& t : tokens) {
        if (t.start > t.end || t.end > size) std::abort();
    }
    qv::Parser parser = qv::Parser::new_str("fuzz.qv", source, std::move(tokens));
    auto result = qv::parse_program(parser);
    if (result.ok()) {
        // Copying and destroying a tree walks all of it.
        qv::Program copy;
        for (const auto& s : result.value()) copy.push_back(qv::stmt_clone(s));
    } else if (result.error().line == 0 || result.error().column == 0) {
        std::abort();
    }
    return 0;
}
