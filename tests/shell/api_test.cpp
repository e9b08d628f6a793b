#include "credential_file.h"
#include "message_router.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

using Statements = std::vector<std::string>;

namespace {

struct Bridge {
    TempDir dir;
    RecordingPage page;
    std::optional<std::string> dialog_answer;
    int dialogs_shown = 0;
    API api{dir / "result.txt", page.runner(), [this] {
                ++dialogs_shown;
                return dialog_answer;
            }};
};

} // namespace

TEST(Api, StartsWithTheSavedCredentials) {
    TempDir dir;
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
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "停止采集---\n");
    EXPECT_EQ(bridge.page.statements(), (Statements{"app.openError();", "app.loading=false;"}));
}

TEST(Api, StopSearchAfterARefusedTransferWithAPathOnlyLeavesTheBusyState) {
    Bridge bridge;
    bridge.api.start_transfer("/some/audio.mp3");
    bridge.api.stop_search();
    EXPECT_EQ(bridge.page.statements(), (Statements{"app.starterror()", "app.loading=false;"}));
}

TEST(Api, ApiconfigurationSavesEvenEmptyTextsAndLogsWithoutTheCredentials) {
    Bridge bridge;
    testing::internal::CaptureStdout();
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
    EXPECT_THROW(bridge.api.apiconfiguration("id", "secret"), std::runtime_error);
    bridge.api.start_transfer("");
    EXPECT_EQ(bridge.page.statements(), Statements{"app.openError();"});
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
    EXPECT_THROW(bridge.api.openFile(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "openFile: \n");
    EXPECT_EQ(bridge.dialogs_shown, 1);
}

TEST(Api, OverlappingSavesLeaveFileAndFieldsWithTheSamePair) {
    Bridge bridge;
    {
        JoinedThreads threads;
        for (int i = 0; i < 8; ++i)
            threads.spawn([&, i] {
                bridge.api.apiconfiguration("id" + std::to_string(i), "secret" + std::to_string(i));
            });
    }
    const Credentials saved = load_credentials(bridge.dir / "result.txt");
    EXPECT_EQ(saved.appid.substr(2), saved.appsecret.substr(6));
}

namespace {

struct Routed {
    Bridge bridge;
    JoinedThreads workers;
    MessageRouter router{bridge.api, bridge.page.runner(),
                         [this](std::function<void()> task) { workers.spawn(std::move(task)); }};

    Statements route(const std::string& message) {
        router.route(message);
        workers.join();
        return bridge.page.statements();
    }
};

} // namespace

TEST(MessageRouter, SettlesStatementsAsPlainAsciiScript) {
    const std::string text = "引号\"与\\反斜杠\n";
    EXPECT_EQ(resolve_statement(7, &text),
              "window.__ruvastoSettle(7,true,"
              "\"\\u5f15\\u53f7\\\"\\u4e0e\\\\\\u53cd\\u659c\\u6760\\n\");");
    EXPECT_EQ(resolve_statement(8, nullptr), "window.__ruvastoSettle(8,true,null);");
    EXPECT_EQ(reject_statement(9, "保存失败"),
              "window.__ruvastoSettle(9,false,\"\\u4fdd\\u5b58\\u5931\\u8d25\");");
}

TEST(MessageRouter, RejectsCallsItCannotServeWithAFixedText) {
    const std::string invalid = ",false,\"\\u65e0\\u6548\\u7684\\u8c03\\u7528\");";
    const std::vector<std::pair<std::string, Statements>> cases{
        {R"({"id":1,"name":"unknown","args":[]})", {"window.__ruvastoSettle(1" + invalid}},
        {R"({"id":2,"args":[]})", {"window.__ruvastoSettle(2" + invalid}},
        {R"({"id":3,"name":5})", {"window.__ruvastoSettle(3" + invalid}},
        {R"({"id":4,"name":"return_data","args":"x"})", {"window.__ruvastoSettle(4" + invalid}},
        {R"({"id":5,"name":"start_transfer","args":[12]})", {"window.__ruvastoSettle(5" + invalid}},
        {R"({"id":6,"name":"apiconfiguration","args":["a",{"b":1}]})",
         {"window.__ruvastoSettle(6" + invalid}},
        {R"({"id":7,"name":"apiconfiguration","args":[true,"b"]})",
         {"window.__ruvastoSettle(7" + invalid}},
    };
    for (const auto& [message, expected] : cases) {
        Routed routed;
        EXPECT_EQ(routed.route(message), expected) << message;
        EXPECT_FALSE(std::filesystem::exists(routed.bridge.dir / "result.txt")) << message;
    }
}

TEST(MessageRouter, DropsMessagesWithoutAnIdToAnswer) {
    const std::vector<std::string> cases{
        "",
        "not json",
        "[1,2]",
        "42",
        R"({"name":"stop_search"})",
        R"({"id":"1","name":"stop_search"})",
        R"({"id":1.5,"name":"stop_search"})",
    };
    for (const std::string& message : cases) {
        Routed routed;
        testing::internal::CaptureStdout();
        EXPECT_EQ(routed.route(message), Statements{}) << message;
        testing::internal::GetCapturedStdout();
    }
}

TEST(MessageRouter, TakesMissingAndNullArgumentsAsEmptyTexts) {
    const std::vector<std::string> cases{
        R"({"id":1,"name":"apiconfiguration","args":[null,null]})",
        R"({"id":1,"name":"apiconfiguration","args":[]})",
        R"({"id":1,"name":"apiconfiguration"})",
        R"({"id":1,"name":"apiconfiguration","args":["",null,"ignored"]})",
    };
    for (const std::string& message : cases) {
        Routed routed;
        testing::internal::CaptureStdout();
        EXPECT_EQ(routed.route(message), Statements{"window.__ruvastoSettle(1,true,null);"});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_file(routed.bridge.dir / "result.txt"), render_credentials({"", ""}));
    }
}

