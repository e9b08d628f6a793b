/*
 * Tests the service's parts one at a time: the multipart reader and urlencoded form parsing, UTF-8
 * checks and log quoting, fault replies, the fixed engine, result rendering, command-line options,
 * and the task store. Most task-store tests open a TaskStore on a TempFolder, drive it through
 * create, append_slice, merge, start, finish or fail, then open a second store on the same folder
 * to see what a restart keeps. Parsers are fed the same body broken at several points, so each
 * result must not depend on where the pieces end.
 */
#include "endpoint_request.h"
#include "file_handle.h"
#include "fixed_engine.h"
#include "form_fields.h"
#include "recognition_job.h"
#include "server_options.h"
#include "task_store.h"
#include "temp_folder.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

using namespace ruvasto_service;

namespace {

// What read_multipart got: ok is false when a feed was refused or the body did not complete,
// fields holds the plain fields and file the file part's bytes joined across callbacks.
struct ReadForm {
    bool ok = false;
    FormFields fields;
    std::string file;
};

// Feeds the body in pieces of piece bytes; for a 50-byte body and piece 7 the feeds start at 0, 7,
// ..., 49, and substr clamps the last to one byte. The first refused feed returns early with ok
// false; otherwise ok is what complete() reports, so a body cut before its closing delimiter fails
// there.
ReadForm read_multipart(const std::string& body, std::size_t piece) {
    ReadForm read;
    MultipartReader::Sink sink;
    // Takes every part, so any refusal comes from the reader itself.
    sink.part_begins = [](const MultipartReader::PartHead&) { return true; };
    // Appends rather than assigns, since one file part arrives over many callbacks when the pieces
    // are small.
    sink.file_bytes = [&read](std::string_view bytes) {
        read.file.append(bytes);
        return true;
    };
    MultipartReader reader("XyZ", sink);
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (!reader.feed(std::string_view(body).substr(at, piece)))
            return read;
    read.ok = reader.complete();
    read.fields = reader.fields();
    return read;
}

TEST(MultipartReader, ReadsTheSameWhereverThePiecesBreak) {
    // The file holds what looks like the start of a delimiter.
    const std::string file = "ab\r\n--Xy\r\n--X\r\n";
    // A plain task_id field followed by a file part whose bytes end in partial delimiters, which
    // the reader must hold back until it sees they are not the boundary.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\nt1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"content\"; "
        "filename=\"content\"\r\n\r\n" +
        file + "\r\n--XyZ--\r\n";
    // The whole body at once, then pieces of 1, 2 and 7 bytes, so the partial delimiters straddle
    // feeds in different places.
    for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        const ReadForm read = read_multipart(body, piece);
        EXPECT_TRUE(read.ok) << piece;
        EXPECT_EQ(read.fields, (FormFields{{"task_id", "t1"}})) << piece;
        EXPECT_EQ(read.file, file) << piece;
    }
    // The last 9 bytes are exactly "--XyZ--\r\n", so this body lacks its closing delimiter and
    // must not complete.
    EXPECT_FALSE(read_multipart(body.substr(0, body.size() - 9), 5).ok);
    // A part whose only header is "X: y", with no Content-Disposition, is refused.
    EXPECT_FALSE(read_multipart("--XyZ\r\nX: y\r\n\r\nv\r\n--XyZ--\r\n", 64).ok);
}

TEST(MultipartReader, ARepeatedNameKeepsItsFirstValueAsAFormBodyDoes) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\nt1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\nt2\r\n"
        "--XyZ--\r\n";
    // Pieces of 3 bytes break both headers mid-line; the second task_id is dropped, as
    // parse_urlencoded below also drops it.
    const ReadForm read = read_multipart(body, 3);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.fields, (FormFields{{"task_id", "t1"}}));
    EXPECT_EQ(parse_urlencoded("task_id=t1&task_id=t2"), (FormFields{{"task_id", "t1"}}));
}

