/*
 * Answers the page's calls, mostly with JSON text: credentials, the job list and results, saving
 * and exporting transcripts, subtitle rules and corrections. Fields that several calls share
 * (credentials, the current result, jobs_, subtitle rules, target) are read and written under
 * fields_mutex_, while the job library and file writes are reached outside it. A result leaves as
 * a file by rendering a completed job record in a format and writing it where a dialog points. The
 * constructor's callbacks supply the dialogs, the page statements and the change notices.
 */
#include "api.h"

#include "console_log.h"
#include "corrections.h"
#include "credential_file.h"
#include "file_handle.h"
#include "library_records.h"
#include "page_statements.h"
#include "result_formats.h"
#include "sentence_columns.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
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
    // Compact output, and invalid UTF-8 inside strings is replaced with U+FFFD instead of
    // throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A job the user can save: completed with its text.
bool has_result(const JobRecord& job) {
    // A completed outcome is not enough. A held result and no failure cause are needed too.
    return job.outcome == JobRecord::Outcome::completed && job.result &&
           job.progress.cause == FailureCause::none;
}

// The file's bytes for a completed result in one of the formats.
std::string rendered_result(const JobRecord& job, SpeakerNames speakers, const std::string& format,
                            const SubtitleRules& rules) {
    // The export sees only the audio file's name, not its folder, and the start time in epoch
    // milliseconds.
    const ExportSource source{std::filesystem::path(job.path).filename().string(),
                              job.progress.task_id,
                              job.result->text(),
                              job.result->sentences(),
                              std::move(speakers),
                              epoch_ms(job.started),
                              rules};
    std::optional<std::string> bytes = render_export(source, format);
    // An empty render becomes invalid_argument, which export_jobs catches per format to mark the
    // job skipped.
    if (!bytes)
        throw std::invalid_argument("the result has no sentences");
    return std::move(*bytes);
}

// The library beside the credential file. Where it cannot be used, one in
// memory, with the reason kept for the page to say; one another program
// holds is waited for.
std::unique_ptr<JobLibrary> open_job_library(const std::filesystem::path& credential_file,
                                             std::optional<LibraryRefusal>& refused) {
    // The library file lives in the credential file's folder.
    const std::filesystem::path file = credential_file.parent_path() / library_file_name;
    try {
        return std::make_unique<JobLibrary>(file);
    } catch (const LibraryRefused& refusal) {
        log_line(std::string("job library: ") + refusal.what());
        refused = refusal.refusal();
    } catch (const SqliteError& error) {
        log_line(std::string("job library: ") + error.what());
        // A library another program holds is waited for, and `refused` stays unset.
        if (held_elsewhere(error))
            return JobLibrary::awaiting(file);
        refused = LibraryRefusal{LibraryRefusal::Reason::unopenable, library_file_name};
    } catch (const std::exception& error) {
        log_line(std::string("job library: ") + error.what());
        refused = LibraryRefusal{LibraryRefusal::Reason::unopenable, library_file_name};
    }
    // Every other failure ends here with a library held only in memory.
    return JobLibrary::in_memory();
}

} // namespace

RequestApi make_service_request_api(std::string appid, std::string secret_key,
                                    std::string upload_file_path) {
    // The three-argument constructor takes the compiled-in API root and the default limits.
    return RequestApi(std::move(appid), std::move(secret_key), std::move(upload_file_path));
}

API::API(std::filesystem::path credential_file, RunStatement run_statement, ChooseFile choose_file,
         MakeRequestApi make_request_api, ChooseSavePath choose_save_path, ChooseFiles choose_files,
         std::string page_language, ExportDialogs export_dialogs, JobChanged job_changed)
    : credential_file_(std::move(credential_file)), run_statement_(std::move(run_statement)),
      choose_file_(std::move(choose_file)), make_request_api_(std::move(make_request_api)),
      choose_save_path_(std::move(choose_save_path)), choose_files_(std::move(choose_files)),
      page_language_(std::move(page_language)), export_dialogs_(std::move(export_dialogs)),
      job_changed_(std::move(job_changed)),
      library_(open_job_library(credential_file_, library_refused_)),
      audio_gate_(random_audio_token(), [this](long long job_id) { return library_file(job_id); }) {
    // Credentials load after the library, and the source becomes "file" only if either value was
    // stored.
    const Credentials loaded = load_credentials(credential_file_);
    appid = loaded.appid;
    secret_key = loaded.appsecret;
    if (!appid.empty() || !secret_key.empty())
        credential_source_ = "file";
    // Without a change callback nothing watches the library. With one, its data version is read
    // every 400 ms and a change is reported with id 0 instead of a job's id.
    if (job_changed_)
        library_watch_ = std::make_unique<ChangeWatch>(
            library_look_interval, [this] { return library_->data_version(); },
            [this] { job_changed_(0); });
}

void API::tell_job_changed(long long id) {
    // Without a callback this does nothing.
    if (job_changed_)
        job_changed_(id);
}

std::string API::return_data() {
    const std::shared_ptr<const HeldResult> result = current_result();
    // Empty text when no result is held.
    return result ? result->text() : std::string();
}

