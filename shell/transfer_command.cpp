#include "api.h"
#include "console_log.h"
#include "file_handle.h"
#include "page_statements.h"

#include <exception>

namespace {

constexpr const char* job_failed_text = "音频解析错误，请重新上传";
constexpr const char* job_failed_log = "cuowu";

} // namespace

void API::start_transfer(const std::string& path) {
    const JobInputs inputs = begin_transfer(path);
    if (inputs.appid.empty() || inputs.secret_key.empty()) {
        refuse_transfer(inputs.job_id, FailureCause::missing_credentials, start_error_statement);
        return;
    }
    if (path.empty()) {
        refuse_transfer(inputs.job_id, FailureCause::missing_file, open_error_statement);
        return;
    }
    run_statement_(busy_statement);
    try {
        run_job(inputs, path);
    } catch (const std::exception&) {
        // The page only learns that the job broke; its record keeps the cause.
        end_job(inputs.job_id, JobRecord::Outcome::failed);
        run_statement_(start_error_statement);
    }
}

API::JobInputs API::begin_transfer(const std::string& path) {
    const std::int64_t bytes = file_size_of(path).value_or(0);
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    target = path;
    return {appid, secret_key, jobs_.add(path, bytes, now)};
}

void API::refuse_transfer(long long job_id, FailureCause cause, const std::string& statement) {
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        jobs_.refuse(job_id, cause);
    }
    run_statement_(statement);
}

void API::run_job(const JobInputs& inputs, const std::string& path) {
    RequestApi request = make_request_api_(inputs.appid, inputs.secret_key, path);
    request.set_observer([this, id = inputs.job_id](const TransferProgress& progress) {
        note_progress(id, progress);
    });
    const JobOutcome outcome = request.all_api_request();
    if (outcome.kind != JobOutcome::Kind::completed) {
        log_line(job_failed_log);
        end_job(inputs.job_id, JobRecord::Outcome::failed, job_failed_text);
        run_statement_(transfer_failed_statement);
        return;
    }
    std::string text = request.finall_result(outcome.task_id);
    end_job(inputs.job_id, JobRecord::Outcome::completed, std::move(text),
            request.take_result_data());
    run_statement_(transfer_done_statement);
}

void API::note_progress(long long job_id, const TransferProgress& progress) {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    jobs_.update(job_id, progress);
}

void API::end_job(long long job_id, JobRecord::Outcome outcome, std::optional<std::string> text,
                  std::string result_data) {
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    if (text)
        res = *text;
    jobs_.finish(job_id, outcome, std::move(text), std::move(result_data), now);
}
