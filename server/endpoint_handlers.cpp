/*
 * Turns the form fields of each endpoint call into a JSON reply. Every handler first runs
 * check_caller, which checks that all fields are UTF-8, that the app id is the served one, that ts
 * is within the tolerance of the clock and that signa matches. Calls bound to a task then go
 * through find_task, which also requires the task to belong to the served app id. Uploads are
 * split into begin_upload, which opens a slice writer in the store, and finish_upload, which
 * commits it, so the slice bytes can be streamed in between. Refusals are logged under the
 * endpoint's name and answered with ok -1; accepted calls are answered with ok 0.
 */
#include "endpoint_handlers.h"

#include "console_log.h"
#include "lfasr_contract.h"
#include "signing.h"

namespace ruvasto_service {

namespace {

// Long enough for any size up to 2 GiB, short enough never to overflow.
constexpr std::size_t most_count_digits = 18;

std::optional<std::string> field(const FormFields& fields, const char* name) {
    const auto found = fields.find(name);
    if (found == fields.end())
        return std::nullopt;
    return found->second;
}

// Every name and value is checked, so one bad byte in an unrelated field refuses the whole call;
// the name goes through quoted_for_log before it reaches the message.
Verdict check_text(const FormFields& fields) {
    for (const auto& [name, value] : fields)
        if (!is_utf8(name) || !is_utf8(value))
            return {err_field_not_utf8, "the field " + quoted_for_log(name) + " is not UTF-8"};
    return Verdict::accepted();
}

// Accepts only lowercase ASCII letters, exactly lfasr::slice_id_length of them; an uppercase
// letter, a digit or a wrong length refuses.
bool is_slice_id(const std::string& text) {
    if (text.size() != static_cast<std::size_t>(lfasr::slice_id_length))
        return false;
    for (char letter : text)
        if (letter < 'a' || letter > 'z')
            return false;
    return true;
}

// Shared by find_upload_task, which refuses a plain field named content because the slice must
// arrive as a file part, and by upload_without_slice.
const Verdict slice_not_file_part{err_slice_not_file_part,
                                  "the slice must be a file part named content"};

// Digits only, with no sign or spaces; empty text or text longer than most_count_digits gives
// nullopt. Eighteen digits stay below 10^18, under the int64 maximum of about 9.2e18, so value
// cannot overflow. Example: "300" gives ((0*10+3)*10+0)*10+0 = 300.
std::optional<std::int64_t> parse_count(const std::string& text) {
    if (text.empty() || text.size() > most_count_digits)
        return std::nullopt;
    std::int64_t value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        value = value * 10 + (digit - '0');
    }
    return value;
}

Verdict missing(const char* name) {
    return {err_bad_field, std::string("no field ") + name};
}

// Logging happens here, so every refusal leaves a log line that names its endpoint.
nlohmann::json refusal(const char* endpoint, const Verdict& why) {
    log_line(std::string("refused ") + endpoint + ": " + why.failed);
    return refused_reply(why);
}

} // namespace

nlohmann::json accepted_reply(const std::string& data, int err_no, const std::string& failed) {
    return {{"ok", 0}, {"err_no", err_no}, {"failed", failed}, {"data", data}};
}

nlohmann::json refused_reply(const Verdict& why) {
    return {{"ok", -1}, {"err_no", why.err_no}, {"failed", why.failed}, {"data", ""}};
}

EndpointHandlers::EndpointHandlers(Credentials credentials, TaskStore& store, Enqueue enqueue,
                                   Clock unix_now)
    : credentials_(std::move(credentials)), store_(store), enqueue_(std::move(enqueue)),
      unix_now_(std::move(unix_now)) {}

Verdict EndpointHandlers::check_caller(const FormFields& fields) const {
    if (Verdict why = check_text(fields); why.refused())
        return why;
    const auto app_id = field(fields, "app_id");
    const auto ts = field(fields, "ts");
    const auto signa = field(fields, "signa");
    // Only the first missing field is named, checked in the order app_id, ts, signa.
    if (!app_id || !ts || !signa)
        return missing(!app_id ? "app_id" : !ts ? "ts" : "signa");
    if (!equal_in_constant_time(*app_id, credentials_.appid))
        return {err_unknown_app, "unknown app_id"};
    const auto seconds = parse_count(*ts);
    if (!seconds)
        return {err_bad_field, "ts is not a number of seconds"};
    // Example: a ts of 1000 against a clock of 1400 gives a drift of -400, beyond
    // -ts_tolerance_seconds, so it is stale; 1250 gives -150 and passes. A ts in the future is
    // bounded the same way.
    const std::int64_t drift = *seconds - unix_now_();
    if (drift > ts_tolerance_seconds || drift < -ts_tolerance_seconds)
        return {err_stale_ts, "ts is more than 5 minutes from the service's clock"};
    // The expected signature is built from the ts text as sent, not from the parsed seconds.
    const std::string expected = make_signa(credentials_.appid, credentials_.appsecret, *ts);
    if (!equal_in_constant_time(*signa, expected))
        return {err_bad_signature, "signa does not match"};
    return Verdict::accepted();
}

std::optional<TaskRecord> EndpointHandlers::find_task(const FormFields& fields,
                                                      Verdict& why) const {
    why = check_caller(fields);
    if (why.refused())
        return std::nullopt;
    const auto task_id = field(fields, "task_id");
    if (!task_id) {
        why = missing("task_id");
        return std::nullopt;
    }
    // A task of another app id is answered like a missing one, so a caller cannot tell that
    // another app's task id exists.
    auto task = store_.find(*task_id);
    if (!task || task->appid != credentials_.appid) {
        why = {err_unknown_task, "unknown task_id"};
        return std::nullopt;
    }
    return task;
}