TEST(FormFields, DecodesUrlencodedBodies) {
    // "+" becomes a space, %41 becomes "A", %e4 stays a single raw byte, the empty pair between
    // "&&" is skipped, and "c" without "=" gets an empty value.
    EXPECT_EQ(parse_urlencoded("a=1+2&b=%41%e4&&c"),
              (FormFields{{"a", "1 2"}, {"b", "A\xe4"}, {"c", ""}}));
    // A cut-off escape and a non-hex escape each make the whole parse fail rather than keep the
    // other fields.
    EXPECT_FALSE(parse_urlencoded("a=%4"));
    EXPECT_FALSE(parse_urlencoded("a=%zz"));
}

TEST(FormFields, TellsUtf8FromOtherBytes) {
    const struct {
        const char* text;
        bool utf8;
    } cases[] = {
        {"plain", true},
        {"\xe4\xbd\xa0\xe5\xa5\xbd", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe4\xbd", false},
    };
    // Each case pairs a byte string with whether is_utf8 must accept it; a mismatch prints the
    // text.
    for (const auto& c : cases)
        EXPECT_EQ(is_utf8(c.text), c.utf8) << c.text;
}

TEST(FormFields, QuotesAClientsTextForTheLogEscapedAndShort) {
    // Quote and backslash get a backslash, while the newline and the byte that is not UTF-8 become
    // \x and two hex digits, all inside double quotes.
    EXPECT_EQ(quoted_for_log("a\"b\\c\n\xff"), R"("a\"b\\c\x0a\xff")");
    const std::string logged = quoted_for_log(std::string(1000, 'x'));
    // A 1000-character text is cut to under 50 characters and marked with "..." before its closing
    // quote.
    EXPECT_LT(logged.size(), 50u);
    EXPECT_EQ(logged.substr(logged.size() - 4), "...\"");
}

TEST(FaultReply, AnswersAFullDiskWithItsOwnRefusal) {
    const struct {
        std::exception_ptr fault;
        unsigned status;
        int err_no;
        const char* failed;
    } cases[] = {
        {std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
         507, err_no_space, "no space"},
        {std::make_exception_ptr(std::runtime_error("cannot write")), 500, err_internal,
         "the service failed to answer"},
    };
    for (const auto& c : cases) {
        // Rethrowing turns each stored exception_ptr back into a std::exception reference for
        // fault_reply, which lets one table hold both exception types.
        try {
            std::rethrow_exception(c.fault);
        } catch (const std::exception& fault) {
            // A system_error carrying no_space_on_device gives 507 with err_no_space; any other
            // exception, here a runtime_error, gives 500 with err_internal.
            const EndpointReply reply = fault_reply("/api/upload", fault);
            const auto json = nlohmann::json::parse(reply.body);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(json["err_no"], c.err_no);
            EXPECT_EQ(json["failed"], c.failed);
        }
    }
}

TEST(FixedEngine, SplitsTextAtSentencePunctuation) {
    const struct {
        const char* text;
        std::vector<std::string> sentences;
    } cases[] = {
        {"One. Two! Three?", {"One.", "Two!", "Three?"}},
        {"  no end mark  ", {"no end mark"}},
        {"你好。再见！", {"你好。", "再见！"}},
        {"Wait... what?!", {"Wait...", "what?!"}},
        {"", {}},
    };
    // Whitespace is trimmed, a run of marks such as "..." or "?!" stays with its sentence,
    // full-width marks split as ASCII ones do, text with no mark is one sentence and empty text
    // gives none.
    for (const auto& c : cases)
        EXPECT_EQ(split_sentences(c.text), c.sentences) << c.text;
}

TEST(FixedEngine, GivesNoSentencesForAnEmptyFile) {
    const StopFlag not_stopping{false};
    TempFolder folder;
    const auto empty = folder.path() / "empty.wav";
    std::ofstream(empty).close();
    const auto spoken = folder.path() / "spoken.wav";
    std::ofstream(spoken) << "RIFF";
    // A zero-byte file gets no sentences, while this four-byte file gets both sentences of the
    // fixed text.
    const Engine engine = make_fixed_engine("A. B.");
    const auto ignore = [](int, double) {};
    EXPECT_TRUE(engine(empty, ignore, not_stopping).sentences.empty());
    EXPECT_EQ(engine(spoken, ignore, not_stopping).sentences.size(), 2u);
}

TEST(RecognitionResult, KeepsOnebestFollowedByAFurtherMember) {
    // bg and ed come out as strings, the quote inside the text is escaped, speaker is always "0"
    // here, and each object lists its members in the order bg, ed, onebest, speaker.
    const std::string data = render_result({{0, 1200, "Hi \"you\"."}, {1400, 2000, "再见"}});
    EXPECT_EQ(data, R"([{"bg":"0","ed":"1200","onebest":"Hi \"you\".","speaker":"0"},)"
                    R"({"bg":"1400","ed":"2000","onebest":"再见","speaker":"0"}])");
}

