#include "page_language.h"

#include <gtest/gtest.h>

TEST(PageLanguage, EnglishOnlyForAnEnglishDesktopAndChineseOtherwise) {
    struct Case {
        const char* desktop;
        const char* page;
    };
    const Case cases[] = {
        {"en_US", "en"}, {"en_GB", "en"}, {"en", "en"},     {"en-AU", "en"},
        {"zh_CN", "zh"}, {"zh_TW", "zh"}, {"zh", "zh"},     {"de_DE", "zh"},
        {"", "zh"},      {"eo", "zh"},    {"enx_US", "zh"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_language_for(c.desktop), c.page) << c.desktop;
}
