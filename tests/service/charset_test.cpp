/*
 * Checks that declared_charset pulls the lowercased, unquoted charset out of a Content-Type value,
 * or gives an empty string without one, and that decode_to_utf8 turns a declared charset into
 * UTF-8 and passes UTF-8 or undeclared bodies through unchanged.
 */
#include "charset.h"

#include <gtest/gtest.h>

TEST(Charset, ReadsTheDeclaredCharset) {
    EXPECT_EQ(declared_charset("application/json; charset=GBK"), "gbk");
    EXPECT_EQ(declared_charset("text/plain;charset=\"utf-8\"; x=1"), "utf-8");
    EXPECT_EQ(declared_charset("application/json"), "");
    EXPECT_EQ(declared_charset(""), "");
}

TEST(Charset, ConvertsOtherCharsetsToUtf8) {
    const std::string gbk_nihao = "\xC4\xE3\xBA\xC3";
    EXPECT_EQ(decode_to_utf8(gbk_nihao, "application/json; charset=gbk"), "你好");
    EXPECT_EQ(decode_to_utf8("caf\xE9", "text/plain; charset=ISO-8859-1"), "café");
    EXPECT_EQ(decode_to_utf8("你好", "application/json"), "你好");
    EXPECT_EQ(decode_to_utf8("你好", "application/json; charset=UTF-8"), "你好");
}

TEST(Charset, RefusesUnknownCharsetsAndInvalidBytes) {
    // An unknown charset name and bytes the declared charset cannot read both throw
    // std::runtime_error.
    EXPECT_THROW(decode_to_utf8("x", "text/plain; charset=no-such-charset"), std::runtime_error);
    EXPECT_THROW(decode_to_utf8("\xFF\xFF", "text/plain; charset=gbk"), std::runtime_error);
}
