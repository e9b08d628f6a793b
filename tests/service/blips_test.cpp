/*
 * Tests how RequestApi rides through short service faults, called blips, against a fake service:
 * refused connections, resets, bad gateways and stalls at slice upload, merge, polling and result
 * fetching. FaultyService serves a given number of faults at one phase; WatchedJob wraps a
 * RequestApi whose waits are recorded instead of slept and whose observer records blip counts,
 * away times and the last progress. The tests check the per-phase blip allowance, blips carried
 * over from a journal, waiting for a service that is not yet listening, and resuming an upload on
 * an old task or starting again.
 */
#include "fake_lfasr.h"
#include "faulty_service.h"
#include "service_blips.h"
#include "temp_folder.h"
#include "transer_api.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr const char* test_appid = "app-blips";
constexpr const char* test_secret = "s3cr3t";

// Two slices, so that one is accepted before the one a fault meets.
const std::int64_t two_slices = file_piece_sice + 100;

// Calls end fast here, so that a stalled call is soon a blip.
const JobDeadlines quick_deadlines{call_deadline_in_tests, std::int64_t{1} << 40,
                                   slice_grace_in_tests, std::chrono::hours(1)};
// Both HTTP limits are one second, so a stalled call soon counts as a blip.
const HttpLimits quick_limits{std::chrono::seconds(1), std::chrono::seconds(1)};

// A job whose waits are noted, not slept, and handed to `on_wait`.
struct WatchedJob {
    // The wait callback records each wait and then runs on_wait, which lets a test move the fake
    // service on, such as ending its faults, after a set number of waits.
    WatchedJob(FakeLfasr& fake, const std::string& path, std::function<void()> on_wait = {})
        : api(
              test_appid, test_secret, path, fake.api_root(),
              [this, on_wait = std::move(on_wait)](std::chrono::seconds wait) {
                  waits.push_back(wait);
                  if (on_wait)
                      on_wait();
              },
              quick_limits, quick_deadlines) {
        // The observer keeps the highest blip count seen, each new away_until time once in order,
        // skipping one equal to the last kept, and the latest progress.
        api.set_observer([this](const TransferProgress& progress) {
            most_blips = std::max(most_blips, progress.blips);
            if (progress.away_until && (away.empty() || away.back() != *progress.away_until))
                away.push_back(*progress.away_until);
            last = progress;
        });
    }

    // The transcript, or nothing when the job ended in an error.
    std::optional<std::string> run() {
        try {
            const JobOutcome outcome = api.all_api_request();
            if (outcome.kind != JobOutcome::Kind::completed)
                return std::nullopt;
            return api.finall_result(outcome.task_id);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }

    std::vector<std::chrono::seconds> waits;
    std::vector<std::chrono::system_clock::time_point> away;
    int most_blips = 0;
    TransferProgress last;
    // Declared after the members its callbacks write into, so those are constructed before it.
    RequestApi api;
};

// A file of size bytes whose name holds a space.
std::string audio_file(const TempFolder& folder, std::int64_t size) {
    const auto path = folder / "long talk.wav";
    std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'v');
    return path.string();
}

int allowed_in(Phase phase) {
    return phase == Phase::slice ? slice_blips_allowed : poll_blips_allowed;
}

} // namespace

