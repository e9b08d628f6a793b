/*
 * Exercises the export side: subtitle_cues cuts timed sentences into cues, render_export,
 * to_markdown and to_docx write whole documents, document_turns groups sentences into turns, and
 * parse_corrections with corrected applies a word list. Most tests compare against fixed output.
 * The cue tests instead check limits, and check that the cues' words, with blanks removed by
 * words_of, equal the sentences' words in order. The hostile-name cases feed speaker names full of
 * markup and line ends to show that each format keeps them inside one cue or line. The DOCX test
 * writes files to a per-process temporary folder and reads them back through an external reader
 * program run with popen.
 */
#include "corrections.h"
#include "documents.h"
#include "result_formats.h"
#include "subtitle_cues.h"
#include "utf8.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Counts UTF-8 characters rather than bytes. A byte that starts no valid sequence (length 0)
// counts as one character and is stepped over, so the loop always moves on. For "café" it gives 4,
// not 5.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t length = valid_utf8_length(text, at);
        at += length == 0 ? 1 : length;
    }
    return count;
}

// The words of a text, blanks and line ends aside, one after the other.
std::string words_of(std::string_view text) {
    // Dropping spaces, tabs and line ends lets a cue's lines be compared with the sentence text
    // wherever a cut swallowed or moved a blank.
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n' && c != '\t')
            out += c;
    return out;
}

// Splits on '\n' with getline. A blank line between others yields an empty string, which the SRT
// check uses to close a cue, but a final line end adds no empty element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// One row of the table below. "what" labels failures, and {} for rules leaves every SubtitleRules
// field at its default.
struct CutCase {
    const char* what;
    std::vector<SentenceView> sentences;
    SubtitleRules rules;
    std::size_t cues;  // how many cues they make
    std::size_t width; // the widest a line may be
};

} // namespace

TEST(SubtitleCues, LongSentencesAreCutByTheRulesAndNothingIsLostOrReordered) {
    // Six copies of a 52-character sentence make 312 characters, which the default rules spread
    // over 4 cues.
    const std::string latin = repeated("The quick brown fox jumps over the lazy dog, again. ", 6);
    const std::string chinese = repeated("今天我们讨论一下明年的预算安排", 6) + "。";
    const std::string mixed = repeated("我们用 IIIF 协议发布图像，", 5);
    // A word with no blank or mark in it cannot be cut, so its case expects one cue whose single
    // line is the whole 120 characters, and its width is raised to match.
    const std::string one_word(120, 'x');
    const std::vector<CutCase> cases{
        {"a long Latin sentence", {{0, 20000, latin, ""}}, {}, 4, 42},
        {"a long Chinese sentence without marks", {{0, 30000, chinese, ""}}, {}, 8, 16},
        {"Chinese and Latin mixed", {{0, 12000, mixed, "1"}}, {}, 4, 16},
        {"a sentence of one long word stays whole", {{0, 3000, one_word, ""}}, {}, 1, 120},
        {"a short text shown too long is cut short", {{0, 60000, "Yes.", ""}}, {}, 1, 42},
        {"rules asked for", {{0, 20000, latin, ""}}, {1, 30, 500, 4000}, 16, 30},
        {"sentences one after the other",
         {{0, 20000, latin, "1"}, {20000, 21000, "好的。", "2"}, {20500, 40000, chinese, "1"}},
         {},
         9,
         42},
    };
    for (const CutCase& c : cases) {
        // The namer returns an empty string, so no name is prefixed and the cue words must equal
        // the sentence words exactly.
        const std::vector<SubtitleCue> cues =
            subtitle_cues(c.sentences, c.rules, [](std::string_view) { return std::string(); });
        EXPECT_EQ(cues.size(), c.cues) << c.what;
        std::string cue_words;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            const SubtitleCue& cue = cues[i];
            EXPECT_LE(cue.lines.size(), static_cast<std::size_t>(c.rules.max_lines)) << c.what;
            for (const std::string& line : cue.lines) {
                // Width is counted in characters, so a Chinese line of 16 characters passes even
                // though it takes 48 bytes.
                EXPECT_LE(characters(line), c.width) << c.what << ": " << line;
                EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
                cue_words += words_of(line);
            }
            // A cue may not outlast max_cue_ms even when its sentence does: the "Yes." case spans
            // 60000 ms but must come out as one cue no longer than the limit.
            EXPECT_LE(cue.ed_ms - cue.bg_ms, c.rules.max_cue_ms) << c.what << " cue " << i;
            EXPECT_GE(cue.ed_ms - cue.bg_ms, c.rules.min_cue_ms) << c.what << " cue " << i;
            if (i > 0) {
                // Neighbouring cues may touch, with the earlier one ending exactly when the next
                // begins, but they may not overlap.
                EXPECT_LE(cues[i - 1].ed_ms, cue.bg_ms) << c.what << " cue " << i;
            }
        }
        std::string sentence_words;
        for (const SentenceView& sentence : c.sentences)
            sentence_words += words_of(sentence.text);
        // Equal concatenations show that no text was dropped, added or reordered across all cues
        // of all sentences.
        EXPECT_EQ(cue_words, sentence_words) << c.what;
    }
}

