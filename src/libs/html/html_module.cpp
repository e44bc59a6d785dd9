// HTML escaping, unescaping and tag stripping of an html value's text.
#include "libs/html/html_module.h"

#include <array>
#include <utility>

#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// Goes from left to right and continues behind each match, so replaced text is not searched again:
// "&amp;amp;" with "&amp;" turned into "&" gives "&amp;". `from` must not be empty, or the search
// would stay at one place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out += to;
    }
    out.append(text, start);
    text = std::move(out);
}

// A text value holding `text` as a String: shared when it is the receiver's own.
Value text_result(const Value& receiver, std::string&& text) {
    // Compares content, so a call that changed nothing gives back the receiver's string instead of
    // a new one.
    if (text == receiver.text()) return Value::string(receiver.text_ref());
    return Value::string(text);
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, which suits UTF-8: bytes of multi-byte characters are never equal to
    // these ASCII characters. An existing "&amp;" is escaped again, to "&amp;amp;".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string html_unescape(std::string_view text) {
    // Pattern by pattern, so an earlier pattern never sees what a later one makes.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities = {{
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"},
    }};
    std::string out(text);
    for (const auto& [entity, character] : kEntities) replace_all(out, entity, character);
    return out;
}

// `kept` is where the text not yet copied begins. For "a<b>c<d" it starts at 1 with "a" copied;
// the tag from 1 to 3 moves it to 4, and as the "<" at 5 has no ">", "c<d" is added, giving
// "ac<d". Quotes are not considered, so a ">" inside an attribute value ends the tag.
std::string html_strip(std::string_view text) {
    std::size_t kept = text.find('<');
    if (kept == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, kept));
    for (;;) {
        const std::size_t open = text.find('<', kept);
        // Without a "<" this takes npos as well, so the one test below covers both ways to finish.
        const std::size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
        if (close == std::string_view::npos) {
            out += text.substr(kept);
            return out;
        }
        out += text.substr(kept, open - kept);
        kept = close + 1;
    }
}

Result<Value> html_call(const Value& receiver, std::string_view name) {
    const std::string_view text = receiver.text();
    if (name == "escape") return text_result(receiver, html_escape(text));
    if (name == "unescape") return text_result(receiver, html_unescape(text));
    if (name == "strip") return text_result(receiver, html_strip(text));
    // Hands out the text as a String without comparing or copying here.
    if (name == "to_string") return Value::string(receiver.text_ref());
    return fail("html has no method `" + std::string(name) + "`");
}

// Leaves the arguments unread and passes `pc` on with the result.
CallResult html_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                            std::vector<Value>&, std::uint64_t pc) {
    return method_text_result(vm, html_call(receiver, name), pc);
}

CallResult builtin_html(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return text_module_value(ValueKind::Html, args);
}

void register_html(Registry& r) {
    r.add_module("html", ValueKind::Html, builtin_html, html_module_call);
}

}  // namespace qv
