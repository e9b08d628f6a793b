/*
 * Tests the MessageRouter, which takes a JSON message holding an id, a name and args and runs the
 * named API operation. It answers by sending the page a `window.__ruvastoSettle(id,ok,value);`
 * statement through the page runner. The Routed fixture hands each call to a worker thread and
 * joins it before reading the page's statements, so every answer is present when a case checks.
 * Messages with no integer id get no answer at all. Calls that cannot be served, and operations
 * that fail, are rejected with fixed texts. The last test checks the script the page is given,
 * which lists every operation the router serves together with its arity.
 */
#include "bridge_script.h"
#include "credential_file.h"
#include "message_router.h"
#include "shell_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

using Statements = std::vector<std::string>;

namespace {

// Members are initialised in declaration order, so bridge and workers must stay above router,
// because router's initialiser uses both.
struct Routed {
    Bridge bridge;
    JoinedThreads workers;
    // The spawn callback captures this. The workers it starts therefore have to be joined while
    // the fixture is still alive, and route does that on every call.
    MessageRouter router{bridge.api, bridge.page.runner(),
                         [this](std::function<void()> task) { workers.spawn(std::move(task)); }};

    // Joins every spawned worker before reading, so the answer of the call just routed is already
    // recorded. The result is the page's whole record so far, not only the statements this call
    // added.
    Statements route(const std::string& message) {
        router.route(message);
        workers.join();
        return bridge.page.statements();
    }
};

} // namespace

// Each text becomes a JavaScript string literal in which UTF-8 stays as it is and only what a
// literal needs is escaped. U+2028 and U+2029 are escaped because older engines refuse them inside
// a literal. In the last case three bytes are not valid UTF-8, and the literal holds three
// replacement sequences, one for each of them.
TEST(MessageRouter, SettlesStatementsWithUtf8AsItIsAndOnlyWhatALiteralNeedsEscaped) {
    const struct {
        const char* what;
        std::string text;
        std::string literal;
    } cases[] = {
        {"Chinese passes as it is", "转写结果", "\"转写结果\""},
        {"quotes, backslashes and line ends", "引号\"与\\反斜杠\n", "\"引号\\\"与\\\\反斜杠\\n\""},
        {"controls", std::string("a\x01\tb", 4), "\"a\\u0001\\tb\""},
        {"the line separators older engines refuse", "a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
        {"bytes that are not UTF-8", "a\xff\xe8\xbd", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    // Every case settles id 7 as a success, so any difference comes from the literal alone.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_statement(7, &c.text),
                  "window.__ruvastoSettle(7,true," + c.literal + ");")
            << c.what;
    // A null text means there is no value, so the call settles with null instead of an empty
    // string.
    EXPECT_EQ(resolve_statement(8, nullptr), "window.__ruvastoSettle(8,true,null);");
    EXPECT_EQ(reject_statement(9, "保存失败"), "window.__ruvastoSettle(9,false,\"保存失败\");");
}

// The cases are: an unknown name, a missing name, a name that is not a string, args that are not
// an array, and argument types the operation does not take. Each is rejected with the same fixed
// text.
TEST(MessageRouter, RejectsCallsItCannotServeWithAFixedText) {
    const std::string invalid = ",false,\"无效的调用\");";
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
    // Each case gets a fresh Routed, so no statements or files carry over. The missing result.txt
    // shows that apiconfiguration never got as far as saving.
    for (const auto& [message, expected] : cases) {
        Routed routed;
        EXPECT_EQ(routed.route(message), expected) << message;
        EXPECT_FALSE(std::filesystem::exists(routed.bridge.dir / "result.txt")) << message;
    }
}

// Empty input, text that is not JSON, JSON that is not an object, and an id that is missing, a
// string or fractional all leave no id to settle. The page must therefore receive nothing.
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
        // Whatever is printed is captured and thrown away, which keeps the test log quiet.
        testing::internal::CaptureStdout();
        EXPECT_EQ(routed.route(message), Statements{}) << message;
        testing::internal::GetCapturedStdout();
    }
}

