/*
 * Checks that save_wildcard builds a file-dialog filter from the name's last extension, labelled
 * in the page language, and that dialog_words gives Chinese text for every language except "en".
 */
#include "dialog_words.h"

#include <gtest/gtest.h>

TEST(DialogWords, SaveFilterNamesTheFormatInThePagesLanguage) {
    struct Case {
        const char* language;
        const char* name;
        const char* wildcard;
    };
    // "a.b.SRT" uses its last extension in lower case. An unknown extension gets its upper-case
    // name and a generic word ("文件" or "files").
    const Case cases[] = {
        {"zh", "会议.txt", "纯文本 (*.txt)|*.txt"},
        {"zh", "a.b.SRT", "SRT 字幕 (*.srt)|*.srt"},
        {"zh", "talk.vtt", "WebVTT 字幕 (*.vtt)|*.vtt"},
        {"zh", "talk.docx", "DOCX 文档 (*.docx)|*.docx"},
        {"zh", "talk.xyz", "XYZ 文件 (*.xyz)|*.xyz"},
        {"en", "talk.json", "JSON data (*.json)|*.json"},
        {"en", "talk.md", "Markdown document (*.md)|*.md"},
        {"en", "talk.xyz", "XYZ files (*.xyz)|*.xyz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(save_wildcard(c.language, c.name), c.wildcard) << c.language << " " << c.name;
}

TEST(DialogWords, ChineseForEveryLanguageButEnglish) {
    EXPECT_STREQ(dialog_words("zh").close_question, "确定要关闭吗?");
    // An empty language also falls back to Chinese.
    EXPECT_STREQ(dialog_words("").close_question, "确定要关闭吗?");
    EXPECT_STREQ(dialog_words("en").close_question, "Are you sure you want to close?");
    EXPECT_STRNE(dialog_words("en").save_title, dialog_words("en").open_title);
    EXPECT_STRNE(dialog_words("zh").save_title, dialog_words("zh").open_title);
}
