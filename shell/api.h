#pragma once

#include "job_registry.h"
#include "transer_api.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Hands one statement to the page; callable from any thread.
using RunStatement = std::function<void(const std::string& statement)>;
// Shows the open dialog and gives the chosen path, or nothing when cancelled.
using ChooseFile = std::function<std::optional<std::string>()>;
// Shows the save dialog in `folder` with `file_name` filled in and gives the
// chosen path, or nothing when cancelled.
using ChooseSavePath = std::function<std::optional<std::string>(const std::string& folder,
                                                                const std::string& file_name)>;
// Builds the client of one job from copies of the credentials and the path.
using MakeRequestApi = std::function<RequestApi(std::string appid, std::string secret_key,
                                                std::string upload_file_path)>;

// Talks to the real service at lfasr_host.
RequestApi make_service_request_api(std::string appid, std::string secret_key,
                                    std::string upload_file_path);

// The bridge object the page calls. Every operation may run on any thread and
// overlap with the others.
class API {
  public:
    API(std::filesystem::path credential_file, RunStatement run_statement, ChooseFile choose_file,
        MakeRequestApi make_request_api = make_service_request_api,
        ChooseSavePath choose_save_path = {});
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    void start_transfer(const std::string& path);
    std::string return_data();
    // Throws std::runtime_error when the file cannot be saved; the new
    // credentials are kept in the bridge all the same.
    void apiconfiguration(const std::string& appid, const std::string& appsecret);
    void stop_search();
    // Throws std::runtime_error when the dialog is cancelled.
    std::string openFile();

    // The operations below throw std::invalid_argument for an id this run
    // never gave (a decimal text), a format they do not know or a result
    // that has nothing to give in it.

    // {"now": MS, "jobs": [...]}: the newest jobs of this run.
    std::string transfer_status();
    // {"sentences": [...]} of one job when their texts make up its text, else
    // {"text": T, "sentences": []}: the text never travels twice.
    std::string transfer_result(const std::string& id);
    // {"appid": A, "has_secret": B, "source": "file" | "page" | "none"}; never the secret.
    std::string credential_state();
    // Writes a completed job's result as "txt", "srt" or "vtt" where the save
    // dialog says and gives that path; nothing when the dialog is cancelled.
    // Throws std::runtime_error when the file cannot be written.
    std::optional<std::string> save_result(const std::string& id, const std::string& format);
    // True while some transfer has started and not yet ended.
    bool transfer_running();

  private:
    struct JobInputs {
        std::string appid;
        std::string secret_key;
        long long job_id = 0;
    };

    JobInputs begin_transfer(const std::string& path);
    void refuse_transfer(long long job_id, FailureCause cause, const std::string& statement);
    void run_job(const JobInputs& inputs, const std::string& path);
    void note_progress(long long job_id, const TransferProgress& progress);
    // Ends a job's record; a text, when given, becomes the result text with it.
    void end_job(long long job_id, JobRecord::Outcome outcome,
                 std::optional<std::string> text = std::nullopt, std::string result_data = {});
    JobRecord job_record(const std::string& id);

    const std::filesystem::path credential_file_;
    const RunStatement run_statement_;
    const ChooseFile choose_file_;
    const MakeRequestApi make_request_api_;
    const ChooseSavePath choose_save_path_;

    // Guards the four fields and the jobs; held only for short reads and writes.
    std::mutex fields_mutex_;
    std::string res;
    std::string target;
    std::string appid;
    std::string secret_key;
    // Where the credentials came from: "file", "page" (this run) or "none".
    const char* credential_source_ = "none";
    JobRegistry jobs_;

    // Keeps the saved file in step with the fields when saves overlap.
    std::mutex save_mutex_;
};
