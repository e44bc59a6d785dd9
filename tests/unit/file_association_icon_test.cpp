// The icon resource numbers of file associations.
#include <gtest/gtest.h>

#include <cstdint>

#include "bundle/file_association_icon.h"

namespace qv {
namespace {

TEST(FileAssociationIcon, NumbersFromAThousandUpToTheLastId) {
    EXPECT_EQ(file_association_icon_id(0).value(), 1000);
    EXPECT_EQ(file_association_icon_id(1).value(), 1001);
    // The id is 1000 plus the index, so index 64535 gives 65535, the largest 16-bit number, and is
    // the last one accepted.
    EXPECT_EQ(file_association_icon_id(64535).value(), 65535);
    // Adding 1000 to SIZE_MAX - 1000 just reaches SIZE_MAX, so that index counts as too many; from
    // SIZE_MAX - 999 on the sum would wrap past zero, which gets the overflow message.
    const struct {
        std::size_t n;
        const char* text;
    } refused[] = {{64536, "Configuration error: Too many file-association icons"},
                   {SIZE_MAX, "Configuration error: File-association icon resource ID overflow"},
                   {SIZE_MAX - 999, "Configuration error: File-association icon resource ID overflow"},
                   {SIZE_MAX - 1000, "Configuration error: Too many file-association icons"}};
    for (const auto& c : refused) {
        auto id = file_association_icon_id(c.n);
        ASSERT_FALSE(id.ok()) << c.n;
        EXPECT_EQ(id.error().display_text(), c.text);
    }
}

}  // namespace
}  // namespace qv
