// Usage:
//   recognition_tuning_driver AUDIO REFERENCE [HYPOTHESIS_OUT] [KNOB VALUE]...
//     recognises AUDIO on one decoder with the service's engine, the knobs laid
//     over its own values, and prints "wer_percent W cpu_seconds S"
// A knob is a recogniser flag (-lw 5, -beam 1e-60) or one of the pause
// finder's cuts: --min-piece-frames N, --min-pause-frames N,
// --kept-pause-frames N, --quiet-margin-db X.
#include "pocketsphinx_engine.h"
#include "word_error_rate.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace ruvasto_service;

namespace {

// A single decoder, so one trial uses one recogniser.
constexpr unsigned tuning_decoders = 1;

std::string read_text(const std::string& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// std::clock counts processor time used by the process, not wall time.
double cpu_seconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

// The four pause-finder names are matched exactly. Any other name with one leading dash but not
// two passes to the recogniser unchanged, as in "-lw" "5"; everything else throws.
void add_knob(RecognitionTrial& trial, const std::string& name, const std::string& value) {
    if (name == "--min-piece-frames")
        trial.cuts.min_piece_frames = std::stoul(value);
    else if (name == "--min-pause-frames")
        trial.cuts.min_pause_frames = std::stoul(value);
    else if (name == "--kept-pause-frames")
        trial.cuts.kept_pause_frames = std::stoul(value);
    else if (name == "--quiet-margin-db")
        trial.cuts.quiet_margin_db = std::stof(value);
    else if (name.size() > 1 && name[0] == '-' && name[1] != '-')
        trial.flags.emplace_back(name, value);
    else
        throw std::runtime_error("unknown knob " + name);
}

int run(int argc, char** argv) {
    const std::string audio = argv[1];
    const std::string reference = read_text(argv[2]);
    int at = 3;
    std::string hypothesis_out;
    // The program name, AUDIO and REFERENCE make argc 3, and knob pairs keep its parity, so an
    // even argc means HYPOTHESIS_OUT is present: "AUDIO REF out -lw 5" gives 6.
    if (argc % 2 == 0)
        hypothesis_out = argv[at++];
    RecognitionTrial trial;
    for (; at + 1 < argc; at += 2)
        add_knob(trial, argv[at], argv[at + 1]);
    const Engine engine = make_pocketsphinx_engine(tuning_decoders, trial);
    // The flag is never set, so recognition always runs to the end.
    const StopFlag never_stopping{false};
    const double started = cpu_seconds();
    const Recognition recognition = engine(audio, {}, never_stopping);
    const double took = cpu_seconds() - started;
    // A non-zero err_no throws with the engine's failure text, and main then returns 1.
    if (recognition.err_no != 0)
        throw std::runtime_error("task failed: " + recognition.failed);
    std::string text;
    // Each sentence's best text goes on its own line, and that joined text is what the error rate
    // compares with the reference.
    for (const Sentence& sentence : recognition.sentences)
        text += sentence.onebest + "\n";
    if (!hypothesis_out.empty())
        std::ofstream(hypothesis_out) << text;
    std::printf("wer_percent %.1f cpu_seconds %.2f\n", word_error_rate(reference, text) * 100,
                took);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3)
            return run(argc, argv);
        std::cerr << "usage: " << argv[0] << " AUDIO REFERENCE [HYPOTHESIS_OUT] [KNOB VALUE]...\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "recognition tuning: " << error.what() << "\n";
        return 1;
    }
}
