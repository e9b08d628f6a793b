// Exports of one large result: N generated sentences, Chinese and English,
// four speakers taking turns. Prints the one line of bench/run-documents.

#include "bench_timing.h"
#include "documents.h"
#include "result_formats.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Finds the line that starts with the field name, skips the name and parses the number after it,
// which /proc gives in kibibytes; if the field is missing, the result is 0.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// The most the process held while `work` ran, beyond what it held before.
double peak_mib_of(const std::function<void()>& work) {
    std::ofstream("/proc/self/clear_refs") << "5"; // the high-water mark starts again from here
    const long before = status_kib("VmRSS:");
    work();
    // The result is growth only: a 300000 kiB peak after 100000 kiB before gives 200000 / 1024,
    // about 195.3 MiB.
    return double(status_kib("VmHWM:") - before) / 1024.0;
}

std::string sentence_text(std::size_t i) {
    static const char* const chinese[] = {"今天我们讨论一下明年的预算安排，",
                                          "请大家提前把办公室里的东西收好。",
                                          "这个方案还需要再和财务部门确认一次。"};
    static const char* const english[] = {
        "The quick brown fox jumps over the lazy dog, again and again. ",
        "We publish the images through the IIIF protocol. ",
        "Budgets were approved on Monday and the work starts next week. "};
    // Even indices take Chinese and odd ones English, each cycling through three lines: i = 5
    // gives english[2], and i = 6 gives chinese[0].
    return i % 2 == 0 ? chinese[i / 2 % 3] : english[i / 2 % 3];
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
    std::vector<Sentence> sentences;
    sentences.reserve(count);
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Sentences start 3000 apart and last 2800, leaving a gap between them; the speaker
        // changes every three sentences through "1" to "4", so i = 0..2 is speaker 1 and i = 12 is
        // speaker 1 again.
        const auto bg = static_cast<std::int64_t>(i) * 3000;
        sentences.push_back({bg, bg + 2800, sentence_text(i), std::to_string(i / 3 % 4 + 1)});
        text_bytes += sentences.back().text.size();
    }
    std::string text;
    // The summed size is reserved up front, so the concatenation below never reallocates.
    text.reserve(text_bytes);
    for (const Sentence& sentence : sentences)
        text += sentence.text;
    const ExportSource source{"bench.wav",       "task", text, views_of(sentences),
                              {{"1", "王经理"}}, 0,      {}};

    std::size_t docx_bytes = 0;
    double docx_ms = 0;
    // Only the docx render runs inside the memory measurement; md and srt are timed only.
    const double peak = peak_mib_of([&] {
        docx_ms = milliseconds_of([&] { docx_bytes = render_export(source, "docx")->size(); });
    });
    std::size_t md_bytes = 0;
    const double md_ms = milliseconds_of([&] { md_bytes = render_export(source, "md")->size(); });
    std::string srt;
    const double srt_ms = milliseconds_of([&] { srt = *render_export(source, "srt"); });
    std::size_t cues = 0;
    // Each SRT cue has one timing line with " --> ", so counting its occurrences counts cues;
    // searching again from at + 1 moves past each match.
    for (std::size_t at = srt.find(" --> "); at != std::string::npos;
         at = srt.find(" --> ", at + 1))
        ++cues;
    // count / 1000 is integer division, so 1500 sentences print as "1k".
    std::printf("documents: %zuk sentences → docx %.0f ms, peak %.0f MiB for %.0f MiB of text; md "
                "%.0f ms; srt %.0f ms with %zu cues\n",
                count / 1000, docx_ms, peak, double(text_bytes) / (1024.0 * 1024.0), md_ms, srt_ms,
                cues);
    std::fprintf(stderr, "docx %zu bytes, md %zu bytes\n", docx_bytes, md_bytes);
    return 0;
}
