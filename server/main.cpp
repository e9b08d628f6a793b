/*
 * Entry point of the service. It parses the command line into ServerOptions and prints usage or
 * writes a fresh config when asked. Otherwise it locks the data folder, builds a ServerSetup
 * (credentials, engine, worker count, retention) and serves until a stop signal. Usage errors exit
 * with 2, and any other exception that leaves run exits with EXIT_FAILURE after its message.
 */
#include "console_log.h"
#include "data_folder_lock.h"
#include "fixed_engine.h"
#include "server_config.h"
#include "server_options.h"
#include "signal_watcher.h"
#include "transcription_server.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#ifdef RUVASTO_WITH_POCKETSPHINX
#include "pocketsphinx_engine.h"
#endif

namespace ruvasto_service {
namespace {

constexpr int exit_bad_usage = 2;

#ifdef RUVASTO_WITH_POCKETSPHINX
constexpr const char* default_engine = "pocketsphinx";
#else
constexpr const char* default_engine = "fixed";
#endif

Engine make_engine(const ServerOptions& options) {
    // An empty engine option picks the build's default, which is pocketsphinx when compiled in and
    // fixed otherwise. The fixed engine likewise falls back to default_fixed_text when no text is
    // given.
    const std::string name = options.engine.empty() ? default_engine : options.engine;
    if (name == "fixed")
        return make_fixed_engine(options.fixed_text.empty() ? default_fixed_text
                                                            : options.fixed_text);
#ifdef RUVASTO_WITH_POCKETSPHINX
    if (name == "pocketsphinx")
        return make_pocketsphinx_engine(decoders_to_load(options.decoders));
#endif
    // Reached for any other name, including pocketsphinx in a build without it.
    throw std::runtime_error("unknown engine " + name);
}

// Serves until a stop signal; returns once the recognitions it stopped have
// recorded their tasks as queued again.
void serve_until_stopped(ServerSetup setup, const ServerOptions& options) {
    TranscriptionServer server(std::move(setup));
    const int port = server.bind(options.host, options.port);
    log_line("listening on " + options.host + ":" + std::to_string(port));
    server.resume();
    // Before the server runs a stop would do nothing; the watcher asks again.
    SignalWatcher watcher([&server] {
        if (!server.serving())
            return;
        server.stop();
    });
    server.serve();
}

void run_server(const ServerOptions& options) {
    // Before the decoders load, so a second service on the folder says so at once.
    const DataFolderLock lock(options.data);
    ServerSetup setup;
    setup.credentials = load_server_config(options.config);
    setup.data_dir = options.data;
    setup.engine = make_engine(options);
    // The per-core or given thread count is capped at most_tasks_in_flight.
    setup.recognition_workers =
        std::min(threads_or_per_core(options.tasks), static_cast<unsigned>(most_tasks_in_flight));
    setup.store_rules.keep_days = options.keep_days;
    serve_until_stopped(std::move(setup), options);
    log_line("stopped");
}

int run(int argc, char** argv) {
    ServerOptions options;
    try {
        options = parse_server_options(
            std::vector<std::string>(argv + 1, argv + argc),
            default_server_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
    } catch (const std::exception& e) {
        std::cerr << "ruvasto-service: " << e.what() << "\n" << usage_text();
        return exit_bad_usage;
    }
    if (options.help) {
        std::cout << usage_text();
        return EXIT_SUCCESS;
    }
    if (options.init) {
        create_server_config(options.config);
        log_line("created " + options.config.string());
        return EXIT_SUCCESS;
    }
    run_server(options);
    return EXIT_SUCCESS;
}

} // namespace
} // namespace ruvasto_service

int main(int argc, char** argv) {
    ruvasto_service::block_stop_signals();
    // Ignoring SIGPIPE makes a write to a closed connection fail with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return ruvasto_service::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "ruvasto-service: " << e.what() << "\n";
        return EXIT_FAILURE;
    }
}
