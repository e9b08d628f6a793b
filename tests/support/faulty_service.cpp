/*
 * Builds a fake service whose calls in one chosen phase of a job fail with one chosen fault, up to
 * a set count, while every other call gets a good answer. The constructor scripts each endpoint of
 * `fake`; the handlers share a `faulting` lambda that counts faults under `mutex_` and hands back
 * the fault's reply until the count is spent. Uploads record accepted slice ids so that a resend
 * after acceptance is noted. `/merge` sets a flag that `/getProgress` reads. `waited()` reopens a
 * port that a refused fault shut.
 */
#include "faulty_service.h"

#include <memory>
#include <optional>

const char* phase_name(Phase phase) {
    switch (phase) {
    case Phase::polling:
        return "polling";
    case Phase::result:
        return "result";
    case Phase::merge:
        return "merge";
    // Any phase not named above falls to "slice".
    default:
        return "slice";
    }
}

const char* fault_name(Fault fault) {
    switch (fault) {
    case Fault::refused:
        return "refused connection";
    case Fault::reset:
        return "reset";
    case Fault::bad_gateway:
        return "502 with an HTML page";
    default:
        return "stall";
    }
}

FailureCause cause_today(Fault fault) {
    switch (fault) {
    case Fault::bad_gateway:
        return FailureCause::reply_malformed;
    case Fault::stall:
        return FailureCause::stalled;
    default:
        // Both `refused` and `reset` end up here.
        return FailureCause::service_unreachable;
    }
}

ScriptedReply fault_reply(Fault fault, Phase phase) {
    ScriptedReply reply;
    switch (fault) {
    case Fault::refused:
        // This one is hung up on; the tries after it find the port shut.
        reply.hang_up = true;
        reply.stop_listening = true;
        break;
    case Fault::reset:
        reply.reset = true;
        break;
    case Fault::bad_gateway:
        reply = bad_gateway_reply();
        break;
    case Fault::stall:
        reply = progress_reply(9);
        // A stall must outlast the deadline it meets: a slice waits 3000 ms against its 2000 ms
        // grace, and other calls wait 1000 ms against their 250 ms deadline.
        reply.delay = phase == Phase::slice ? slice_stall : call_stall;
        break;
    }
    return reply;
}

// The slice id of an upload, read from its multipart body.
std::string slice_id_of(const RecordedRequest& request) {
    for (const MultipartPart& part :
         parse_multipart(request.headers.at("content-type"), request.body))
        if (!part.header_lines.empty() &&
            part.header_lines.front().find("name=\"slice_id\"") != std::string::npos)
            return part.content;
    // An upload with no `slice_id` part yields the empty id.
    return "";
}

FaultyService::FaultyService(Phase phase, Fault fault, int faults)
    : fault_(fault), faults_(faults) {
    auto faulting = [this, phase] {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A shut port refuses the rest without the service hearing of them.
        if (served_ >= faults_ || (fault_ == Fault::refused && served_ > 0))
            return std::optional<ScriptedReply>();
        ++served_;
        return std::optional<ScriptedReply>(fault_reply(fault_, phase));
    };
    fake.script("/prepare", {ok_reply("task-b")});
    fake.on("/upload", [this, phase, faulting](const RecordedRequest& request) {
        const std::string id = slice_id_of(request);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // This check runs before any fault, so a resend of an accepted slice is noted even
            // when that resend is itself faulted.
            if (accepted_.count(id) != 0)
                sent_after_accepted_ = true;
        }
        // The slice "aaaaaaaaaa" is never faulted.
        if (phase == Phase::slice && id != "aaaaaaaaaa")
            if (std::optional<ScriptedReply> faulty = faulting())
                return *faulty;
        const std::lock_guard<std::mutex> lock(mutex_);
        accepted_.insert(id);
        return ok_reply("");
    });
    // The flag is held by `shared_ptr` because the copied lambdas of `/merge` and `/getProgress`
    // must see the same value.
    auto merged = std::make_shared<bool>(false);
    fake.on("/merge", [phase, faulting, merged](const RecordedRequest&) {
        if (phase == Phase::merge)
            if (std::optional<ScriptedReply> faulty = faulting())
                return *faulty;
        *merged = true;
        return ok_reply("");
    });
    auto polls = std::make_shared<int>(0);
    fake.on("/getProgress", [phase, faulting, polls, merged](const RecordedRequest&) {
        if (!*merged)
            return progress_reply(1);
        // The first poll after the merge always reports 4, so polling faults start at the second
        // poll.
        if (++*polls == 1)
            return progress_reply(4);
        if (phase == Phase::polling)
            if (std::optional<ScriptedReply> faulty = faulting())
                return *faulty;
        return progress_reply(9);
    });
    fake.on("/getResult", [phase, faulting](const RecordedRequest&) {
        if (phase == Phase::result)
            if (std::optional<ScriptedReply> faulty = faulting())
                return *faulty;
        return result_reply({"still ", "here"});
    });
}

void FaultyService::waited() {
    if (fake.listening())
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // With `faults` at 2, the port opens again on the second wait while it is shut.
    if (++waits_while_shut_ >= faults_)
        fake.listen_again();
}

bool FaultyService::sent_after_accepted() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_after_accepted_;
}