// Missing args, null arguments and short arrays all count as empty texts. Arguments beyond the
// operation's arity are ignored, as the trailing "ignored" shows.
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
        // Saving still happens, and the file holds the credentials rendered from two empty texts.
        EXPECT_EQ(read_file(routed.bridge.dir / "result.txt"), render_credentials({"", ""}));
    }
}

// Besides settling, some operations push statements of their own. The expected list fixes where
// those land: app.openError() comes after the settlement of call 3, and app.loading=false comes
// before the settlement of call 4. The empty start_transfer adds app.openError() before it
// settles.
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
    // A directory with a child, placed where result.txt should go, means that file cannot be
    // written.
    std::filesystem::create_directories(routed.bridge.dir / "result.txt" / "in-the-way");
    testing::internal::CaptureStdout();
    routed.route(R"({"id":1,"name":"openFile","args":[]})");
    routed.route(R"({"id":2,"name":"apiconfiguration","args":["i","s"]})");
    testing::internal::GetCapturedStdout();
    // Each failed call is rejected with a fixed text of its own. The underlying error never
    // reaches the page.
    EXPECT_EQ(routed.bridge.page.statements(),
              (Statements{"window.__ruvastoSettle(1,false,\"未选择文件\");",
                          "window.__ruvastoSettle(2,false,\"保存失败\");"}));
}

// Nothing is settled until a held task runs. Running the second task first settles id 2 first,
// which shows that answers follow the order in which tasks run, not the order in which messages
// arrived.
TEST(MessageRouter, RunsEachCallThroughTheSpawnSeam) {
    TempFolder dir;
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

// page_language answers with the language passed to the API constructor. The spawn here runs each
// task inline, so no join is needed before reading.
TEST(MessageRouter, AnswersTheLanguageThePageWasGiven) {
    for (const char* language : {"zh", "en"}) {
        TempFolder dir;
        RecordingPage page;
        API api(dir / "result.txt", page.runner(), no_dialog, make_service_request_api, {}, {},
                language);
        MessageRouter router(api, page.runner(), [](std::function<void()> task) { task(); });
        router.route(R"({"id":1,"name":"page_language"})");
        EXPECT_EQ(page.statements(),
                  Statements{"window.__ruvastoSettle(1,true,\"" + std::string(language) + "\");"});
    }
}

// When the spawn callback throws, the router still settles the call, rejecting it with a fixed
// failure text.
TEST(MessageRouter, RejectsACallWhenNoWorkerCanBeStarted) {
    TempFolder dir;
    RecordingPage page;
    API api(dir / "result.txt", page.runner(), no_dialog);
    MessageRouter router(api, page.runner(),
                         [](std::function<void()>) { throw std::runtime_error("no threads"); });
    router.route(R"({"id":1,"name":"return_data"})");
    EXPECT_EQ(page.statements(), Statements{"window.__ruvastoSettle(1,false,\"操作失败\");"});
}

namespace {

// Kept as one named object so the cases can point at it and each rejection can be compared against
// it.
const std::string invalid_call = "无效的调用";

} // namespace

// Each case first starts a transfer, which makes job "1" exist. transfer_result then accepts only
// that id written exactly as "1". Leading zeros, spaces, signs, decimals, an id too large for a
// number and an unknown job "2" are all rejected. Operations taking no arguments still reject args
// that are not an array.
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
        // The start_transfer adds exactly one statement, so the answer to the routed call is
        // always the second.
        ASSERT_EQ(statements.size(), 2u) << c.call;
        const std::optional<Settled> answer = settled(statements[1]);
        ASSERT_TRUE(answer) << statements[1];
        EXPECT_EQ(answer->id, 7);
        EXPECT_EQ(answer->ok, c.resolves) << c.call;
        if (c.resolves)
            EXPECT_TRUE(answer_json(statements[1]).is_object()) << c.call;
        else
            EXPECT_EQ(answer->value, *c.rejection) << c.call;
        // None of these operations opens a dialog, whatever their arguments.
        EXPECT_EQ(routed.bridge.dialogs_shown, 0);
    }
}

