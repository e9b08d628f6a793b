/*
 * Checks that credential files are written in an exact four-line JSON layout with JSON escaping,
 * and that they read back to the same appid and appsecret. Unusable content, or no file, loads as
 * empty credentials. A save must leave the file owner-only, leave no other file beside it, and
 * keep the old file whole when it fails on a read-only directory, a size limit cut part-way, or
 * text that is not UTF-8. permissions_of and directory_refuses_writes check permissions and
 * writability directly.
 */
#include "credential_file.h"
#include "shell_test_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

fs::perms permissions_of(const fs::path& file) {
    // Masking with perms::all keeps only the 0777 bits, dropping set-id and sticky bits.
    return fs::status(file).permissions() & fs::perms::all;
}

// Creating and removing a file shows whether writes are actually refused for the user the check
// runs as, whatever the mode bits say.
bool directory_refuses_writes(const fs::path& directory) {
    const fs::path probe = directory / "probe";
    std::ofstream out(probe);
    const bool refused = !out;
    out.close();
    std::error_code ignored;
    fs::remove(probe, ignored);
    return refused;
}

} // namespace

TEST(CredentialFile, IsWrittenInTheFourLineLayoutByteForByte) {
    // Four-space indent, appid before appsecret, no trailing newline.
    EXPECT_EQ(render_credentials({"abc", "s3cret"}),
              "{\n    \"appid\": \"abc\",\n    \"appsecret\": \"s3cret\"\n}");
}

TEST(CredentialFile, WritesNonAsciiAsItselfAndEscapesWhatJsonRequires) {
    EXPECT_EQ(render_credentials({"语音\"\\", "a\nb\tc\x01"}),
              "{\n    \"appid\": \"语音\\\"\\\\\",\n    \"appsecret\": \"a\\nb\\tc\\u0001\"\n}");
}

TEST(CredentialFile, ReadsBackWhatWasSaved) {
    // Includes empty strings, quotes and backslashes, control characters, and non-ASCII text up to
    // a four-byte emoji.
    const std::vector<Credentials> cases{
        {"", ""},
        {"plain", "key"},
        {"with \"quotes\"", "back\\slash\\"},
        {"control\n\r\t\x1f", "\b\f"},
        {"应用编号", "密钥：é ü 😀"},
    };
    TempFolder dir;
    for (const Credentials& saved : cases) {
        save_credentials(dir / "result.txt", saved);
        const Credentials loaded = load_credentials(dir / "result.txt");
        EXPECT_EQ(loaded.appid, saved.appid);
        EXPECT_EQ(loaded.appsecret, saved.appsecret);
    }
}

TEST(CredentialFile, KeepsOnlyTheSecondOfTwoSaves) {
    TempFolder dir;
    save_credentials(dir / "result.txt", {"first-id-that-is-long", "first-secret-that-is-long"});
    // The second content is shorter than the first, so a matching file shows no tail of the first
    // save was left behind.
    save_credentials(dir / "result.txt", {"b", "c"});
    EXPECT_EQ(read_file(dir / "result.txt"), render_credentials({"b", "c"}));
}

TEST(CredentialFile, LoadGivesEmptyCredentialsForUnusableContent) {
    // Each must load as both fields empty: no object, a missing member, a non-string or null
    // value, truncated JSON, or bytes that are not UTF-8.
    const std::vector<std::string> contents{
        "",
        "not json",
        "[\"appid\", \"appsecret\"]",
        "\"text\"",
        "{\"appid\": \"only the id\"}",
        "{\"appsecret\": \"only the secret\"}",
        "{\"appid\": 12, \"appsecret\": \"s\"}",
        "{\"appid\": \"a\", \"appsecret\": null}",
        "{\"appid\": [\"a\"], \"appsecret\": {\"b\": 1}}",
        "{\"appid\": \"a\", \"appsecret\": \"s\"",
        "{\"appid\": \"\xff\xfe\", \"appsecret\": \"s\"}",
    };
    TempFolder dir;
    for (const std::string& content : contents) {
        write_file(dir / "result.txt", content);
        const Credentials loaded = load_credentials(dir / "result.txt");
        EXPECT_EQ(loaded.appid, "") << content;
        EXPECT_EQ(loaded.appsecret, "") << content;
    }
}

