/*
 * Answers the five transcription endpoints by reading request fields, checking the caller and
 * handing the work to TaskStore. Every endpoint first runs check_caller, which needs app_id, ts
 * and signa. It compares the app id and the signature in constant time and refuses a ts too far
 * from the injected clock. Endpoints other than prepare then go through find_task, which treats
 * another app id's task as unknown. Replies are JSON with ok 0 and data, or with ok -1 through
 * refusal, which also logs the reason. Only merge calls the enqueue callback, and only after the
 * store accepted the merge.
 */
#include "service_api.h"

#include "console_log.h"
#include "signing.h"

namespace {

// Long enough for any size up to 2 GiB, short enough never to overflow.
constexpr std::size_t most_count_digits = 18;

// A field may arrive as a query or form parameter or as a multipart part. The parameter wins when
// both exist, and a field that is absent gives nullopt rather than empty text.
std::optional<std::string> field(const httplib::Request& request, const char* name) {
    if (request.has_param(name))
        return request.get_param_value(name);
    if (request.has_file(name))
        return request.get_file_value(name).content;
    return std::nullopt;
}

// Accepts only plain decimal digits, so a sign, a space or empty text gives nullopt. At most 18
// digits keeps the value below 1e18, under the int64 limit of about 9.2e18, so value * 10 + digit
// cannot overflow.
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

// Every refusal is logged with its endpoint before the reply is built.
nlohmann::json refusal(const char* endpoint, const Verdict& why) {
    log_line(std::string("refused ") + endpoint + ": " + why.failed);
    return refused_reply(why);
}

} // namespace

// ok is 0 even when err_no is not: get_progress passes a failed task's err_no and reason through
// an accepted reply.
nlohmann::json accepted_reply(const std::string& data, int err_no, const std::string& failed) {
    return {{"ok", 0}, {"err_no", err_no}, {"failed", failed}, {"data", data}};
}

nlohmann::json refused_reply(const Verdict& why) {
    return {{"ok", -1}, {"err_no", why.err_no}, {"failed", why.failed}, {"data", ""}};
}

ServiceApi::ServiceApi(Credentials credentials, TaskStore& store, Enqueue enqueue, Clock unix_now)
    : credentials_(std::move(credentials)), store_(store), enqueue_(std::move(enqueue)),
      unix_now_(std::move(unix_now)) {}

Verdict ServiceApi::check_caller(const httplib::Request& request) const {
    const auto app_id = field(request, "app_id");
    const auto ts = field(request, "ts");
    const auto signa = field(request, "signa");
    // The refusal names the first absent field in the order app_id, ts, signa.
    if (!app_id || !ts || !signa)
        return missing(!app_id ? "app_id" : !ts ? "ts" : "signa");
    // The app id is checked before ts and signature, so a wrong app id is refused as unknown
    // whatever its ts.
    if (!equal_in_constant_time(*app_id, credentials_.appid))
        return {err_unknown_app, "unknown app_id"};
    const auto seconds = parse_count(*ts);
    if (!seconds)
        return {err_bad_field, "ts is not a number of seconds"};
    // drift may be either sign. Example with the clock at 1000: ts 1301 gives 301 and is refused,
    // while ts 700 gives -300 and passes.
    const std::int64_t drift = *seconds - unix_now_();
    if (drift > ts_tolerance_seconds || drift < -ts_tolerance_seconds)
        return {err_stale_ts, "ts is more than 5 minutes from the service's clock"};
    // The signature is made from the ts text exactly as received, not from the parsed number.
    const std::string expected = make_signa(credentials_.appid, credentials_.appsecret, *ts);
    if (!equal_in_constant_time(*signa, expected))
        return {err_bad_signature, "signa does not match"};
    return Verdict::accepted();
}

