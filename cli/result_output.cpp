#include "result_output.h"

#include "result_formats.h"

std::optional<std::string> render_result(FileResult result, OutputFormat format) {
    const ExportSource source{result.file,
                              result.task_id,
                              std::move(result.transcript),
                              parse_sentences(result.result_data),
                              {}};
    return render_export(source, format_extension(format));
}
