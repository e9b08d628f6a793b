/*
 * Runs whole jobs against FakeLfasr, a scripted service, with deadlines lowered so that stalls
 * show within seconds. script_whole_job first sets good replies for a job, and each case's script
 * then replaces the replies of one endpoint. run_job drives the job and keeps the last cause the
 * observer reported. After each hostile job, the same RequestApi runs a clean job, which must
 * complete. Further tests put nesting, progress members and result sizes just at and past their
 * limits.
 */
#include "fake_lfasr.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Lowered so that each deadline passes within seconds. A slice's own deadline
// (the grace, for a file this small) comes before the deadline of a call.
const JobDeadlines short_deadlines{std::chrono::seconds(3), slowest_upload_bytes_per_second,
                                   std::chrono::seconds(1), std::chrono::seconds(3)};

// Deep enough to have overflowed any recursive walk of the reply.
constexpr std::size_t hostile_depth = 100000;

// Built once and shared by the nesting cases.
const std::string deep = nested_arrays(hostile_depth);

// Gives a progress data text of status 4 with one more member, so that depth can hide inside the
// data text rather than in the reply around it.
std::string progress_data_text(const std::string& extra_member) {
    return R"({"status":4,"desc":"working",)" + extra_member + "}";
}

// A hostile service's answers for one job; whatever is not set answers as a good service would.
struct HostileCase {
    const char* what;
    // Runs after script_whole_job, so it overrides only the replies it names.
    std::function<void(FakeLfasr&)> script;
    FailureCause cause;
};

std::vector<HostileCase> hostile_cases() {
    return {
        {"deep prepare reply",
         [](FakeLfasr& f) { f.script("/prepare", {ok_reply_with("t1", deep)}); },
         FailureCause::reply_malformed},
        {"deep upload reply", [](FakeLfasr& f) { f.script("/upload", {ok_reply_with("", deep)}); },
         FailureCause::reply_malformed},
        {"deep merge reply", [](FakeLfasr& f) { f.script("/merge", {ok_reply_with("", deep)}); },
         FailureCause::reply_malformed},
        {"deep progress reply",
         [](FakeLfasr& f) { f.script("/getProgress", {ok_reply_with(R"({"status":4})", deep)}); },
         FailureCause::reply_malformed},
        {"deep progress data",
         [](FakeLfasr& f) {
             f.script("/getProgress", {ok_reply(progress_data_text(R"("x":)" + deep))});
         },
         FailureCause::reply_malformed},
        {"deep result reply",
         [](FakeLfasr& f) { f.script("/getResult", {ok_reply_with("[]", deep)}); },
         FailureCause::reply_malformed},
        {"progress reply dripping two bytes at a time",
         [](FakeLfasr& f) {
             // A status 9 progress reply sent slowly, with 100 ms between drips, must be ended by
             // the stall timeout.
             ScriptedReply drip = progress_reply(9);
             drip.drip = std::chrono::milliseconds(100);
             f.script("/getProgress", {drip});
         },
         FailureCause::stalled},
        {"slice answered after its deadline",
         [](FakeLfasr& f) {
             ScriptedReply late = ok_reply("");
             // Two seconds is past the slice's own deadline, which the note above puts ahead of
             // the call deadline.
             late.delay = std::chrono::seconds(2);
             f.script("/upload", {late});
         },
         FailureCause::stalled},
        {"result text past its limit",
         [](FakeLfasr& f) {
             // largest_result_text characters of x plus a y sentence go one character past the
             // limit.
             f.script("/getResult", {result_reply({std::string(largest_result_text, 'x'), "y"})});
         },
         FailureCause::result_too_large},
        {"result sentences past their limit",
         [](FakeLfasr& f) {
             // One sentence more than most_result_sentences.
             f.script("/getResult",
                      {result_reply(std::vector<std::string>(most_result_sentences + 1, "x"))});
         },
         FailureCause::result_too_large},
        {"task that never finishes",
         [](FakeLfasr& f) { f.script("/getProgress", {progress_reply(4)}); },
         FailureCause::service_too_slow},
    };
}

struct Ending {
    // Starts as none. completed is set only when the outcome completed and no cause was reported,
    // including while the result was fetched.
    FailureCause cause = FailureCause::none;
    bool completed = false;
    std::string task_id;
};

// Runs one whole job on `api`, as far as it goes.
Ending run_job(RequestApi& api) {
    Ending ending;
    // Every report overwrites the previous one, so the ending keeps the latest cause and task id.
    api.set_observer([&ending](const TransferProgress& progress) {
        ending.cause = progress.cause;
        ending.task_id = progress.task_id;
    });
    // Job output is captured and thrown away; the capture still ends after a thrown runtime_error,
    // because the catch comes first.
    CaptureStdout();
    try {
        const JobOutcome outcome = api.all_api_request();
        if (outcome.kind == JobOutcome::Kind::completed) {
            // The result is fetched too, so limits on the result can end the job.
            api.finall_result(outcome.task_id);
            ending.completed = ending.cause == FailureCause::none;
        }
    } catch (const std::runtime_error&) {
    }
    GetCapturedStdout();
    return ending;
}