TEST(ServerOptions, TakesFlagsAndDefaults) {
    // --listen is split at the colon into host and port; config and data are derived from the home
    // folder given as the second argument.
    const auto options =
        parse_server_options({"--listen", "0.0.0.0:0", "--engine", "fixed", "--fixed-text", "Hi.",
                              "--tasks", "2", "--decoders", "3", "--keep-days", "2"},
                             "/home/u/.local/share/ruvasto-service");
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.engine, "fixed");
    EXPECT_EQ(options.fixed_text, "Hi.");
    EXPECT_EQ(options.tasks, 2u);
    EXPECT_EQ(options.decoders, 3u);
    EXPECT_EQ(options.keep_days, 2);
    EXPECT_EQ(options.config, "/home/u/.local/share/ruvasto-service/config.json");
    EXPECT_EQ(options.data, "/home/u/.local/share/ruvasto-service/data");
    EXPECT_FALSE(options.init);

    // With no flags: loopback host, port 8765, seven days kept, and 0 tasks and decoders, which
    // the functions tested below turn into per-core counts.
    const auto defaults = parse_server_options({}, "/s");
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8765);
    EXPECT_EQ(defaults.keep_days, 7);
    EXPECT_EQ(defaults.tasks, 0u);
    EXPECT_EQ(defaults.decoders, 0u);

    // --init takes an optional path; without one, config falls back to home/config.json.
    EXPECT_EQ(parse_server_options({"--init", "/x/c.json"}, "/s").config, "/x/c.json");
    EXPECT_EQ(parse_server_options({"--init"}, "/s").config, "/s/config.json");
}

TEST(ServerOptions, RefusesBadCommandLines) {
    // Each is refused with runtime_error: a listen value without host and port or with a port past
    // range, a flag missing its value, an unknown flag, a non-integer, and counts just past their
    // bounds, such as 17 tasks, 257 decoders, or 0 or 3651 days kept.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "8765"},
        {"--listen", "host:99999"},
        {"--listen"},
        {"--decoders", "x"},
        {"--frobnicate"},
        {"--keep-days", "0"},
        {"--tasks", "17"},
        {"--tasks", "-1"},
        {"--tasks"},
        {"--decoders", "257"},
        {"--keep-days", "1.5"},
        {"--keep-days", "-1"},
        {"--keep-days", "3651"},
        {"--keep-days"},
    };
    for (const auto& arguments : cases)
        EXPECT_THROW(parse_server_options(arguments, "/s"), std::runtime_error) << arguments[0];
}

TEST(ServerOptions, ZeroThreadsMeansOnePerCoreAndDecodersStopAtTheMemoryBound) {
    // hardware_concurrency may return 0, so the expected count is raised to at least 1, as
    // threads_or_per_core must do.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(threads_or_per_core(0), cores);
    EXPECT_EQ(threads_or_per_core(1), 1u);
    EXPECT_EQ(threads_or_per_core(5), 5u);
    // Zero decoders means one per core but no more than default_most_decoders; an explicit count,
    // even 64, is kept as given.
    EXPECT_EQ(decoders_to_load(0), std::min(cores, default_most_decoders));
    EXPECT_EQ(decoders_to_load(3), 3u);
    EXPECT_EQ(decoders_to_load(64), 64u);
    // The usage text must state the memory each decoder needs, in MiB.
    EXPECT_NE(usage_text().find(std::to_string(mib_per_decoder) + " MiB"), std::string::npos);
}

