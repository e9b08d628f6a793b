/*
 * Checks extract_transcript, which pulls text out of the service's result by matching pieces
 * rather than parsing JSON. Each piece starts after "onebest":" with no blank, runs to the next
 * quote-comma-quote, and is dropped if a line feed comes first. Its JSON escapes are decoded, and
 * all pieces are joined with nothing between. The cases pin down these quirks, and two more tests
 * bound size and running time.
 */
#include "transcript.h"

#include <gtest/gtest.h>

namespace {

struct ScanCase {
    const char* what;
    const char* data;
    const char* transcript;
};

// In the fourth case the first onebest is its object's last member, so its piece runs on into the
// next object, up to the quote-comma-quote after b.
const ScanCase scan_cases[] = {
    {"two sentences join with nothing between",
     R"([{"bg":"0","onebest":"你好，","si":"0"},{"bg":"1","onebest":"世界。","si":"1"}])",
     "你好，世界。"},
    {"an empty array gives an empty transcript", "[]", ""},
    {"an empty data text gives an empty transcript", "", ""},
    {"a last member runs on to the next quote-comma-quote",
     R"([{"onebest":"a"},{"onebest":"b","x":"1"}])", R"(a"},{"onebest":"b)"},
    {"a blank after the colon does not match",
     R"([{"onebest": "a","x":"1"},{"onebest":"b","x":"1"}])", "b"},
    {"a blank around the comma does not match here", R"([{"onebest":"a" ,"x":"1"}])", ""},
    {"an empty piece matches", R"([{"onebest":"","x":"1"},{"onebest":"c","x":"1"}])", "c"},
    {"a line feed stops the piece, the next one still matches",
     "[{\"onebest\":\"a\nb\",\"x\":\"1\"},{\"onebest\":\"c\",\"x\":\"1\"}]", "c"},
    {"escaped quotes, backslashes and slashes are decoded",
     R"([{"onebest":"say \"hi\" \\ a\/b","x":"1"}])", R"(say "hi" \ a/b)"},
    {"control escapes are decoded", R"([{"onebest":"a\nb\tc\r\b\f","x":"1"}])", "a\nb\tc\r\b\f"},
    {"unicode escapes are decoded to UTF-8", R"([{"onebest":"\u4f60\u597D\u00e9","x":"1"}])",
     "你好é"},
    {"a surrogate pair is one character", R"([{"onebest":"\ud83d\ude00","x":"1"}])", "😀"},
    {"invalid escapes stay as written", R"([{"onebest":"\q \u12 \ud83d x \udc00","x":"1"}])",
     R"(\q \u12 \ud83d x \udc00)"},
};

} // namespace

TEST(Transcript, FollowsTheMatchingRule) {
    for (const ScanCase& c : scan_cases)
        EXPECT_EQ(extract_transcript(c.data), c.transcript) << c.what;
}

TEST(Transcript, HandlesTwentyMegabytesOfData) {
    const std::string sentence =
        R"({"bg":"100","ed":"2000","onebest":"这是一句话。","speaker":"0"},)";
    std::string data = "[";
    std::size_t count = 0;
    while (data.size() < 20u * 1024 * 1024) {
        data += sentence;
        ++count;
    }
    // Replaces the trailing comma so the data closes like an array.
    data.back() = ']';
    const std::string transcript = extract_transcript(data);
    EXPECT_EQ(transcript.size(), count * std::string("这是一句话。").size());
}

TEST(Transcript, StaysLinearWhenNoPieceEverEnds) {
    // Many openings with a line feed far away: a naive rescan would be quadratic.
    std::string data = "[";
    // No opening finds a quote-comma-quote before the line feed near the end, so every piece is
    // dropped and the result is empty.
    for (int i = 0; i < 200000; ++i)
        data += R"("onebest":"x)";
    data += "\n\",\"]";
    EXPECT_EQ(extract_transcript(data), "");
}