std::shared_ptr<const HeldResult> API::current_result() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    // The shared pointer is copied under the lock, so the caller keeps the result alive even if
    // res is replaced afterwards.
    return res;
}

void API::apiconfiguration(const std::string& new_appid, const std::string& new_appsecret) {
    // save_mutex_ spans both the field update and the file write, so two saves cannot leave the
    // file and the fields disagreeing. fields_mutex_ is released before the disk write.
    const std::lock_guard<std::mutex> saving(save_mutex_);
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        appid = new_appid;
        secret_key = new_appsecret;
        // Clearing both values gives "none", and anything else typed on the page gives "page".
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
    // The error statement runs only when there is no target, and the idle statement runs either
    // way.
    if (no_target)
        run_statement_(open_error_statement);
    run_statement_(idle_statement);
    log_line(stop_search_log);
}

std::string API::openFile() {
    const std::optional<std::string> chosen = choose_file_();
    // The choice is logged, as an empty name when cancelled, before the throw.
    log_line(std::string(open_file_log_label) + " " + chosen.value_or(""));
    if (!chosen)
        throw std::runtime_error("no file chosen");
    return *chosen;
}

std::string API::transfer_status() {
    // The time is read before taking the lock, to keep the locked part short.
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
    // A job with no result writes the members of an empty HeldResult, which lives until the call
    // returns.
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
        // The secret itself never leaves, only whether there is one.
        state = {
            {"appid", appid}, {"has_secret", !secret_key.empty()}, {"source", credential_source_}};
    }
    return json_text(state);
}

std::optional<std::string> API::save_result(const std::string& id, const std::string& format) {
    const JobRecord job = any_job_record(id);
    // Rendering happens before the dialog, so a job that cannot be rendered throws without asking
    // for a path.
    if (!has_result(job))
        throw std::invalid_argument("job " + id + " has no result to save");
    const std::string bytes =
        rendered_result(job, library_->speaker_names(job.id), format, subtitle_rules());
    const std::filesystem::path audio(job.path);
    // With no dialog callback, or a cancelled dialog, the result is nullopt and nothing is
    // written. The suggested name is the audio's stem with the format, placed in the audio's
    // folder.
    std::optional<std::string> chosen =
        choose_save_path_
            ? choose_save_path_(audio.parent_path().string(), audio.stem().string() + "." + format)
            : std::nullopt;
    if (chosen)
        replace_file(*chosen, bytes, user_file_mode(*chosen)); // as the user's umask would have it
    return chosen;
}

