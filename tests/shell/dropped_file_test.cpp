/*
 * Checks how dropped URIs become paths and how paths reach the page. dropped_file gives a path
 * only for a single URI naming an existing regular file. dropped_files gives the regular files, in
 * order, when several URIs come. The statements place the path or paths as one JSON literal in a
 * guarded call, written in printable ASCII only.
 */
#include "dropped_file.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* statement_head = "window.app && app.fileDropped && app.fileDropped(";

// Stands in for the toolkit's URI decoding: "file://" plus the path as it is.
std::string local_path_of(const std::string& uri) {
    const std::string prefix = "file://";
    return uri.rfind(prefix, 0) == 0 ? uri.substr(prefix.size()) : "";
}

} // namespace

TEST(DroppedFile, ChoosesOnlyOneRegularFile) {
    TempFolder dir;
    const std::string audio = (dir / "会议 录音.mp3").string();
    const std::string other = (dir / "second.wav").string();
    write_file(audio, "ID3");
    write_file(other, "RIFF");
    const std::string folder = dir.path().string();

    struct DropCase {
        std::vector<std::string> uris;
        std::optional<std::string> chosen;
    };
    // Only a lone existing file is chosen. A folder, two files, the same file twice, a missing
    // file, a web URI, an empty URI or no URIs all give nothing.
    const std::vector<DropCase> cases{
        {{"file://" + audio}, audio},
        {{"file://" + folder}, std::nullopt},
        {{"file://" + audio, "file://" + other}, std::nullopt},
        {{"file://" + audio, "file://" + audio}, std::nullopt},
        {{"file://" + (dir / "gone.mp3").string()}, std::nullopt},
        {{"https://example.com/talk.mp3"}, std::nullopt},
        {{""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const DropCase& c : cases) {
        const std::string shown = c.uris.empty() ? "(none)" : c.uris.front();
        EXPECT_EQ(dropped_file(c.uris, local_path_of), c.chosen)
            << shown << " of " << c.uris.size();
    }
}

TEST(DroppedFile, StatementCarriesThePathAsOneStringLiteral) {
    const std::vector<std::string> paths{
        "/home/u/talk.mp3",
        "/home/u/\"quoted\" and 'single' \\ back.wav",
        "/home/u/</script><script>alert(1)</script>.flac",
        "/home/u/line\nbreak\ttab.opus",
        "/home/u/录音\xE2\x80\xA8separator.m4a", // U+2028 ends a line in older engines
        "/home/u/\");alert(1);(\".mp3",
    };
    for (const std::string& path : paths) {
        const std::string statement = file_dropped_statement(path);
        // The statement must start with the guarded call and end with ')', and the text between
        // them is taken as the literal.
        ASSERT_EQ(statement.rfind(statement_head, 0), 0u) << statement;
        ASSERT_EQ(statement.back(), ')') << statement;
        const std::string literal =
            statement.substr(std::string(statement_head).size(),
                             statement.size() - std::string(statement_head).size() - 1);
        // Plain ASCII, and read back it is the path again.
        for (const char c : literal)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << statement;
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), path) << statement;
    }
}

TEST(DroppedFile, SeveralURIsChooseTheRegularFilesAmongThemInOrder) {
    TempFolder dir;
    const std::string first = (dir / "一.mp3").string();
    const std::string second = (dir / "two.wav").string();
    write_file(first, "ID3");
    write_file(second, "RIFF");
    const std::string folder = dir.path().string();

    struct DropCase {
        std::vector<std::string> uris;
        std::vector<std::string> chosen;
    };
    // Order follows the URIs. Folders, web URIs and missing files are skipped, and a single URI
    // gives an empty list.
    const std::vector<DropCase> cases{
        {{"file://" + second, "file://" + first}, {second, first}},
        {{"file://" + first, "file://" + folder, "https://example.com/a.mp3"}, {first}},
        {{"file://" + folder, "file://" + (dir / "gone.mp3").string()}, {}},
        // One URI is dropped_file's to answer.
        {{"file://" + first}, {}},
    };
    for (const DropCase& c : cases)
        EXPECT_EQ(dropped_files(c.uris, local_path_of), c.chosen) << c.uris.size();
}

TEST(DroppedFile, SeveralFilesTravelAsOneArrayLiteral) {
    const std::vector<std::string> paths{"/home/u/a.mp3", "/home/u/\");alert(1);(\".wav",
                                         "/home/u/录音\xE2\x80\xA8.m4a"};
    const std::string head = "window.app && app.filesDropped && app.filesDropped(";
    const std::string statement = files_dropped_statement(paths);
    ASSERT_EQ(statement.rfind(head, 0), 0u) << statement;
    const std::string literal = statement.substr(head.size(), statement.size() - head.size() - 1);
    for (const char c : literal)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << statement;
    // Read back as a JSON array, the literal gives all three paths in order.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::vector<std::string>>(), paths);
}
