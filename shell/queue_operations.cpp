// Many files at once: the open dialog that takes several, and the queue that
// runs their jobs one after another.
#include "api.h"
#include "console_log.h"
#include "job_journal.h"
#include "library_records.h"

#include <exception>
#include <stdexcept>

namespace {

using nlohmann::json;

// One enqueue call takes at most this many files.
constexpr std::size_t most_queued_at_once = 1000;
// A page of the queue's list holds at most this many jobs.
constexpr long long longest_queue_page = 200;
constexpr long long default_queue_page = 50;

constexpr const char* open_files_log_label = "openFiles:";

std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The paths of an enqueue call: a JSON array of 1 to most_queued_at_once non-empty texts.
std::vector<std::string> queued_paths(const std::string& text) {
    const json given = json::parse(text, nullptr, false);
    if (!given.is_array() || given.empty() || given.size() > most_queued_at_once)
        throw std::invalid_argument("not a list of 1 to 1000 paths");
    std::vector<std::string> paths;
    paths.reserve(given.size());
    for (const json& path : given) {
        if (!path.is_string() || path.get_ref<const std::string&>().empty())
            throw std::invalid_argument("a path that is no text");
        paths.push_back(path.get<std::string>());
    }
    return paths;
}

json queued_json(const QueuedJob& job) {
    return {{"id", job.id},
            {"file", std::filesystem::path(job.path).filename().string()},
            {"path", job.path},
            {"bytes", job.bytes},
            {"created", job.created_ms},
            {"stage", stage_name(TransferStage::queued)}};
}

} // namespace

std::string API::openFiles() {
    const std::optional<std::vector<std::string>> chosen =
        choose_files_ ? choose_files_() : std::nullopt;
    std::string listed = chosen ? json_text(*chosen) : std::string();
    log_line(std::string(open_files_log_label) + " " + listed);
    if (!chosen || chosen->empty())
        throw std::runtime_error("no file chosen");
    return listed;
}

std::string API::enqueue(const std::string& paths) {
    const std::vector<std::string> files = queued_paths(paths);
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        if (appid.empty() || secret_key.empty())
            throw std::runtime_error("no credentials to run the queue with");
    }
    std::vector<FileToQueue> to_queue;
    to_queue.reserve(files.size());
    for (const std::string& path : files)
        to_queue.push_back({path, snapshot_of(std::filesystem::path(path))});
    const std::int64_t created = epoch_ms(Clock::now());
    const std::vector<long long> ids = library_->enqueue_jobs(to_queue, created);
    std::vector<QueuedJob> queued;
    queued.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<FileSnapshot>& file = to_queue[i].file;
        queued.push_back({ids[i], files[i], file ? file->bytes : 0, created, file});
    }
    queue_.add(std::move(queued));
    return json_text(ids);
}

std::string API::queue_list(const std::string& offset, const std::string& limit) {
    const long long from = offset.empty() ? 0 : decimal_argument(offset);
    const long long count =
        limit.empty() ? default_queue_page : std::min(decimal_argument(limit), longest_queue_page);
    const QueuePage page =
        queue_.waiting(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    json jobs = json::array();
    for (const QueuedJob& job : page.jobs)
        jobs.push_back(queued_json(job));
    return json_text({{"total", page.total}, {"jobs", std::move(jobs)}});
}

void API::run_queued(const QueuedJob& queued) {
    const long long id = queued.id;
    const auto now = Clock::now();
    // The file is the one queued, or the job fails before any call.
    const std::optional<FileSnapshot>& file = queued.file;
    journal([&](JobLibrary& library) { library.restart_job(id, file, epoch_ms(now)); });
    Credentials credentials;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        jobs_.add(id, queued.path, file ? file->bytes : queued.bytes, now);
        jobs_.mark_queued(id);
        credentials = {appid, secret_key};
    }
    tell_job_changed(id);
    if (credentials.appid.empty() || credentials.appsecret.empty()) {
        end_with_cause(id, FailureCause::missing_credentials);
        return;
    }
    try {
        RequestApi request = observed_request(id, credentials, queued.path);
        request.set_file_check([file](int fd) { return fd_matches(fd, file); });
        // Nobody waits at the window for a queued job: a service not yet listening is waited for.
        request.wait_for_service(true);
        conclude(id, request, request.all_api_request());
    } catch (const std::exception&) {
        // The record keeps the cause; the page reads it through transfer_status.
        end_job(id, JobRecord::Outcome::failed);
    }
}