// The fourth constructor argument receives results as an id plus text. Only transfer_result for an
// existing job went through it. return_data, the refusal for job "2" and credential_state stayed
// settle statements.
TEST(MessageRouter, HandsAResultToThePageAsAValueWhereItHasAWayForOne) {
    Bridge bridge;
    JoinedThreads workers;
    std::vector<std::pair<long long, std::string>> values;
    const MessageRouter router{
        bridge.api, bridge.page.runner(),
        [&workers](std::function<void()> task) { workers.spawn(std::move(task)); },
        [&values](long long id, std::string text) { values.emplace_back(id, std::move(text)); }};
    bridge.api.start_transfer("/no/credentials.wav");
    // Statements already produced by start_transfer are counted first, so the later checks index
    // only the ones that follow.
    const std::size_t before = bridge.page.statements().size();
    for (const char* call : {R"({"id":1,"name":"transfer_result","args":["1"]})",
                             R"({"id":2,"name":"return_data","args":[]})",
                             R"({"id":3,"name":"transfer_result","args":["2"]})",
                             R"({"id":4,"name":"credential_state","args":[]})"}) {
        router.route(call);
        workers.join();
    }
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, 1);
    EXPECT_EQ(nlohmann::json::parse(values[0].second),
              nlohmann::json::parse(bridge.api.transfer_result("1")));
    // The contract's own operation, refusals and short answers stay statements.
    const Statements statements = bridge.page.statements();
    // Four calls were routed and one went to the value handler, which leaves three new statements.
    ASSERT_EQ(statements.size(), before + 3);
    EXPECT_EQ(statements[before], "window.__ruvastoSettle(2,true,\"\");");
    EXPECT_EQ(settled(statements[before + 1])->id, 3);
    EXPECT_FALSE(settled(statements[before + 1])->ok);
    EXPECT_EQ(settled(statements[before + 2])->id, 4);
    // The page's settle handler is expected to pass the id and text straight to the settle
    // function as a success.
    EXPECT_EQ(settle_text_body(), "window.__ruvastoSettle(id, true, text);");
}

TEST(MessageRouter, SettlesCallsWhoseTextsHoldALoneSurrogate) {
    // As JSON.stringify writes them: the parser alone would refuse the message, id and all.
    struct Case {
        std::string args;
        std::optional<std::string> saved_appid; // nothing: rejected as invalid
    };
    const std::vector<Case> cases{
        {R"(["\ud800","s"])", std::nullopt},
        {R"(["a\udc00b","s"])", std::nullopt},
        {R"(["s","\ud800"])", std::nullopt},
        {R"(["\ud800\u0041","s"])", std::nullopt},
        {R"(["\udc00\ud800","s"])", std::nullopt},
        {R"(["\ude00\ud83d\ude00","s"])", std::nullopt},
        {R"(["\ud83d\ude00","s"])", "\xF0\x9F\x98\x80"},
        {R"(["\uD83D\uDE00","s"])", "\xF0\x9F\x98\x80"},
        // An escaped backslash before "ud800" is plain text.
        {R"(["\\ud800","s"])", "\\ud800"},
        {R"(["\\\ud800","s"])", std::nullopt},
        {R"(["\u00e9\u4e2d","s"])", "\xC3\xA9\xE4\xB8\xAD"},
    };
    for (const Case& c : cases) {
        Routed routed;
        testing::internal::CaptureStdout();
        const Statements statements =
            routed.route(R"({"id":3,"name":"apiconfiguration","args":)" + c.args + "}");
        testing::internal::GetCapturedStdout();
        if (c.saved_appid) {
            EXPECT_EQ(statements, Statements{"window.__ruvastoSettle(3,true,null);"}) << c.args;
            EXPECT_EQ(load_credentials(routed.bridge.dir / "result.txt").appid, *c.saved_appid)
                << c.args;
        } else {
            EXPECT_EQ(statements, Statements{"window.__ruvastoSettle(3,false,"
                                             "\"无效的调用\");"})
                << c.args;
            // Rejected calls never save, so result.txt must not exist.
            EXPECT_FALSE(std::filesystem::exists(routed.bridge.dir / "result.txt")) << c.args;
        }
    }
}

