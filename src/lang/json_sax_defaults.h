// What every reader of JSON events here (a handler of boost::json's
// basic_parser) shares: no size limits of its own, and nothing to do where
// the document begins and ends. A handler that checks more at the end
// declares its own on_document_end.
#pragma once

#include <cstddef>

#include <boost/json/error.hpp>

namespace qv {

struct JsonSaxDefaults {
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
};

}  // namespace qv
