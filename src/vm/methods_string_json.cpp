/*
 * Turns JSON text into a Value by letting the Boost.JSON push parser drive a handler that builds
 * from the inside out. The parser reports each finished scalar, key and container end; values and
 * keys wait on two separate stacks until the container around them closes. Strings, keys and
 * numbers may arrive in pieces, which gather in one shared buffer that must be empty again before
 * the next token. When the whole text has been read, the one value left is the result; a parse
 * error, too deep nesting or leftover text gives nullopt.
 */
#include "vm/methods_string_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "lang/json_sax_defaults.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace json = boost::json;

// Builds values bottom-up: finished values wait on a stack until their
// container ends, which tells how many of them it takes.
class ValueBuilder : public JsonSaxDefaults {
public:
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        Value array = Value::new_array();
        // The top n values are the elements in text order. With 7, 1, 2 on the stack and n = 2,
        // the array takes 1 and 2, and the stack becomes 7, [1, 2].
        array.as_array().items.assign(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(n)),
                                      std::make_move_iterator(values_.end()));
        values_.resize(values_.size() - n);
        values_.push_back(std::move(array));
        return true;
    }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        // The top n keys and top n values belong together by position, because inner containers
        // have already removed their keys and shrunk to one value. In {"a":{"b":1}} the inner end
        // sees keys a, b and the value 1, so first_key is 1 and first_value is 0.
        const std::size_t first_key = keys_.size() - n;
        const std::size_t first_value = values_.size() - n;
        // Ascending key order; of equal keys the later one stays.
        std::vector<std::size_t> order(n);
        // Positions are sorted instead of the keys, so each key still finds its value.
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys_[first_key + a] < keys_[first_key + b]; });
        ObjectMap map;
        map.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = order[k];
            // The stable sort keeps equal keys in text order, so only the last of a run is stored.
            // For {"b":1,"a":2,"b":3} the order is 1, 0, 2; position 0 is skipped, leaving a = 2
            // and b = 3.
            if (k + 1 < n && keys_[first_key + order[k + 1]] == keys_[first_key + i]) continue;
            map.set(std::string_view(keys_[first_key + i]), std::move(values_[first_value + i]));
        }
        keys_.resize(first_key);
        values_.resize(first_value);
        values_.push_back(value_object_from_map(std::move(map)));
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        part_.append(s.data(), s.size());
        values_.push_back(Value::string(part_));
        part_.clear();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        part_.append(s.data(), s.size());
        // A moved-from string has no specified content, hence the clear that follows.
        keys_.push_back(std::move(part_));
        part_.clear();
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        // The number is already converted, but its earlier pieces must go or they would begin the
        // next string or key.
        part_.clear();
        values_.push_back(Value::integer(i));
        return true;
    }
    // Reached for integers too large for int64. They become doubles and may be rounded:
    // 18446744073709551615 turns into 18446744073709551616.
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        part_.clear();
        values_.push_back(Value::number(static_cast<double>(u)));
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        // The reader's own conversion may be off by a unit in the last
        // place; reading the digits again gives the nearest double.
        part_.append(s.data(), s.size());
        double exact = 0;
        auto [end, ec] = std::from_chars(part_.data(), part_.data() + part_.size(), exact);
        // The parser's own value is kept when from_chars reports an error, such as out of range,
        // or stops before the last character.
        values_.push_back(Value::number(ec == std::errc() && end == part_.data() + part_.size() ? exact : d));
        part_.clear();
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        values_.push_back(Value::boolean(b));
        return true;
    }
    bool on_null(json::error_code&) {
        values_.push_back(Value::null());
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    std::optional<Value> take() {
        if (values_.size() != 1) return std::nullopt;
        return std::move(values_.back());
    }

private:
    std::vector<Value> values_;
    std::vector<std::string> keys_;
    std::string part_;  // the string, key or number being read
};

}  // namespace

std::optional<Value> json_text_to_value(std::string_view text) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<ValueBuilder> parser(options);
    json::error_code ec;
    // The false says that no more input follows, so a text that breaks off is an error.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // write_some stops after one complete value without complaint, so the count check is what
    // rejects text such as "1 2".
    if (ec || !parser.done() || used != text.size()) return std::nullopt;
    return parser.handler().take();
}

}  // namespace qv
