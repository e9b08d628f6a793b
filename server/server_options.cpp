/*
 * Turns the service's command line into ServerOptions and works out thread and decoder counts.
 * parse_server_options starts from a config file and a data folder under the service home. It then
 * reads the arguments once through ArgumentWalk. Each flag takes its value through value_of and a
 * parser that throws std::runtime_error on bad text. A flag given twice keeps its last value,
 * because each flag sets its field directly. usage_text prints the same limits the parsers
 * enforce, and threads_or_per_core and decoders_to_load turn a count of 0 into one per core.
 */
#include "server_options.h"

#include "lfasr_contract.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace ruvasto_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* config_file_name = "config.json";
constexpr const char* data_folder_name = "data";
constexpr unsigned most_decoders = 256;
constexpr unsigned most_keep_days = 3650;

struct HostPort {
    std::string host;
    int port;
};

HostPort parse_listen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw std::runtime_error("--listen wants HOST:PORT, got " + text);
    const std::string port_text = text.substr(colon + 1);
    // The five-digit cap keeps stoi within int range; "70000" passes this cap and is refused by
    // the range check below.
    if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5)
        throw std::runtime_error("bad port in --listen " + text);
    const int port = std::stoi(port_text);
    if (port > 65535)
        throw std::runtime_error("bad port in --listen " + text);
    return {text.substr(0, colon), port};
}

// Only ASCII digits pass, so a sign or space is refused. Checking the length against the digits of
// `most` keeps stoul in range before the value is compared. Example with most 256: "1000" is
// refused as too long, while "300" passes the length check and fails as above 256.
unsigned parse_whole_number(const std::string& flag, const std::string& text, unsigned most) {
    if (text.empty() || text.size() > std::to_string(most).size() ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error(flag + " wants a whole number, got " + text);
    const auto value = static_cast<unsigned>(std::stoul(text));
    if (value > most)
        throw std::runtime_error(flag + " is at most " + std::to_string(most));
    return value;
}

// Zero is refused here rather than by the shared parser, because the shared parser also serves
// counts where 0 means one per core; the result runs 1 to 3650.
int parse_keep_days(const std::string& text) {
    const unsigned days = parse_whole_number("--keep-days", text, most_keep_days);
    if (days == 0)
        throw std::runtime_error("--keep-days is at least 1");
    return static_cast<int>(days);
}

// Walks the arguments, handing each flag's value to its setter.
class ArgumentWalk {
  public:
    // Holds a reference, so the argument vector must outlive the walk; at_ is the index of the
    // next unread argument.
    explicit ArgumentWalk(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    bool more() const { return at_ < arguments_.size(); }
    const std::string& next() { return arguments_[at_++]; }
    // An argument counts as a value unless it begins with "--", so "-h" or a lone "-" is taken as
    // a value; past the end there is none.
    bool next_is_value() const { return more() && arguments_[at_].rfind("--", 0) != 0; }
    const std::string& value_of(const std::string& flag) {
        if (!next_is_value())
            throw std::runtime_error(flag + " wants a value");
        return next();
    }

  private:
    const std::vector<std::string>& arguments_;
    std::size_t at_ = 0;
};

} // namespace

// XDG_DATA_HOME is used only when it is set, non-empty and absolute; a relative one falls through
// to HOME. Example: "/x" gives "/x/ruvasto-service", while unset with HOME "/home/u" gives
// "/home/u/.local/share/ruvasto-service".
fs::path default_server_home(const char* xdg_data_home, const char* home) {
    if (xdg_data_home && *xdg_data_home && fs::path(xdg_data_home).is_absolute())
        return fs::path(xdg_data_home) / "ruvasto-service";
    if (!home || !*home)
        throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set; give --config and --data");
    return fs::path(home) / ".local" / "share" / "ruvasto-service";
}

ServerOptions parse_server_options(const std::vector<std::string>& arguments,
                                   const fs::path& service_home) {
    // Defaults are set before the walk, so a later --config, --data or --init FILE replaces them,
    // and --data alone leaves the config file under the home.
    ServerOptions options;
    options.config = service_home / config_file_name;
    options.data = service_home / data_folder_name;
    ArgumentWalk walk(arguments);
    while (walk.more()) {
        const std::string& flag = walk.next();
        if (flag == "--listen") {
            const HostPort listen = parse_listen(walk.value_of(flag));
            options.host = listen.host;
            options.port = listen.port;
        } else if (flag == "--config") {
            options.config = walk.value_of(flag);
        } else if (flag == "--data") {
            options.data = walk.value_of(flag);
        } else if (flag == "--init") {
            options.init = true;
            // The file for --init is optional: the next argument is taken only when it does not
            // start with "--", so "--init --listen ..." keeps the default config path.
            if (walk.next_is_value())
                options.config = walk.next();
        } else if (flag == "--engine") {
            options.engine = walk.value_of(flag);
        } else if (flag == "--fixed-text") {
            options.fixed_text = walk.value_of(flag);
        } else if (flag == "--tasks") {
            options.tasks = parse_whole_number(flag, walk.value_of(flag), most_tasks_in_flight);
        } else if (flag == "--decoders") {
            options.decoders = parse_whole_number(flag, walk.value_of(flag), most_decoders);
        } else if (flag == "--keep-days") {
            options.keep_days = parse_keep_days(walk.value_of(flag));
        } else if (flag == "--help" || flag == "-h") {
            options.help = true;
        } else {
            throw std::runtime_error("unknown argument " + flag);
        }
    }
    return options;
}

std::string usage_text() {
    return "usage: ruvasto-service [--listen HOST:PORT] [--config FILE] [--data DIR]\n"
           "                       [--engine NAME] [--fixed-text TEXT] [--tasks N]\n"
           "                       [--decoders N] [--keep-days N]\n"
           "       ruvasto-service --init [FILE]\n"
           "Serves the transcription API under " +
           std::string(lfasr::root_path) +
           " (default 127.0.0.1:8765).\n"
           "--init creates the config file with a random app id and secret key.\n"
           "--tasks: files recognised at once (default one per core, at most " +
           std::to_string(most_tasks_in_flight) +
           ").\n"
           "--decoders: decoders the files share, each about " +
           std::to_string(mib_per_decoder) +
           " MiB of memory (default one\n"
           "  per core up to " +
           std::to_string(default_most_decoders) + "; at most " + std::to_string(most_decoders) +
           "). A file runs on decoders/(files then running)\n"
           "  threads, rounded up, 1 to 8.\n"
           "--keep-days: days a result is kept after its task ended (default 7).\n"
           "Engines: fixed"
#ifdef RUVASTO_WITH_POCKETSPHINX
           ", pocketsphinx (the default)"
#else
           " (the default)"
#endif
           ".\n";
}

// hardware_concurrency may report 0 when the count is unknown, so the result is at least 1.
unsigned threads_or_per_core(unsigned asked) {
    if (asked != 0)
        return asked;
    return std::max(1u, std::thread::hardware_concurrency());
}

// Example: with 12 cores and asked 0 this gives min(12, 8) = 8. A count given explicitly is used
// as it is, already capped by parsing.
unsigned decoders_to_load(unsigned asked) {
    if (asked != 0)
        return asked;
    return std::min(threads_or_per_core(0), default_most_decoders);
}

} // namespace ruvasto_service
