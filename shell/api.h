#pragma once

#include "audio_gate.h"
#include "audio_server.h"
#include "change_watch.h"
#include "credential_file.h"
#include "held_result.h"
#include "job_library.h"
#include "job_queue.h"
#include "job_registry.h"
#include "json_out.h"
#include "library_file.h"
#include "transer_api.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Hands one statement to the page; callable from any thread.
// Taken whole, so that a large one moves to the page without a copy.
using RunStatement = std::function<void(std::string statement)>;
// Shows the open dialog and gives the chosen path, or nothing when cancelled.
using ChooseFile = std::function<std::optional<std::string>()>;
// Shows the open dialog with several files selectable and gives the chosen
// paths, or nothing when cancelled.
using ChooseFiles = std::function<std::optional<std::vector<std::string>>()>;
// Shows the save dialog in `folder` with `file_name` filled in and gives the
// chosen path, or nothing when cancelled.
using ChooseSavePath = std::function<std::optional<std::string>(const std::string& folder,
                                                                const std::string& file_name)>;
// Shows the folder dialog and gives the chosen folder, or nothing when cancelled.
using ChooseFolder = std::function<std::optional<std::string>()>;
// Asks whether the named files, there already, may be replaced; false keeps them.
using ConfirmReplace = std::function<bool(const std::vector<std::string>& file_names)>;
// The dialogs of an export of several jobs into one folder.
struct ExportDialogs {
    ChooseFolder choose_folder;
    ConfirmReplace confirm_replace;
};
// Builds the client of one job from copies of the credentials and the path.
using MakeRequestApi = std::function<RequestApi(std::string appid, std::string secret_key,
                                                std::string upload_file_path)>;

// Told, from any thread, that the journal has recorded a step or the end of
// job `id`; 0 when another program changed the library.
using JobChanged = std::function<void(long long id)>;

// Runs one task away from the calling thread.
using Spawn = std::function<void(std::function<void()> task)>;

// Talks to the real service at lfasr_host.
RequestApi make_service_request_api(std::string appid, std::string secret_key,
                                    std::string upload_file_path);

// The bridge object the page calls. Every operation may run on any thread and
// overlap with the others.
class API {
  public:
    API(std::filesystem::path credential_file, RunStatement run_statement, ChooseFile choose_file,
        MakeRequestApi make_request_api = make_service_request_api,
        ChooseSavePath choose_save_path = {}, ChooseFiles choose_files = {},
        std::string page_language = "zh", ExportDialogs export_dialogs = {},
        JobChanged job_changed = {});
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    void start_transfer(const std::string& path);
    std::string return_data();
    // What return_data gives, with its sentences, shared: nothing before a job set it.
    std::shared_ptr<const HeldResult> current_result();
    // Throws std::runtime_error when the file cannot be saved; the new
    // credentials are kept in the bridge all the same.
    void apiconfiguration(const std::string& appid, const std::string& appsecret);
    void stop_search();
    // Throws std::runtime_error when the dialog is cancelled.
    std::string openFile();
    // A JSON array text of the chosen paths. Throws std::runtime_error when
    // the dialog is cancelled.
    std::string openFiles();

    // The operations below throw std::invalid_argument for an id this run
    // never gave (a decimal text), a format they do not know or a result
    // that has nothing to give in it.

