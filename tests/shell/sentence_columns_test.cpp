#include "sentence_columns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string columns(const std::vector<SentenceView>& sentences, JsonOut::Into into) {
    std::string out;
    JsonOut writer(out, into);
    write_sentence_columns(writer, sentences);
    return out;
}

} // namespace

TEST(SentenceColumns, WritesParallelArraysAndSpeakersOnlyWhenOneSpeaks) {
    struct Case {
        const char* name;
        std::vector<SentenceView> sentences;
        json expected;
    };
    const std::vector<Case> cases{
        {"none", {}, {{"bg", json::array()}, {"ed", json::array()}, {"text", json::array()}}},
        {"without speakers",
         {{0, 1500, "第一句。", ""}, {1500, 3000, "\"引号\"与\\反斜杠\n", ""}},
         {{"bg", {0, 1500}}, {"ed", {1500, 3000}}, {"text", {"第一句。", "\"引号\"与\\反斜杠\n"}}}},
        {"with a speaker",
         {{0, 1, "a", ""}, {1, 2, "b", "2"}},
         {{"bg", {0, 1}}, {"ed", {1, 2}}, {"text", {"a", "b"}}, {"speaker", {"", "2"}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(columns(c.sentences, JsonOut::Into::plain)), c.expected) << c.name;
        // Inside a literal it is the same JSON text, escaped once more.
        const std::string literal = "\"" + columns(c.sentences, JsonOut::Into::literal) + "\"";
        EXPECT_EQ(json::parse(json::parse(literal).get<std::string>()), c.expected) << c.name;
    }
}

TEST(SentenceColumns, TellsWhetherTheSentencesMakeUpATextExactly) {
    const std::vector<SentenceView> two{{0, 1, "上一次的", ""}, {1, 2, "结果", ""}};
    struct Case {
        std::string_view text;
        std::vector<SentenceView> sentences;
        bool made_up;
    };
    for (const Case& c : std::vector<Case>{
             {"上一次的结果", two, true},
             {"上一次的结果。", two, false},
             {"上一次的", two, false},
             {"上一次 结果", two, false},
             {"", {}, true},
             {"文件没了", {}, false},
         })
        EXPECT_EQ(sentences_make_up(c.text, c.sentences), c.made_up) << c.text;
}
