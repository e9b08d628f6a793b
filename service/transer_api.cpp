/*
 * Drives one transcription job against the remote service. Prepare announces the file length and
 * slice count and returns a task id; the slices are then uploaded from an open file, merged, and
 * polled for progress until the task reaches the finished status, and finall_result fetches the
 * text. Each call is signed with the app id, the secret key and a timestamp from clock_, posted
 * through the single HttpSession, decoded to UTF-8 and parsed as bounded JSON. Replies that amount
 * to no answer throw ServiceSilent, which `answered` retries as a patience function allows,
 * counting blips in progress_. Each stage updates progress_ for the optional observer, and
 * failing_ keeps the first failure cause, which is reported when the job ends.
 */
#include "transer_api.h"

#include "bounded_json.h"
#include "charset.h"
#include "console_log.h"
#include "file_handle.h"
#include "form_encoding.h"
#include "http_session.h"
#include "signing.h"
#include "transcript.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

// The API root used by the three-argument constructor.
const char* const lfasr_host = LFASR_HOST;

namespace {

using nlohmann::json;

// The system's current whole second, as std::time gives it.
std::chrono::system_clock::time_point now_to_the_second() {
    // std::time gives whole seconds, so timestamps made from this clock carry no fraction.
    return std::chrono::system_clock::from_time_t(std::time(nullptr));
}

std::string unix_time_text(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    return std::to_string(static_cast<long long>(seconds.count()));
}

std::int64_t audio_file_size(const std::string& path) {
    if (const std::optional<std::int64_t> size = file_size_of(path))
        return *size;
    throw std::runtime_error("cannot read the size of the audio file " + path);
}

// On Windows both slash kinds separate. A path that ends in a separator gives an empty name.
std::string last_path_component(const std::string& path) {
#ifdef _WIN32
    const auto separator = path.find_last_of("/\\");
#else
    const auto separator = path.find_last_of('/');
#endif
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string render(const json& reply) {
    // Invalid UTF-8 in a reply is replaced instead of throwing, so logging a reply cannot fail
    // because of its bytes.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Throws when the value is not an object or lacks the name. Callers rely on this rather than
// checking first.
const json& member(const json& object, const char* name) {
    if (!object.is_object() || !object.contains(name))
        throw std::runtime_error(std::string("reply lacks the member ") + name);
    return object.at(name);
}

std::string text_member(const json& object, const char* name) {
    const json& value = member(object, name);
    if (!value.is_string())
        throw std::runtime_error(std::string("reply member ") + name + " is not a text");
    return value.get<std::string>();
}

// Deeper nesting than any reply of the contract throws ReplyTooDeep, a malformed reply.
json parse_json(const std::string& text, const char* what) {
    try {
        return parse_bounded_json(text);
    } catch (const json::parse_error&) {
        throw std::runtime_error(std::string(what) + " is not JSON");
    }
}

// The id goes back in every later call; beyond these checks it is the service's own business.
std::string checked_task_id(const std::string& task_id) {
    // Bytes below 0x20 and DEL are rejected, as is any id longer than longest_task_id.
    const bool has_control = std::any_of(task_id.begin(), task_id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (task_id.size() > longest_task_id || has_control)
        throw std::runtime_error("the task id in the prepare reply is malformed");
    return task_id;
}

// Takes the first field with the name. A missing field is a programming error rather than a reply
// fault, hence logic_error.
const std::string& value_of(const ParameterSet& set, const std::string& name) {
    const auto field =
        std::find_if(set.begin(), set.end(), [&name](const auto& f) { return f.first == name; });
    if (field == set.end())
        throw std::logic_error("no field " + name + " in the parameter set");
    return field->second;
}

bool accepted(const json& reply) {
    // A missing ok throws. An ok that is not a number compares unequal to 0, so the call counts as
    // refused.
    return member(reply, "ok") == 0;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

OpenFile open_for_reading(const std::string& path) {
    OpenFile file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw std::runtime_error("cannot open the audio file " + path);
    return file;
}

// Leaves the file position at its end.
std::int64_t size_of_open(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0)
        throw std::runtime_error("cannot read the audio file");
    const off_t size = ::ftello(file);
    if (size < 0)
        throw std::runtime_error("cannot read the audio file");
    return static_cast<std::int64_t>(size);
}

struct AudioFile {
    std::shared_ptr<std::FILE> file;
    std::int64_t size;
};

AudioFile open_audio(const std::string& path) {
    OpenFile file = open_for_reading(path);
    const std::int64_t size = size_of_open(file.get());
    // Ownership moves to a shared_ptr with the same closer, so copies of AudioFile share one
    // handle that is closed once.
    return {std::shared_ptr<std::FILE>(file.release(), FileCloser()), size};
}

void sleep_for(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

// A gateway or a service saying it is not there now: no answer, whatever the
// body says. Other statuses are read as their body says, a page that is no
// JSON being no answer either.
constexpr long away_statuses[] = {502, 503, 504};

bool away_status(long status) {
    return std::find(std::begin(away_statuses), std::end(away_statuses), status) !=
           std::end(away_statuses);
}

// Only these two kinds become ServiceSilent in send. Every other failure is rethrown as it is.
bool no_answer(HttpFailure failure) {
    return failure == HttpFailure::unreachable || failure == HttpFailure::stalled;
}

std::chrono::system_clock::time_point now_exactly() {
    return std::chrono::system_clock::now();
}

// An oversized reply counts as a malformed one. Any kind not listed counts as the service being
// unreachable.
FailureCause cause_of(HttpFailure failure) {
    switch (failure) {
    case HttpFailure::stalled:
        return FailureCause::stalled;
    case HttpFailure::file_part:
        return FailureCause::file_unreadable;
    case HttpFailure::reply_too_large:
        return FailureCause::reply_malformed;
    default:
        return FailureCause::service_unreachable;
    }
}

} // namespace

// Counts like an odometer over a to z from the last character: "aaz" becomes "aba", and "zz" wraps
// to "aa" with no carry out.
std::string SliceIdGenerator::getNextSliceId() {
    std::string next = current_;
    for (auto position = next.size(); position-- > 0;) {
        if (next[position] != 'z') {
            ++next[position];
            break;
        }
        next[position] = 'a';
    }
    current_ = next;
    return next;
}

RequestApi::RequestApi(std::string appid, std::string secret_key, std::string upload_file_path)
    : RequestApi(std::move(appid), std::move(secret_key), std::move(upload_file_path), lfasr_host,
                 sleep_for) {}

// Timestamps start on the whole-second clock, and set_clock can replace it. The session is owned
// by this object alone.
RequestApi::RequestApi(std::string appid, std::string secret_key, std::string upload_file_path,
                       std::string api_root, Wait wait, HttpLimits limits, JobDeadlines deadlines)
    : appid(std::move(appid)), secret_key(std::move(secret_key)),
      upload_file_path(std::move(upload_file_path)), api_root_(std::move(api_root)),
      wait_(std::move(wait)), deadlines_(deadlines), clock_(now_to_the_second),
      session_(std::make_unique<HttpSession>(limits)) {}

RequestApi::RequestApi(RequestApi&&) noexcept = default;
RequestApi& RequestApi::operator=(RequestApi&&) noexcept = default;
RequestApi::~RequestApi() = default;

void RequestApi::set_observer(ProgressObserver observer) {
    observer_ = std::move(observer);
}

void RequestApi::set_clock(Clock clock) {
    clock_ = std::move(clock);
}

// Stored until the next job starts, which takes the values once in carry_over_blips.
void RequestApi::carry_blips(int count,
                             std::optional<std::chrono::system_clock::time_point> since) {
    carried_blips_ = count;
    carried_blips_since_ = since;
}

void RequestApi::carry_over_blips() {
    // Once: a job begun anew after the service answered, or the next job, starts from none.
    progress_.blips = std::exchange(carried_blips_, 0);
    progress_.blips_since = std::exchange(carried_blips_since_, std::nullopt);
}

// Resets all progress and failure state, then notes whether the file exists, using size 0 if it
// does not. The observer then sees the fresh job. Every job entry except poll_known_task starts
// here.
void RequestApi::begin_job() {
    progress_ = TransferProgress{};
    carry_over_blips();
    failing_ = FailureCause::none;
    const std::optional<std::int64_t> size = file_size_of(upload_file_path);
    file_there_at_start_ = size.has_value();
    progress_.bytes_total = size.value_or(0);
    report();
}

void RequestApi::set_file_check(FileCheck check) {
    file_check_ = std::move(check);
}

// Runs only when a file check was set. O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK
// keeps the open of a FIFO from blocking. A missing file is blamed as missing_file; any other open
// failure, or a refusal by the check, is blamed as file_changed. The checked handle and its fstat
// size are kept so that the upload sends exactly the file that was checked.
void RequestApi::check_file() {
    checked_file_.reset();
    if (!file_check_)
        return;
    const int fd = ::open(upload_file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        blame(FailureCause::missing_file);
        throw std::runtime_error("the audio file is not there");
    }
    std::FILE* const file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    // If fdopen fails, nothing owns the descriptor, so it is closed here.
    if (fd >= 0 && !file)
        ::close(fd);
    OpenFile opened(file);
    if (!opened || !file_check_(::fileno(opened.get()))) {
        blame(FailureCause::file_changed);
        throw std::runtime_error("the audio file is not the one the job was given");
    }
    struct stat info {};
    if (::fstat(::fileno(opened.get()), &info) != 0)
        throw std::runtime_error("cannot read the audio file");
    known_file_len_ = static_cast<std::int64_t>(info.st_size);
    progress_.bytes_total = *known_file_len_;
    checked_file_ = std::shared_ptr<std::FILE>(opened.release(), FileCloser());
}

void RequestApi::report() const {
    if (observer_)
        observer_(progress_);
}

// A value equal to the last one is skipped. So is any value arriving within byte_report_interval
// of the last report; a skipped value is never reported later.
void RequestApi::report_bytes_sent(std::int64_t bytes_sent) {
    if (bytes_sent == progress_.bytes_sent)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_byte_report_ < byte_report_interval)
        return;
    last_byte_report_ = now;
    progress_.bytes_sent = bytes_sent;
    report();
}

void RequestApi::end_job(FailureCause cause) {
    progress_.stage = TransferStage::ended;
    progress_.next_poll.reset();
    progress_.cause = cause;
    report();
}

// A failure that recorded no cause is reported as a malformed reply.
void RequestApi::end_failed_job() {
    end_job(failing_ == FailureCause::none ? FailureCause::reply_malformed : failing_);
}

// The first cause wins. Only rode_out puts back an earlier state after a silence it waits out.
void RequestApi::blame(FailureCause cause) {
    if (failing_ == FailureCause::none)
        failing_ = cause;
}

// Retries only on ServiceSilent, and only while the patience function allows; any other exception
// passes straight through. A success clears the silence counters.
template <typename Call> auto RequestApi::answered(Call call, Patience patience) {
    while (true) {
        // Saved so that a silence which is waited out does not leave its blame behind.
        const FailureCause before = failing_;
        try {
            auto result = call();
            heard_again();
            return result;
        } catch (const ServiceSilent&) {
            if (!rode_out(patience, before))
                throw;
        }
    }
}

// Counts the blip and asks the patience function with the running count. For example, a patience
// giving 5 s for counts 1 to 3 and nothing for 4 ends the call at the fourth silence in a row,
// keeping that silence's blame. Otherwise the earlier cause is restored, away_until is set and
// also moved into next_poll while a poll is pending, and the observer is told before the wait.
bool RequestApi::rode_out(Patience patience, FailureCause before) {
    const auto now = now_exactly();
    ++progress_.blips;
    if (!progress_.blips_since)
        progress_.blips_since = now;
    const std::optional<std::chrono::seconds> wait = patience(progress_.blips);
    if (!wait) {
        progress_.away_until.reset();
        return false;
    }
    failing_ = before;
    progress_.away_until = now + *wait;
    if (progress_.next_poll)
        progress_.next_poll = progress_.away_until;
    report();
    wait_(*wait);
    return true;
}

// Reports only when there was a silence to clear.
void RequestApi::heard_again() {
    if (progress_.blips == 0 && !progress_.away_until)
        return;
    progress_.blips = 0;
    progress_.blips_since.reset();
    progress_.away_until.reset();
    report();
}

// Every set starts with the app id, signature and timestamp, and the API-specific fields follow.
// An unknown apiname gives an empty set. A new timestamp is taken for each call, so retries are
// signed anew. The length comes from the checked or given length if there is one, and otherwise
// from the file's size, which throws if that cannot be read.
ParameterSet RequestApi::gene_params(const std::string& apiname, const std::string& taskid,
                                     const std::string& slice_id) const {
    const std::string ts = unix_time_text(clock_());
    const std::string signa = make_signa(appid, secret_key, ts);
    const std::int64_t file_len =
        known_file_len_ ? *known_file_len_ : audio_file_size(upload_file_path);
    const std::string file_name = last_path_component(upload_file_path);

    const ParameterSet signed_fields{{"app_id", appid}, {"signa", signa}, {"ts", ts}};
    ParameterSet set;
    auto with = [&](ParameterSet extra) {
        set = signed_fields;
        set.insert(set.end(), extra.begin(), extra.end());
    };
    if (apiname == api_prepare)
        with({{"file_len", std::to_string(file_len)},
              {"file_name", file_name},
              {"slice_num", std::to_string(slice_count(file_len))}});
    else if (apiname == api_upload)
        with({{"task_id", taskid}, {"slice_id", slice_id}});
    else if (apiname == api_merge)
        with({{"task_id", taskid}, {"file_name", file_name}});
    else if (apiname == api_get_progress || apiname == api_get_result)
        with({{"task_id", taskid}});
    return set;
}

// Any failure here is put on the file: it is missing_file if the file was absent at job start, and
// file_unreadable otherwise.
ParameterSet RequestApi::params_for(const std::string& apiname, const std::string& taskid,
                                    const std::string& slice_id) {
    try {
        return gene_params(apiname, taskid, slice_id);
    } catch (const std::exception&) {
        blame(file_there_at_start_ ? FailureCause::file_unreadable : FailureCause::missing_file);
        throw;
    }
}

HttpReply RequestApi::send(const std::string& url, const ParameterSet& data,
                           const std::vector<FilePart>& files,
                           const std::vector<std::string>& headers, std::size_t largest_reply) {
    try {
        // A call without files goes as an URL-encoded form under the call deadline. A call with
        // files goes as multipart under a deadline that for_slice derives from their total byte
        // count.
        if (files.empty())
            return session_->post_form(url, form_urlencode(data), headers, largest_reply,
                                       deadlines_.call);
        std::int64_t bytes = 0;
        for (const FilePart& file : files)
            bytes += file.size;
        SendProgress on_sent;
        if (observer_)
            on_sent = [this, before = progress_.bytes_sent](std::int64_t sent) {
                report_bytes_sent(before + sent);
            };
        return session_->post_multipart(url, data, files, headers, largest_reply,
                                        std::move(on_sent), deadlines_.for_slice(bytes));
    } catch (const std::exception& error) {
        // The session's last failure classifies the exception. Failures that got no answer become
        // ServiceSilent so that `answered` may retry them.
        const HttpFailure failure = session_->last_failure();
        blame(cause_of(failure));
        if (no_answer(failure))
            throw ServiceSilent(error.what());
        throw;
    }
}

std::string RequestApi::fetch(const std::string& apiname, const ParameterSet& data,
                              const std::vector<FilePart>& files,
                              const std::vector<std::string>& headers) {
    // Result replies get their own, larger cap because they carry the whole transcript.
    const std::size_t cap = apiname == api_get_result ? largest_result_reply : largest_call_reply;
    HttpReply reply = send(api_root_ + apiname, data, files, headers, cap);
    // The blame matters only if the silence is not waited out, because rode_out restores the
    // earlier cause otherwise.
    if (away_status(reply.status)) {
        blame(FailureCause::reply_malformed);
        throw ServiceSilent("HTTP status " + std::to_string(reply.status) + " from " + apiname);
    }
    return decode_to_utf8(std::move(reply.body), reply.content_type);
}

json RequestApi::post(const std::string& apiname, const ParameterSet& data,
                      const std::vector<FilePart>& files, const std::vector<std::string>& headers) {
    const std::string body = fetch(apiname, data, files, headers);
    try {
        return parse_bounded_json(body);
    } catch (const json::parse_error&) {
        // An empty body or a proxy's page is no answer of the service's.
        blame(FailureCause::reply_malformed);
        throw ServiceSilent(apiname + " reply is not JSON");
    }
}

// A refusal is logged and returned, not thrown. Each caller decides what a refusal means.
CallResult RequestApi::gene_request(const std::string& apiname, const ParameterSet& data,
                                    const std::vector<FilePart>& files,
                                    const std::vector<std::string>& headers) {
    json reply = post(apiname, data, files, headers);
    if (accepted(reply)) {
        log_line(apiname + " success:" + render(reply));
        return CallResult::accepted(std::move(reply));
    }
    log_line(apiname + " error:" + render(reply));
    return CallResult::refused();
}

std::string RequestApi::gene_request_result(const std::string& apiname, const ParameterSet& data,
                                            const std::vector<FilePart>& files,
                                            const std::vector<std::string>& headers) {
    // Cleared first so that a retried call never leaves the data or refusal flag of an earlier
    // attempt.
    result_data_.clear();
    result_refused_ = false;
    // A result may be many megabytes: one scan finds its ok and data, and the
    // data text is decoded within the body's own buffer, so it is never held twice.
    std::string body = fetch(apiname, data, files, headers);
    const ReplyHead head = [&] {
        try {
            return parse_reply_head(body);
        } catch (const ReplyNotJson&) {
            blame(FailureCause::reply_malformed);
            throw ServiceSilent(apiname + " reply is not JSON");
        }
    }();
    // A missing or non-object ok is a plain error and is not retried.
    if (!head.is_object || !head.ok)
        throw std::runtime_error("reply lacks the member ok");
    if (*head.ok != 0) {
        // A refused reply is parsed in full only to log it.
        log_line(apiname + " error:" + render(parse_json(body, "reply")));
        result_refused_ = true;
        return result_refused_text;
    }
    if (!head.has_data)
        throw std::runtime_error("reply lacks the member data");
    if (!head.data_is_text)
        throw std::runtime_error("reply member data is not a text");
    result_data_ = take_data_text(std::move(body), head);
    // The transcript is capped at largest_result_text bytes and most_result_sentences pieces.
    std::optional<std::string> transcript =
        extract_transcript_within(result_data_, largest_result_text, most_result_sentences);
    if (!transcript) {
        // Swapping with an empty string frees the buffer, which clear() would keep.
        std::string().swap(result_data_);
        blame(FailureCause::result_too_large);
        throw std::runtime_error("the result is too large to take");
    }
    log_line(apiname + " success:", *transcript);
    return std::move(*transcript);
}

CallResult RequestApi::prepare_request() {
    const ParameterSet fields = params_for(api_prepare);
    // The length is taken from the same field set that is sent, so the upload can check the file
    // against what the service was told.
    announced_file_len_ = std::stoll(value_of(fields, "file_len"));
    return gene_request(api_prepare, fields);
}

CallResult RequestApi::merge_request(const std::string& taskid) {
    return gene_request(api_merge, params_for(api_merge, taskid));
}

CallResult RequestApi::get_progress_request(const std::string& taskid) {
    return gene_request(api_get_progress, params_for(api_get_progress, taskid));
}

std::string RequestApi::get_result_request(const std::string& taskid) {
    return gene_request_result(api_get_result, params_for(api_get_result, taskid));
}

// With no announced length, the file's own size decides how much is sent.
void RequestApi::upload_request(const std::string& taskid, const std::string& upload_file_path) {
    if (!upload_slices(taskid, upload_file_path, std::nullopt))
        throw_refused_slice();
}

// slices_sent counts accepted slices, so adding 1 gives the 1-based number of the refused one.
void RequestApi::throw_refused_slice() {
    blame(FailureCause::slice_refused);
    throw std::runtime_error("the service refused slice " +
                             std::to_string(progress_.slices_sent + 1));
}

bool RequestApi::upload_slices(const std::string& taskid, const std::string& path,
                               std::optional<std::int64_t> announced_file_len,
                               std::int64_t first_slice) {
    // The checked handle is moved out and used once. A later upload in the same job opens the file
    // by path.
    const AudioFile audio = [&] {
        try {
            if (checked_file_)
                return AudioFile{std::move(checked_file_), *known_file_len_};
            return open_audio(path);
        } catch (const std::exception&) {
            blame(FailureCause::file_unreadable);
            throw;
        }
    }();
    const std::int64_t file_len = announced_file_len.value_or(audio.size);
    // A file longer than announced is sent only up to the announced length.
    if (audio.size < file_len) {
        blame(FailureCause::file_unreadable);
        throw std::runtime_error("the audio file is shorter than the preparation announced");
    }
    // Each slice streams from the file while it is sent: no copy of it is
    // held, and a file that shrinks under us fails its slice.
    std::FILE* const file = audio.file.get();
    progress_.stage = TransferStage::uploading;
    progress_.bytes_total = file_len;
    progress_.slices_total = slice_count(file_len);
    progress_.slices_sent = first_slice;
    // When resuming, bytes already sent are counted as first_slice whole pieces, capped at the
    // file length.
    progress_.bytes_sent = std::min(file_len, first_slice * file_piece_sice);
    report();
    // When resuming, the generator is seeded with lfasr::slice_id_at for the last accepted slice's
    // index, so the next id follows from there.
    SliceIdGenerator slice_ids = first_slice > 0
                                     ? SliceIdGenerator(lfasr::slice_id_at(first_slice - 1))
                                     : SliceIdGenerator();
    // A 1-based slice number, used in the log and in slices_sent.
    long long counter = first_slice + 1;
    for (std::int64_t offset = first_slice * file_piece_sice; offset < file_len;
         offset += file_piece_sice, ++counter) {
        // Only the last slice can be shorter than file_piece_sice; it takes whatever remains of
        // file_len.
        const std::int64_t size = std::min(file_piece_sice, file_len - offset);
        const std::string slice_id = slice_ids.getNextSliceId();
        // Sent again with the same id while it gets no answer.
        const CallResult result = answered(
            [&] {
                const ParameterSet fields = params_for(api_upload, taskid, slice_id);
                return gene_request(api_upload, fields,
                                    {FilePart{"content", "content", file, offset, size}});
            },
            slice_patience);
        // A refused slice stops the upload. Each caller decides whether that throws or starts the
        // job anew.
        if (result.failed())
            return false;
        log_line("upload slice " + std::to_string(counter) + " success");
        progress_.slices_sent = counter;
        progress_.bytes_sent = offset + size;
        report();
    }
    return true;
}

// Any exception ends the job with the kept failure cause and is then rethrown.
JobOutcome RequestApi::all_api_request() {
    begin_job();
    try {
        check_file();
        return ended_by(drive_job());
    } catch (const std::exception&) {
        end_failed_job();
        throw;
    }
}

// Only failed outcomes end the job here. A completed one stays open for finall_result, which ends
// it.
JobOutcome RequestApi::ended_by(JobOutcome outcome) {
    if (outcome.kind == JobOutcome::Kind::preparation_failed)
        end_job(FailureCause::prepare_refused);
    else if (outcome.kind == JobOutcome::Kind::task_failed)
        end_job(FailureCause::task_failed);
    return outcome;
}

JobOutcome RequestApi::drive_job() {
    // Prepare is retried on silence only when wait_for_service_ is set; otherwise the first
    // silence throws.
    const CallResult prepared = wait_for_service_
                                    ? answered([this] { return prepare_request(); }, poll_patience)
                                    : prepare_request();
    if (prepared.failed())
        return {JobOutcome::Kind::preparation_failed, {}};
    // The prepare reply's data must be a text and becomes the task id for every later call.
    const std::string task_id = checked_task_id(text_member(prepared.reply, "data"));
    progress_.task_id = task_id;

    if (!upload_slices(task_id, upload_file_path, announced_file_len_))
        throw_refused_slice();
    return merge_and_poll(task_id);
}

JobOutcome RequestApi::merge_and_poll(const std::string& task_id) {
    progress_.stage = TransferStage::merging;
    report();
    merge_checked(task_id); // a refused merge is only logged; polling tells the rest
    return poll_until_finished(task_id);
}

// After a silent merge has been waited out, a progress call checks whether the task is already
// merged. If it is, the merge is not sent again; if not, the merge is retried.
void RequestApi::merge_checked(const std::string& task_id) {
    while (true) {
        const FailureCause before = failing_;
        try {
            merge_request(task_id);
            heard_again();
            return;
        } catch (const ServiceSilent&) {
            if (!rode_out(poll_patience, before))
                throw;
        }
        // The progress call's answer is not the merge's: the merge's blips go on counting.
        const int blips = progress_.blips;
        const auto blips_since = progress_.blips_since;
        if (merged_already(task_id))
            return;
        // The successful progress call cleared the counters in heard_again, so the merge's counts
        // are put back.
        progress_.blips = blips;
        progress_.blips_since = blips_since;
    }
}

bool RequestApi::merged_already(const std::string& task_id) {
    const CallResult progress =
        answered([&] { return get_progress_request(task_id); }, poll_patience);
    if (progress.failed()) {
        blame(FailureCause::progress_refused);
        throw std::runtime_error("the service refused the progress call");
    }
    // A task error is for the polls to report.
    std::string data;
    const std::optional<double> status = progress_status(progress, data);
    // A task error counts as merged so that polling reports it. Otherwise the task counts as
    // merged once the status reaches lfasr::status_merged_from.
    return !status || *status >= lfasr::status_merged_from;
}

// When every slice was already accepted, a progress call checks whether the service still takes
// the task. Otherwise the missing slices are uploaded from slices_accepted onward. If the task is
// not taken up, the job restarts with a new prepare after begin_job and check_file run again; by
// then the carried blips have been used, so they are zero.
JobOutcome RequestApi::resume_upload(const std::string& task_id, std::int64_t file_len,
                                     std::int64_t slices_accepted) {
    begin_job();
    try {
        check_file();
        progress_.task_id = task_id;
        announced_file_len_ = file_len;
        const bool all_sent = slices_accepted >= slice_count(file_len);
        bool taken = false;
        if (all_sent) {
            progress_.stage = TransferStage::merging;
            progress_.bytes_sent = progress_.bytes_total = file_len;
            progress_.slices_sent = progress_.slices_total = slice_count(file_len);
            report();
            const CallResult progress =
                answered([&] { return get_progress_request(task_id); }, poll_patience);
            taken = !progress.failed();
        } else {
            taken = upload_slices(task_id, upload_file_path, file_len, slices_accepted);
        }
        JobOutcome outcome;
        if (taken) {
            outcome = merge_and_poll(task_id);
        } else {
            log_line("task " + task_id + " is not taken up again: starting anew");
            begin_job();
            check_file();
            outcome = drive_job();
        }
        return ended_by(outcome);
    } catch (const std::exception&) {
        end_failed_job();
        throw;
    }
}

// Polls a task whose upload is finished, without opening the file. Setting known_file_len_ lets
// the call parameters be built without reading the file's size.
JobOutcome RequestApi::poll_known_task(const std::string& task_id, std::int64_t file_len) {
    known_file_len_ = file_len;
    progress_ = TransferProgress{};
    carry_over_blips();
    failing_ = FailureCause::none;
    progress_.task_id = task_id;
    progress_.bytes_total = file_len;
    progress_.bytes_sent = file_len;
    progress_.slices_total = progress_.slices_sent = slice_count(file_len);
    try {
        JobOutcome outcome = poll_until_finished(task_id);
        if (outcome.kind == JobOutcome::Kind::task_failed)
            end_job(FailureCause::task_failed);
        return outcome;
    } catch (const std::exception&) {
        end_failed_job();
        throw;
    }
}

// Each poll is retried on silence through `answered`. A refused poll throws. No status ends with
// task_failed, and the finished status ends with completed. The deadline is measured on the steady
// clock from the start of polling and checked only after a poll, so at least one poll is made even
// when the deadline is zero.
JobOutcome RequestApi::poll_until_finished(const std::string& task_id) {
    progress_.stage = TransferStage::processing;
    progress_.next_poll = std::chrono::system_clock::now(); // the first call follows at once
    report();
    const auto polling_since = std::chrono::steady_clock::now();
    while (true) {
        const CallResult progress =
            answered([&] { return get_progress_request(task_id); }, poll_patience);
        if (progress.failed()) {
            blame(FailureCause::progress_refused);
            throw std::runtime_error("the service refused the progress call");
        }
        ++progress_.polls;
        std::string data;
        const std::optional<double> status = progress_status(progress, data);
        if (!status)
            return {JobOutcome::Kind::task_failed, {}};
        if (*status == task_finished_status) {
            progress_.next_poll.reset();
            report();
            log_line("task " + task_id + " finished");
            return {JobOutcome::Kind::completed, task_id};
        }
        // Set and reported before the wait so the observer knows when the next call comes.
        progress_.next_poll = std::chrono::system_clock::now() + poll_interval;
        report();
        log_line("The task " + task_id + " is in processing, task status: " + data);
        if (std::chrono::steady_clock::now() - polling_since >= deadlines_.polling) {
            blame(FailureCause::service_too_slow);
            throw std::runtime_error("the task did not finish within the polling deadline");
        }
        wait_(poll_interval);
    }
}

// An err_no outside the two no-error values logs the failure text and gives no status. Otherwise
// the data member holds JSON as text, whose status must be a number, and the members it keeps are
// stored in progress_.service.
std::optional<double> RequestApi::progress_status(const CallResult& progress, std::string& data) {
    const json& err_no = member(progress.reply, "err_no");
    if (err_no != progress_no_error && err_no != progress_still_no_error) {
        log_line("task error: " + text_member(progress.reply, "failed"));
        return std::nullopt;
    }
    data = text_member(progress.reply, "data");
    const json progress_data = parse_json(data, "progress data");
    const json& status = member(progress_data, "status");
    if (!status.is_number())
        throw std::runtime_error("progress status is not a number");
    progress_.service = kept_progress_members(progress_data);
    return status.get<double>();
}

// The fetch is retried on silence. A refusal is not thrown: the job ends with result_refused and
// result_refused_text is returned.
std::string RequestApi::finall_result(const std::string& taskid) {
    progress_.stage = TransferStage::fetching;
    progress_.next_poll.reset();
    report();
    try {
        std::string text = answered([&] { return get_result_request(taskid); }, poll_patience);
        end_job(result_refused_ ? FailureCause::result_refused : FailureCause::none);
        return text;
    } catch (const std::exception&) {
        end_failed_job();
        throw;
    }
}
