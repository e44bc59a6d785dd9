#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lang/value.h"

namespace qv {
namespace {

using Table = OrderedTable<int>;
using Model = std::vector<std::pair<std::string, int>>;

// Every entry of the model, in order, is in the table at its position and is
// found by text, by an equal text made apart and by its bytes; absent keys are
// not found.
void expect_same(const Table& table, const Model& model, int absent_from, int absent_to) {
    ASSERT_EQ(table.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(table.key_at(i)->view(), model[i].first) << i;
        ASSERT_EQ(table.value_at(i), model[i].second);
        ASSERT_EQ(table.index_of(model[i].first), i);
        const Text same = table.key_at(i);
        const Text apart = StringObject::make(model[i].first);
        ASSERT_NE(table.find(*same), nullptr);
        ASSERT_EQ(*table.find(*apart), model[i].second);
        ASSERT_EQ(*table.find_inline(*apart), model[i].second);
    }
    for (int k = absent_from; k < absent_to; ++k) {
        const std::string key = "absent" + std::to_string(k);
        ASSERT_EQ(table.find(key), nullptr);
        ASSERT_EQ(table.find(*StringObject::make(key)), nullptr);
    }
}

TEST(OrderedTable, RandomEditsMatchAnOrderedList) {
    // Inserts, replacements and removals across the linear and indexed sizes
    // and several index growths, checked against a plain list.
    std::mt19937 rng(12345);
    Table table;
    Model model;
    for (int step = 0; step < 4000; ++step) {
        const int key_number = static_cast<int>(rng() % 300);
        const std::string key = "k" + std::to_string(key_number);
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        if (rng() % 3 == 0) {
            const bool removed = table.remove(key);
            ASSERT_EQ(removed, it != model.end()) << key;
            if (it != model.end()) model.erase(it);
        } else {
            const bool appended = step % 2 ? table.set(key, step) : table.set(StringObject::make(key), step);
            ASSERT_EQ(appended, it == model.end()) << key;
            if (it == model.end()) model.emplace_back(key, step);
            else it->second = step;
        }
        if (step % 97 == 0) expect_same(table, model, 0, 20);
    }
    expect_same(table, model, 0, 50);
    Table copy = table;
    const Model copied = model;
    while (!model.empty()) {
        ASSERT_TRUE(table.remove(model.front().first));
        model.erase(model.begin());
    }
    expect_same(table, model, 0, 5);
    expect_same(copy, copied, 0, 5);  // a copy is not changed by its source's removals
}

TEST(OrderedTable, HintedSearchesAnswerAsSearchesWhateverTheHint) {
    // One hint per key (a code site reading one name), kept across inserts,
    // removals (holes in indexed tables), squeezes and a switch to a table
    // of another layout; the key asked with is the table's own text, an
    // equal text made apart, or one text kept for the whole run.
    std::mt19937 rng(777);
    Table table, other;
    for (int i = 0; i < 30; ++i) other.set("k" + std::to_string(29 - i), -i);
    std::vector<Text> kept;
    std::vector<KeyHint> hints(40);
    for (int k = 0; k < 40; ++k) kept.push_back(StringObject::make("k" + std::to_string(k)));
    for (int step = 0; step < 3000; ++step) {
        const int k = static_cast<int>(rng() % 40);
        const std::string key = "k" + std::to_string(k);
        switch (rng() % 4) {
            case 0: table.remove(key); break;
            case 1: table.set(key, step); break;
            case 2: table.set(kept[static_cast<std::size_t>(k)], step); break;
            default:
                if (step % 5 == 0 && !table.empty()) (void)table.key_at(0);  // squeezes any holes
                break;
        }
        const Table& read = step % 11 == 0 ? other : table;
        const Text apart = StringObject::make(key);
        const Text& asked = step % 3 == 0 ? apart : kept[static_cast<std::size_t>(k)];
        const int* expected = read.find(key);
        const int* got = read.find_hinted(*asked, hints[static_cast<std::size_t>(k)]);
        ASSERT_EQ(got, expected) << step << " " << key;
    }
    // Hints at any position: past the end, on a hole, on another key.
    for (std::uint32_t position : {3u, 4u, 19u, 20u, 1000u}) {
        Table holes;
        for (int i = 0; i < 20; ++i) holes.set("h" + std::to_string(i), i);
        holes.remove("h3");
        const Text h3 = StringObject::make("h3"), h4 = StringObject::make("h4");
        KeyHint missing{position, 0, {}, {}, {}, false}, found{position, 0, {}, {}, {}, false};
        EXPECT_EQ(holes.find_hinted(*h3, missing), nullptr) << position;
        ASSERT_NE(holes.find_hinted(*h4, found), nullptr) << position;
        EXPECT_EQ(*holes.find_hinted(*h4, found), 4) << position;
        EXPECT_EQ(found.position, 4u);  // counting the hole before it
    }
}

TEST(OrderedTable, AHintThatKeepsMissingIsGivenUpAndSearchesStillAnswer) {
    // One site asking for many keys in turn (`counts[word]`).
    Table table;
    std::vector<Text> keys;
    for (int i = 0; i < 7; ++i) {
        keys.push_back(StringObject::make("w" + std::to_string(i)));
        table.set(keys.back(), i);
    }
    KeyHint hint;
    for (std::uint32_t n = 0; n < 3 * KeyHint::kMissLimit; ++n) {
        const int i = static_cast<int>(n % 7);
        const int* got = table.find_hinted(*keys[static_cast<std::size_t>(i)], hint);
        ASSERT_NE(got, nullptr) << n;
        EXPECT_EQ(*got, i) << n;
        const Text absent = StringObject::make("x");
        EXPECT_EQ(table.find_hinted(*absent, hint), nullptr) << n;
    }
    EXPECT_EQ(hint.position, KeyHint::kOff);
    EXPECT_FALSE(hint.asked);  // the texts it held are given back
}

TEST(OrderedTable, SearchesByKeyMemoryAnswerAsSearchesInEveryTable) {
    // One text asked in turn of tables holding it at other positions (it
    // remembers the last), of one holding an equal text made apart, of one
    // without it, and of one that lost it; small and indexed tables alike.
    const Text key = StringObject::make("w");
    std::vector<Table> tables(5);
    for (int i = 0; i < 3; ++i) tables[0].set("a" + std::to_string(i), i);
    tables[0].set(key, 100);
    tables[1].set(key, 101);
    for (int i = 0; i < 20; ++i) tables[2].set("b" + std::to_string(i), i);
    tables[2].set(key, 102);
    tables[3].set("w", 103);  // the same bytes, another text
    for (int i = 0; i < 10; ++i) tables[4].set("c" + std::to_string(i), i);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t t = 0; t < tables.size(); ++t) {
            const int* expected = tables[t].find("w");
            const int* got = tables[t].find_by_key_memory(*key);
            ASSERT_EQ(got, expected) << round << " " << t;
        }
        if (round == 1) tables[2].remove("w");  // a hole where it was
    }
}

