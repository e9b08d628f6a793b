/*
 * Checks the result formats against fixed expectations. parse_sentences turns the service's
 * sentence array into Sentence values, or into nothing when any item is bad. to_srt, to_vtt,
 * to_txt and sentences_json render SentenceView lists, while render_export and to_json_export
 * build a whole export from one ExportSource. Each table pairs an input with its exact expected
 * text, and each loop tags a failure with the case's description, so one run reports every broken
 * case. The JSON checks compare against an nlohmann dump, whose keys come out in sorted order.
 */
#include "result_formats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Found by lookup beside Sentence, so they stay outside the unnamed namespace.
static bool operator==(const Sentence& a, const Sentence& b) {
    // All four members take part, so a parse that gets the times right but the speaker wrong still
    // fails the vector comparison.
    return a.bg_ms == b.bg_ms && a.ed_ms == b.ed_ms && a.text == b.text && a.speaker == b.speaker;
}

// Lets gtest print the differing Sentence values when EXPECT_EQ on two vectors fails.
static std::ostream& operator<<(std::ostream& out, const Sentence& s) {
    return out << "{" << s.bg_ms << "," << s.ed_ms << "," << s.text << "," << s.speaker << "}";
}

namespace {

// An empty sentences vector is the expected result both for input with no items and for input the
// parser must reject as a whole.
struct ParseCase {
    const char* what;
    const char* data;
    std::vector<Sentence> sentences;
};

const ParseCase parse_cases[] = {
    {"numeric texts, further members ignored",
     R"([{"bg":"0","ed":"1500","onebest":"你好，","si":"0"},{"bg":"1500","ed":"3020","onebest":"世界。"}])",
     {{0, 1500, "你好，", ""}, {1500, 3020, "世界。", ""}}},
    {"numbers", R"([{"bg":250,"ed":1000,"onebest":"a"}])", {{250, 1000, "a", ""}}},
    {"a fractional number rounds to the millisecond",
     R"([{"bg":1.6,"ed":2.4,"onebest":"a"}])",
     {{2, 2, "a", ""}}},
    {"escapes in the text are decoded",
     R"([{"bg":0,"ed":1,"onebest":"say \"hi\"\n\u4f60"}])",
     {{0, 1, "say \"hi\"\n你", ""}}},
    {"an empty array", "[]", {}},
    {"an empty text", "", {}},
    {"not JSON", "[{\"bg\":", {}},
    {"an object instead of an array", R"({"bg":0,"ed":1,"onebest":"a"})", {}},
    {"a text instead of an array", R"("[]")", {}},
    {"an item that is not an object", R"([{"bg":0,"ed":1,"onebest":"a"},3])", {}},
    {"an item without ed", R"([{"bg":0,"onebest":"a"}])", {}},
    {"an item without onebest", R"([{"bg":0,"ed":1}])", {}},
    {"onebest not a text", R"([{"bg":0,"ed":1,"onebest":5}])", {}},
    {"a time that is no number", R"([{"bg":"1s","ed":"2","onebest":"a"}])", {}},
    {"a time text with a sign", R"([{"bg":"-1","ed":"2","onebest":"a"}])", {}},
    {"a negative time", R"([{"bg":-1,"ed":2,"onebest":"a"}])", {}},
    {"a time beyond reason", R"([{"bg":0,"ed":18446744073709551615,"onebest":"a"}])", {}},
    {"a time text too long to hold",
     R"([{"bg":"99999999999999999999","ed":"2","onebest":"a"}])",
     {}},
    {"a boolean time", R"([{"bg":true,"ed":2,"onebest":"a"}])", {}},
    {"speakers as texts or numbers; 0 names nobody",
     R"([{"bg":0,"ed":1,"onebest":"a","speaker":"2"},{"bg":1,"ed":2,"onebest":"b","speaker":1},)"
     R"({"bg":2,"ed":3,"onebest":"c","speaker":"0"},{"bg":3,"ed":4,"onebest":"d","speaker":[1]}])",
     {{0, 1, "a", "2"}, {1, 2, "b", "1"}, {2, 3, "c", ""}, {3, 4, "d", ""}}},
};

// One list of sentences and the exact SubRip and WebVTT texts it must yield.
struct FormatCase {
    const char* what;
    std::vector<SentenceView> sentences;
    const char* srt;
    const char* vtt;
};

