#pragma once

// The fake service with faults at one phase of a job: calls that get no
// answer a client can read, for the tests of how a job rides through them.

#include "fake_lfasr.h"
#include "transfer_progress.h"

#include <mutex>
#include <set>
#include <string>

enum class Phase { polling, result, slice, merge };
enum class Fault { refused, reset, bad_gateway, stall };

const char* phase_name(Phase phase);
const char* fault_name(Fault fault);
// The cause a job ends with once the blips are too many: the cause one such call had before.
FailureCause cause_today(Fault fault);
// The deadlines the tests give their calls, and a stall past them: a slice
// gets more, so that one sent whole on a busy machine is not taken for a stall.
inline constexpr std::chrono::milliseconds call_deadline_in_tests{250};
inline constexpr std::chrono::milliseconds slice_grace_in_tests{2000};
inline constexpr std::chrono::milliseconds call_stall{1000};
inline constexpr std::chrono::milliseconds slice_stall{3000};
ScriptedReply fault_reply(Fault fault, Phase phase = Phase::polling);

// The slice id of an upload, read from its multipart body.
std::string slice_id_of(const RecordedRequest& request);

// Answers `faults` calls of one phase with `fault` and every other call as a
// good service would: task "task-b", its first progress call unfinished and
// the result "still here". Polling faults meet the progress calls after the
// first; slice faults meet every slice but the first; merge faults meet the
// merges, and until one is accepted the task's progress says it waits for it.
// It notes a slice sent again after it was accepted.
class FaultyService {
  public:
    FaultyService(Phase phase, Fault fault, int faults);
    FaultyService(const FaultyService&) = delete;
    FaultyService& operator=(const FaultyService&) = delete;

    // For the client's wait between tries: a port the fault shut opens again
    // after `faults` waits, the tries between them refused.
    void waited();
    bool sent_after_accepted() const;

  private:
    mutable std::mutex mutex_;
    const Fault fault_;
    const int faults_;
    int served_ = 0;
    int waits_while_shut_ = 0;
    std::set<std::string> accepted_;
    bool sent_after_accepted_ = false;

  public:
    // Last, so that it stops answering before what its answers use goes.
    FakeLfasr fake;
};
