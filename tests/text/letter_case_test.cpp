/*
 * Pins the letter-case helpers with tables of inputs and expected results: classifying a text,
 * testing one word, and changing case. Cyrillic and accented Latin letters are written as UTF-8
 * bytes, so handling single bytes instead of characters would fail here. Each loop uses EXPECT, so
 * one wrong row does not hide the others.
 */
#include "text/letter_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LetterCase, GetStringType) {
    struct Case {
        std::string text;
        std::string want;
    };
    // For lower and upper the first word decides: "hello World" is lower and "HELLO world" upper.
    // "42" has no case, equals both of its forms, and counts as lower. Mixed or empty input such
    // as "hELLO" ends as capitalize.
    const std::vector<Case> cases = {
        {"hello", "lower"},
        {"HELLO", "upper"},
        {"Hello", "capitalize"},
        {"Hello World", "camelCase"},
        {"Hello world", "capitalize"},
        {"\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\x94\xD0\xB5\xD0\xBD\xD1\x8C",
         "camelCase"},  // Добрый День
        {"\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C",
         "capitalize"},                                                 // Добрый день
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "lower"},  // привет
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "upper"},  // ПРИВЕТ
        {"\xC3\x89T\xC3\x89", "upper"},                                 // ÉTÉ
        {"42", "lower"},
        {"hello World", "lower"},
        {"HELLO world", "upper"},
        {"Hello  World", "capitalize"},  // two blanks: the second word is empty
        {" hello", "capitalize"},        // empty first word
        {"", "capitalize"},
        {"A B", "upper"},
        {"Ab Cd", "camelCase"},
        {"Ab C", "capitalize"},  // a one-letter word is not capitalised
        {"hELLO", "capitalize"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::GetStringType(c.text), c.want) << c.text;
}

TEST(LetterCase, IsCapitalize) {
    struct Case {
        std::string word;
        bool want;
    };
    // True needs at least two characters, the first unchanged by upper-casing and no capitals
    // after it. B is written \x42 because a plain B after \x84 would be read as another hex digit.
    const std::vector<Case> cases = {
        {"A", false},
        {"Ab", true},
        {"\xC3\x84\x42", false},      // ÄB
        {"\xC3\x84\x62", true},       // Äb
        {"\xD0\x96\xD0\xB0", true},   // Жа
        {"\xD0\xB6\xD0\xB0", false},  // жа
        {"", false},
        {"1a", true},  // a digit is unchanged by upper-casing
        {"AbC", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::IsCapitalize(c.word), c.want) << c.word;
}

TEST(LetterCase, TitleAndCapitalize) {
    struct Case {
        std::string in, title, capitalize;
    };
    // Letters after an apostrophe or hyphen are raised, those after an underscore are not.
    // ToCapitalize does this in the first word only, so " lead", whose first word is empty, stays
    // as it is. Other letters keep their case: "mIxed" gives "MIxed".
    const std::vector<Case> cases = {
        {"good morning", "Good Morning", "Good morning"},
        {"hi", "Hi", "Hi"},
        {"it's a-ok_fine", "It'S A-Ok_fine", "It'S a-ok_fine"},
        {"\xD0\xB4\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C",
         "\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\x94\xD0\xB5\xD0\xBD\xD1\x8C",
         "\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C"},
        {"\xC3\xA9t\xC3\xA9 chaud", "\xC3\x89t\xC3\xA9 Chaud", "\xC3\x89t\xC3\xA9 chaud"},
        {"mIxed case", "MIxed Case", "MIxed case"},
        {"", "", ""},
        {" lead", " Lead", " lead"},
        {"a\xC3\xA9z", "A\xC3\xA9z", "A\xC3\xA9z"},  // é is a letter, not a word start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::TitleCase(c.in), c.title) << c.in;
        EXPECT_EQ(text::ToCapitalize(c.in), c.capitalize) << c.in;
    }
    // The ß stays one letter and does not become SS. The literal is split so that the E is not
    // taken into the hex escape before it.
    EXPECT_EQ(text::ToUpper("straße \xD0\xB6"),
              "STRA\xC3\x9F"
              "E \xD0\x96");
    EXPECT_EQ(text::ToLower("\xC3\x84\xC3\x96 \xD0\x96 ABC"), "\xC3\xA4\xC3\xB6 \xD0\xB6 abc");
}

}  // namespace