nlohmann::json EndpointHandlers::prepare(const FormFields& fields) {
    if (Verdict why = check_caller(fields); why.refused())
        return refusal(lfasr::endpoint_prepare, why);
    const auto file_name = field(fields, "file_name");
    const auto file_len = field(fields, "file_len");
    const auto slice_num = field(fields, "slice_num");
    if (!file_name || !file_len || !slice_num)
        return refusal(lfasr::endpoint_prepare, missing(!file_name  ? "file_name"
                                                        : !file_len ? "file_len"
                                                                    : "slice_num"));
    const auto length = parse_count(*file_len);
    const auto slices = parse_count(*slice_num);
    if (!length || !slices)
        return refusal(lfasr::endpoint_prepare,
                       {err_bad_field, "file_len and slice_num must be numbers"});
    // A refusal from the store is passed on unchanged, and nothing is logged as created.
    const Created created = store_.create(credentials_.appid, *file_name, *length, *slices);
    if (created.verdict.refused())
        return refusal(lfasr::endpoint_prepare, created.verdict);
    log_line("task " + created.task_id + " created for " + *file_len + " bytes in " + *slice_num +
             " slices");
    return accepted_reply(created.task_id);
}

std::optional<TaskRecord> EndpointHandlers::find_upload_task(const FormFields& fields,
                                                             Verdict& why) const {
    auto task = find_task(fields, why);
    if (!task)
        return std::nullopt;
    const auto slice_id = field(fields, "slice_id");
    if (!slice_id)
        why = missing("slice_id");
    else if (!is_slice_id(*slice_id))
        why = {err_bad_slice_id, "slice_id is not ten letters a to z"};
    else if (fields.count("content") != 0)
        why = slice_not_file_part;
    // Each check runs only while no earlier one has refused, so why holds the first failure; the
    // task is returned only when every check passed.
    return why.refused() ? std::nullopt : task;
}

EndpointHandlers::UploadStart EndpointHandlers::begin_upload(const FormFields& fields) {
    Verdict why;
    const auto task = find_upload_task(fields, why);
    if (!task)
        return {refuse_upload(why), nullptr};
    // at cannot throw here, because find_upload_task has already required slice_id.
    auto start = store_.begin_slice(task->task_id, fields.at("slice_id"));
    if (start.verdict.refused())
        return {refuse_upload(start.verdict), nullptr};
    // A null refusal tells EndpointRequest to stream the slice into this writer.
    return {nullptr, std::move(start.writer)};
}

nlohmann::json EndpointHandlers::refuse_upload(const Verdict& why) {
    return refusal(lfasr::endpoint_upload, why);
}

nlohmann::json EndpointHandlers::finish_upload(TaskStore::SliceWriter& writer) {
    // The commit's verdict decides the reply, so a slice whose commit fails is refused with that
    // reason.
    if (Verdict verdict = writer.commit(); verdict.refused())
        return refuse_upload(verdict);
    return accepted_reply("");
}

nlohmann::json EndpointHandlers::upload_without_slice(const FormFields& fields) {
    Verdict why;
    // The same checks run first, so a bad signature or an unknown task is reported rather than the
    // missing slice.
    if (!find_upload_task(fields, why))
        return refuse_upload(why);
    return refuse_upload(slice_not_file_part);
}

nlohmann::json EndpointHandlers::merge(const FormFields& fields) {
    Verdict why;
    const auto task = find_task(fields, why);
    if (!task)
        return refusal(lfasr::endpoint_merge, why);
    // The store records the merge first, and only then is the task handed to the queue.
    if (Verdict verdict = store_.merge(task->task_id); verdict.refused())
        return refusal(lfasr::endpoint_merge, verdict);
    try {
        enqueue_(task->task_id);
    } catch (const std::exception& e) {
        // Queued on disk but in no worker's queue, the task would never start.
        log_line("task " + task->task_id + " not queued: " + e.what());
        const Verdict not_queued{err_internal, "the task could not be queued"};
        // Records the failure on the task, so later progress and result calls can report it
        // instead of a task that never moves.
        store_.fail(task->task_id, not_queued);
        return refusal(lfasr::endpoint_merge, not_queued);
    }
    log_line("task " + task->task_id + " merged and queued");
    return accepted_reply("");
}

nlohmann::json EndpointHandlers::get_progress(const FormFields& fields) {
    Verdict why;
    const auto task = find_task(fields, why);
    if (!task)
        return refusal(lfasr::endpoint_get_progress, why);
    // err_no and failed come from the record, so a task that has failed is still answered with ok
    // 0 here, its failure carried in those fields.
    return accepted_reply(progress_data(*task, store_.ahead_of(task->task_id)), task->err_no,
                          task->failed);
}

nlohmann::json EndpointHandlers::get_result(const FormFields& fields) {
    Verdict why;
    const auto task = find_task(fields, why);
    if (!task)
        return refusal(lfasr::endpoint_get_result, why);
    // Failure is checked before status, so a failed task reports its reason rather than "not
    // ready".
    if (task->has_failed())
        return refusal(lfasr::endpoint_get_result,
                       {err_result_not_ready, "the task failed: " + task->failed});
    if (task->status != status_finished)
        return refusal(lfasr::endpoint_get_result,
                       {err_result_not_ready, "the result is not ready yet"});
    return accepted_reply(store_.result_text(task->task_id));
}

} // namespace ruvasto_service
