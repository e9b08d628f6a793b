/*
 * Checks form_escape and form_urlencode. ASCII letters, digits and _ . - pass through, a space
 * becomes '+', and every other byte, including each byte of a UTF-8 character, becomes '%' and two
 * uppercase hex digits.
 */
#include "form_encoding.h"

#include <gtest/gtest.h>

TEST(FormEncoding, KeepsOnlyLettersDigitsUnderscoreDotAndHyphen) {
    const std::pair<const char*, const char*> cases[] = {
        {"AZaz09_.-", "AZaz09_.-"}, {"a b", "a+b"},
        {"+/=", "%2B%2F%3D"},       {"~*!'()", "%7E%2A%21%27%28%29"},
        {"&=%", "%26%3D%25"},       {"录音 1.mp3", "%E5%BD%95%E9%9F%B3+1.mp3"},
        {"\n\t", "%0A%09"},         {"", ""},
    };
    for (const auto& [raw, encoded] : cases)
        EXPECT_EQ(form_escape(raw), encoded) << raw;
}

TEST(FormEncoding, JoinsFieldsInTheirOrder) {
    // Fields are joined with '&' in the order given, not sorted; no fields give an empty string.
    EXPECT_EQ(form_urlencode({{"b", "2"}, {"a", "x y"}, {"signa", "ab+/=="}}),
              "b=2&a=x+y&signa=ab%2B%2F%3D%3D");
    EXPECT_EQ(form_urlencode({}), "");
}