namespace {

// A JSON array text of 1 to `most` texts.
std::vector<std::string> text_list(const std::string& text, std::size_t most) {
    // With exceptions off, unparsable text gives a discarded value, which is not an array and so
    // falls to the throw.
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array() || list.empty() || list.size() > most)
        throw std::invalid_argument("wants a JSON array of 1 to " + std::to_string(most) +
                                    " texts");
    std::vector<std::string> texts;
    for (const nlohmann::json& item : list) {
        if (!item.is_string())
            throw std::invalid_argument("wants texts in the array");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Jobs one export may take at once.
constexpr std::size_t most_exported_jobs = 1000;

} // namespace

std::optional<std::string> API::export_jobs(const std::string& ids, const std::string& formats) {
    // At most 1000 ids, and at most as many formats as exist, each checked against export_formats.
    const std::vector<std::string> wanted = text_list(ids, most_exported_jobs);
    const std::vector<std::string> kinds = text_list(formats, std::size(export_formats));
    for (const std::string& kind : kinds)
        if (std::find(std::begin(export_formats), std::end(export_formats), kind) ==
            std::end(export_formats))
            throw std::invalid_argument("no such format: " + kind);
    std::vector<JobRecord> jobs;
    jobs.reserve(wanted.size());
    // Every id is looked up before the folder dialog opens.
    for (const std::string& id : wanted)
        jobs.push_back(any_job_record(id));
    const std::optional<std::string> folder =
        export_dialogs_.choose_folder ? export_dialogs_.choose_folder() : std::nullopt;
    if (!folder)
        return std::nullopt;
    struct Output {
        std::string name;
        std::string bytes;
    };
    const SubtitleRules rules = subtitle_rules();
    std::vector<Output> outputs;
    nlohmann::json skipped = nlohmann::json::array();
    std::map<std::string, int> stems;
    for (const JobRecord& job : jobs) {
        if (!has_result(job)) {
            skipped.push_back(std::to_string(job.id));
            continue;
        }
        // Jobs whose files share a stem are told apart by id. If jobs 7 and 9 both came from
        // "talk.wav", the first keeps "talk" and the second becomes "talk-9".
        std::string stem = std::filesystem::path(job.path).stem().string();
        if (stems[stem]++ > 0)
            stem += "-" + std::to_string(job.id);
        const SpeakerNames names = library_->speaker_names(job.id);
        // A job that fails in any one format is listed as skipped, yet its other formats are still
        // written.
        bool whole = true;
        for (const std::string& kind : kinds) {
            try {
                outputs.push_back({stem + "." + kind, rendered_result(job, names, kind, rules)});
            } catch (const std::invalid_argument&) {
                whole = false; // subtitles without sentences
            }
        }
        if (!whole)
            skipped.push_back(std::to_string(job.id));
    }
    // Existing names are gathered in one pass, so the user is asked about replacing only once.
    std::vector<std::string> there;
    for (const Output& output : outputs)
        if (std::filesystem::exists(std::filesystem::path(*folder) / output.name))
            there.push_back(output.name);
    // Replacing needs both a confirm callback and a yes. Otherwise the existing files are reported
    // as kept.
    const bool replace =
        !there.empty() && export_dialogs_.confirm_replace && export_dialogs_.confirm_replace(there);
    nlohmann::json written = nlohmann::json::array();
    nlohmann::json kept = nlohmann::json::array();
    for (const Output& output : outputs) {
        const std::filesystem::path target = std::filesystem::path(*folder) / output.name;
        const bool exists = std::find(there.begin(), there.end(), output.name) != there.end();
        if (exists && !replace) {
            kept.push_back(output.name);
            continue;
        }
        // New files get the mode the user's umask would give.
        const unsigned mode = user_file_mode(target);
        if (exists)
            replace_file(target, output.bytes, mode);
        else
            write_new_file(target, output.bytes, mode); // one that appeared meanwhile stays
        written.push_back(output.name);
    }
    // The summary tells the page which names were written, which were left alone and which job ids
    // had nothing to export.
    return json_text(
        {{"folder", *folder}, {"written", written}, {"kept", kept}, {"skipped", skipped}});
}

void API::set_subtitle_rules(const std::string& rules) {
    // Bad JSON becomes a discarded value, which the object check below rejects before `whole` ever
    // reads it.
    const nlohmann::json asked = nlohmann::json::parse(rules, nullptr, false);
    const auto whole = [&asked](const char* name, int low, int high) {
        const nlohmann::json& value = asked.at(name);
        // The range is checked on the long long value before get<int>, so a huge number is refused
        // instead of being narrowed.
        if (!value.is_number_integer() || value.get<long long>() < low ||
            value.get<long long>() > high)
            throw std::invalid_argument(std::string(name) + " out of range");
        return value.get<int>();
    };
    if (!asked.is_object() || !asked.contains("max_line") || !asked.contains("max_lines") ||
        !asked.contains("max_cue") || !asked["max_cue"].is_number())
        throw std::invalid_argument("wants max_line, max_lines and max_cue");
    const double seconds = asked["max_cue"].get<double>();
    // max_cue is in seconds, from 1 up to longest_cue_ms. For example, 2.5 becomes 2500 ms after
    // llround.
    if (!(seconds >= 1 && seconds <= double(longest_cue_ms) / 1000))
        throw std::invalid_argument("max_cue out of range");
    SubtitleRules chosen;
    chosen.max_line = whole("max_line", 0, most_line_chars);
    chosen.max_lines = whole("max_lines", 1, most_cue_lines);
    chosen.max_cue_ms = std::llround(seconds * 1000);
    // Nothing is stored until all three values pass.
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    subtitle_rules_ = chosen;
}

SubtitleRules API::subtitle_rules() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    return subtitle_rules_;
}

std::string API::corrections() {
    nlohmann::json list = nlohmann::json::array();
    for (const Correction& correction : library_->corrections())
        list.push_back({{"wrong", correction.wrong}, {"right", correction.right}});
    return json_text(list);
}

void API::set_corrections(const std::string& list) {
    const nlohmann::json items = nlohmann::json::parse(list, nullptr, false);
    // Unparsable text is discarded, not an array, and so refused along with lists longer than
    // most_corrections.
    if (!items.is_array() || items.size() > most_corrections)
        throw std::invalid_argument("wants a JSON array of corrections");
    Corrections corrections;
    for (const nlohmann::json& item : items) {
        if (!item.is_object() || !item.contains("wrong") || !item.contains("right") ||
            !item["wrong"].is_string() || !item["right"].is_string())
            throw std::invalid_argument("wants {\"wrong\", \"right\"} texts");
        Correction correction{item["wrong"].get<std::string>(), item["right"].get<std::string>()};
        // The limits are in bytes, not characters. wrong must be non-empty, while right may be
        // empty.
        if (correction.wrong.empty() || correction.wrong.size() > longest_correction_bytes ||
            correction.right.size() > longest_correction_bytes)
            throw std::invalid_argument("a correction is empty or too long");
        corrections.push_back(std::move(correction));
    }
    // Every item is checked before check_correctable and the store, so a bad list changes nothing.
    check_correctable();
    if (!library_->set_corrections(corrections))
        throw std::runtime_error("the library keeps no corrections");
}

std::string API::apply_corrections(const std::string& id) {
    check_correctable();
    const long long wanted = decimal_argument(id);
    // The id must name a job in the library before any correction is applied.
    if (!library_->job_outline(wanted))
        throw std::invalid_argument("no job " + id);
    // The reply reports what apply_corrections returned for that job.
    return json_text({{"changed", library_->apply_corrections(wanted)}});
}

bool API::transfer_running() {
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    // Read under the lock that guards jobs_.
    return jobs_.any_running();
}
