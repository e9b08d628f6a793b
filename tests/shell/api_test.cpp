/*
 * Drives API through the test Bridge. Its RecordingPage collects the script statements API sends
 * to the page, its folder holds the credential file result.txt, and its dialog_answer is what
 * openFile gets from the dialog. The tests check those statements, lines printed to standard
 * output, the saved file, and the JSON from transfer_status and credential_state. The starts in
 * these tests are refused and end at once, which the job list tests count on.
 */
#include "credential_file.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

using Statements = std::vector<std::string>;

TEST(Api, StartsWithTheSavedCredentials) {
    TempFolder dir;
    // API reads the credential file when it is constructed, so saving first is what gives it
    // credentials.
    save_credentials(dir / "result.txt", {"id", "secret"});
    RecordingPage page;
    API api(dir / "result.txt", page.runner(), no_dialog);
    // With credentials the empty path is what stops the transfer.
    api.start_transfer("");
    EXPECT_EQ(page.statements(), Statements{"app.openError();"});
}

TEST(Api, ReturnDataBeforeAnyTransferIsEmpty) {
    Bridge bridge;
    EXPECT_EQ(bridge.api.return_data(), "");
}

TEST(Api, StopSearchBeforeAnyTransferTellsOfTheMissingFileFirst) {
    Bridge bridge;
    testing::internal::CaptureStdout();
    bridge.api.stop_search();
    // With no transfer started, stop_search still logs, reports the missing file and then clears
    // the page's loading flag, in that order.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "停止采集---\n");
    EXPECT_EQ(bridge.page.statements(), (Statements{"app.openError();", "app.loading=false;"}));
}

TEST(Api, StopSearchAfterARefusedTransferWithAPathOnlyLeavesTheBusyState) {
    Bridge bridge;
    bridge.api.start_transfer("/some/audio.mp3");
    bridge.api.stop_search();
    // The refused start already sent starterror, so stop_search adds only the loading reset.
    EXPECT_EQ(bridge.page.statements(), (Statements{"app.starterror()", "app.loading=false;"}));
}

TEST(Api, ApiconfigurationSavesEvenEmptyTextsAndLogsWithoutTheCredentials) {
    Bridge bridge;
    testing::internal::CaptureStdout();
    // Empty id and secret are written as they are, yet the following start is refused as having no
    // credentials.
    bridge.api.apiconfiguration("", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "saf\n");
    EXPECT_EQ(read_file(bridge.dir / "result.txt"), render_credentials({"", ""}));
    bridge.api.start_transfer("/some/audio.mp3");
    EXPECT_EQ(bridge.page.statements(), Statements{"app.starterror()"});
}

TEST(Api, ApiconfigurationKeepsTheNewCredentialsWhenTheSaveFails) {
    Bridge bridge;
    // A directory in the file's place makes the final rename fail.
    std::filesystem::create_directories(bridge.dir / "result.txt" / "in-the-way");
    // The thrown error does not undo the credentials held in memory: the next start with an empty
    // path fails on the file, not on credentials.
    EXPECT_THROW(bridge.api.apiconfiguration("id", "secret"), std::runtime_error);
    bridge.api.start_transfer("");
    EXPECT_EQ(bridge.page.statements(), Statements{"app.openError();"});
}

TEST(Api, ApiconfigurationReportsASaveWhoseFolderCannotBeFlushedAsDone) {
    Bridge bridge;
    // Files can be made and renamed in the folder, but it cannot be opened to flush it.
    std::filesystem::permissions(bridge.dir.path(), std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::owner_exec |
                                                        std::filesystem::perms::others_write |
                                                        std::filesystem::perms::others_exec);
    const bool saved = holds_as_ordinary_user([&] {
        testing::internal::CaptureStdout();
        bool thrown = false;
        try {
            bridge.api.apiconfiguration("id", "secret");
        } catch (const std::exception&) {
            thrown = true;
        }
        const bool logged = testing::internal::GetCapturedStdout() == "saf\n";
        const Credentials read_back = load_credentials(bridge.dir / "result.txt");
        // Done means no exception, the usual log line, and a file that reads back the same pair.
        return !thrown && logged && read_back.appid == "id" && read_back.appsecret == "secret";
    });
    EXPECT_TRUE(saved);
}

TEST(Api, OpenFileGivesTheChosenPathAndLogsIt) {
    Bridge bridge;
    bridge.dialog_answer = "/home/用户/录音 1.mp3";
    testing::internal::CaptureStdout();
    EXPECT_EQ(bridge.api.openFile(), "/home/用户/录音 1.mp3");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "openFile: /home/用户/录音 1.mp3\n");
}

