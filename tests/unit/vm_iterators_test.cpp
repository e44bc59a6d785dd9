/*
 * Runs loop iterators and text cursors to their end and compares what they yield, with most of the
 * weight on overflow, empty input and multi-byte characters. Ranges, counts and containers share
 * one step function that returns an error, a pair or nothing, and `drain` repeats it. Splitting,
 * characters, pattern matches and number words have cursors of their own, advanced by a matching
 * call until it returns nothing. Progress is kept in the state or cursor, so one that has been
 * advanced does not start over.
 */
#include "vm/iterators.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <climits>
#include <vector>

namespace qv {
namespace {

// Drains an iterator into its (key, value) pairs as integers; stops at the
// first error and reports it.
struct Drained {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    std::string error;
};

// The limit keeps a range without an end from looping forever. Keys and values are read as
// integers, so iterators that yield strings need a different collector.
Drained drain(IteratorState state, std::size_t limit = 16) {
    Drained d;
    for (std::size_t i = 0; i < limit; ++i) {
        auto next = iterator_next(state);
        // The error has to be ruled out before `value()` is used. A successful result that holds
        // no pair is the normal end.
        if (!next) {
            d.error = next.error();
            break;
        }
        if (!next.value()) break;
        d.pairs.emplace_back(next.value()->first.as_int(), next.value()->second.as_int());
    }
    return d;
}

// `step` is given as a positive number and `direction` carries the sign: 10 to 1 by 3 runs with
// -1. Equal bounds count as upward and yield one value.
IterRange range(std::int64_t start, std::optional<std::int64_t> end, std::int64_t step) {
    IterRange r;
    r.has_end = end.has_value();
    // A filler when there is no end; `has_end` tells it from a real end of 0.
    r.end = end.value_or(0);
    r.current = start;
    r.step = step;
    r.direction = end && *end < start ? -1 : 1;
    return r;
}

TEST(VmIterators, RangesStopAtTheirEndAndNearTheLimits) {
    using P = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        IterRange state;
        P pairs;
        std::string error;
    };
    // The full-width range goes from INT64_MIN to -1 to INT64_MAX - 1, where another step would
    // pass the end. The open range has to work out the following value before it yields, so
    // INT64_MAX itself is never given out.
    const Case cases[] = {
        {range(1, 10, 3), P{{0, 1}, {1, 4}, {2, 7}, {3, 10}}, ""},
        {range(10, 1, 3), P{{0, 10}, {1, 7}, {2, 4}, {3, 1}}, ""},
        {range(4, 4, 1), P{{0, 4}}, ""},
        // Steps that would pass the extremes of Int stop instead of wrapping.
        {range(INT64_MAX - 1, INT64_MAX, 5), P{{0, INT64_MAX - 1}}, ""},
        {range(INT64_MIN + 1, INT64_MIN, 1), P{{0, INT64_MIN + 1}, {1, INT64_MIN}}, ""},
        {range(INT64_MIN, INT64_MAX, INT64_MAX), P{{0, INT64_MIN}, {1, -1}, {2, INT64_MAX - 1}}, ""},
        // Without an end the next step overflows before the value is yielded.
        {range(INT64_MAX - 1, std::nullopt, 1), P{{0, INT64_MAX - 1}}, "for range step overflow"},
    };
    for (const auto& c : cases) {
        Drained d = drain(c.state);
        EXPECT_EQ(d.pairs, c.pairs) << c.state.current << ".." << c.state.end;
        EXPECT_EQ(d.error, c.error);
    }

    IterRange at_index_limit = range(0, std::nullopt, 1);
    // The index is counted apart from the value, so it can overflow while `current` is still 0.
    // Setting it directly avoids counting that far.
    at_index_limit.index = INT64_MAX;
    EXPECT_EQ(drain(at_index_limit).error, "for range index overflow");
}

TEST(VmIterators, CountsCheckTheirBoundsAndStepOverflow) {
    EXPECT_EQ(for_count_state_new(-1, 1).error(), "for count must be a non-negative integer");
    EXPECT_EQ(for_count_state_new(3, 0).error(), "for count step must be an integer greater than 0");

    // The first argument is the number of rounds, not an upper bound: 3 rounds by 2 give 0, 2 and
    // 4. The key equals the value instead of numbering the rounds.
    Drained stepped = drain(for_count_state_new(3, 2).value());
    EXPECT_EQ(stepped.pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {2, 2}, {4, 4}}));

    // The last value is never stepped past, so a huge step fails only when
    // another iteration needs it.
    EXPECT_EQ(drain(for_count_state_new(1, INT64_MAX).value()).error, "");
    // Yields 0 and moves on to INT64_MAX. A third round is still due, so the next step is worked
    // out first and overflows before that second value is yielded.
    Drained overflow = drain(for_count_state_new(3, INT64_MAX).value());
    EXPECT_EQ(overflow.pairs.size(), 1u);
    EXPECT_EQ(overflow.error, "for count step overflow");

    // The type decides, not the value: 3.0 is whole and still refused. The second argument is the
    // name that opens the message.
    EXPECT_EQ(for_bound_integer(Value::number(3.0), "for range end").error(), "for range end must be an integer, got Float");
    EXPECT_EQ(for_bound_integer(Value::integer(7), "x").value(), 7);
}

