/*
 * API calls that the page uses to read and change the job library, merging stored rows with this
 * run's JobRegistry records. Arguments arrive as decimal text through decimal_argument, which
 * throws on anything else. Reads query the library first, then, under fields_mutex_, use this
 * run's record where it is the fresher copy. Corrections refuse a read-only library, and deletion
 * first tries to withdraw a waiting job from the queue. Answers are JSON text; a job's reading is
 * written through JsonOut so that its result text is written only once.
 */
#include "api.h"
#include "library_records.h"
#include "sentence_columns.h"

#include <algorithm>
#include <stdexcept>

namespace {

using nlohmann::json;

// A page of the list holds at most this many jobs.
constexpr long long longest_list_page = 200;
// Used when no limit is given; a given limit is capped at longest_list_page but never raised.
constexpr long long default_list_page = 50;

// Compact JSON with non-ASCII passed through raw; invalid UTF-8 is replaced instead of throwing.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json optional_json(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// True when this run's record is the library's job as it stands: still
// running, or ended as this run ended it and not corrected since, so that
// its result in memory serves instead of a second copy from the file.
bool ended_as_kept(const JobRecord& job, const StoredJob& stored) {
    // A running stored job always counts as kept, whatever this run's record holds.
    if (stored.outcome == StoredOutcome::running)
        return true;
    // Otherwise the end times must agree to the millisecond and the row must be uncorrected. A
    // record that never ended fails this test.
    return job.ended && stored.ended_ms == epoch_ms(*job.ended) && !stored.edited;
}

// {"job", "speakers", "text", "sentences"}.
void write_job_reading(JsonOut& out, const json& job, const json& speakers,
                       const HeldResult& result) {
    out.put("{\"job\":");
    out.put(json_text(job));
    out.put(",\"speakers\":");
    out.put(json_text(speakers));
    out.put(",");
    // write_result_members adds the text and sentence members; the braces and commas around them
    // come from here.
    write_result_members(out, result);
    out.put("}");
}

} // namespace

// Returns this run's record while it still holds its result and the library either has no row or
// ended_as_kept holds. Otherwise it builds a record from the library's outline, and throws
// invalid_argument when neither side knows the id. The library is asked before the lock is taken,
// so fields_mutex_ guards only the registry lookup.
JobRecord API::any_job_record(const std::string& id) {
    const long long wanted = decimal_argument(id);
    // The library's copy of an ended job carries the user's corrections; this
    // run's stands in where the library kept no ended copy.
    std::optional<StoredJob> stored = library_->job_outline(wanted);
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        // A result this run let go of is still in the library.
        if (std::optional<JobRecord> job = jobs_.find(wanted);
            job && !job->result_let_go && (!stored || ended_as_kept(*job, *stored)))
            return std::move(*job);
    }
    if (!stored)
        throw std::invalid_argument("no job " + id);
    // has_text keeps whether the library has a text, and clearing it stops record_of from building
    // a result out of the outline. The result is then loaded whole through library_->result.
    const bool has_text = stored->text.has_value();
    stored->text.reset();
    JobRecord record = record_of(*stored);
    // If the library gives no result, the record has no result and chars stays 0.
    if (has_text)
        if (std::optional<HeldResult> held = library_->result(wanted)) {
            record.chars = character_count(held->text());
            record.result = std::make_shared<const HeldResult>(std::move(*held));
        }
    return record;
}

std::string API::library_list(const std::string& query, const std::string& offset,
                              const std::string& limit) {
    // For example, an empty offset gives 0, an empty limit gives 50, and a limit of "500" gives
    // 200.
    const long long from = offset.empty() ? 0 : decimal_argument(offset);
    const long long count =
        limit.empty() ? default_list_page : std::min(decimal_argument(limit), longest_list_page);
    const LibraryPage page = library_->list(query, from, count);
    json jobs = json::array();
    for (const StoredJob& stored : page.jobs) {
        JobRecord record = record_of(stored);
        long long current = 0;
        {
            // The lock is taken per job, so the registry may change between two jobs of the same
            // page.
            const std::lock_guard<std::mutex> lock(fields_mutex_);
            // A job of this run shows as this run knows it, bytes moving and all.
            if (std::optional<JobRecord> live = jobs_.find(stored.id))
                record = std::move(*live);
            current = jobs_.current();
        }
        json job = job_status_json(record, record.id == current);
        job["created"] = stored.created_ms;
        job["duration_ms"] = optional_json(stored.duration_ms);
        // Resumable only for a job that is not running and whose stored row polls_again accepts.
        job["resumable"] = record.outcome != JobRecord::Outcome::running && polls_again(stored);
        job["excerpt"] = stored.excerpt;
        job["edited"] = stored.edited;
        jobs.push_back(std::move(job));
    }
    return json_text({{"total", page.total}, {"jobs", std::move(jobs)}});
}

std::string API::library_finds(const std::string& query, const std::string& id) {
    // Returns the bare JSON literal true or false.
    return library_->finds(decimal_argument(id), query) ? "true" : "false";
}

std::string API::library_job(const std::string& id) {
    std::string text;
    JsonOut out(text, JsonOut::Into::plain);
    write_library_job(id, out);
    return text;
}

