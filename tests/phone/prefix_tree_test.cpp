/*
 * Checks a byte-wise prefix tree that returns the value of the longest stored key which starts the
 * looked-up text and whose length bounds admit that text. Most tests hand tables of stored keys
 * and expected lookups to a helper that builds a fresh tree; the others call Add and Find directly
 * to cover replacement, refused keys and the range of byte values.
 */
#include "phone/prefix_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using phone::PrefixTree;

// The bounds limit the length of the whole looked-up text, not of the stored key; 0 leaves that
// side open.
struct Stored {
    std::string key;
    int64_t min_len;
    int64_t max_len;
    int value;
};

struct Lookup {
    std::string key;
    int want;  // -1: nothing found
};

int Found(const PrefixTree<int>& tree, const std::string& key) {
    const int* v = tree.Find(key);
    return v ? *v : -1;
}

void Check(const std::vector<Stored>& stored, const std::vector<Lookup>& lookups) {
    std::vector<int> values;
    values.reserve(stored.size());
    // The vector is full before the first address is taken, so no growth can move an element
    // already given to the tree.
    for (const auto& s : stored) values.push_back(s.value);
    PrefixTree<int> tree;
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_TRUE(tree.Add(stored[i].key, stored[i].min_len, stored[i].max_len, &values[i]));
    }
    for (const auto& l : lookups) EXPECT_EQ(Found(tree, l.key), l.want) << "key: " << l.key;
}

TEST(PrefixTree, EmptyTreeAndEmptyKey) {
    PrefixTree<int> tree;
    EXPECT_EQ(tree.Find(""), nullptr);
    EXPECT_EQ(tree.Find("12345"), nullptr);
    int v = 7;
    tree.Add("", 0, 0, &v);  // sets the root, which lookups never report
    EXPECT_EQ(tree.Find(""), nullptr);
    EXPECT_EQ(tree.Find("1"), nullptr);
}

TEST(PrefixTree, LengthBoundsOfWholeKey) {
    Check({{"1", 11, 11, 1}},
          {{"12025550123", 1}, {"2025550123", -1}, {"1202555012", -1}, {"120255501234", -1}});
}

TEST(PrefixTree, LongestAdmittedPrefixWins) {
    Check({{"44", 0, 0, 44}, {"447", 12, 12, 447}},
          {{"447912345678", 447},  // 12 digits: the longer code admits it
           {"4479123456789", 44},  // 13 digits: falls back to 44
           {"44791234567", 44},    // 11 digits: falls back to 44
           {"4", -1},              // shorter than any stored key
           {"44", 44},
           {"43123", -1}});
}

TEST(PrefixTree, RejectedNodeDoesNotEndWalk) {
    // 7 is bounded to exactly 11 digits; 79 has no bounds below it.
    Check({{"7", 11, 11, 7}, {"79", 0, 0, 79}, {"3", 0, 5, 3}, {"30", 6, 0, 30}},
          {{"79001234567", 79},
           {"7900123456", 79},
           {"71234567890", 7},
           {"7123456789", -1},
           {"30123", 3},
           {"301234", 30},
           {"3012", 3},
           {"31234", 3},
           {"312345", -1}});
}

TEST(PrefixTree, MissingFirstChildFindsNothing) {
    // Nothing is stripped from the text: a leading "+" or space has no branch at the root. In "1
    // 202" the walk ends at the space, after 1 has matched.
    Check({{"1", 0, 0, 1}, {"44", 0, 0, 44}},
          {{"+12025550123", -1}, {" 1", -1}, {"1 202", 1}, {"4 4", -1}, {"44 7", 44}});
}

TEST(PrefixTree, SecondAddReplacesValueAndBounds) {
    int first = 1, second = 2;
    PrefixTree<int> tree;
    tree.Add("1", 11, 11, &first);
    tree.Add("1", 0, 0, &second);
    EXPECT_EQ(Found(tree, "12025550123"), 2);
    EXPECT_EQ(Found(tree, "123"), 2);  // bounds of the first Add are gone too
    tree.Add("1", 3, 3, &first);
    EXPECT_EQ(Found(tree, "123"), 1);
    EXPECT_EQ(Found(tree, "1234"), -1);
}

TEST(PrefixTree, Byte255IsNeverIndexed) {
    int a = 1, b = 2, c = 3;
    PrefixTree<int> tree;
    EXPECT_TRUE(tree.Add(std::string("1\xFE"), 0, 0, &a));  // 254 is the last slot
    EXPECT_FALSE(tree.Add(std::string("1\xFF"), 0, 0, &b));
    EXPECT_FALSE(tree.Add(std::string("\xFF"), 0, 0, &b));
    EXPECT_TRUE(tree.Add("1", 0, 0, &c));
    EXPECT_EQ(Found(tree, "1\xFE"), 1);
    EXPECT_EQ(Found(tree, "1\xFF"), 3);  // walk stops at 255; the shorter prefix stays
    EXPECT_EQ(Found(tree, "1\xFF\xFE"), 3);
    // The literal is split because a hex escape would otherwise take the following 1 as another
    // digit.
    EXPECT_EQ(Found(tree,
                    "\xFF"
                    "1"),
              -1);
    EXPECT_EQ(Found(tree, std::string(1, '\0')), -1);
    // A refused Add left no partial path behind.
    EXPECT_EQ(Found(tree, "1\xFF"), 3);
}

TEST(PrefixTree, AllByteValuesBelow255AreKeys) {
    std::vector<int> values(255);
    PrefixTree<int> tree;
    for (int i = 0; i < 255; ++i) {
        values[i] = i;
        // Where char is signed, values from 128 up become negative here, so the tree must index by
        // the unsigned byte.
        ASSERT_TRUE(tree.Add(std::string(1, static_cast<char>(i)) + "x", 0, 0, &values[i]));
    }
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(Found(tree, std::string(1, static_cast<char>(i)) + "xyz"), i);
    }
}

}  // namespace