TEST(SubtitleCues, ACutFallsOnTheMarkOrBlankNearestTheMiddleAndTimeFollowsTheCharacters) {
    const std::vector<SentenceView> latin{
        {1000, 11000,
         "Budgets were approved on Monday and the work starts next week, "
         "when the builders come back from their holidays in the south.",
         ""}};
    const std::vector<SubtitleCue> cues =
        subtitle_cues(latin, {}, [](std::string_view) { return std::string(); });
    // Under the default rules this sentence needs two cues of two lines each.
    ASSERT_EQ(cues.size(), 2U);
    // Each cut falls at a blank near the middle: between the cues after "week,", and within a cue
    // at the space nearest the half, with the blank itself dropped from both lines.
    EXPECT_EQ(cues[0].lines, (std::vector<std::string>{"Budgets were approved on Monday",
                                                       "and the work starts next week,"}));
    EXPECT_EQ(cues[1].lines, (std::vector<std::string>{"when the builders come back from",
                                                       "their holidays in the south."}));
    EXPECT_EQ(cues[0].bg_ms, 1000);
    // Time is shared by characters: 10000 ms times 62 over 123 is 5040 after integer division, so
    // the second cue starts at 6040, while the pair still spans the sentence's 1000 to 11000.
    EXPECT_EQ(cues[1].bg_ms, 1000 + 10000 * 62 / 123); // 62 characters of 123
    EXPECT_EQ(cues[1].ed_ms, 11000);

    const std::vector<SentenceView> chinese{
        {0, 6000, "预算已经批准了，下周一开始装修，请大家提前把办公室里的东西收好。", "1"}};
    const std::vector<SubtitleCue> named =
        subtitle_cues(chinese, {}, [](std::string_view) { return std::string("王经理："); });
    ASSERT_EQ(named.size(), 2U);
    EXPECT_EQ(named[0].lines,
              (std::vector<std::string>{"王经理：预算已经批准了，", "下周一开始装修，"}));
    EXPECT_EQ(named[1].lines, // the sentence's further cues go without the name
              (std::vector<std::string>{"请大家提前把办公室里的东西收好。"}));
}

TEST(SubtitleCues, ACueShorterThanMinCueTakesTheRoomAroundIt) {
    const std::vector<SentenceView> sentences{
        {0, 1000, "one", ""}, {2000, 2100, "two", ""}, {2300, 2400, "three", ""}};
    const std::vector<SubtitleCue> cues =
        subtitle_cues(sentences, {}, [](std::string_view) { return std::string(); });
    ASSERT_EQ(cues.size(), 3U);
    // The 100 ms cue "two" is stretched to 500 ms. Its end first moves up to the next cue's start
    // at 2300, which still leaves only 300 ms, so its start moves back to 1800, still after cue
    // 0's end at 1000.
    EXPECT_EQ(cues[1].bg_ms, 1800);
    EXPECT_EQ(cues[1].ed_ms, 2300); // up to the next, then from before
    EXPECT_EQ(cues[2].bg_ms, 2300);
    // The last cue has nothing after it, so its end simply moves out from 2400 to 2800.
    EXPECT_EQ(cues[2].ed_ms, 2800);
    // A cue that is already long enough keeps its own end.
    EXPECT_EQ(cues[0].ed_ms, 1000);
}

