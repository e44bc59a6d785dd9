// Opening a library's functions on first use.
#include "platform/library_functions.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv {
namespace {

TEST(LibraryFunctions, ResolvesEveryFunctionOrSaysWhichIsMissing) {
    decltype(&std::strlen) length = nullptr;
    void* missing = nullptr;
    // Each entry pairs a symbol name with the place its address is written to, here the typed
    // pointer `length` seen as a void pointer.
    const LibraryFunction found[] = {{"strlen", reinterpret_cast<void**>(&length)}};
    EXPECT_EQ(open_library_functions("libc.so.6", "libc", found), "");
    // Fatal, because the next line calls through the pointer.
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);

    // One present and one invented name, so the message must single out the missing function.
    const LibraryFunction absent[] = {{"strlen", reinterpret_cast<void**>(&length)},
                                      {"qv_no_such_function", &missing}};
    const std::string failure = open_library_functions("libc.so.6", "libc", absent);
    // rfind with position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(failure.rfind("libc could not be loaded: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("qv_no_such_function"), std::string::npos) << failure;

    const std::string no_library = open_library_functions("libqv-no-such-library.so.1", "libnone", {});
    EXPECT_EQ(no_library.rfind("libnone could not be loaded: ", 0), 0u) << no_library;
    EXPECT_NE(no_library.find("libqv-no-such-library.so.1"), std::string::npos) << no_library;
}

TEST(LibraryFunctions, MissingResultsAreEmpty) {
    EXPECT_EQ(library_missing_result<int>(), 0);
    EXPECT_EQ(library_missing_result<const char*>(), nullptr);
    // The void form has no value to compare; it only has to compile and return.
    library_missing_result<void>();
}

}  // namespace
}  // namespace qv