// The expected times show the cue rules. A cue ends where the next begins: a, from 0 to 2000, ends
// at 1500, and b ends at its own start of 1500. A last cue shorter than half a second lasts 500
// ms: 0 to 1 becomes 0 to 500, and c, whose end of 1000 lies before its start of 1500, ends at
// 2000. The first case's end of 3723004 is shown as 8500, seven seconds after its start. Blank
// texts get no cue and no SRT number, and hours past 99 take three digits.
const FormatCase format_cases[] = {
    {"two cues",
     {{0, 1500, "你好，", ""}, {1500, 3723004, "世界。", ""}},
     "1\n00:00:00,000 --> 00:00:01,500\n你好，\n\n2\n00:00:01,500 --> 00:00:08,500\n世界。\n\n",
     "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n你好，\n\n00:00:01.500 --> "
     "00:00:08.500\n世界。\n\n"},
    {"no sentences", {}, "", "WEBVTT\n\n"},
    {"blank lines inside a text would end the cue; a short last cue lasts min_cue",
     {{0, 1, "a\n\n \nb\r\nc", ""}},
     "1\n00:00:00,000 --> 00:00:00,500\na b c\n\n",
     "WEBVTT\n\n00:00:00.000 --> 00:00:00.500\na b c\n\n"},
    {"an empty sentence gives no cue and no number",
     {{0, 1, "", ""}, {1, 2, " \n", ""}, {2, 3, "x", ""}},
     "1\n00:00:00,002 --> 00:00:00,502\nx\n\n",
     "WEBVTT\n\n00:00:00.002 --> 00:00:00.502\nx\n\n"},
    {"markup is escaped for WebVTT and turned full-width for SubRip",
     {{0, 1000, "a<b> & c-->d", ""}},
     "1\n00:00:00,000 --> 00:00:01,000\na＜b＞ & c--＞d\n\n",
     "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na&lt;b&gt; &amp; c--&gt;d\n\n"},
    {"texts are trimmed, line by line",
     {{0, 1000, "  a \t\n b ", ""}},
     "1\n00:00:00,000 --> 00:00:01,000\na b\n\n",
     "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na b\n\n"},
    {"a cue ends where the next begins",
     {{0, 2000, "a", ""}, {1500, 3000, "b", ""}, {1500, 1000, "c", ""}},
     "1\n00:00:00,000 --> 00:00:01,500\na\n\n2\n00:00:01,500 --> 00:00:01,500\nb\n\n"
     "3\n00:00:01,500 --> 00:00:02,000\nc\n\n",
     "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\na\n\n00:00:01.500 --> 00:00:01.500\nb\n\n"
     "00:00:01.500 --> 00:00:02.000\nc\n\n"},
    {"a hundred hours and more",
     {{360000000, 360000001, "x", ""}},
     "1\n100:00:00,000 --> 100:00:00,500\nx\n\n",
     "WEBVTT\n\n100:00:00.000 --> 100:00:00.500\nx\n\n"},
};

} // namespace

TEST(ResultFormats, ParsesTimedSentencesOrNothing) {
    // Parsing is compared as whole vectors, so the order and count of sentences matter too.
    for (const ParseCase& c : parse_cases)
        EXPECT_EQ(parse_sentences(c.data), c.sentences) << c.what;
}

TEST(ResultFormats, WritesSubRipAndWebVtt) {
    // Both formats come from the same list, so each case also checks that they agree on timing and
    // text.
    for (const FormatCase& c : format_cases) {
        EXPECT_EQ(to_srt(c.sentences), c.srt) << c.what;
        EXPECT_EQ(to_vtt(c.sentences), c.vtt) << c.what;
    }
}

// Empty texts stay in the array, and the speaker key appears only when a speaker is set. Keys
// print as bg, ed, speaker, text because nlohmann's default object keeps them sorted.
TEST(ResultFormats, SentencesAsJsonKeepEveryText) {
    const std::vector<SentenceView> sentences = {{0, 1500, "你好", ""}, {1500, 2000, "", "3"}};
    EXPECT_EQ(
        sentences_json(sentences).dump(),
        R"([{"bg":0,"ed":1500,"text":"你好"},{"bg":1500,"ed":2000,"speaker":"3","text":""}])");
    EXPECT_EQ(sentences_json({}).dump(), "[]");
}

TEST(ResultFormats, PlainTextEndsWithALineEndAndHasASentenceALine) {
    // With no sentences, the paragraph text is used and gets one line end unless it already ends
    // with one; an empty text stays empty. With sentences, each non-blank one is trimmed and its
    // inner line breaks become spaces. A label opens a line whenever a non-empty speaker differs
    // from the sentence before, so speaker 1 is named again after the unnamed sentence.
    const struct {
        const char* what;
        const char* text;
        std::vector<SentenceView> sentences;
        const char* txt;
    } cases[] = {
        {"a paragraph without sentences", "一段话", {}, "一段话\n"},
        {"a paragraph that ends its line already", "a\n", {}, "a\n"},
        {"nothing at all", "", {}, ""},
        {"a sentence a line, trimmed, empty ones left out",
         "ab",
         {{0, 1, " a ", ""}, {1, 2, " ", ""}, {2, 3, "b\nc", ""}},
         "a\nb c\n"},
        {"a change of speaker opens its line with the name",
         "",
         {{0, 1, "甲一", "1"},
          {1, 2, "甲二", "1"},
          {2, 3, "乙", "2"},
          {3, 4, "无名", ""},
          {4, 5, "甲三", "1"}},
         "主持人：甲一\n甲二\n说话人 2：乙\n无名\n主持人：甲三\n"},
    };
    // Only speaker "1" has a name; speaker "2" falls back to the numbered label seen in the
    // expected text.
    const SpeakerNames names{{"1", "主持人"}};
    for (const auto& c : cases)
        EXPECT_EQ(to_txt(c.text, c.sentences, names), c.txt) << c.what;
}

