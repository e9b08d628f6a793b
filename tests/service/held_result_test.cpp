/*
 * Tests three steps. parse_reply_head checks that a service reply is well-formed JSON within
 * deepest_reply_nesting and finds its ok value and data text. take_data_text decodes that data
 * string, and HeldResult::read keeps a result text with its sentences. When the sentences' texts
 * join to the whole text, they are kept as stretches of it; otherwise each keeps its own text. A
 * data text of another shape, or one with more sentences than the limit, yields none.
 */
#include "bounded_json.h"
#include "client_limits.h"
#include "held_result.h"

#include <gtest/gtest.h>

namespace {

// The sentences as "bg-ed:text/speaker", one after another.
std::string listed(const HeldResult& result) {
    std::string out;
    for (const SentenceView& s : result.sentences())
        out += std::to_string(s.bg_ms) + "-" + std::to_string(s.ed_ms) + ":" + std::string(s.text) +
               "/" + std::string(s.speaker) + " ";
    return out;
}

} // namespace

TEST(ReplyHead, FindsOkAndDataTextAndDecodesTheDataWhereItStands) {
    const std::string reply = R"({"data":"[{\"onebest\":\"\u8f6c\\n\"}]","x":[1,{"y":2}],"ok":0})";
    const ReplyHead head = parse_reply_head(reply);
    ASSERT_TRUE(head.is_object && head.ok && head.data_is_text);
    EXPECT_EQ(*head.ok, 0);
    EXPECT_EQ(take_data_text(reply, head), "[{\"onebest\":\"转\\n\"}]");
}

TEST(ReplyHead, RefusesWhatIsNotJsonAndWhatNestsTooDeep) {
    const struct {
        const char* what;
        std::string reply;
        bool too_deep;
    } cases[] = {
        {"a cut reply", R"({"ok":0,"data":"ab)", false},
        {"a trailing comma", R"({"ok":0,})", false},
        {"a bad escape", R"({"ok":0,"data":"\q"})", false},
        {"a lone surrogate", R"({"ok":0,"data":"\ud800"})", false},
        {"bytes that are not UTF-8", "{\"ok\":0,\"data\":\"\xff\"}", false},
        {"a control in a text", "{\"ok\":0,\"data\":\"a\nb\"}", false},
        {"a number with a leading zero", R"({"ok":01})", false},
        {"two values", R"({"ok":0} {})", false},
        {"nesting past the limit",
         std::string(deepest_reply_nesting + 1, '[') + std::string(deepest_reply_nesting + 1, ']'),
         true},
        {"a hundred thousand levels", std::string(100000, '['), true},
    };
    // Every malformed case throws ReplyNotJson. Too much nesting throws ReplyTooDeep instead, even
    // for 100000 unclosed brackets, so depth is caught before the missing ends are.
    for (const auto& c : cases) {
        if (c.too_deep)
            EXPECT_THROW(parse_reply_head(c.reply), ReplyTooDeep) << c.what;
        else
            EXPECT_THROW(parse_reply_head(c.reply), ReplyNotJson) << c.what;
    }
    const std::string at_the_limit =
        std::string(deepest_reply_nesting, '[') + std::string(deepest_reply_nesting, ']');
    // Exactly deepest_reply_nesting levels are still accepted.
    EXPECT_NO_THROW(parse_reply_head(at_the_limit));
}

TEST(HeldResult, KeepsSentencesAsStretchesOfTheTextTheyMakeUp) {
    const std::string data =
        R"([{"bg":0,"ed":10,"onebest":"你好，","speaker":"1"},{"bg":"10","ed":"20","onebest":"世界"}])";
    const HeldResult result = HeldResult::read("你好，世界", data, most_result_sentences);
    EXPECT_EQ(result.text(), "你好，世界");
    // 你好， and 世界 join to the whole text, so the sentences are held as stretches of it.
    EXPECT_TRUE(result.sentences_make_up_text());
    EXPECT_EQ(listed(result), "0-10:你好，/1 10-20:世界/ ");
}

TEST(HeldResult, SentencesThatSaySomethingElseKeepTheirOwnTexts) {
    const struct {
        const char* what;
        std::string text;
        const char* data;
        const char* sentences;
    } cases[] = {
        {"a text other than the sentences'", "甲乙丙",
         R"([{"bg":0,"ed":1,"onebest":"甲"},{"bg":1,"ed":2,"onebest":"丁"}])", "0-1:甲/ 1-2:丁/ "},
        {"sentences that make up only part of it", "甲乙", R"([{"bg":0,"ed":1,"onebest":"甲"}])",
         "0-1:甲/ "},
        {"a data text of another shape", "甲", R"({"bg":0})", ""},
        {"one sentence past the limit", "abc",
         R"([{"bg":0,"ed":1,"onebest":"a"},{"bg":1,"ed":2,"onebest":"b"},{"bg":2,"ed":3,"onebest":"c"}])",
         ""},
    };
    for (const auto& c : cases) {
        // With a limit of 2 sentences, the three-sentence case is one past it and yields no
        // sentences, not the first two.
        const HeldResult result = HeldResult::read(c.text, c.data, 2);
        EXPECT_EQ(result.text(), c.text) << c.what;
        EXPECT_FALSE(result.sentences_make_up_text()) << c.what;
        EXPECT_EQ(listed(result), c.sentences) << c.what;
    }
}
