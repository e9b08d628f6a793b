#include "recognition_job.h"

#include "console_log.h"
#include "lfasr_contract.h"

#include <nlohmann/json.hpp>

namespace ruvasto_service {

namespace {

// Clients read this err_no as "no error", so an engine's failure must never carry it.
Verdict engine_refusal(const Recognition& recognition) {
    if (recognition.err_no == lfasr::progress_still_no_error)
        return {err_engine_fault, recognition.failed};
    return {recognition.err_no, recognition.failed};
}

void run_engine(TaskStore& store, const Engine& engine, const std::string& task_id,
                const StopFlag& stop) {
    const auto progress = [&](int status, double done) { store.set_status(task_id, status, done); };
    const Recognition recognition = engine(store.audio_path(task_id), progress, stop);
    if (recognition.err_no != 0) {
        store.fail(task_id, engine_refusal(recognition));
        log_line("task " + task_id + " failed: " + recognition.failed);
        return;
    }
    if (!store.finish(task_id, render_result(recognition.sentences)))
        return;
    log_line("task " + task_id + " finished with " + std::to_string(recognition.sentences.size()) +
             " sentences");
}

} // namespace

std::string render_result(const std::vector<Sentence>& sentences) {
    auto array = nlohmann::json::array();
    for (const auto& sentence : sentences) {
        // Keys sort as bg, ed, onebest, speaker: onebest is never the last member.
        array.push_back({{"bg", std::to_string(sentence.bg_ms)},
                         {"ed", std::to_string(sentence.ed_ms)},
                         {"onebest", sentence.onebest},
                         {"speaker", "0"}});
    }
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void recognise_task(TaskStore& store, const Engine& engine, const std::string& task_id,
                    const StopFlag& stop) {
    // A task not started before the stop stays queued for the next start.
    if (stop)
        return;
    // States a full disk held back go out as soon as one can be written again.
    store.save_pending();
    if (!store.start(task_id))
        return;
    try {
        run_engine(store, engine, task_id, stop);
    } catch (const RecognitionStopped&) {
        store.queue_again(task_id);
        log_line("task " + task_id + " stopped; it runs again at the next start");
    } catch (const std::exception& e) {
        log_line("task " + task_id + " failed in recognition: " + e.what());
        store.fail(task_id, {err_engine_fault, "recognition failed inside the service"});
    }
}

} // namespace ruvasto_service