    // {"now": MS, "jobs": [...]}: the newest jobs of this run.
    std::string transfer_status();
    // {"text": T, "sentences": COLUMNS} of one job, as write_result_members
    // gives them: when the sentences' texts make up the text, it travels once.
    std::string transfer_result(const std::string& id);
    // The same JSON text, written into `out` as it goes: a large result is not built twice.
    void write_transfer_result(const std::string& id, JsonOut& out);
    // {"appid": A, "has_secret": B, "source": "file" | "page" | "none"}; never the secret.
    std::string credential_state();
    // Writes a completed job's result in one of export_formats where the save
    // dialog says and gives that path; nothing when the dialog is cancelled.
    // Throws std::runtime_error when the file cannot be written.
    std::optional<std::string> save_result(const std::string& id, const std::string& format);
    // Writes the results of several completed jobs, `ids` a JSON array of ids,
    // in each of `formats` (a JSON array of export_formats) into the folder
    // the dialog gives, as NAME.EXT after each job's audio file (NAME-ID when
    // two jobs share a name). Files there already are replaced only when the
    // user says so. {"folder": F, "written": [NAME.EXT...], "kept": [...],
    // "skipped": [ID...]}, skipped being jobs without a result in a format;
    // nothing when the dialog is cancelled.
    std::optional<std::string> export_jobs(const std::string& ids, const std::string& formats);
    // The rules the subtitles of save_result and export_jobs keep, for the
    // run: {"max_line": N (0: by the text's script), "max_lines": N,
    // "max_cue": SECONDS}. Throws std::invalid_argument outside the limits of
    // result_formats.h.
    void set_subtitle_rules(const std::string& rules);
    // The library's corrections: [{"wrong": W, "right": R}...], in their order.
    std::string corrections();
    // Puts the list, a JSON text of the same shape, in the library's. Throws
    // std::invalid_argument for another text, an empty wrong or one past the
    // limits of corrections.h; std::runtime_error when the library keeps nothing.
    void set_corrections(const std::string& list);
    // Makes the library's corrections in an ended job as edits; {"changed": N}.
    std::string apply_corrections(const std::string& id);
    // True while some transfer has started and not yet ended.
    bool transfer_running();
    // The language the page speaks, "zh" or "en", fixed for the run.
    std::string page_language() const { return page_language_; }

    // The queue: many files, one job at a time, oldest first.

    // `paths`, a JSON array text of 1 to most_queued_at_once paths, become
    // jobs in stage "queued", kept in the library in one commit; gives the
    // JSON array of their ids. They run as start_transfer's jobs do, without
    // a statement to the page. Throws std::invalid_argument for any other
    // text and std::runtime_error without credentials or when the library
    // cannot keep them.
    std::string enqueue(const std::string& paths);
    // {"total": N, "jobs": [{"id", "file", "path", "bytes", "created", "stage"}]}:
    // the jobs still waiting, oldest first; offset and limit as decimal texts.
    std::string queue_list(const std::string& offset, const std::string& limit);

    // The job library, kept in ruvasto.db beside the credential file.

    // Takes up, each on a task of its own, every job that was running when the
    // last run ended. No statement reaches the page and the result text stays.
    // Jobs left queued wait again in the queue, which from now on runs on
    // tasks from `spawn`, after the jobs taken up have ended.
    // Called once, at the start.
    void pick_up_interrupted(const Spawn& spawn);
    // Takes up an ended job on the user's word and returns when it ends: it
    // polls its own task where that can still give the result, and starts
    // again from the preparation otherwise. Throws std::invalid_argument for a
    // running job or an unknown id.
    void resume_job(const std::string& id);
    // {"total": N, "jobs": [...]}, newest first; offset and limit as decimal texts.
    std::string library_list(const std::string& query, const std::string& offset,
                             const std::string& limit);
    // "true" when library_list(query, ...) holds job `id` on any of its pages, else "false".
    std::string library_finds(const std::string& query, const std::string& id);
    // {"job": JOB, "speakers": {ID: NAME}, "text": T, "sentences": COLUMNS};
    // JOB as in the list, with "edited"; text and COLUMNS as for
    // transfer_result. Text and sentences carry the user's edits.
    std::string library_job(const std::string& id);
    // The same JSON text, written into `out` as it goes.
    void write_library_job(const std::string& id, JsonOut& out);
    // Corrections, kept in the library and used by every read and export from
    // then on. Each throws std::invalid_argument for an unknown id or sentence
    // or a job that has not ended, and std::runtime_error for a read-only library.

    // Sets sentence `index` (a decimal text, from 0) to `text`; the service's own stays beside it.
    void edit_sentence(const std::string& id, const std::string& index, const std::string& text);
    // Brings back the service's texts of every sentence of the job.
    void restore_originals(const std::string& id);
    // The job's name for the service's speaker id; "" gives back "说话人 N".
    void name_speaker(const std::string& id, const std::string& speaker, const std::string& name);
    // A job still waiting in the queue is taken out of it. Throws
    // std::invalid_argument for a running job or an unknown id.
    void library_delete(const std::string& id);
    // {"jobs": N, "bytes": B, "read_only": B, "set_aside": PATH or null, "picked_up": N}.
    std::string library_info();
    // Tries once more to open a library file another program held; gives
    // library_info as it is then.
    std::string library_retry();
    // The loopback address the page's <audio> element plays a library job's
    // file from, or nothing when its file is gone or is no longer the one the
    // job recorded. The server behind it starts at the first call. Throws
    // std::invalid_argument for an id that is no decimal text.
    std::optional<std::string> job_audio(const std::string& id);

