#include "result_output.h"

std::optional<std::vector<std::string>> render_outputs(const ExportSource& source,
                                                       const std::vector<OutputFormat>& formats) {
    std::vector<std::string> outputs;
    outputs.reserve(formats.size());
    for (const OutputFormat format : formats) {
        std::optional<std::string> text = render_export(source, format_extension(format));
        if (!text)
            return std::nullopt;
        outputs.push_back(std::move(*text));
    }
    return outputs;
}