TEST(OrderedTable, KeyMarksRuleOutOnlyKeysNeverHeld) {
    Table table;
    for (int i = 0; i < 12; ++i) table.set("k" + std::to_string(i), i);
    table.remove("k3");
    for (int i = 0; i < 12; ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_TRUE(table.may_hold(Table::key_mark(key))) << key;
    }
    Table small;
    small.set("alpha", 1);
    EXPECT_FALSE(small.may_hold(Table::key_mark("get")));  // a method's name, of another mark
    small.clear();
    EXPECT_FALSE(small.may_hold(Table::key_mark("alpha")));
}

TEST(OrderedTable, KeysSharingAnIndexSlotStayFoundAcrossRemovals) {
    // Keys whose hashes agree in their low bits land in one probe run of a
    // small index; removing any of them must leave the others reachable.
    std::vector<std::string> colliding;
    const std::size_t want = std::hash<std::string_view>{}("c0") & 15;
    for (int i = 0; colliding.size() < 6; ++i) {
        std::string key = "c" + std::to_string(i);
        if ((std::hash<std::string_view>{}(key) & 15) == want) colliding.push_back(key);
    }
    for (std::size_t removed = 0; removed < colliding.size(); ++removed) {
        Table table;
        Model model;
        for (int i = 0; i < 3; ++i) model.emplace_back("pad" + std::to_string(i), i);
        for (std::size_t i = 0; i < colliding.size(); ++i) model.emplace_back(colliding[i], 10 + static_cast<int>(i));
        for (const auto& [key, value] : model) table.set(key, value);
        ASSERT_TRUE(table.remove(colliding[removed]));
        model.erase(model.begin() + 3 + static_cast<std::ptrdiff_t>(removed));
        expect_same(table, model, 0, 10);
        // A later key lands in a slot freed by the removal.
        ASSERT_TRUE(table.set(colliding[removed], 99));
        model.emplace_back(colliding[removed], 99);
        expect_same(table, model, 0, 10);
    }
}

