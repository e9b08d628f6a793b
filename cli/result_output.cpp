#include "result_output.h"

#include "result_formats.h"

namespace {

std::string with_line_end(std::string text) {
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    return text;
}

std::string json_text(const FileResult& result) {
    const nlohmann::json object = {
        {"file", result.file},
        {"task_id", result.task_id},
        {"text", result.transcript},
        {"sentences", sentences_json(parse_sentences(result.result_data))}};
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

std::optional<std::string> render_result(FileResult result, OutputFormat format) {
    if (format == OutputFormat::txt)
        return with_line_end(std::move(result.transcript));
    if (format == OutputFormat::json)
        return json_text(result);
    return subtitles(result.result_data, format == OutputFormat::vtt);
}