// Unlike any_job_record, this always reads the library's row and text, which carry corrections.
// This run's record replaces it only while the stored job is still running.
void API::write_library_job(const std::string& id, JsonOut& out) {
    const long long wanted = decimal_argument(id);
    std::optional<StoredJob> stored = library_->job_outline(wanted);
    if (!stored) {
        // A job of this run that a read-only library could not keep.
        const JobRecord job = any_job_record(id);
        // Sent as not current, with no speaker names, and with an empty result when the record
        // holds none.
        write_job_reading(out, job_status_json(job, false), json::object(),
                          job.result ? *job.result : HeldResult());
        return;
    }
    const bool has_text = stored->text.has_value();
    stored->text.reset();
    // A text that the outline reports but result cannot load reads as empty.
    const HeldResult result =
        has_text ? library_->result(wanted).value_or(HeldResult()) : HeldResult();
    JobRecord record = record_of(*stored);
    record.chars = character_count(result.text());
    long long current = 0;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        if (std::optional<JobRecord> live = jobs_.find(wanted);
            live && stored->outcome == StoredOutcome::running)
            record = std::move(*live);
        current = jobs_.current();
    }
    json job = job_status_json(record, record.id == current);
    job["created"] = stored->created_ms;
    job["duration_ms"] = optional_json(stored->duration_ms);
    job["resumable"] = record.outcome != JobRecord::Outcome::running && polls_again(*stored);
    job["edited"] = stored->edited;
    json speakers = json::object();
    // Speaker names come only from the library, even when this run's record replaced the row.
    for (const auto& [speaker, name] : library_->speaker_names(wanted))
        speakers[speaker] = name;
    write_job_reading(out, job, speakers, result);
}

void API::check_correctable() {
    if (library_->info().read_only)
        throw std::runtime_error("the library is read only");
}

void API::edit_sentence(const std::string& id, const std::string& index, const std::string& text) {
    check_correctable();
    if (!library_->edit_sentence(decimal_argument(id), decimal_argument(index), text))
        throw std::invalid_argument("no sentence " + index + " of an ended job " + id);
}

void API::restore_originals(const std::string& id) {
    check_correctable();
    if (!library_->restore_originals(decimal_argument(id)))
        throw std::invalid_argument("no ended job " + id);
}

void API::name_speaker(const std::string& id, const std::string& speaker, const std::string& name) {
    check_correctable();
    if (!library_->name_speaker(decimal_argument(id), speaker, name))
        throw std::invalid_argument("no ended job " + id + " to name a speaker of");
}

// withdraw succeeds only for a job still waiting in the queue, and remove's answer is not checked
// then. Otherwise ended_job throws for an unknown or running job, and the registry record is
// forgotten before remove is asked.
void API::library_delete(const std::string& id) {
    const long long wanted = decimal_argument(id);
    if (queue_.withdraw(wanted)) {
        // A read-only library never kept it; out of the queue, it is gone.
        library_->remove(wanted);
        return;
    }
    ended_job(wanted, [this](const StoredJob& job) { jobs_.forget(job.id); });
    if (!library_->remove(wanted))
        throw std::runtime_error("the library keeps job " + id);
}

// Uses the full row, not the outline. Throws when the library lacks the job or still has it
// running, or when this run's record is running. meanwhile runs under fields_mutex_, so it sees
// the registry exactly as checked.
StoredJob API::ended_job(long long id, const std::function<void(const StoredJob&)>& meanwhile) {
    std::optional<StoredJob> stored = library_->job(id);
    if (!stored || stored->outcome == StoredOutcome::running)
        throw std::invalid_argument("no ended job " + std::to_string(id));
    const std::lock_guard<std::mutex> lock(fields_mutex_);
    const std::optional<JobRecord> known = jobs_.find(id);
    if (known && known->outcome == JobRecord::Outcome::running)
        throw std::invalid_argument("job " + std::to_string(id) + " is running");
    meanwhile(*stored);
    return std::move(*stored);
}

std::string API::library_info() {
    const LibraryInfo info = library_->info();
    int picked_up = 0;
    {
        const std::lock_guard<std::mutex> lock(fields_mutex_);
        picked_up = picked_up_;
    }
    // waiting holds only for library_wait after library_since_. After that, an awaited library
    // reports as locked, overriding library_refused_.
    const bool waiting =
        info.awaiting && std::chrono::steady_clock::now() - library_since_ < library_wait;
    std::optional<LibraryRefusal> unusable = library_refused_;
    if (info.awaiting && !waiting)
        unusable = LibraryRefusal{LibraryRefusal::Reason::locked, library_file_name};
    return json_text({{"jobs", info.jobs},
                      {"bytes", info.bytes},
                      {"read_only", info.read_only},
                      {"set_aside", info.set_aside ? json(*info.set_aside) : json(nullptr)},
                      {"picked_up", picked_up},
                      {"waiting", waiting},
                      {"unusable", unusable ? json{{"file", unusable->file},
                                                   {"reason", refusal_name(unusable->reason)}}
                                            : json(nullptr)}});
}

std::string API::library_retry() {
    // Asks the library to try its awaited file again, then answers with the same fields as
    // library_info.
    library_->open_awaited();
    return library_info();
}

std::optional<StoredJob> API::library_file(long long job_id) {
    // Asked at every range the player fetches: the row without its text.
    return library_->job_outline(job_id);
}

std::optional<std::string> API::job_audio(const std::string& id) {
    const long long job_id = decimal_argument(id);
    const std::lock_guard<std::mutex> lock(audio_server_mutex_);
    // The audio server is built on first request under its own mutex, so two first requests build
    // only one.
    if (!audio_server_)
        audio_server_ = std::make_unique<AudioServer>(audio_gate_);
    return audio_server_->address(job_id);
}