TEST(Api, OpenFileFailsWhenTheDialogIsCancelled) {
    Bridge bridge;
    testing::internal::CaptureStdout();
    // With no dialog_answer set, the dialog counts as cancelled: openFile logs an empty path and
    // throws after showing the dialog once.
    EXPECT_THROW(bridge.api.openFile(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "openFile: \n");
    EXPECT_EQ(bridge.dialogs_shown, 1);
}

TEST(Api, OverlappingSavesLeaveFileAndFieldsWithTheSamePair) {
    Bridge bridge;
    {
        // Eight saves race, and the inner block closes before the file is read.
        JoinedThreads threads;
        for (int i = 0; i < 8; ++i)
            threads.spawn([&, i] {
                bridge.api.apiconfiguration("id" + std::to_string(i), "secret" + std::to_string(i));
            });
    }
    const Credentials saved = load_credentials(bridge.dir / "result.txt");
    // substr(2) of idN and substr(6) of secretN both give N, so equality shows the file holds the
    // id and secret of one call, not a mix.
    EXPECT_EQ(saved.appid.substr(2), saved.appsecret.substr(6));
}

TEST(Api, ListsTheNewestTwentyJobsAndKeepsEveryResult) {
    Bridge bridge;
    for (int i = 1; i <= 22; ++i)
        bridge.api.start_transfer("/audio/" + std::to_string(i) + ".wav");
    // The status lists the newest first and stops at 20, so ids run from 22 down to 3, and each
    // job shows only the file's base name. Job 1's result is still retrievable, as empty text and
    // empty time columns.
    const auto status = nlohmann::json::parse(bridge.api.transfer_status());
    ASSERT_EQ(status["jobs"].size(), 20u);
    EXPECT_EQ(status["jobs"].front()["id"], 22);
    EXPECT_EQ(status["jobs"].back()["id"], 3);
    EXPECT_EQ(status["jobs"].front()["file"], "22.wav");
    EXPECT_EQ(nlohmann::json::parse(bridge.api.transfer_result("1")),
              nlohmann::json::parse(R"({"text":"","sentences":{"bg":[],"ed":[],"length":[]}})"));
}

TEST(Api, RefusedStartsAreJobsThatEndAtOnceWithTheirCause) {
    Bridge bridge;
    // The first start has a path but no credentials; the second has credentials but no path. The
    // job list is newest first, so its causes read missing_file then missing_credentials, while
    // the page statements follow call order.
    bridge.api.start_transfer("/no/credentials.wav");
    testing::internal::CaptureStdout();
    bridge.api.apiconfiguration("id", "secret");
    testing::internal::GetCapturedStdout();
    bridge.api.start_transfer("");
    const auto jobs = nlohmann::json::parse(bridge.api.transfer_status())["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    const std::vector<std::string> causes{"missing_file", "missing_credentials"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(jobs[i]["stage"], "ended");
        EXPECT_EQ(jobs[i]["outcome"], "failed");
        EXPECT_EQ(jobs[i]["cause"], causes[i]);
        // A refused job ends at the moment it starts, is not current and has no characters.
        EXPECT_EQ(jobs[i]["ended"], jobs[i]["started"]);
        EXPECT_EQ(jobs[i]["current"], false);
        EXPECT_EQ(jobs[i]["chars"], 0);
    }
    EXPECT_EQ(bridge.page.statements(), (Statements{"app.starterror()", "app.openError();"}));
}

TEST(Api, CredentialStateNeverCarriesTheSecretOrAnyOfIt) {
    const std::vector<std::string> secrets{
        "k",          "s3cr3t-Key+/=",        "密钥很长很长很长", "\"quoted\\back\"",
        "0123456789", std::string(4096, 'z'), "line\nbreak",      "\x01\x02\x7f"};
    const std::string expected = R"({"appid":"app-x","has_secret":true,"source":"page"})";
    for (const std::string& secret : secrets) {
        Bridge bridge;
        testing::internal::CaptureStdout();
        bridge.api.apiconfiguration("app-x", secret);
        testing::internal::GetCapturedStdout();
        // One text for every secret: no piece of it, and not its length either.
        EXPECT_EQ(bridge.api.credential_state(), expected) << secret;
        // A new API on the same file reports the file as the source; with no file and no page
        // input the source is none.
        API reloaded(bridge.dir / "result.txt", bridge.page.runner(), no_dialog);
        EXPECT_EQ(reloaded.credential_state(),
                  R"({"appid":"app-x","has_secret":true,"source":"file"})");
    }
    Bridge empty;
    EXPECT_EQ(empty.api.credential_state(), R"({"appid":"","has_secret":false,"source":"none"})");
}
