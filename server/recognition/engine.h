#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvasto_service {

// One recognised piece of speech, times in milliseconds from the start.
struct Sentence {
    std::int64_t bg_ms = 0;
    std::int64_t ed_ms = 0;
    std::string onebest;
};

// What an engine gives for one audio file: the sentences, or a task failure
// (err_no not 0, failed saying why) for audio it cannot use.
struct Recognition {
    std::vector<Sentence> sentences;
    int err_no = 0;
    std::string failed;
};

inline constexpr int status_decoding = 3;
inline constexpr int status_recognising = 4;

// Told of progress as the engine moves on: the task status and the share done (0 to 1).
using EngineProgress = std::function<void(int status, double done)>;

// Set once the service is stopping; an engine that sees it set gives up.
using StopFlag = std::atomic<bool>;

// How an engine gives up on a file when the stop flag is set: not the audio's
// fault, so its task is to be run again from the start.
class RecognitionStopped : public std::runtime_error {
  public:
    RecognitionStopped() : std::runtime_error("recognition stopped") {}
};

// The engine boundary: audio file in, timed sentences out. Called on a worker
// thread of the service; may be called from several threads at once. Throws
// RecognitionStopped soon after `stop` is set, and otherwise only for faults of
// its own (never for bad audio, which is a Recognition).
using Engine = std::function<Recognition(const std::filesystem::path& audio,
                                         const EngineProgress& progress, const StopFlag& stop)>;

} // namespace ruvasto_service