// Every phase and fault is run once with exactly the allowed number of blips, which the job must
// ride through, and once with one more, which must end it with that fault's cause.
TEST(Blips, AsManyAsAllowedAreRiddenThroughAndOneMoreEndsTheJobWithItsCause) {
    const TempFolder folder;
    const std::string path = audio_file(folder, two_slices);
    for (const Phase phase : {Phase::polling, Phase::result, Phase::slice, Phase::merge})
        for (const Fault fault : {Fault::refused, Fault::reset, Fault::bad_gateway, Fault::stall})
            for (const bool too_many : {false, true}) {
                // A merge's deadline is every call's: its stalls would only add seconds.
                if (phase == Phase::merge && fault == Fault::stall)
                    continue;
                // With too_many the count is one past the phase's allowance, e.g.
                // slice_blips_allowed + 1 faults during slices.
                const int faults = allowed_in(phase) + (too_many ? 1 : 0);
                SCOPED_TRACE(std::string(phase_name(phase)) + ", " + fault_name(fault) + ", " +
                             std::to_string(faults) + " blips");
                FaultyService service(phase, fault, faults);
                WatchedJob job(service.fake, path, [&service] { service.waited(); });

                // Output is captured and dropped to keep the test log short.
                CaptureStdout();
                const std::optional<std::string> transcript = job.run();
                GetCapturedStdout();

                // Blips never make the job prepare a new task, and no accepted slice is sent
                // again.
                EXPECT_EQ(service.fake.requests_to("/prepare").size(), 1U);
                EXPECT_FALSE(service.sent_after_accepted());
                EXPECT_EQ(job.most_blips, faults);
                if (too_many) {
                    EXPECT_EQ(transcript, std::nullopt);
                    EXPECT_EQ(job.last.stage, TransferStage::ended);
                    EXPECT_EQ(job.last.cause, cause_today(fault));
                    EXPECT_FALSE(job.last.away_until);
                } else {
                    EXPECT_EQ(transcript, "still here");
                    EXPECT_EQ(job.last.cause, FailureCause::none);
                    EXPECT_EQ(job.last.blips, 0);
                    EXPECT_FALSE(job.last.away_until);
                }
                // The waits between tries: 2, 4 and 8 s for a slice, a poll interval otherwise.
                // The first poll's answer is unfinished: the wait after it is no blip's. A
                // job that ends at its slices or its merge polls nothing.
                std::vector<std::chrono::seconds> blip_waits = job.waits;
                // The one poll wait that is no blip's: first in the list when faults meet polling,
                // second when they meet the result fetch, otherwise the last wait the job made.
                const auto poll_wait = phase == Phase::polling  ? blip_waits.begin()
                                       : phase == Phase::result ? blip_waits.begin() + 1
                                                                : blip_waits.end() - 1;
                const bool polled = phase == Phase::polling || phase == Phase::result;
                // A job that ends at its slices or merge never polls, so only then is there no
                // poll wait to remove.
                if (polled || !too_many) {
                    ASSERT_EQ(*poll_wait, poll_interval);
                    blip_waits.erase(poll_wait);
                }
                const std::vector<std::chrono::seconds> expected =
                    phase == Phase::slice
                        ? std::vector<std::chrono::seconds>(std::begin(slice_retry_waits),
                                                            std::end(slice_retry_waits))
                        : std::vector<std::chrono::seconds>(
                              static_cast<std::size_t>(poll_blips_allowed), poll_interval);
                EXPECT_EQ(blip_waits, expected);
                // Each blip wait was announced with its own away time.
                EXPECT_EQ(job.away.size(), expected.size());
            }
}

TEST(Blips, AJobTakenUpKeepsCountingTheBlipsItsJournalHolds) {
    const TempFolder folder;
    const std::string path = audio_file(folder, 100);
    // Two resets follow the carried count: allowed - 2 + 2 is still allowed and the poll ends
    // well, allowed - 1 + 2 is one too many and the job fails.
    for (const int carried : {poll_blips_allowed - 2, poll_blips_allowed - 1}) {
        SCOPED_TRACE(carried);
        FakeLfasr fake;
        fake.script("/getProgress",
                    {fault_reply(Fault::reset), fault_reply(Fault::reset), progress_reply(9)});
        WatchedJob job(fake, path);
        const auto since = std::chrono::system_clock::now() - std::chrono::minutes(4);
        // Carries the journal's count and the time its blips began into this job.
        job.api.carry_blips(carried, since);
        CaptureStdout();
        std::optional<JobOutcome> outcome;
        try {
            outcome = job.api.poll_known_task("task-b", 100);
        } catch (const std::runtime_error&) {
        }
        GetCapturedStdout();
        // The two blips count on from the journal's.
        const bool within = carried + 2 <= poll_blips_allowed;
        EXPECT_EQ(outcome.has_value(), within);
        EXPECT_EQ(job.most_blips, carried + 2);
        if (!within) {
            EXPECT_EQ(job.last.cause, FailureCause::service_unreachable);
            // The failure reports when the carried blips began, not when this job's began.
            EXPECT_EQ(job.last.blips_since, since);
        }
    }
}

