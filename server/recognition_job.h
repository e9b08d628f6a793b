#pragma once

#include "recognition/engine.h"
#include "task_store.h"

#include <string>
#include <vector>

namespace ruvasto_service {

// The result data of a finished task: compact JSON text of the sentence objects.
std::string render_result(const std::vector<Sentence>& sentences);

// Runs the engine over a merged task and records how it ended. Never throws:
// an engine fault, or a task that cannot start, fails the task instead. A
// task stopped by `stop` is recorded as queued again, and one not yet started
// is left queued.
void recognise_task(TaskStore& store, const Engine& engine, const std::string& task_id,
                    const StopFlag& stop);

} // namespace ruvasto_service
