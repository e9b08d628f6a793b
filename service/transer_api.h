#pragma once

#include "client_limits.h"
#include "http_session.h"
#include "lfasr_contract.h"
#include "service_blips.h"
#include "transfer_progress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The API root every call's address starts with; compiled in from LFASR_HOST.
extern const char* const lfasr_host;

inline constexpr const char* api_prepare = lfasr::endpoint_prepare;
inline constexpr const char* api_upload = lfasr::endpoint_upload;
inline constexpr const char* api_merge = lfasr::endpoint_merge;
inline constexpr const char* api_get_progress = lfasr::endpoint_get_progress;
inline constexpr const char* api_get_result = lfasr::endpoint_get_result;

// Slice size of the upload: 10 MiB.
inline constexpr std::int64_t file_piece_sice = lfasr::slice_bytes;

inline constexpr std::chrono::seconds poll_interval{10};

inline constexpr int progress_no_error = lfasr::progress_no_error;
inline constexpr int progress_still_no_error = lfasr::progress_still_no_error;
inline constexpr int task_finished_status = lfasr::status_finished;

// Result text of a refused result call.
inline constexpr const char* result_refused_text = "音频文件解析错误";

// An ordered list of form fields: name, text value.
using ParameterSet = TextFields;

using lfasr::slice_count;

// The marker of a refused call.
inline constexpr int call_failed = 404;

// Either an accepted reply (its "ok" is 0) or the call-failed marker.
struct CallResult {
    nlohmann::json reply;
    int marker = 0;

    static CallResult accepted(nlohmann::json reply) { return {std::move(reply), 0}; }
    static CallResult refused() { return {nullptr, call_failed}; }
    bool failed() const { return marker == call_failed; }
};

struct JobOutcome {
    enum class Kind { completed, preparation_failed, task_failed };
    Kind kind;
    std::string task_id; // set when completed
};

// Hands out the ten-letter slice ids "aaaaaaaaaa", "aaaaaaaaab", ... in odometer order.
class SliceIdGenerator {
  public:
    SliceIdGenerator() = default;
    // Continues after a given id, so that distant stretches can be checked.
    explicit SliceIdGenerator(std::string last_id) : current_(std::move(last_id)) {}

    std::string getNextSliceId();

  private:
    std::string current_ = "aaaaaaaaa`";
};

// The client of one transcription job. Not shared between threads: every
// operation blocks the calling thread. Failures other than a refusal by the
// service throw std::runtime_error; the observer hears the cause first.
class RequestApi {
  public:
    using Wait = std::function<void(std::chrono::seconds)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RequestApi(std::string appid, std::string secret_key, std::string upload_file_path);
    // For tests: another API root, another way to wait between polls, other limits.
    RequestApi(std::string appid, std::string secret_key, std::string upload_file_path,
               std::string api_root, Wait wait,
               HttpLimits limits = {connect_timeout, stall_timeout}, JobDeadlines deadlines = {});
    RequestApi(const RequestApi&) = delete;
    RequestApi& operator=(const RequestApi&) = delete;
    RequestApi(RequestApi&&) noexcept;
    RequestApi& operator=(RequestApi&&) noexcept;
    ~RequestApi();

    // Told of every step of the job: preparing, uploading (bytes and slices
    // rising), merging, processing (once per poll), fetching, ended. Runs on
    // the job's thread and changes no call.
    void set_observer(ProgressObserver observer);
    // For tests: where the timestamp of each parameter set comes from.
    void set_clock(Clock clock);
    // A preparation with no answer waits for the service as a progress call
    // does, instead of ending the job: for jobs nobody is watching start.
    void wait_for_service(bool wait) { wait_for_service_ = wait; }
    // A job taken up again keeps counting the blips its journal holds; they go to the next
    // job begun alone.
    void carry_blips(int count, std::optional<std::chrono::system_clock::time_point> since);
    // Whether the file open at the descriptor is the one the job was given.
    // With a check, all_api_request opens the file (not following a symlink)
    // before any call and uploads from that same descriptor; a file the check
    // refuses ends the job as file_changed with nothing sent.
    using FileCheck = std::function<bool(int fd)>;
    void set_file_check(FileCheck check);
    // The raw data text of the last accepted result reply; empty otherwise.
    const std::string& result_data() const { return result_data_; }
    // Hands the raw data text over, leaving none behind.
    std::string take_result_data() { return std::move(result_data_); }

    ParameterSet gene_params(const std::string& apiname, const std::string& taskid = {},
                             const std::string& slice_id = {}) const;

    CallResult gene_request(const std::string& apiname, const ParameterSet& data,
                            const std::vector<FilePart>& files = {},
                            const std::vector<std::string>& headers = {});
    std::string gene_request_result(const std::string& apiname, const ParameterSet& data,
                                    const std::vector<FilePart>& files = {},
                                    const std::vector<std::string>& headers = {});