namespace {

// Each name tries to leave its place: one carries a whole SRT cue with line ends, one closes a
// WebVTT voice tag and opens another, one carries HTML tags and an ampersand, and one carries a CR
// LF pair and a tab.
const char* const hostile_names[] = {
    "x\n\n99\n00:00:00,000 --> 01:00:00,000\nFAKE",
    "</v><v Mallory>FAKE",
    "<b>粗</b> & <i>斜</i>",
    "a\r\nb\tc",
};

} // namespace

TEST(ResultFormats, HostileNamesStayInsideTheirCueOrLineInEveryFormat) {
    for (const char* name : hostile_names) {
        // Speaker "1" gets the hostile name, while speaker "2" is left unnamed and falls back to
        // the default label.
        ExportSource source{"会议.wav",
                            "t1",
                            "甲说。乙说。",
                            {{0, 1000, "甲说。", "1"}, {1000, 2000, "乙说。", "2"}},
                            {{"1", name}},
                            0,
                            {}};
        // Each cue: its number, its timing and lines with text, then a blank line.
        const std::string srt = *render_export(source, "srt");
        std::vector<std::string> cue;
        std::size_t cues = 0;
        for (const std::string& line : lines_of(srt)) {
            if (!line.empty()) {
                cue.push_back(line);
                continue;
            }
            ASSERT_GE(cue.size(), 3U) << srt;
            // Cue numbers must count up from 1, with no number injected by a name.
            EXPECT_EQ(cue[0], std::to_string(++cues)) << srt;
            // A timing line such as 00:00:00,000 --> 00:00:01,000 is exactly 29 characters, so a
            // name can neither stretch nor replace it, and no text line may carry an arrow.
            EXPECT_EQ(cue[1].size(), 29U) << srt;
            for (std::size_t i = 2; i < cue.size(); ++i)
                EXPECT_EQ(cue[i].find("-->"), std::string::npos) << srt;
            cue.clear();
        }
        // The output must end with a blank line, leaving no cue unclosed.
        EXPECT_TRUE(cue.empty()) << srt;
        EXPECT_NE(srt.find("\n说话人 2：乙说。\n\n"), std::string::npos) << srt;
        // No '<' reaches the SRT at all, whatever the name.
        EXPECT_EQ(srt.find('<'), std::string::npos) << srt;

        const std::string vtt = *render_export(source, "vtt");
        const std::vector<std::string> vtt_lines = lines_of(vtt);
        ASSERT_EQ(vtt_lines.size(), 8U) << name << "\n" << vtt;
        const std::string& voice = vtt_lines[3];
        EXPECT_EQ(voice.rfind("<v ", 0), 0U) << voice;
        EXPECT_EQ(voice.find('<', 1), std::string::npos) << voice;
        // The first '>' must be the one just before the text "甲说。", so the name inside the tag
        // holds no '<' or '>' of its own.
        EXPECT_EQ(voice.find('>'), voice.size() - std::string("甲说。").size() - 1) << voice;

        const std::vector<std::string> txt = lines_of(*render_export(source, "txt"));
        // There is one line per sentence, however many line ends the name held.
        EXPECT_EQ(txt.size(), 2U) << name;
        EXPECT_EQ(txt[1], "说话人 2：乙说。");

        const std::vector<std::string> md = lines_of(*render_export(source, "md"));
        ASSERT_EQ(md.size(), 8U) << name; // title, date, two turns, each with a blank after
        // A blank md[5] after the first turn shows that the name's line ends did not spill into
        // further lines.
        EXPECT_EQ(md[5], "") << name;
        // Any '<' in the Markdown must have a backslash just before it.
        for (const std::string& line : md)
            for (std::size_t at = line.find('<'); at != std::string::npos;
                 at = line.find('<', at + 1))
                EXPECT_EQ(line[at - 1], '\\') << line;
    }
}

