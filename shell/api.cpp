#include "api.h"

#include "console_log.h"
#include "credential_file.h"

#include <stdexcept>
#include <utility>

namespace {

constexpr const char* open_file_log_label = "openFile:";
constexpr const char* stop_search_log = "停止采集---";
constexpr const char* saved_log = "saf";

} // namespace

RequestApi make_service_request_api(std::string appid, std::string secret_key,
                                    std::string upload_file_path) {
    return RequestApi(std::move(appid), std::move(secret_key), std::move(upload_file_path));
}

API::API(std::filesystem::path credential_file, RunStatement run_statement, ChooseFile choose_file,
         MakeRequestApi make_request_api)
    : credential_file_(std::move(credential_file)), run_statement_(std::move(run_statement)),
      choose_file_(std::move(choose_file)), make_request_api_(std::move(make_request_api)) {
    const Credentials loaded = load_credentials(credential_file_);
    appid = loaded.appid;
    secret_key = loaded.appsecret;
}

std::string API::return_data() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    return res;
}

void API::apiconfiguration(const std::string& new_appid, const std::string& new_appsecret) {
    const std::lock_guard<std::mutex> saving(save_mutex_);
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        appid = new_appid;
        secret_key = new_appsecret;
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
        run_statement_("app.openError();");
    run_statement_("app.loading=false;");
    log_line(stop_search_log);
}

std::string API::openFile() {
    const std::optional<std::string> chosen = choose_file_();
    log_line(std::string(open_file_log_label) + " " + chosen.value_or(""));
    if (!chosen)
        throw std::runtime_error("no file chosen");
    return *chosen;
}
