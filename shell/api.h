#pragma once

#include "transer_api.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Name of the credential file, opened relative to the working directory.
inline constexpr const char* credential_file_name = "result.txt";

// Hands one statement to the page; callable from any thread.
using RunStatement = std::function<void(const std::string& statement)>;
// Shows the open dialog and gives the chosen path, or nothing when cancelled.
using ChooseFile = std::function<std::optional<std::string>()>;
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
        MakeRequestApi make_request_api = make_service_request_api);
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

  private:
    struct JobInputs {
        std::string appid;
        std::string secret_key;
    };

    JobInputs record_target(const std::string& path);
    void run_job(const JobInputs& inputs, const std::string& path);
    void set_result(const std::string& text);

    const std::filesystem::path credential_file_;
    const RunStatement run_statement_;
    const ChooseFile choose_file_;
    const MakeRequestApi make_request_api_;

    // Guards the four fields; held only for short reads and writes.
    std::mutex fields_mutex_;
    std::string res;
    std::string target;
    std::string appid;
    std::string secret_key;

    // Keeps the saved file in step with the fields when saves overlap.
    std::mutex save_mutex_;
};