    CallResult prepare_request();
    CallResult merge_request(const std::string& taskid);
    CallResult get_progress_request(const std::string& taskid);
    std::string get_result_request(const std::string& taskid);

    // Sends the whole file in slices; throws when a slice is refused or the file
    // cannot be read. The file is closed on every way out.
    void upload_request(const std::string& taskid, const std::string& upload_file_path);

    // Prepares, uploads, merges and polls until the task is finished, or until
    // the polling deadline has passed (service_too_slow). The upload
    // sends the file_len bytes the preparation announced: bytes appended later
    // are left out, and a file by then shorter fails before any slice.
    JobOutcome all_api_request();
    std::string finall_result(const std::string& taskid);
    // Takes up a task whose merge was sent before: polls it until finished, as
    // all_api_request does, with the file's size as it was then, so that no
    // call reads the file.
    JobOutcome poll_known_task(const std::string& task_id, std::int64_t file_len);
    // Takes up a task whose upload was cut: sends its file_len bytes on from
    // the first slice not accepted, the slice ids going on from there, then
    // merges and polls as all_api_request does. A service that refuses the
    // task or a slice gets the whole job again, from the preparation.
    JobOutcome resume_upload(const std::string& task_id, std::int64_t file_len,
                             std::int64_t slices_accepted);

  private:
    // The reply body as UTF-8 text.
    std::string fetch(const std::string& apiname, const ParameterSet& data,
                      const std::vector<FilePart>& files, const std::vector<std::string>& headers);
    nlohmann::json post(const std::string& apiname, const ParameterSet& data,
                        const std::vector<FilePart>& files,
                        const std::vector<std::string>& headers);
    HttpReply send(const std::string& url, const ParameterSet& data,
                   const std::vector<FilePart>& files, const std::vector<std::string>& headers,
                   std::size_t largest_reply);
    ParameterSet params_for(const std::string& apiname, const std::string& taskid = {},
                            const std::string& slice_id = {});
    // False when a slice was refused; nothing is sent after it.
    bool upload_slices(const std::string& taskid, const std::string& path,
                       std::optional<std::int64_t> announced_file_len,
                       std::int64_t first_slice = 0);
    void throw_refused_slice();
    JobOutcome drive_job();
    JobOutcome merge_and_poll(const std::string& task_id);
    // Merges; a merge with no answer is checked with a progress call, and
    // sent again only to a task still waiting for it.
    void merge_checked(const std::string& task_id);
    bool merged_already(const std::string& task_id);
    // The status of an accepted progress reply; nothing for a task error, logged.
    std::optional<double> progress_status(const CallResult& progress, std::string& data);

    using Patience = std::optional<std::chrono::seconds> (*)(int blips);
    // The result of `call`, tried again while it gets no answer and `patience` allows.
    template <typename Call> auto answered(Call call, Patience patience);
    // Counts a blip and waits for the next try: false when patience gives up,
    // the job's cause then that of the blip. `before` is the cause named before the call.
    bool rode_out(Patience patience, FailureCause before);
    void heard_again();
    void carry_over_blips();
    JobOutcome poll_until_finished(const std::string& task_id);

    void begin_job();
    // Opens and checks the file when a check was set; throws when it fails.
    void check_file();
    void report() const;
    void report_bytes_sent(std::int64_t bytes_sent);
    void end_job(FailureCause cause);
    // Ends the job as a refused preparation or a failed task ends it, and gives the outcome on.
    JobOutcome ended_by(JobOutcome outcome);
    // Ends the job as the failing step named it; a step nobody named read a bad reply.
    void end_failed_job();
    // Names why the job is failing, unless a deeper step has named it already.
    void blame(FailureCause cause);

    std::string appid;
    std::string secret_key;
    std::string upload_file_path;
    std::string api_root_;
    Wait wait_;
    JobDeadlines deadlines_;
    Clock clock_;
    std::unique_ptr<HttpSession> session_;

    ProgressObserver observer_;
    TransferProgress progress_;
    bool file_there_at_start_ = true;
    std::chrono::steady_clock::time_point last_byte_report_;
    FailureCause failing_ = FailureCause::none;
    std::string result_data_;
    bool result_refused_ = false;
    // The file_len of the last preparation, as sent.
    std::optional<std::int64_t> announced_file_len_;
    // The file's size given by poll_known_task, in place of reading it.
    std::optional<std::int64_t> known_file_len_;
    bool wait_for_service_ = false;
    int carried_blips_ = 0;
    std::optional<std::chrono::system_clock::time_point> carried_blips_since_;
    FileCheck file_check_;
    // The checked file, which the upload reads.
    std::shared_ptr<std::FILE> checked_file_;
};
