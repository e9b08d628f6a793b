#include "result_output.h"

#include "client_limits.h"
#include "held_result.h"
#include "result_formats.h"

std::optional<std::string> render_result(FileResult result, OutputFormat format) {
    const HeldResult held =
        HeldResult::read(std::move(result.transcript), result.result_data, most_result_sentences);
    // The data text goes as soon as its sentences are read.
    std::string().swap(result.result_data);
    const ExportSource source{result.file, result.task_id, held.text(), held.sentences(), {}};
    return render_export(source, format_extension(format));
}
