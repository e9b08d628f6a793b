#include "api.h"
#include "console_log.h"

#include <exception>

namespace {

constexpr const char* job_failed_text = "音频解析错误，请重新上传";
constexpr const char* job_failed_log = "cuowu";

} // namespace

void API::start_transfer(const std::string& path) {
    const JobInputs inputs = record_target(path);
    if (inputs.appid.empty() || inputs.secret_key.empty()) {
        run_statement_("app.starterror()");
        return;
    }
    if (path.empty()) {
        run_statement_("app.openError();");
        return;
    }
    run_statement_("app.loading=true;");
    try {
        run_job(inputs, path);
    } catch (const std::exception&) {
        // The page only learns that the job broke; the cause stays here.
        run_statement_("app.starterror()");
    }
}

API::JobInputs API::record_target(const std::string& path) {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    target = path;
    return {appid, secret_key};
}

void API::run_job(const JobInputs& inputs, const std::string& path) {
    RequestApi request = make_request_api_(inputs.appid, inputs.secret_key, path);
    const JobOutcome outcome = request.all_api_request();
    if (outcome.kind != JobOutcome::Kind::completed) {
        log_line(job_failed_log);
        set_result(job_failed_text);
        run_statement_("app.setData();app.loading=false;app.transferError();");
        return;
    }
    set_result(request.finall_result(outcome.task_id));
    run_statement_("app.setData();app.loading=false;app.openSuccess();");
}

void API::set_result(const std::string& text) {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    res = text;
}