TEST(MessageRouter, AnswersEachOperationWithItsResult) {
    Routed routed;
    routed.bridge.dialog_answer = "/a/b.wav";
    testing::internal::CaptureStdout();
    routed.route(R"({"id":1,"name":"return_data","args":[]})");
    routed.route(R"({"id":2,"name":"openFile","args":[]})");
    routed.route(R"({"id":3,"name":"apiconfiguration","args":["i","s"]})");
    routed.route(R"({"id":4,"name":"stop_search","args":[]})");
    routed.route(R"({"id":5,"name":"start_transfer","args":[""]})");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(routed.bridge.page.statements(),
              (Statements{"window.__ruvastoSettle(1,true,\"\");",
                          "window.__ruvastoSettle(2,true,\"/a/b.wav\");",
                          "window.__ruvastoSettle(3,true,null);", "app.openError();",
                          "app.loading=false;", "window.__ruvastoSettle(4,true,null);",
                          "app.openError();", "window.__ruvastoSettle(5,true,null);"}));
}

TEST(MessageRouter, RejectsFailedOperationsWithoutTheirCause) {
    Routed routed;
    std::filesystem::create_directories(routed.bridge.dir / "result.txt" / "in-the-way");
    testing::internal::CaptureStdout();
    routed.route(R"({"id":1,"name":"openFile","args":[]})");
    routed.route(R"({"id":2,"name":"apiconfiguration","args":["i","s"]})");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        routed.bridge.page.statements(),
        (Statements{"window.__ruvastoSettle(1,false,\"\\u672a\\u9009\\u62e9\\u6587\\u4ef6\");",
                    "window.__ruvastoSettle(2,false,\"\\u4fdd\\u5b58\\u5931\\u8d25\");"}));
}

TEST(MessageRouter, RunsEachCallThroughTheSpawnSeam) {
    TempDir dir;
    RecordingPage page;
    API api(dir / "result.txt", page.runner(), no_dialog);
    std::vector<std::function<void()>> held;
    MessageRouter router(api, page.runner(),
                         [&](std::function<void()> task) { held.push_back(std::move(task)); });
    router.route(R"({"id":1,"name":"return_data"})");
    router.route(R"({"id":2,"name":"return_data"})");
    EXPECT_EQ(page.statements(), Statements{});
    held[1]();
    held[0]();
    EXPECT_EQ(page.statements(), (Statements{"window.__ruvastoSettle(2,true,\"\");",
                                             "window.__ruvastoSettle(1,true,\"\");"}));
}