TEST(ServerOptions, FindsTheUsersDataFolder) {
    EXPECT_EQ(default_server_home("/xdg", "/home/u"), "/xdg/ruvasto-service");
    EXPECT_EQ(default_server_home(nullptr, "/home/u"), "/home/u/.local/share/ruvasto-service");
    // The first argument is used only when it is an absolute path; null or relative falls back to
    // .local/share under the home folder.
    EXPECT_EQ(default_server_home("relative", "/home/u"), "/home/u/.local/share/ruvasto-service");
}

TEST(TaskRecord, ProgressTellsTheStageTheShareDoneAndWhatIsAhead) {
    const struct {
        int status;
        int err_no;
        std::size_t ahead;
        const char* data;
    } cases[] = {
        {status_uploading, 0, 0, R"({"desc":"uploading","stage":"uploading","status":1})"},
        {status_queued, 0, 2, R"({"ahead":2,"desc":"queued","stage":"queued","status":2})"},
        {status_decoding, 0, 0, R"({"desc":"decoding","done":0.42,"stage":"decoding","status":3})"},
        {status_recognising, 0, 0,
         R"({"desc":"recognising","done":0.42,"stage":"recognising","status":4})"},
        {status_finished, 0, 0, R"({"desc":"finished","stage":"finished","status":9})"},
        {status_queued, err_engine_fault, 3, R"({"desc":"failed","stage":"failed","status":2})"},
    };
    // done is set to 0.4213 and shown rounded to 0.42, only for decoding and recognising; ahead
    // appears only while queued; a nonzero err_no turns stage and desc into failed while the
    // status number stays 2.
    for (const auto& c : cases) {
        TaskRecord record;
        record.status = c.status;
        record.err_no = c.err_no;
        record.done = 0.4213;
        EXPECT_EQ(progress_data(record, c.ahead), c.data);
    }
}

TEST(TaskStore, CountsTheQueuedTasksAheadInTheOrderOfTheirMerges) {
    TempFolder folder;
    TaskStore store(folder.path());
    std::vector<std::string> tasks;
    for (int i = 0; i < 4; ++i) {
        // Each task is merged at once, so the four are queued in the order of their merges.
        tasks.push_back(store.create("app", "a.wav", 0, 0).task_id);
        ASSERT_FALSE(store.merge(tasks.back()).refused());
    }
    const std::string unmerged = store.create("app", "b.wav", 0, 0).task_id;
    // The last of four queued tasks has three ahead of it.
    EXPECT_EQ(store.ahead_of(tasks[3]), 3u);
    // Once tasks[0] has started and tasks[1] has failed, neither counts as ahead: tasks[2] now has
    // 0, tasks[3] has 1, and a started or unmerged task reports 0 itself.
    ASSERT_TRUE(store.start(tasks[0]));
    store.fail(tasks[1], {err_engine_fault, "broke"});
    EXPECT_EQ(store.ahead_of(tasks[0]), 0u);
    EXPECT_EQ(store.ahead_of(tasks[2]), 0u);
    EXPECT_EQ(store.ahead_of(tasks[3]), 1u);
    EXPECT_EQ(store.ahead_of(unmerged), 0u);
}

TEST(TaskStore, KeepsAcceptedSlicesAcrossARestart) {
    TempFolder folder;
    std::string task_id;
    {
        TaskStore store(folder.path());
        // A task of 5 bytes in one slice; the store is closed after one accepted slice so the
        // reopened store must read the counts from disk.
        task_id = store.create("app", "a.wav", 5, 1).task_id;
        ASSERT_FALSE(store.append_slice(task_id, "aaaaaaaaaa", "hello").refused());
    }
    TaskStore reopened(folder.path());
    const auto task = reopened.find(task_id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->bytes_received, 5);
    EXPECT_EQ(task->slices_received, 1);
    // The counts read back are enough for the merge to add up.
    EXPECT_FALSE(reopened.merge(task_id).refused());
}

