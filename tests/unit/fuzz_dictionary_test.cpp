// The fuzzers' dictionary holds every keyword and every operator the lexer
// knows, each entry spelled as one token.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lang/lexer.h"
#include "lang/token.h"

namespace qv {
namespace {

// The quoted values of the dictionary's entries, escapes undone.
std::vector<std::string> dictionary_values() {
    // If the file cannot be opened, the first getline fails and the list comes back empty, which
    // the test's ASSERT_FALSE reports.
    std::ifstream in(std::string(QV_TEST_FIXTURES) + "/../fuzz/qv.dict");
    std::vector<std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find('"');
        // The value starts after the line's first quote, so an entry may carry a name before it.
        if (line.empty() || line[0] == '#' || open == std::string::npos || !line.ends_with('"')) continue;
        std::string value;
        // The bound i + 1 < line.size() leaves out the closing quote.
        for (std::size_t i = open + 1; i + 1 < line.size(); ++i) {
            // `\x41` becomes the one byte 'A': two digits are read, then i += 3 and the loop's own
            // step pass all four characters.
            if (line[i] == '\\' && line[i + 1] == 'x' && i + 3 < line.size()) {
                value += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else if (line[i] == '\\') {
                // After any other backslash the next character stands for itself, so `\"` gives a
                // quote.
                value += line[++i];
            } else {
                value += line[i];
            }
        }
        values.push_back(value);
    }
    return values;
}

TEST(FuzzDictionary, HoldsEveryKeywordAndOperator) {
    const std::vector<std::string> values = dictionary_values();
    ASSERT_FALSE(values.empty());
    std::set<TokenKind> covered;
    for (const std::string& v : values) {
        const std::vector<Token> tokens = tokenize(v);
        // A value that lexes into several tokens covers none of their kinds.
        if (tokens.size() == 1) covered.insert(tokens[0].kind);
    }
    // The walk relies on the order of TokenKind: a keyword or operator declared outside
    // Plus..Match would not be checked.
    for (int code = static_cast<int>(TokenKind::Plus); code <= static_cast<int>(TokenKind::Match); ++code) {
        const auto kind = static_cast<TokenKind>(code);
        EXPECT_TRUE(covered.contains(kind)) << token_kind_name(kind) << " " << keyword_text(kind);
    }
}

}  // namespace
}  // namespace qv