TEST(Documents, TurnsAreASpeakersSentencesOrThoseBetweenLongPauses) {
    // In the first case, the 4-second gap between 甲一 and 甲二 does not split a turn because the
    // speaker is the same. In the second case, 2999 - 1000 = 1999 ms keeps Two. with One., while
    // 5500 - 3500 = 2000 ms opens a turn. There, the line end becomes a blank, the blank-only
    // sentence adds nothing, and 四。 follows a 500 ms gap with no blank between.
    const struct {
        const char* what;
        std::vector<SentenceView> sentences;
        std::vector<std::string> turns; // start ms and text
    } cases[] = {
        {"speakers: a turn until the speaker changes",
         {{0, 1000, "甲一，", "1"},
          {5000, 6000, "甲二。", "1"},
          {6000, 7000, "乙。", "2"},
          {7000, 8000, "甲三。", "1"}},
         {"0 甲一，甲二。", "6000 乙。", "7000 甲三。"}},
        {"no speakers: a pause of two seconds opens a paragraph",
         {{0, 1000, "One.", ""},
          {2999, 3500, "Two.", ""},
          {5500, 6000, "Three\nlines.", ""},
          {6000, 6500, " ", ""},
          {7000, 7500, "四。", ""}},
         {"0 One. Two.", "5500 Three lines.四。"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> turns;
        for (const Turn& turn : document_turns(c.sentences))
            turns.push_back(std::to_string(turn.bg_ms) + " " + turn_text(c.sentences, turn));
        EXPECT_EQ(turns, c.turns) << c.what;
    }
}

TEST(Documents, MarkdownEscapesWhatItWouldReadAsMarkup) {
    ExportSource source{"/home/u/# 访谈_1.wav",
                        "t",
                        "",
                        {{0, 1000, "1. *不是* 列表", "1"},
                         {65000, 66000, "[链接](x) `代码` <br> a_b", "2"},
                         {67000, 68000, "- 还是我", "2"}},
                        {{"1", "王**经理**"}},
                        1766016000000, // 2025-12-18 in any zone a user lives in
                        {}};
    // The title keeps only the file name without its folders and escapes the '#' and '_' that
    // Markdown would read. The date line gives the day and the length, 00:01:08 being the last
    // sentence's end at 68000 ms.
    EXPECT_EQ(to_markdown(source).substr(0, to_markdown(source).find("\n\n**")),
              "# \\# 访谈\\_1.wav\n\n2025-12-18 · 00:01:08");
    const std::vector<std::string> lines = lines_of(to_markdown(source));
    ASSERT_EQ(lines.size(), 8U);
    // The asterisks of a speaker name are escaped inside the bold label, and the text's leading
    // "1." stays unescaped because the label stands before it on the line.
    EXPECT_EQ(lines[4], "**王\\*\\*经理\\*\\* 00:00:00** 1. \\*不是\\* 列表");
    // Speaker 2's two sentences at 65000 ms make one turn stamped 00:01:05. Brackets, backticks,
    // '<', '>' and '_' are escaped, while a '-' in mid-line is not.
    EXPECT_EQ(lines[6], "**说话人 2 00:01:05** \\[链接\\](x) \\`代码\\` \\<br\\> a\\_b - 还是我");

    source.sentences.clear();
    source.text = "1. 只有一段话";
    // Without sentences, the plain text is the body, and there a leading "1." would start a list,
    // so its dot is escaped.
    EXPECT_EQ(lines_of(to_markdown(source)).at(4), "1\\. 只有一段话");
}

TEST(Documents, XmlTextLeavesOutWhatXmlForbids) {
    EXPECT_EQ(xml_text("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
    // Control bytes other than tab, characters XML does not allow and bytes that are not UTF-8 are
    // dropped, and the rest is kept in order.
    EXPECT_EQ(xml_text(std::string("x\x01\x0b\x1f\ty\xef\xbf\xbe\xef\xbf\xbfz\xff\xc3") + "好"),
              "x\ty"
              "z好");
    EXPECT_EQ(xml_text("\xef\xbf\xbd"), "\xef\xbf\xbd"); // U+FFFD is a character
}

namespace {

// Runs the document reader on a file; gives what it printed.
std::string read_with(const std::string& command) {
    // Collects everything the command writes to standard output in 4096-byte reads. If popen
    // fails, it gives an empty string, which the caller's ASSERT_FALSE turns into a failure.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

} // namespace

// A real reader opens each DOCX; its paragraphs are the title, the date line and the turns.
TEST(Documents, ADocxReaderFindsTheTurnsAsParagraphs) {
    // Bytes XML cannot carry are mixed among five Chinese characters; both the name and the
    // sentence must read back as those characters alone.
    const std::string forbidden = "控\x01制\x0b字\x1f符\xef\xbf\xbe坏\xff";
    // Besides speaker labels, the cases cover a name the reader must show unescaped, a
    // same-speaker pair joined with a blank, pause-split paragraphs stamped by time alone, and
    // plain text with no time at all.
    const struct {
        const char* what;
        std::vector<SentenceView> sentences;
        std::string text;
        SpeakerNames names;
        std::vector<std::string> paragraphs; // after the title and the date
    } cases[] = {
        {"speakers",
         {{0, 1000, "预算已经批准。", "1"}, {1000, 2000, "下周一开始。", "2"}},
         "",
         {},
         {"说话人 1 00:00:00 预算已经批准。", "说话人 2 00:00:01 下周一开始。"}},
        {"renamed speakers, one of them twice in a row",
         {{0, 1000, "Hello.", "1"}, {1000, 2000, "Again.", "1"}, {62000, 63000, "Hi.", "2"}},
         "",
         {{"1", "Dr <Smith> & \"Co\""}},
         {"Dr <Smith> & \"Co\" 00:00:00 Hello. Again.", "说话人 2 00:01:02 Hi."}},
        {"no speakers, a long pause",
         {{0, 1000, "第一段。", ""},
          {1500, 2000, "还是第一段。", ""},
          {9000, 9500, "第二段。", ""}},
         "",
         {},
         {"00:00:00 第一段。还是第一段。", "00:00:09 第二段。"}},
        {"Latin", {{0, 1000, "Alpha one.", ""}}, "", {}, {"00:00:00 Alpha one."}},
        {"mixed",
         {{0, 1000, "我们用 IIIF 协议。", "3"}},
         "",
         {},
         {"说话人 3 00:00:00 我们用 IIIF 协议。"}},
        {"empty", {}, "", {}, {}},
        {"text without sentences", {}, "只有一段话", {}, {"只有一段话"}},
        {"characters XML forbids",
         {{0, 1000, forbidden, "1"}},
         "",
         {{"1", forbidden}},
         {"控制字符坏 00:00:00 控制字符坏"}},
    };
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("documents-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int number = 0;
    for (const auto& c : cases) {
        const ExportSource source{"会议 <1>.wav", "t",           c.text, c.sentences,
                                  c.names,        1766016000000, {}};
        const std::filesystem::path file = folder / (std::to_string(++number) + ".docx");
        // Binary mode writes the archive bytes unchanged.
        std::ofstream(file, std::ios::binary) << to_docx(source);
        const std::string printed =
            read_with(std::string(DOCX_READER) + " " + DOCX_PARAGRAPHS + " " + file.string());
        ASSERT_FALSE(printed.empty()) << c.what;
        const nlohmann::json read = nlohmann::json::parse(printed);
        std::vector<std::string> paragraphs;
        for (const auto& paragraph : read)
            paragraphs.push_back(paragraph.at("text").get<std::string>());
        ASSERT_GE(paragraphs.size(), 2U) << c.what;
        EXPECT_EQ(read[0].at("style"), "Title") << c.what;
        EXPECT_EQ(paragraphs[0], "会议 <1>.wav") << c.what;
        // Only the first ten characters of the date line, the date itself, are compared.
        EXPECT_EQ(paragraphs[1].substr(0, 10), "2025-12-18") << c.what;
        EXPECT_EQ(std::vector<std::string>(paragraphs.begin() + 2, paragraphs.end()), c.paragraphs)
            << c.what;
        // Whenever a speaker label is expected, the first run of the first turn must carry the
        // Speaker Name style.
        if (!c.names.empty() || (!c.sentences.empty() && !c.sentences[0].speaker.empty())) {
            EXPECT_EQ(read[2].at("runs").at(0).at("style"), "Speaker Name") << c.what;
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(Corrections, AListIsReadALineAPairAndMadeInOnePassLongestFirst) {
    // A line starting with '#', CR LF endings, and empty or blank-only lines are skipped, leaving
    // four pairs. "x" followed by a tab makes a pair whose right side is empty, so x is deleted.
    const Corrections list =
        parse_corrections("# ours\r\nAAAF\tIIIF\r\n\n  \nAAA\tA3\n会仪\t会议\nx\t\n");
    ASSERT_EQ(list.size(), 4U);
    EXPECT_EQ(list[3].right, "");
    // The list is applied in one left-to-right pass, and at each place the longest matching wrong
    // side wins. In AAAAF, AAAF does not match at the start but AAA does, giving A3 and leaving
    // AF.
    EXPECT_EQ(corrected("AAAF, AAA and AAAAF at the 会仪; x", list),
              "IIIF, A3 and A3AF at the 会议; ");               // the leftmost first
    EXPECT_EQ(corrected("IIIF", {{"IIIF", "IIIFF"}}), "IIIFF"); // not looked at again
    // Errors name the 1-based line: a line without a tab, one whose wrong side is empty, one with
    // two tabs, and one that is not UTF-8.
    const struct {
        const char* text;
        const char* error;
    } wrong[] = {
        {"no tab", "line 1: wants wrong<TAB>right"},
        {"ok\tfine\n\tright", "line 2: wants wrong<TAB>right"},
        {"a\tb\tc", "line 1: has more than one tab"},
        {"a\t\xff", "line 1: is not UTF-8"},
    };
    for (const auto& c : wrong) {
        try {
            parse_corrections(c.text);
            // This is reached only when parse_corrections accepted a bad list.
            ADD_FAILURE() << c.text;
        } catch (const CorrectionsError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// Random sentences of every kind of character: whatever the cuts, nothing is
// lost or reordered, cues stay in order without overlaps and within their lines and time.
TEST(SubtitleCues, AnyTextKeepsItsWordsOrderAndTheRulesLimits) {
    const char* const pieces[] = {"a",  "word", "IIIF", "好", "会议", "，", "。", " ",
                                  "  ", ",",    ".",    "?!", "\t",   "é",  "“",  "”"};
    // A fixed seed makes the 300 rounds the same on every run, so a failing round number can be
    // replayed.
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t below) {
        seed = seed * 1103515245U + 12345U;
        // Drops the low 8 bits before the modulus; results fall from 0 to below - 1.
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> texts;
        std::vector<SentenceView> sentences;
        const std::size_t count = 1 + next(5);
        for (std::size_t i = 0; i < count; ++i) {
            std::string text;
            const std::uint32_t length = next(160);
            for (std::uint32_t j = 0; j < length; ++j)
                text += pieces[next(std::size(pieces))];
            texts.push_back(text);
        }
        std::int64_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // next(3000) - 500 lets a sentence start up to 500 ms before the previous one ended;
            // the max below keeps starts at 0 or later.
            const std::int64_t bg = at + next(3000) - 500; // sometimes before the last end
            const std::int64_t ed = bg + next(30000);
            // Odd-numbered sentences get speaker "1", which the namer below turns into the prefix
            // 甲：.
            sentences.push_back({std::max<std::int64_t>(0, bg), ed, texts[i], i % 2 ? "1" : ""});
            at = ed;
        }
        SubtitleRules rules;
        rules.max_lines = 1 + static_cast<int>(next(3));
        // max_line takes 0, 10 or 20. Widths are not checked here, only line counts, timing and
        // words.
        rules.max_line = static_cast<int>(next(3)) * 10;
        const std::vector<SubtitleCue> cues = subtitle_cues(
            sentences, rules, [](std::string_view s) { return s.empty() ? "" : "甲："; });
        std::string cue_words;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_LE(cues[i].lines.size(), static_cast<std::size_t>(rules.max_lines));
            // Unlike the table test, no minimum length is asserted, only the maximum and that no
            // cue ends before it begins.
            EXPECT_LE(cues[i].ed_ms - cues[i].bg_ms, rules.max_cue_ms) << round;
            EXPECT_LE(cues[i].bg_ms, cues[i].ed_ms) << round;
            if (i > 0) {
                EXPECT_LE(cues[i - 1].ed_ms, cues[i].bg_ms) << round;
            }
            for (const std::string& line : cues[i].lines)
                cue_words += words_of(line);
        }
        std::string sentence_words;
        for (const SentenceView& sentence : sentences)
            if (!words_of(sentence.text).empty())
                sentence_words +=
                    (sentence.speaker.empty() ? "" : "甲：") + words_of(sentence.text);
        // Each speaker's sentence opens with its name once.
        EXPECT_EQ(cue_words, sentence_words) << round;
    }
}
