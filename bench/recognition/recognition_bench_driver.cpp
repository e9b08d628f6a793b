// Usage:
//   recognition_bench_driver job API_ROOT CONFIG AUDIO TRANSCRIPT_OUT
//     runs one job; prints "merge_to_done_seconds S"; the result's data goes
//     beside the transcript, in TRANSCRIPT_OUT.data
//   recognition_bench_driver wer REFERENCE_FILE HYPOTHESIS_FILE
//     prints "wer_percent W"
#include "credential_file.h"
#include "transer_api.h"
#include "word_error_rate.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Far finer than the client's own 10 s, so the measured time is the service's.
constexpr std::chrono::milliseconds bench_poll_interval{100};

// Reads the whole file as one string; a file that can't be opened throws.
std::string read_text(const std::string& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Accepts only the two no-error codes and throws on any other. The reply's "data" is itself a JSON
// string and is parsed a second time to reach "status".
int task_status(const CallResult& progress) {
    if (progress.failed())
        throw std::runtime_error("the service refused the progress call");
    int err_no = progress.reply.at("err_no").get<int>();
    if (err_no != progress_no_error && err_no != progress_still_no_error)
        throw std::runtime_error("task failed: " + progress.reply.at("failed").get<std::string>());
    return nlohmann::json::parse(progress.reply.at("data").get<std::string>())
        .at("status")
        .get<int>();
}

int run_job(const std::string& api_root, const std::string& config, const std::string& audio,
            const std::string& transcript_out) {
    Credentials credentials = load_credentials(config);
    RequestApi api(credentials.appid, credentials.appsecret, audio, api_root,
                   [](std::chrono::seconds) { std::this_thread::sleep_for(bench_poll_interval); });
    // Prepare, upload, merge and polling run in this order; the task id from the prepare reply's
    // "data" is used in every later call.
    CallResult prepared = api.prepare_request();
    if (prepared.failed())
        throw std::runtime_error("the service refused to prepare");
    std::string task_id = prepared.reply.at("data").get<std::string>();
    api.upload_request(task_id, audio);
    // The clock starts after the upload and before merge, so the time excludes sending the audio
    // and covers the merge call plus polling until the task is finished.
    auto merged_at = std::chrono::steady_clock::now();
    if (api.merge_request(task_id).failed())
        throw std::runtime_error("the service refused to merge");
    // The status is checked every 100 ms, so the measured time overshoots completion by at most
    // about one interval plus the call itself.
    while (task_status(api.get_progress_request(task_id)) != task_finished_status)
        std::this_thread::sleep_for(bench_poll_interval);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - merged_at;
    // result_data is written after get_result_request has run on this client.
    std::ofstream(transcript_out) << api.get_result_request(task_id);
    std::ofstream(transcript_out + ".data") << api.result_data();
    std::cout << "merge_to_done_seconds " << took.count() << std::endl;
    return 0;
}

int print_wer(const std::string& reference_file, const std::string& hypothesis_file) {
    double rate = word_error_rate(read_text(reference_file), read_text(hypothesis_file));
    std::printf("wer_percent %.1f\n", rate * 100);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        // Each mode needs its exact argument count; anything else prints the usage and returns 2,
        // and a thrown error returns 1.
        if (mode == "job" && argc == 6)
            return run_job(argv[2], argv[3], argv[4], argv[5]);
        if (mode == "wer" && argc == 4)
            return print_wer(argv[2], argv[3]);
        std::cerr << "usage: " << argv[0] << " job API_ROOT CONFIG AUDIO TRANSCRIPT_OUT\n"
                  << "       " << argv[0] << " wer REFERENCE_FILE HYPOTHESIS_FILE\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "recognition bench: " << error.what() << "\n";
        return 1;
    }
}