TEST(OrderedTable, HolesLeftByRemovalsAreSqueezedOnPositionalReads) {
    Table table;
    for (int i = 0; i < 40; ++i) table.set("k" + std::to_string(i), i);
    for (int i = 1; i < 40; i += 2) table.remove("k" + std::to_string(i));  // holes in the middle
    EXPECT_EQ(*table.find("k38"), 38);
    EXPECT_EQ(table.size(), 20u);
    EXPECT_EQ(table.key_at(19)->view(), "k38");
    ASSERT_EQ(table.take("k0"), 0);
    EXPECT_EQ(table.take("k0"), std::nullopt);
    EXPECT_EQ(table.key_at(0)->view(), "k2");
    table.erase_at(0);
    EXPECT_EQ(table.key_at(0)->view(), "k4");
    EXPECT_EQ(*table.find("k4"), 4);
}

TEST(OrderedTable, SmallTablesFindEveryKeyTheyHoldAndNoOther) {
    // Keys alike in length and end bytes, the empty key, and a table that
    // was indexed and shrank back below the index's size: each held key is
    // found by its own text and by one made apart, and no other key is.
    const Model keys = {{"", 0}, {"ab", 1}, {"ba", 2}, {"aab", 3}, {"abb", 4}, {"axb", 5}, {"b", 6}};
    Table table;
    for (const auto& [key, value] : keys) table.set(key, value);
    expect_same(table, keys, 0, 5);
    for (const char* other : {"a", "aa", "bb", "acb", "ab ", " ab", "abab"}) {
        EXPECT_EQ(table.find(other), nullptr) << other;
        EXPECT_EQ(table.find(*StringObject::make(other)), nullptr) << other;
    }
    Table moved = std::move(table);
    expect_same(moved, keys, 0, 5);
    Table assigned;
    assigned = moved;
    expect_same(assigned, keys, 0, 5);
    assigned.clear();
    EXPECT_EQ(assigned.find("ab"), nullptr);
    assigned.set("ab", 7);
    EXPECT_EQ(*assigned.find("ab"), 7);
    EXPECT_EQ(assigned.find("ba"), nullptr);

    Table shrunk;
    Model left;
    for (int i = 0; i < 30; ++i) shrunk.set("key" + std::to_string(i), i);
    for (int i = 0; i < 30; ++i)
        if (i % 10 != 3) shrunk.remove("key" + std::to_string(i));
    for (int i = 3; i < 30; i += 10) left.emplace_back("key" + std::to_string(i), i);
    expect_same(shrunk, left, 0, 5);
    shrunk.set("key99", 99);
    left.emplace_back("key99", 99);
    expect_same(shrunk, left, 0, 5);
}

}  // namespace
}  // namespace qv