// A lone surrogate rejects the call wherever it sits: in a path argument, in the name, in an extra
// key, or in an argument that a zero-arity operation would ignore anyway.
TEST(MessageRouter, RejectsALoneSurrogateAnywhereInTheCall) {
    const std::vector<std::string> cases{
        R"({"id":4,"name":"start_transfer","args":["/audio/\ud800.wav"]})",
        R"({"id":4,"name":"return_data\udbff","args":[]})",
        R"({"id":4,"name":"return_data","args":[],"x":"\udfff"})",
        R"({"id":4,"name":"return_data","args":["\ud800"]})",
    };
    for (const std::string& message : cases) {
        Routed routed;
        EXPECT_EQ(routed.route(message), Statements{"window.__ruvastoSettle(4,false,"
                                                    "\"无效的调用\");"})
            << message;
        // The result text is still empty afterwards, so nothing from the rejected call took
        // effect.
        EXPECT_EQ(routed.bridge.api.return_data(), "");
    }
}

TEST(MessageRouter, BuildsThePageSideFromTheOperationsItServes) {
    const std::string script = bridge_page_script();
    const std::string head = bridge_script;
    // The script must be bridge_script unchanged, followed by "\n(", a JSON argument and ");\n".
    ASSERT_EQ(script.compare(0, head.size(), head), 0);
    const std::string tail = ");\n";
    // The two extra characters cover the "\n(" that follows the head, so the argument cannot come
    // out with a negative length.
    ASSERT_GT(script.size(), head.size() + tail.size() + 2);
    ASSERT_EQ(script.compare(script.size() - tail.size(), tail.size(), tail), 0);
    // The call starts a line of its own, whatever comment the script ends in.
    const std::string call = "\n(";
    ASSERT_EQ(script.compare(head.size(), call.size(), call), 0);
    // The argument is what remains once the head, the two characters of "\n(" and the three
    // characters of ");\n" are removed.
    const std::string argument = script.substr(
        head.size() + call.size(), script.size() - head.size() - call.size() - tail.size());
    // Plain ASCII, so the engine reads it whatever the script's encoding.
    EXPECT_TRUE(std::all_of(argument.begin(), argument.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Operations are listed in name order, each with the arity that calls are checked against.
    // Arguments beyond an arity are ignored, and missing ones count as empty.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "channel": "ruvasto",
        "settle": "__ruvastoSettle",
        "invalidCallText": "无效的调用",
        "unavailableText": "桥接不可用",
        "operations": [
            {"name": "apiconfiguration", "arity": 2},
            {"name": "apply_corrections", "arity": 1},
            {"name": "corrections", "arity": 0},
            {"name": "credential_state", "arity": 0},
            {"name": "edit_sentence", "arity": 3},
            {"name": "enqueue", "arity": 1},
            {"name": "export_jobs", "arity": 2},
            {"name": "job_audio", "arity": 1},
            {"name": "library_delete", "arity": 1},
            {"name": "library_finds", "arity": 2},
            {"name": "library_info", "arity": 0},
            {"name": "library_job", "arity": 1},
            {"name": "library_list", "arity": 3},
            {"name": "library_retry", "arity": 0},
            {"name": "name_speaker", "arity": 3},
            {"name": "openFile", "arity": 0},
            {"name": "openFiles", "arity": 0},
            {"name": "page_language", "arity": 0},
            {"name": "queue_list", "arity": 2},
            {"name": "restore_originals", "arity": 1},
            {"name": "resume_job", "arity": 1},
            {"name": "return_data", "arity": 0},
            {"name": "save_result", "arity": 2},
            {"name": "set_corrections", "arity": 1},
            {"name": "set_subtitle_rules", "arity": 1},
            {"name": "start_transfer", "arity": 1},
            {"name": "stop_search", "arity": 0},
            {"name": "transfer_result", "arity": 1},
            {"name": "transfer_status", "arity": 0}
        ]
    })");
    // Compared as parsed JSON, so key order and whitespace do not matter, but the operations array
    // must match in order.
    EXPECT_EQ(nlohmann::json::parse(argument), expected);
    EXPECT_STREQ(bridge_channel, "ruvasto");
}
