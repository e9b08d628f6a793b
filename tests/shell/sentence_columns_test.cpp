#include "sentence_columns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string result(const std::string& text, const std::vector<Sentence>& sentences,
                   JsonOut::Into into) {
    std::string out;
    JsonOut writer(out, into);
    writer.put("{");
    write_result_members(writer, HeldResult(text, sentences));
    writer.put("}");
    return out;
}

json columns(json bg, json ed, const char* words, json texts) {
    return {{"bg", std::move(bg)}, {"ed", std::move(ed)}, {words, std::move(texts)}};
}

} // namespace

TEST(ResultMembers, SlicesTheTextByLengthsWhenTheSentencesMakeItUpAndGivesTheirTextsOtherwise) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Sentence> sentences;
        json expected;
    };
    const json none = json::array();
    const std::string quoted = "\"引号\"与\\反斜杠\n😀";
    const std::vector<Case> cases{
        {"none", "", {}, {{"text", ""}, {"sentences", columns(none, none, "length", none)}}},
        {"made up, in UTF-16 code units",
         "第一句。" + quoted,
         {{0, 1500, "第一句。", ""}, {1500, 3000, quoted, ""}},
         {{"text", "第一句。" + quoted},
          {"sentences", columns({0, 1500}, {1500, 3000}, "length", {4, 12})}}},
        {"saying something else",
         "全文",
         {{0, 1, "全", ""}, {1, 2, "部", ""}},
         {{"text", "全文"}, {"sentences", columns({0, 1}, {1, 2}, "text", {"全", "部"})}}},
        {"a text alone",
         "文件没了",
         {},
         {{"text", "文件没了"}, {"sentences", columns(none, none, "text", none)}}},
        // Halves of one character: each its own U+FFFD in a sentence, one 你 in the text.
        {"a character split between sentences",
         "你",
         {{0, 1, "\xE4\xBD", ""}, {1, 2, "\xA0", ""}},
         {{"text", "你"},
          {"sentences", columns({0, 1}, {1, 2}, "text", {"\uFFFD\uFFFD", "\uFFFD"})}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(result(c.text, c.sentences, JsonOut::Into::plain)), c.expected)
            << c.name;
        // Inside a literal it is the same JSON text, escaped once more.
        const std::string literal =
            "\"" + result(c.text, c.sentences, JsonOut::Into::literal) + "\"";
        EXPECT_EQ(json::parse(json::parse(literal).get<std::string>()), c.expected) << c.name;
    }
}

TEST(ResultMembers, GivesSpeakersOnlyWhenOneSpeaks) {
    const std::vector<Sentence> spoken{{0, 1, "a", ""}, {1, 2, "b", "2"}};
    const json answer = json::parse(result("ab", spoken, JsonOut::Into::plain));
    EXPECT_EQ(answer["sentences"]["speaker"], json({"", "2"}));
    const std::vector<Sentence> unspoken{{0, 1, "a", ""}, {1, 2, "b", ""}};
    EXPECT_FALSE(
        json::parse(result("ab", unspoken, JsonOut::Into::plain))["sentences"].contains("speaker"));
}