TEST(ResultFormats, SubtitlesNameTheSpeaker) {
    // A SubRip cue puts the name and a full-width colon before the text, with angle brackets
    // turned full-width. A WebVTT cue uses a voice tag whose name is escaped as entities.
    const std::vector<SentenceView> sentences = {{0, 1000, "你好", "1"}, {1000, 2000, "x", "2"}};
    const SpeakerNames names{{"1", "A<B>"}};
    EXPECT_EQ(to_srt(sentences, names), "1\n00:00:00,000 --> 00:00:01,000\nA＜B＞：你好\n\n"
                                        "2\n00:00:01,000 --> 00:00:02,000\n说话人 2：x\n\n");
    EXPECT_EQ(to_vtt(sentences, names), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n"
                                        "<v A&lt;B&gt;>你好\n\n00:00:01.000 --> 00:00:02.000\n"
                                        "<v 说话人 2>x\n\n");
}

TEST(ResultFormats, EveryExportComesFromOneSource) {
    // Members in order: file, task id, paragraph text, sentences, speaker names, and two more left
    // at zero and empty.
    ExportSource source{
        "talk.wav", "t1", "你好世界", {{0, 1500, "你好", ""}, {1500, 2000, "世界", ""}}, {}, 0, {}};
    EXPECT_EQ(render_export(source, "txt"), "你好\n世界\n");
    // The JSON export is indented by two spaces, keeps UTF-8 text as it is, lists keys in sorted
    // order, leaves speakers out when none are named, and ends with a line feed.
    EXPECT_EQ(render_export(source, "json"),
              "{\n  \"file\": \"talk.wav\",\n  \"sentences\": [\n    {\n      \"bg\": 0,\n"
              "      \"ed\": 1500,\n      \"text\": \"你好\"\n    },\n    {\n      \"bg\": 1500,\n"
              "      \"ed\": 2000,\n      \"text\": \"世界\"\n    }\n  ],\n  \"task_id\": \"t1\",\n"
              "  \"text\": \"你好世界\"\n}\n");
    EXPECT_EQ(render_export(source, "srt"), to_srt(source.sentences));
    // Without sentences, the text export falls back to the paragraph, and WebVTT has nothing to
    // give, so render_export yields nullopt rather than a bare header. An unknown format name
    // throws.
    source.sentences.clear();
    EXPECT_EQ(render_export(source, "vtt"), std::nullopt);
    EXPECT_EQ(render_export(source, "txt"), "你好世界\n");
    EXPECT_THROW(render_export(source, "doc"), std::invalid_argument);
}

// The export is written as it goes; it must read as a two-space dump of the same object.
TEST(ResultFormats, TheJsonExportIsTheDumpOfItsObject) {
    // long_text runs past 65535 bytes and starts a multibyte character just before byte 65536.
    // tricky holds quotes, a backslash, control bytes and bytes that are not valid UTF-8, which
    // the reference dump replaces under error_handler_t::replace.
    const std::string long_text = std::string(65535, 'a') + "转写" + std::string(70000, 'b');
    const std::string tricky = "引号\"\\ 控制\x01\x1f\t\n 坏\xff\xc3 尾\xe8\xbd";
    struct Case {
        const char* what;
        ExportSource source;
    };
    // The cases cover an empty sentence list, a speaker map with a quote and with an empty name, a
    // negative start time, and one text spanning several pieces.
    const std::vector<Case> cases{
        {"no sentences", {"a.wav", "t", "文本", {}, {}, 0, {}}},
        {"speakers named",
         {"会议.m4a",
          "t2",
          "甲乙",
          {{0, 5, "甲", "1"}, {5, 9, "乙", ""}},
          {{"1", "王\"经理"}, {"2", ""}},
          0,
          {}}},
        {"escapes", {tricky, tricky, tricky, {{-1, 0, tricky, tricky}}, {{tricky, tricky}}, 0, {}}},
        {"a text longer than a piece",
         {"l.wav", "t3", long_text, {{0, 1, long_text, ""}}, {}, 0, {}}},
    };
    for (const Case& c : cases) {
        // The reference is built and dumped by nlohmann, so only the streaming writer is under
        // test. speakers is added only when the map is non-empty, as in the export.
        nlohmann::json object = {{"file", c.source.file},
                                 {"task_id", c.source.task_id},
                                 {"text", c.source.text},
                                 {"sentences", sentences_json(c.source.sentences)}};
        if (!c.source.speakers.empty())
            object["speakers"] = c.source.speakers;
        // ensure_ascii is false so non-ASCII text stays UTF-8, and the export adds one trailing
        // line feed.
        EXPECT_EQ(to_json_export(c.source),
                  object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
            << c.what;
    }
}

TEST(ResultFormats, DeepNestingIsJustAnotherShape) {
    // Two hundred thousand nested brackets must come back as an empty result, like any other shape
    // that is not a list of sentence objects.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_sentences(deep).empty());
}