TEST(CredentialFile, LoadGivesEmptyCredentialsWithoutAFile) {
    TempFolder dir;
    const Credentials loaded = load_credentials(dir / "result.txt");
    EXPECT_EQ(loaded.appid, "");
    EXPECT_EQ(loaded.appsecret, "");
}

TEST(CredentialFile, LoadIgnoresExtraMembers) {
    TempFolder dir;
    // Only top-level members count; the nested appid is ignored.
    write_file(dir / "result.txt",
               "{\"before\": 1, \"appid\": \"id\", \"nested\": {\"appid\": \"x\"}, "
               "\"appsecret\": \"key\", \"after\": [true]}");
    const Credentials loaded = load_credentials(dir / "result.txt");
    EXPECT_EQ(loaded.appid, "id");
    EXPECT_EQ(loaded.appsecret, "key");
}

TEST(CredentialFile, SaveLeavesTheFileReadableByTheOwnerOnly) {
    TempFolder dir;
    save_credentials(dir / "result.txt", {"a", "b"});
    EXPECT_EQ(permissions_of(dir / "result.txt"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CredentialFile, SaveNarrowsAnOlderFileOpenToOthers) {
    TempFolder dir;
    write_file(dir / "result.txt", render_credentials({"old", "old"}));
    // A 0644 file made before the save must come out 0600.
    fs::permissions(dir / "result.txt", fs::perms(0644));
    save_credentials(dir / "result.txt", {"a", "b"});
    EXPECT_EQ(permissions_of(dir / "result.txt"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CredentialFile, SaveLeavesNothingBesideTheFile) {
    TempFolder dir;
    save_credentials(dir / "result.txt", {"a", "b"});
    save_credentials(dir / "result.txt", {"c", "d"});
    std::vector<std::string> names;
    // After two saves the folder holds result.txt alone, with no working file left.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"result.txt"});
}

TEST(CredentialFile, FailedSaveIntoAReadOnlyDirectoryLeavesTheOldFileWhole) {
    TempFolder dir;
    const std::string old = render_credentials({"old-id", "old-secret"});
    write_file(dir / "result.txt", old);
    // The directory allows reading and entering but no writing, and the file is opened to others
    // so it stays readable.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "result.txt", fs::perms::others_read, fs::perm_options::add);
    // All three conditions must hold together when run through holds_as_ordinary_user: the
    // directory refuses writes, the save threw, and the file is unchanged.
    EXPECT_TRUE(holds_as_ordinary_user([&] {
        bool refused = false;
        try {
            save_credentials(dir / "result.txt", {"new", "new"});
        } catch (const std::runtime_error&) {
            refused = true;
        }
        return directory_refuses_writes(dir.path()) && refused &&
               read_file(dir / "result.txt") == old;
    }));
}

TEST(CredentialFile, SaveThatFailsPartWayLeavesTheOldFileWhole) {
    // A file size limit fails the write part-way, as a full disk would, for
    // every user, including one that permissions do not stop.
    TempFolder dir;
    const std::string old = render_credentials({"old-id", "old-secret"});
    write_file(dir / "result.txt", old);
    // With SIGXFSZ ignored, a write over the limit fails with an error instead of killing the
    // process. The 8-byte limit is smaller than any rendered file.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(save_credentials(dir / "result.txt", {"new-id", "new-secret"}),
                 std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(read_file(dir / "result.txt"), old);
    // Exactly one entry remains, so no partial file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(CredentialFile, RefusesToSaveTextThatIsNotUtf8AndKeepsTheOldFile) {
    TempFolder dir;
    const std::string old = render_credentials({"old-id", "old-secret"});
    write_file(dir / "result.txt", old);
    // A lone 0xff byte is not UTF-8, so the save throws and the old file is kept.
    EXPECT_THROW(save_credentials(dir / "result.txt", {"\xff", "s"}), std::runtime_error);
    EXPECT_EQ(read_file(dir / "result.txt"), old);
}