TEST(TaskStore, TakesTheLastAcceptedSliceAgainWhenItsBytesAreTheStoredOnes) {
    TempFolder folder;
    const std::string first(lfasr::slice_bytes, 'a');
    const std::string first_other = std::string(lfasr::slice_bytes - 1, 'a') + "b";
    const std::string one = lfasr::slice_id_at(0);
    const std::string two = lfasr::slice_id_at(1);
    std::string task_id;
    {
        TaskStore store(folder.path());
        // A task of one full slice plus 5 bytes, in two slices.
        task_id = store.create("app", "a.wav", lfasr::slice_bytes + 5, 2).task_id;
        ASSERT_FALSE(store.append_slice(task_id, one, first).refused());
        // As if the answer was lost and the client sent it again.
        EXPECT_FALSE(store.append_slice(task_id, one, first).refused());
        // The same slice id with different bytes, or with fewer of them, is out of order, and the
        // count stays at 1.
        EXPECT_EQ(store.append_slice(task_id, one, first_other).err_no, err_slice_out_of_order);
        EXPECT_EQ(store.append_slice(task_id, one, "a").err_no, err_slice_out_of_order);
        EXPECT_EQ(store.find(task_id)->slices_received, 1);
    }
    // And across a restart, as when the service died before it answered.
    TaskStore reopened(folder.path());
    // After reopening, the repeat of the last accepted slice is still taken, so a client whose
    // answer was lost can send it again.
    EXPECT_FALSE(reopened.append_slice(task_id, one, first).refused());
    ASSERT_FALSE(reopened.append_slice(task_id, two, "hello").refused());
    // Once slice two is in, slice one is no longer the last and is refused; slice two again is
    // taken only with identical bytes of the same length.
    EXPECT_EQ(reopened.append_slice(task_id, one, first).err_no, err_slice_out_of_order);
    EXPECT_FALSE(reopened.append_slice(task_id, two, "hello").refused());
    EXPECT_EQ(reopened.append_slice(task_id, two, "hellp").err_no, err_slice_out_of_order);
    EXPECT_EQ(reopened.append_slice(task_id, two, "hello!").err_no, err_slice_out_of_order);
    const auto task = reopened.find(task_id);
    EXPECT_EQ(task->slices_received, 2);
    EXPECT_EQ(task->bytes_received, lfasr::slice_bytes + 5);
    std::ifstream audio(reopened.audio_path(task_id), std::ios::binary);
    // The audio holds each slice once, in order, despite the repeats.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(audio), {}) == first + "hello");
    ASSERT_FALSE(reopened.merge(task_id).refused());
    // After the merge the task is no longer taking slices, so even an exact repeat gets
    // err_wrong_state.
    EXPECT_EQ(reopened.append_slice(task_id, two, "hello").err_no, err_wrong_state);
}

TEST(TaskStore, DropsBytesThatWereNeverAcknowledged) {
    TempFolder folder;
    std::string task_id;
    {
        TaskStore store(folder.path());
        task_id = store.create("app", "a.wav", 5, 1).task_id;
    }
    // As if the service died between writing a slice and recording it.
    FileHandle(folder.path() / "tasks" / task_id / "audio", O_WRONLY | O_APPEND).write_all("junk");
    TaskStore reopened(folder.path());
    // Reopening cuts the audio back to the recorded bytes_received, here 0, dropping the four
    // bytes never recorded.
    EXPECT_EQ(std::filesystem::file_size(reopened.audio_path(task_id)), 0u);
    EXPECT_FALSE(reopened.append_slice(task_id, "aaaaaaaaaa", "hello").refused());
    // So the next slice starts at offset 0 and the file holds exactly its 5 bytes.
    EXPECT_EQ(std::filesystem::file_size(reopened.audio_path(task_id)), 5u);
}