TEST(VmIterators, SnapshotsAndLiveByteStrings) {
    // Arrays are copied when the loop starts; bytes are read as they are now.
    Value array = value_array_from({Value::integer(1), Value::integer(2)});
    Value it = iterator_for_value(array).value();
    // Added after the iterator was made, so the array has three items while the loop sees two.
    array.as_array().items.push_back(Value::integer(3));
    EXPECT_EQ(drain(it.as_iterator().state).pairs.size(), 2u);

    Value bytes = value_bytes_from({7, 8});
    Value bit = iterator_for_value(bytes).value();
    // The same change on a byte string does reach the iterator, and 9 comes out as a third pair.
    bytes.as_bytes().data.push_back(9);
    EXPECT_EQ(drain(bit.as_iterator().state).pairs,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 7}, {1, 8}, {2, 9}}));

    // Kinds that cannot be iterated give no pairs.
    for (const Value& v : {Value::null(), Value::number(1.5), Value::boolean(true), Value::empty()})
        EXPECT_TRUE(drain(iterator_for_value(v).value().as_iterator().state).pairs.empty());
    // An integer is iterated as a count, so a negative one already fails when the iterator is
    // made, not at the first step.
    EXPECT_EQ(iterator_for_value(Value::integer(-1)).error(), "for count must be a non-negative integer");
}

TEST(VmIterators, SplitAndCharacterProducers) {
    auto split = [](std::string_view text, std::string_view sep, bool drop) {
        SplitCursor c{text, sep};
        // Affects the empty piece after a trailing separator: "a,b," gives two pieces with it and
        // three without.
        c.drop_final_empty = drop;
        std::vector<std::string> out;
        while (auto v = string_split_values_next(c)) out.emplace_back(v->text());
        return out;
    };
    using S = std::vector<std::string>;
    EXPECT_EQ(split("a,b,,c", ",", false), (S{"a", "b", "", "c"}));
    EXPECT_EQ(split("a,b,", ",", false), (S{"a", "b", ""}));
    EXPECT_EQ(split("a,b,", ",", true), (S{"a", "b"}));
    // Empty text is still one piece, an empty one. In the next case an empty separator splits
    // between characters and also at both ends, which adds an empty piece on either side.
    EXPECT_EQ(split("", ",", false), (S{""}));
    EXPECT_EQ(split("ab", "", false), (S{"", "a", "b", ""}));
    EXPECT_EQ(split("a::b", "::", false), (S{"a", "b"}));

    // Keys count characters, not bytes: € has key 2 although it starts at byte 3.
    CharCursor chars{"aé€"};
    std::vector<std::pair<std::int64_t, std::string>> seen;
    while (auto p = string_for_in_next(chars)) seen.emplace_back(p->first.as_int(), std::string(p->second.text()));
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{{0, "a"}, {1, "é"}, {2, "€"}}));
}

TEST(VmIterators, MatchAndRadixWordProducers) {
    // The cursor points at `re`, so the pattern must outlive it. For `b*` on "aé" there is an
    // empty match before each character and one at the end, three in all; advancing by bytes would
    // have given four.
    auto matches = [](const char* pattern, std::string_view text) {
        re2::RE2 re(pattern);
        MatchCursor c{&re, text};
        std::vector<std::string> out;
        while (auto v = regex_matches_values_next(c)) out.emplace_back(v->text());
        return out;
    };
    using S = std::vector<std::string>;
    EXPECT_EQ(matches("[0-9]+", "a1bb22c333"), (S{"1", "22", "333"}));
    EXPECT_EQ(matches("x", "abc"), S{});
    // Empty matches advance by one character, multi-byte ones included.
    EXPECT_EQ(matches("b*", "aé"), (S{"", "", ""}));

    auto words = [](std::string_view text, unsigned radix) {
        RadixWordCursor c{text, radix};
        std::vector<int> out;
        while (auto b = radix_byte_words_next(c)) out.push_back(*b);
        return out;
    };
    // Words that do not give a byte are skipped without ending the run: "zz" has no hex digits and
    // hex 100 is 256. A leading plus sign is accepted.
    EXPECT_EQ(words("ff 10 zz 100 +7", 16), (std::vector<int>{255, 16, 7}));
    // Tabs, line breaks and repeated spaces all separate words. "2" is not a binary digit and is
    // passed over, leaving 5 and 3.
    EXPECT_EQ(words(" 101\t2  11\n", 2), (std::vector<int>{5, 3}));
    EXPECT_EQ(words("256 255", 10), (std::vector<int>{255}));
    // Digits and letters reach base 36, and a radix above that yields nothing instead of failing.
    EXPECT_EQ(words("1 2", 37), (std::vector<int>{}));
}

}  // namespace
}  // namespace qv