std::optional<TaskRecord> ServiceApi::find_task(const httplib::Request& request,
                                                Verdict& why) const {
    why = check_caller(request);
    if (why.refused())
        return std::nullopt;
    const auto task_id = field(request, "task_id");
    if (!task_id) {
        why = missing("task_id");
        return std::nullopt;
    }
    auto task = store_.find(*task_id);
    // A task of another app id is refused exactly like a task that does not exist, so a caller
    // cannot tell that another app's id exists.
    if (!task || task->appid != credentials_.appid) {
        why = {err_unknown_task, "unknown task_id"};
        return std::nullopt;
    }
    return task;
}

nlohmann::json ServiceApi::prepare(const httplib::Request& request) {
    if (Verdict why = check_caller(request); why.refused())
        return refusal("/prepare", why);
    const auto file_name = field(request, "file_name");
    const auto file_len = field(request, "file_len");
    const auto slice_num = field(request, "slice_num");
    if (!file_name || !file_len || !slice_num)
        return refusal("/prepare", missing(!file_name  ? "file_name"
                                           : !file_len ? "file_len"
                                                       : "slice_num"));
    // Here file_len and slice_num only have to be non-negative counts; the store checks the size
    // cap and whether the two agree.
    const auto length = parse_count(*file_len);
    const auto slices = parse_count(*slice_num);
    if (!length || !slices)
        return refusal("/prepare", {err_bad_field, "file_len and slice_num must be numbers"});
    // The store refuses the creation when too many tasks are already in flight or the counts
    // disagree.
    const Created created = store_.create(credentials_.appid, *file_name, *length, *slices);
    if (created.verdict.refused())
        return refusal("/prepare", created.verdict);
    log_line("task " + created.task_id + " created for " + *file_len + " bytes in " + *slice_num +
             " slices");
    return accepted_reply(created.task_id);
}

nlohmann::json ServiceApi::upload(const httplib::Request& request) {
    Verdict why;
    const auto task = find_task(request, why);
    if (!task)
        return refusal("/upload", why);
    const auto slice_id = field(request, "slice_id");
    if (!slice_id)
        return refusal("/upload", missing("slice_id"));
    // content must come as a multipart file part; unlike other fields, a plain parameter of that
    // name is not accepted.
    if (!request.has_file("content"))
        return refusal("/upload", missing("content"));
    const auto& content = request.get_file_value("content").content;
    // Slice order and size are left to the store, which also accepts a repeat of the last slice it
    // accepted.
    if (Verdict verdict = store_.append_slice(task->task_id, *slice_id, content); verdict.refused())
        return refusal("/upload", verdict);
    return accepted_reply("");
}

nlohmann::json ServiceApi::merge(const httplib::Request& request) {
    Verdict why;
    const auto task = find_task(request, why);
    if (!task)
        return refusal("/merge", why);
    if (Verdict verdict = store_.merge(task->task_id); verdict.refused())
        return refusal("/merge", verdict);
    log_line("task " + task->task_id + " merged and queued");
    // Runs only after the store recorded the merge, so a refused merge never reaches the queue.
    enqueue_(task->task_id);
    return accepted_reply("");
}

nlohmann::json ServiceApi::get_progress(const httplib::Request& request) {
    Verdict why;
    const auto task = find_task(request, why);
    if (!task)
        return refusal("/getProgress", why);
    // progress_data gets its default ahead of 0 here.
    return accepted_reply(progress_data(*task), task->err_no, task->failed);
}

nlohmann::json ServiceApi::get_result(const httplib::Request& request) {
    Verdict why;
    const auto task = find_task(request, why);
    if (!task)
        return refusal("/getResult", why);
    // A failure is checked before the status, since a failed task keeps the status it had when it
    // failed.
    if (task->has_failed())
        return refusal("/getResult", {err_result_not_ready, "the task failed: " + task->failed});
    if (task->status != status_finished)
        return refusal("/getResult", {err_result_not_ready, "the result is not ready yet"});
    return accepted_reply(store_.result_text(task->task_id));
}
