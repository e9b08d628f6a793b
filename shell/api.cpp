#include "api.h"

#include "console_log.h"
#include "credential_file.h"
#include "file_handle.h"
#include "library_records.h"
#include "page_statements.h"
#include "result_formats.h"
#include "sentence_columns.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* open_file_log_label = "openFile:";
constexpr const char* stop_search_log = "停止采集---";
constexpr const char* saved_log = "saf";
// How often the library is asked whether another program wrote to it: a job
// of the command line reaches the page well within a second.
constexpr std::chrono::milliseconds library_look_interval{400};

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's bytes for a completed result in one of the formats.
std::string rendered_result(const JobRecord& job, SpeakerNames speakers,
                            const std::string& format) {
    const ExportSource source{std::filesystem::path(job.path).filename().string(),
                              job.progress.task_id, job.result->text(), job.result->sentences(),
                              std::move(speakers)};
    std::optional<std::string> bytes = render_export(source, format);
    if (!bytes)
        throw std::invalid_argument("the result has no sentences");
    return std::move(*bytes);
}

// The library beside the credential file; one in memory where that folder takes none.
std::unique_ptr<JobLibrary> open_job_library(const std::filesystem::path& credential_file) {
    try {
        return std::make_unique<JobLibrary>(credential_file.parent_path() / library_file_name);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "job library: %s\n", error.what());
        return JobLibrary::in_memory();
    }
}

} // namespace

RequestApi make_service_request_api(std::string appid, std::string secret_key,
                                    std::string upload_file_path) {
    return RequestApi(std::move(appid), std::move(secret_key), std::move(upload_file_path));
}

API::API(std::filesystem::path credential_file, RunStatement run_statement, ChooseFile choose_file,
         MakeRequestApi make_request_api, ChooseSavePath choose_save_path, ChooseFiles choose_files,
         std::string page_language, JobChanged job_changed)
    : credential_file_(std::move(credential_file)), run_statement_(std::move(run_statement)),
      choose_file_(std::move(choose_file)), make_request_api_(std::move(make_request_api)),
      choose_save_path_(std::move(choose_save_path)), choose_files_(std::move(choose_files)),
      page_language_(std::move(page_language)), job_changed_(std::move(job_changed)),
      library_(open_job_library(credential_file_)),
      audio_gate_(random_audio_token(), [this](long long job_id) { return library_file(job_id); }) {
    const Credentials loaded = load_credentials(credential_file_);
    appid = loaded.appid;
    secret_key = loaded.appsecret;
    if (!appid.empty() || !secret_key.empty())
        credential_source_ = "file";
    if (job_changed_)
        library_watch_ = std::make_unique<ChangeWatch>(
            library_look_interval, [this] { return library_->data_version(); },
            [this] { job_changed_(0); });
}

void API::tell_job_changed(long long id) {
    if (job_changed_)
        job_changed_(id);
}

std::string API::return_data() {
    const std::shared_ptr<const HeldResult> result = current_result();
    return result ? result->text() : std::string();
}

std::shared_ptr<const HeldResult> API::current_result() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    return res;
}

void API::apiconfiguration(const std::string& new_appid, const std::string& new_appsecret) {
    const std::lock_guard<std::mutex> saving(save_mutex_);
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        appid = new_appid;
        secret_key = new_appsecret;
        credential_source_ = appid.empty() && secret_key.empty() ? "none" : "page";
    }
    save_credentials(credential_file_, {new_appid, new_appsecret});
    log_line(saved_log);
}

void API::stop_search() {
    bool no_target = false;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        no_target = target.empty();
    }
    if (no_target)
        run_statement_(open_error_statement);
    run_statement_(idle_statement);
    log_line(stop_search_log);
}

std::string API::openFile() {
    const std::optional<std::string> chosen = choose_file_();
    log_line(std::string(open_file_log_label) + " " + chosen.value_or(""));
    if (!chosen)
        throw std::runtime_error("no file chosen");
    return *chosen;
}

std::string API::transfer_status() {
    const auto now = Clock::now();
    nlohmann::json status;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        status = jobs_.status(now);
    }
    return json_text(status);
}

std::string API::transfer_result(const std::string& id) {
    std::string text;
    JsonOut out(text, JsonOut::Into::plain);
    write_transfer_result(id, out);
    return text;
}

void API::write_transfer_result(const std::string& id, JsonOut& out) {
    const JobRecord job = any_job_record(id);
    const HeldResult none;
    const HeldResult& result = job.result ? *job.result : none;
    out.put("{");
    write_result_members(out, result);
    out.put("}");
}

std::string API::credential_state() {
    nlohmann::json state;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        state = {
            {"appid", appid}, {"has_secret", !secret_key.empty()}, {"source", credential_source_}};
    }
    return json_text(state);
}

std::optional<std::string> API::save_result(const std::string& id, const std::string& format) {
    const JobRecord job = any_job_record(id);
    if (job.outcome != JobRecord::Outcome::completed || !job.result ||
        job.progress.cause != FailureCause::none)
        throw std::invalid_argument("job " + id + " has no result to save");
    const std::string bytes = rendered_result(job, library_->speaker_names(job.id), format);
    const std::filesystem::path audio(job.path);
    std::optional<std::string> chosen =
        choose_save_path_
            ? choose_save_path_(audio.parent_path().string(), audio.stem().string() + "." + format)
            : std::nullopt;
    if (chosen)
        replace_file(*chosen, bytes, user_file_mode(*chosen)); // as the user's umask would have it
    return chosen;
}

bool API::transfer_running() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    return jobs_.any_running();
}