class HostileService : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(audio) << "a few bytes of audio"; }

    RequestApi client() {
        // The sleep function does nothing, so waits between polls cost no time.
        return RequestApi(
            "app", "secret", audio.string(), service.api_root(), [](std::chrono::seconds) {},
            {connect_timeout, stall_timeout}, short_deadlines);
    }

    TempFolder dir;
    // Declared after dir, so dir exists when the path is built.
    std::filesystem::path audio = dir / "talk.wav";
    FakeLfasr service;
};

} // namespace

TEST_F(HostileService, EachHostileReplyEndsItsJobAsItsCauseAndTheNextJobCompletes) {
    RequestApi api = client();
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        // A good job is scripted first; the case's script then spoils one endpoint of it.
        service.script_whole_job("t1", 1, {"first"});
        c.script(service);
        const Ending ending = run_job(api);
        EXPECT_EQ(cause_name(ending.cause), std::string(cause_name(c.cause)));
        if (c.cause == FailureCause::service_too_slow) {
            EXPECT_EQ(ending.task_id, "t1"); // kept, so the user can ask about the task
        }

        // A clean job on the same client must complete after any failure.
        service.script_whole_job("t2", 0, {"second"});
        const Ending next = run_job(api);
        EXPECT_TRUE(next.completed) << cause_name(next.cause);
    }
}

TEST_F(HostileService, NestingUpToTheLimitIsTakenAndOneLevelMoreIsNot) {
    RequestApi api = client();
    // The reply object itself is one level.
    service.script_whole_job("t1", 0, {"x"});
    // limit - 1 levels of arrays plus the reply object make exactly deepest_reply_nesting, which
    // is taken; one more array level is refused as malformed.
    service.script("/merge", {ok_reply_with("", nested_arrays(deepest_reply_nesting - 1))});
    EXPECT_TRUE(run_job(api).completed);
    service.script("/merge", {ok_reply_with("", nested_arrays(deepest_reply_nesting))});
    EXPECT_EQ(run_job(api).cause, FailureCause::reply_malformed);
}

TEST_F(HostileService, ProgressKeepsOnlyScalarMembersCutShort) {
    // A 1500-character desc, an object, an array, null, a bool, a number, 40 more numbers and then
    // a 3000-character text give more members than are kept, some too long and some not scalar.
    std::string data = R"({"status":4,"desc":")" + std::string(1500, 'd') +
                       R"(","done":{"toString":1},"list":[1,2],"n":null,"b":true,"f":0.5,)";
    for (int i = 0; i < 40; ++i)
        data += "\"z" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    data += R"("zh":")" + std::string(3000, 'x') + "\"}";
    service.script_whole_job("t1", 0, {"x"});
    // The first poll gets this data, and a second poll gets a status 9 reply.
    service.script("/getProgress", {ok_reply(data), progress_reply(9)});
    RequestApi api = client();
    nlohmann::json kept;
    api.set_observer([&kept](const TransferProgress& progress) {
        // Keeps the service members from the first report of the first poll only.
        if (progress.polls == 1 && kept.is_null())
            kept = progress.service;
    });
    CaptureStdout();
    ASSERT_NO_THROW(api.all_api_request());
    GetCapturedStdout();

    ASSERT_TRUE(kept.is_object());
    // Members are cut to most_progress_members and desc to longest_progress_text; the object and
    // the array are dropped, while null, bool and number stay.
    EXPECT_EQ(kept.size(), most_progress_members);
    EXPECT_EQ(kept.at("status"), 4);
    EXPECT_EQ(kept.at("desc").get<std::string>().size(), longest_progress_text);
    EXPECT_FALSE(kept.contains("done"));
    EXPECT_FALSE(kept.contains("list"));
    EXPECT_TRUE(kept.at("n").is_null());
    EXPECT_EQ(kept.at("b"), true);
    for (const auto& member : kept.items())
        EXPECT_TRUE(member.value().is_primitive()) << member.key();
}

TEST_F(HostileService, ResultsAtTheirLimitsAreTaken) {
    RequestApi api = client();
    service.script_whole_job("t1", 0, {});
    // One x fewer than the refused case is taken, and so are exactly most_result_sentences
    // sentences.
    service.script("/getResult", {result_reply({std::string(largest_result_text - 1, 'x'), "y"})});
    EXPECT_TRUE(run_job(api).completed);
    service.script("/getResult",
                   {result_reply(std::vector<std::string>(most_result_sentences, "x"))});
    EXPECT_TRUE(run_job(api).completed);
}