// A full allowance is carried, yet one more blip at a preparation is ridden through both by a job
// begun anew after its old task was refused and by the next job, so carried blips count only for
// the job taken up.
TEST(Blips, TheJournalsBlipsCountForTheJobTakenUpAloneNotForOneBegunAnewOrTheNext) {
    const TempFolder folder;
    const std::int64_t size = file_piece_sice * 2 + 7;
    const std::string path = audio_file(folder, size);
    struct Case {
        const char* name;
        bool resumed; // its old task refused, so the job is begun anew; else two jobs in turn
        std::vector<ScriptedReply> prepares;
    };
    const Case cases[] = {
        {"begun anew", true, {fault_reply(Fault::reset), ok_reply("task-new")}},
        {"the next job",
         false,
         {ok_reply("task-new"), fault_reply(Fault::reset), ok_reply("task-new")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLfasr fake;
        fake.script_whole_job("task-new", 0, {"on ", "and on"});
        // An upload naming the old task is refused, which makes the resumed job begin anew.
        fake.on("/upload", [](const RecordedRequest& request) {
            return request.body.find("task-old") != std::string::npos
                       ? refused_reply(-1, "no such task")
                       : ok_reply("");
        });
        fake.script("/prepare", c.prepares);
        WatchedJob job(fake, path);
        // Waiting for the service lets a preparation with no answer be waited through rather than
        // end the job.
        job.api.wait_for_service(true);
        job.api.carry_blips(poll_blips_allowed, std::chrono::system_clock::now());
        CaptureStdout();
        std::vector<std::optional<std::string>> transcripts;
        if (c.resumed) {
            try {
                const JobOutcome outcome = job.api.resume_upload("task-old", size, 1);
                transcripts.emplace_back(job.api.finall_result(outcome.task_id));
            } catch (const std::runtime_error&) {
                transcripts.emplace_back();
            }
        } else {
            transcripts = {job.run(), job.run()};
        }
        GetCapturedStdout();
        // The one blip of a preparation after the service answered is waited through.
        for (const std::optional<std::string>& transcript : transcripts)
            EXPECT_EQ(transcript, "on and on");
        // Each scripted preparation reply was used, the reset included.
        EXPECT_EQ(fake.requests_to("/prepare").size(), c.prepares.size());
    }
}

// The fake stops listening before the job starts and listens again after the fifth wait. A job
// waiting for the service rides those five blips and prepares once; otherwise the first
// preparation with no answer ends the job with no wait at all.
TEST(Blips, OnlyAJobTheWindowWatchesEndsAtAPreparationWithNoAnswer) {
    const TempFolder folder;
    const std::string path = audio_file(folder, 100);
    for (const bool waits_for_service : {false, true}) {
        SCOPED_TRACE(waits_for_service ? "waits for the service" : "the window's own job");
        FaultyService service(Phase::polling, Fault::reset, 0);
        service.fake.stop_listening(); // a batch started before its service listens
        int waits = 0;
        WatchedJob job(service.fake, path, [&] {
            if (++waits == 5)
                service.fake.listen_again();
        });
        job.api.wait_for_service(waits_for_service);
        CaptureStdout();
        const std::optional<std::string> transcript = job.run();
        GetCapturedStdout();
        if (waits_for_service) {
            EXPECT_EQ(transcript, "still here");
            EXPECT_EQ(job.most_blips, 5);
            EXPECT_EQ(service.fake.requests_to("/prepare").size(), 1U);
        } else {
            EXPECT_EQ(transcript, std::nullopt);
            EXPECT_EQ(job.last.cause, FailureCause::service_unreachable);
            EXPECT_TRUE(job.waits.empty());
        }
    }
}

// Three bad gateways at polling: each blip's progress names the next try, no earlier than one poll
// interval on, counts 1, 2 and 3, and the first answered poll clears the count and away time.
TEST(Blips, WhileTheyLastTheNextTryIsNamedAndAReplyEndsThem) {
    const TempFolder folder;
    const std::string path = audio_file(folder, 100);
    FaultyService service(Phase::polling, Fault::bad_gateway, 3);
    std::vector<TransferProgress> seen;
    WatchedJob job(service.fake, path);
    job.api.set_observer([&seen](const TransferProgress& progress) { seen.push_back(progress); });
    CaptureStdout();
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(job.run(), "still here");
    GetCapturedStdout();
    std::vector<int> blips;
    for (const TransferProgress& progress : seen)
        if (progress.away_until) {
            blips.push_back(progress.blips);
            EXPECT_GE(*progress.away_until, before + poll_interval);
            EXPECT_EQ(progress.next_poll, progress.away_until);
            EXPECT_TRUE(progress.blips_since);
        }
    EXPECT_EQ(blips, (std::vector<int>{1, 2, 3}));
    const auto answered = std::find_if(seen.begin(), seen.end(),
                                       [](const TransferProgress& p) { return p.polls == 2; });
    ASSERT_NE(answered, seen.end());
    EXPECT_EQ(answered->blips, 0);
    EXPECT_FALSE(answered->away_until);
}

// The file is two full slices and 7 bytes, so three slices. When the old task is taken, uploading
// goes on from the second slice on that task; when it is refused, a new task is prepared and all
// three slices are sent after the refused one.
TEST(ResumeUpload, GoesOnOnItsTaskFromTheFirstSliceNotAcceptedOrStartsAgainWhenRefused) {
    const TempFolder folder;
    const std::string path = audio_file(folder, file_piece_sice * 2 + 7);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "its task refused" : "its task taken");
        FakeLfasr fake;
        fake.script_whole_job("task-new", 0, {"on ", "and on"});
        fake.on("/upload", [refused](const RecordedRequest& request) {
            return refused && request.body.find("task-old") != std::string::npos
                       ? refused_reply(-1, "no such task")
                       : ok_reply("");
        });
        WatchedJob job(fake, path);
        CaptureStdout();
        const JobOutcome outcome = job.api.resume_upload("task-old", file_piece_sice * 2 + 7, 1);
        const std::string text = job.api.finall_result(outcome.task_id);
        GetCapturedStdout();
        EXPECT_EQ(text, "on and on");
        std::vector<std::string> uploads;
        for (const RecordedRequest& upload : fake.requests_to("/upload"))
            uploads.push_back(slice_id_of(upload));
        if (refused) {
            EXPECT_EQ(outcome.task_id, "task-new");
            EXPECT_EQ(fake.requests_to("/prepare").size(), 1U);
            EXPECT_EQ(uploads, (std::vector<std::string>{"aaaaaaaaab", "aaaaaaaaaa", "aaaaaaaaab",
                                                         "aaaaaaaaac"}));
        } else {
            EXPECT_EQ(outcome.task_id, "task-old");
            EXPECT_TRUE(fake.requests_to("/prepare").empty());
            EXPECT_EQ(uploads, (std::vector<std::string>{"aaaaaaaaab", "aaaaaaaaac"}));
            // The last slice holds the file's last bytes and no more.
            const std::vector<RecordedRequest> sent = fake.requests_to("/upload");
            const auto parts =
                parse_multipart(sent.back().headers.at("content-type"), sent.back().body);
            EXPECT_EQ(parts.back().content.size(), 7U);
        }
    }
}