TEST(TaskStore, RunsAgainATaskTheProcessDiedInTwiceThenFailsIt) {
    TempFolder folder;
    // A clock of its own, so that the tasks' ages, and with them the queue, are certain.
    StoreRules rules;
    auto clock = std::make_shared<std::int64_t>(1000);
    // Each call adds one second, so every create gets a later time than the one before and the
    // queue order is fixed.
    rules.unix_now = [clock] { return ++*clock; };
    std::string queued, recognising, finished, created;
    {
        TaskStore store(folder.path(), rules);
        queued = store.create("app", "q.wav", 0, 0).task_id;
        store.merge(queued);
        recognising = store.create("app", "a.wav", 0, 0).task_id;
        store.merge(recognising);
        // Only this task is running when the store closes, as if the process died during
        // recognition.
        ASSERT_TRUE(store.start(recognising));
        store.set_status(recognising, status_recognising);
        finished = store.create("app", "b.wav", 0, 0).task_id;
        store.merge(finished);
        store.finish(finished, "[]");
        created = store.create("app", "c.wav", 0, 0).task_id;
    }
    // As if the process died while it recognised, each time it ran the task again.
    for (int restart = 1; restart <= most_interrupted_runs + 2; ++restart) {
        SCOPED_TRACE(restart);
        TaskStore reopened(folder.path(), rules);
        EXPECT_EQ(reopened.find(queued)->status, status_queued);
        EXPECT_EQ(reopened.find(finished)->status, status_finished);
        EXPECT_EQ(reopened.result_text(finished), "[]");
        EXPECT_EQ(reopened.find(created)->status, status_created);
        const TaskRecord again = *reopened.find(recognising);
        // While under the limit the task is queued again behind the queued one, with interrupted
        // equal to the restart count, and is started again to simulate another death.
        if (restart <= most_interrupted_runs) {
            EXPECT_EQ(reopened.tasks_to_recognise(),
                      (std::vector<std::string>{queued, recognising}));
            EXPECT_EQ(again.status, status_queued);
            EXPECT_EQ(again.interrupted, restart);
            EXPECT_EQ(reopened.ahead_of(recognising), 1u);
            ASSERT_TRUE(reopened.start(recognising));
        } else {
            EXPECT_EQ(reopened.tasks_to_recognise(), std::vector<std::string>{queued});
            EXPECT_EQ(again.err_no, err_died_while_recognising);
            EXPECT_FALSE(reopened.start(recognising));
        }
    }
    // A run the service stopped itself is not one it died in.
    TaskStore reopened(folder.path(), rules);
    ASSERT_TRUE(reopened.start(queued));
    // queue_again after start records a stop by the service itself, so the restarts below leave
    // interrupted at 0 and the task queued.
    reopened.queue_again(queued);
    for (int restart = 0; restart < 3; ++restart) {
        TaskStore again(folder.path(), rules);
        EXPECT_EQ(again.find(queued)->interrupted, 0);
        EXPECT_EQ(again.tasks_to_recognise(), std::vector<std::string>{queued});
    }
}

TEST(TaskStore, FailsATaskWhoseMergeDoesNotAddUp) {
    TempFolder folder;
    TaskStore store(folder.path());
    // Slices that do not end the file are refused as they come, so only a
    // missing one is left for the merge to find.
    const auto task_id = store.create("app", "a.wav", 10, 1).task_id;
    const Verdict merge = store.merge(task_id);
    EXPECT_EQ(merge.err_no, err_merge_mismatch);
    // The mismatch fails the task, and a failed task refuses any further slice.
    EXPECT_TRUE(store.find(task_id)->has_failed());
    EXPECT_TRUE(store.append_slice(task_id, "aaaaaaaaab", "hello").refused());
}

