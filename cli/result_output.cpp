/*
 * Applies the correction list to a result's sentence texts and whole text, then renders one export
 * for each requested format. The corrected strings live in the locals texts and text, which the
 * source's views then read, so those locals must outlive every render_export call.
 */
#include "result_output.h"

#include "corrections.h"

std::optional<std::vector<std::string>> render_outputs(ExportSource source,
                                                       const CliOptions& options) {
    source.rules = options.subtitles;
    // The corrected texts, which the source's views then look at.
    std::vector<std::string> texts;
    std::string text;
    // An empty list leaves the source's texts as they came.
    if (!options.correction_list.empty()) {
        texts.reserve(source.sentences.size());
        for (const SentenceView& sentence : source.sentences)
            texts.push_back(corrected(sentence.text, options.correction_list));
        for (std::size_t i = 0; i < texts.size(); ++i)
            source.sentences[i].text = texts[i];
        text = corrected(source.text, options.correction_list);
        source.text = text;
    }
    std::vector<std::string> outputs;
    outputs.reserve(options.formats.size());
    for (const OutputFormat format : options.formats) {
        std::optional<std::string> rendered = render_export(source, format_extension(format));
        // If one format lacks timed sentences, every output is dropped, not just that format's.
        if (!rendered)
            return std::nullopt;
        outputs.push_back(std::move(*rendered));
    }
    return outputs;
}