  private:
    struct JobInputs {
        std::string appid;
        std::string secret_key;
        long long job_id = 0;
    };

    // What a job taken up again starts from.
    enum class TakeUp { poll_task, upload_on, from_preparation };

    JobInputs begin_transfer(const std::string& path);
    void refuse_transfer(long long job_id, FailureCause cause, const std::string& statement);
    void run_job(const JobInputs& inputs, const std::string& path);
    // A client for the job whose steps reach its record and the journal.
    RequestApi observed_request(long long job_id, const Credentials& credentials,
                                const std::string& path);
    // Fetches the result of a finished task and ends the job; true when it completed.
    bool conclude(long long job_id, RequestApi& request, const JobOutcome& outcome);
    void note_progress(long long job_id, const TransferProgress& progress);
    // Ends a job's record, in the library first; a text, when given, becomes
    // the result text with it unless the job was taken up again.
    void end_job(long long job_id, JobRecord::Outcome outcome,
                 std::shared_ptr<const HeldResult> result = nullptr);
    // This run's record of a job, else the library's with its sentences; throws
    // std::invalid_argument for neither.
    JobRecord any_job_record(const std::string& id);
    // The library's job `id` that has ended and that this run does not run
    // either; `meanwhile` acts on this run's jobs before any can start it.
    StoredJob ended_job(long long id, const std::function<void(const StoredJob&)>& meanwhile);
    std::optional<StoredJob> library_file(long long job_id);
    void check_correctable();

    void run_taken_up(const StoredJob& job, TakeUp take_up);
    // Runs a job taken up on a task of its own; no queued job starts until it ends.
    void spawn_before_queue(const Spawn& spawn, std::function<void()> task);
    // Runs a job the queue has come to, to its end; never throws.
    void run_queued(const QueuedJob& job);
    void poll_taken_up(const StoredJob& job, const Credentials& credentials);
    void restart_taken_up(const StoredJob& job, const Credentials& credentials);
    void upload_taken_up(const StoredJob& job, const Credentials& credentials);
    // Ends a job taken up again with a cause of its own.
    void end_with_cause(long long job_id, FailureCause cause);
    Credentials current_credentials();
    SubtitleRules subtitle_rules();
    // Runs a write of the journal; a library that cannot be written leaves the job going.
    void journal(const std::function<void(JobLibrary&)>& write);
    // Tells whoever follows the jobs that job `id` has moved on.
    void tell_job_changed(long long id);

    const std::filesystem::path credential_file_;
    const RunStatement run_statement_;
    const ChooseFile choose_file_;
    const MakeRequestApi make_request_api_;
    const ChooseSavePath choose_save_path_;
    const ChooseFiles choose_files_;
    const std::string page_language_;
    const ExportDialogs export_dialogs_;
    const JobChanged job_changed_;

    // Guards the four fields and the jobs; held only for short reads and writes.
    std::mutex fields_mutex_;
    std::shared_ptr<const HeldResult> res;
    std::string target;
    std::string appid;
    std::string secret_key;
    // Where the credentials came from: "file", "page" (this run) or "none".
    const char* credential_source_ = "none";
    SubtitleRules subtitle_rules_;
    JobRegistry jobs_;
    // How many jobs the start took up again.
    int picked_up_ = 0;
    // Jobs of this run the library could not keep.
    long long unkept_jobs_ = 0;

    // Why the library's file is not used, when it is not; before the library.
    std::optional<LibraryRefusal> library_refused_;
    // A file another program holds is waited for this long from the start,
    // with a notice, before the page says this run's jobs are not kept.
    static constexpr std::chrono::seconds library_wait{30};
    const std::chrono::steady_clock::time_point library_since_ = std::chrono::steady_clock::now();
    // Safe to call from any thread on its own.
    std::unique_ptr<JobLibrary> library_;
    const AudioGate audio_gate_;
    std::mutex audio_server_mutex_;
    std::unique_ptr<AudioServer> audio_server_;

    // Constructed after the library, which its jobs use.
    JobQueue queue_{[this](const QueuedJob& job) { run_queued(job); }};

    // Keeps the saved file in step with the fields when saves overlap.
    std::mutex save_mutex_;

    // Last, so that it stops before anything it uses goes: how the library's
    // other writers, such as the command line, reach the page.
    std::unique_ptr<ChangeWatch> library_watch_;
};
