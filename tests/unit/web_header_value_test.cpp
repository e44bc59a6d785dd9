// Which header values a response may carry: any byte but the control
// characters other than tab, wherever in the value it stands.
#include <gtest/gtest.h>

#include <string>

#include "net/web/web_exchange.h"

namespace qv {
namespace {

TEST(WebHeaderValue, EveryControlCharacterButTabIsRefusedAtEveryPlace) {
    for (int byte = 0; byte < 256; ++byte) {
        const bool allowed = byte == '\t' || (byte >= 32 && byte != 127);
        for (std::size_t length : {1, 7, 8, 9, 16, 23}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string value(length, 'a');
                value[at] = static_cast<char>(byte);
                EXPECT_EQ(web_header_value_valid(value), allowed) << byte << " at " << at << " of " << length;
            }
        }
    }
    EXPECT_TRUE(web_header_value_valid(""));
    EXPECT_TRUE(web_header_value_valid("\xff\x80\x7e \t\xe2\x82\xac text of some length"));
    EXPECT_FALSE(web_header_value_valid("a value long enough for words\r\nInjected: yes"));
}

}  // namespace
}  // namespace qv