TEST(MessageRouter, RejectsACallWhenNoWorkerCanBeStarted) {
    TempDir dir;
    RecordingPage page;
    API api(dir / "result.txt", page.runner(), no_dialog);
    MessageRouter router(api, page.runner(),
                         [](std::function<void()>) { throw std::runtime_error("no threads"); });
    router.route(R"({"id":1,"name":"return_data"})");
    EXPECT_EQ(page.statements(),
              Statements{"window.__ruvastoSettle(1,false,\"\\u64cd\\u4f5c\\u5931\\u8d25\");"});
}

namespace {

const std::string invalid_call = "无效的调用";

} // namespace

TEST(MessageRouter, ServesTheJobOperationsWithGoodMissingAndMistypedArguments) {
    struct Case {
        std::string call; // name and args
        bool resolves;
        const std::string* rejection;
    };
    const std::vector<Case> cases{
        {R"("name":"transfer_status","args":[])", true, nullptr},
        {R"("name":"transfer_status")", true, nullptr},
        {R"("name":"transfer_status","args":"x")", false, &invalid_call},
        {R"("name":"transfer_result","args":["1"])", true, nullptr},
        {R"("name":"transfer_result","args":[])", false, &invalid_call},
        {R"("name":"transfer_result","args":[null])", false, &invalid_call},
        {R"("name":"transfer_result","args":[1])", false, &invalid_call},
        {R"("name":"transfer_result","args":["2"])", false, &invalid_call},
        {R"("name":"transfer_result","args":["01"])", false, &invalid_call},
        {R"("name":"transfer_result","args":[" 1"])", false, &invalid_call},
        {R"("name":"transfer_result","args":["-1"])", false, &invalid_call},
        {R"("name":"transfer_result","args":["1.0"])", false, &invalid_call},
        {R"("name":"transfer_result","args":["99999999999999999999"])", false, &invalid_call},
        {R"("name":"credential_state","args":[])", true, nullptr},
        {R"("name":"credential_state","args":{})", false, &invalid_call},
        // The one job was refused, so it has nothing to save.
        {R"("name":"save_result","args":["1","txt"])", false, &invalid_call},
        {R"("name":"save_result","args":["1"])", false, &invalid_call},
        {R"("name":"save_result","args":[])", false, &invalid_call},
        {R"("name":"save_result","args":["1",3])", false, &invalid_call},
        {R"("name":"save_result","args":[1,"txt"])", false, &invalid_call},
    };
    for (const Case& c : cases) {
        Routed routed;
        routed.bridge.api.start_transfer("/no/credentials.wav");
        const Statements statements = routed.route(R"({"id":7,)" + c.call + "}");
        ASSERT_EQ(statements.size(), 2u) << c.call;
        const std::optional<Settled> answer = settled(statements[1]);
        ASSERT_TRUE(answer) << statements[1];
        EXPECT_EQ(answer->id, 7);
        EXPECT_EQ(answer->ok, c.resolves) << c.call;
        if (c.resolves)
            EXPECT_TRUE(answer_json(statements[1]).is_object()) << c.call;
        else
            EXPECT_EQ(answer->value, *c.rejection) << c.call;
        EXPECT_EQ(routed.bridge.dialogs_shown, 0);
    }
}

TEST(Api, ListsTheNewestTwentyJobsAndKeepsEveryResult) {
    Bridge bridge;
    for (int i = 1; i <= 22; ++i)
        bridge.api.start_transfer("/audio/" + std::to_string(i) + ".wav");
    const auto status = nlohmann::json::parse(bridge.api.transfer_status());
    ASSERT_EQ(status["jobs"].size(), 20u);
    EXPECT_EQ(status["jobs"].front()["id"], 22);
    EXPECT_EQ(status["jobs"].back()["id"], 3);
    EXPECT_EQ(status["jobs"].front()["file"], "22.wav");
    EXPECT_EQ(nlohmann::json::parse(bridge.api.transfer_result("1")),
              (nlohmann::json{{"text", ""}, {"sentences", nlohmann::json::array()}}));
}

TEST(Api, RefusedStartsAreJobsThatEndAtOnceWithTheirCause) {
    Bridge bridge;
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
        API reloaded(bridge.dir / "result.txt", bridge.page.runner(), no_dialog);
        EXPECT_EQ(reloaded.credential_state(),
                  R"({"appid":"app-x","has_secret":true,"source":"file"})");
    }
    Bridge empty;
    EXPECT_EQ(empty.api.credential_state(), R"({"appid":"","has_secret":false,"source":"none"})");
}