TEST(TaskStore, RefusesSlicesOfTheWrongSizeAndStaysReadyForTheRightOne) {
    TempFolder folder;
    TaskStore store(folder.path());
    // Two slices: the first must be exactly largest_slice bytes and the second exactly the 5 left.
    const std::int64_t file_len = largest_slice + 5;
    const auto task_id = store.create("app", "a.wav", file_len, 2).task_id;
    const std::string whole(largest_slice, 'x');
    const struct {
        const char* slice_id;
        std::string bytes;
        int err_no;
    } cases[] = {
        {"aaaaaaaaaa", "short", err_slice_wrong_size},
        {"aaaaaaaaaa", whole + "y", err_slice_too_large},
        {"aaaaaaaaaa", "", err_bad_field},
        {"aaaaaaaaaa", whole, 0},
        {"aaaaaaaaab", "1234", err_slice_short_of_end},
        {"aaaaaaaaab", "123456", err_slice_too_large},
        {"aaaaaaaaab", "12345", 0},
    };
    // Refused slices write nothing: a short first slice is the wrong size, one byte over is too
    // large and an empty one is a bad field; a second slice of 4 stops short of the end and one of
    // 6 is too large.
    for (const auto& c : cases)
        EXPECT_EQ(store.append_slice(task_id, c.slice_id, c.bytes).err_no, c.err_no)
            << c.slice_id << " " << c.bytes.size();
    // Only the two accepted slices reached the file, so its size is exactly file_len.
    EXPECT_EQ(std::filesystem::file_size(store.audio_path(task_id)),
              static_cast<std::uintmax_t>(file_len));
    EXPECT_FALSE(store.merge(task_id).refused());
}

TEST(TaskStore, AHalfWrittenSliceLeavesTheTaskAsItWas) {
    TempFolder folder;
    TaskStore store(folder.path());
    const auto task_id = store.create("app", "a.wav", 5, 1).task_id;
    {
        // begin_slice gives a verdict and a writer; the writer writes 3 of the 5 bytes and is then
        // destroyed at the end of the block without finishing.
        auto start = store.begin_slice(task_id, "aaaaaaaaaa");
        ASSERT_FALSE(start.verdict.refused());
        ASSERT_FALSE(start.writer->write("hel").refused());
        // A second upload of the same task while the first still arrives.
        EXPECT_EQ(store.begin_slice(task_id, "aaaaaaaaaa").verdict.err_no, err_slice_busy);
    }
    // Dropping an unfinished writer leaves the counts and the audio as they were before the slice
    // began.
    EXPECT_EQ(store.find(task_id)->bytes_received, 0);
    EXPECT_EQ(store.find(task_id)->slices_received, 0);
    EXPECT_EQ(std::filesystem::file_size(store.audio_path(task_id)), 0u);
    EXPECT_FALSE(store.append_slice(task_id, "aaaaaaaaaa", "hello").refused());
    EXPECT_EQ(store.find(task_id)->bytes_received, 5);
}

TEST(TaskStore, CountsOnlyMergedUnfinishedTasksInFlight) {
    TempFolder folder;
    TaskStore store(folder.path());
    // most_tasks_in_flight + 1 unmerged tasks are all accepted, since tasks never merged do not
    // count toward the limit.
    for (std::size_t abandoned = 0; abandoned <= most_tasks_in_flight; ++abandoned)
        ASSERT_FALSE(store.create("app", "a.wav", 100, 1).verdict.refused());
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < most_tasks_in_flight; ++i) {
        merged.push_back(store.create("app", "a.wav", 0, 0).task_id);
        ASSERT_FALSE(store.merge(merged.back()).refused());
    }
    // With most_tasks_in_flight merged and unfinished, the limit is checked at create, which is
    // refused with err_too_many_tasks.
    EXPECT_EQ(store.create("app", "a.wav", 0, 0).verdict.err_no, err_too_many_tasks);
    store.finish(merged[0], "[]");
    store.fail(merged[1], {err_engine_fault, "broken"});
    // One finished and one failed task free exactly two places, and the create after them is
    // refused again.
    for (int freed = 0; freed < 2; ++freed) {
        const Created created = store.create("app", "a.wav", 0, 0);
        ASSERT_FALSE(created.verdict.refused());
        ASSERT_FALSE(store.merge(created.task_id).refused());
    }
    EXPECT_EQ(store.create("app", "a.wav", 0, 0).verdict.err_no, err_too_many_tasks);
}

} // namespace
