// application/x-www-form-urlencoded, the format of query strings and of
// posted web forms.
#include "libs/url/url_parser.h"
#include "libs/url/url_percent.h"

namespace qv {
namespace {

std::string form_decoded(std::string_view bytes) {
    std::string plus_as_space(bytes);
    // Plus signs are replaced before percent-decoding so that an escaped plus survives: `a+b%2Bc`
    // becomes `a b+c`.
    for (char& c : plus_as_space)
        if (c == '+') c = ' ';
    return utf8_repaired(percent_decode(plus_as_space));
}

void form_encode_append(std::string& out, std::string_view text) {
    for (char c : utf8_repaired(text)) {
        if (c == ' ') out += '+';
        else percent_encode_byte(out, static_cast<unsigned char>(c), PercentEncodeSet::FormUrlencoded);
    }
}

}  // namespace

FormPairs form_urlencoded_parse(std::string_view bytes) {
    FormPairs pairs;
    // Returning true each time keeps the walk going to the end, so repeated names are all kept, in
    // input order.
    form_urlencoded_each(bytes, [&pairs](std::string name, std::string value) {
        pairs.emplace_back(std::move(name), std::move(value));
        return true;
    });
    return pairs;
}

bool form_urlencoded_each(std::string_view bytes, const std::function<bool(std::string, std::string)>& take) {
    std::size_t start = 0;
    // With `<=` the last piece ends the loop, as start becomes size + 1. Empty input makes one
    // pass with an empty piece, which is skipped.
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('&', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view piece = bytes.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Splits at the first `=` and decodes afterwards, so `a=b=c` gives `a` and `b=c`, and an
        // escaped `%3D` stays inside its name or value. A piece without `=` is a name with an
        // empty value.
        const bool more = eq == std::string_view::npos
                              ? take(form_decoded(piece), std::string())
                              : take(form_decoded(piece.substr(0, eq)), form_decoded(piece.substr(eq + 1)));
        if (!more) return false;
    }
    return true;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Works as a test for the first pair because each pair writes at least its `=`, even when
        // name and value are empty.
        if (!out.empty()) out += '&';
        form_encode_append(out, name);
        out += '=';
        form_encode_append(out, value);
    }
    return out;
}

}  // namespace qv
