#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A job's file as the job noted it at its start.
struct AudioFile {
    std::string path;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> mtime_ns;
};
// The file of a library job, or nothing for an id the library does not hold.
using FindAudioFile = std::function<std::optional<AudioFile>(long long job_id)>;

// What one request for an address gets: a status, and for 200 and 206 the
// stretch of the file to send.
struct AudioReply {
    int status = 404;
    std::string path;
    std::string content_type;
    std::int64_t first = 0;
    std::int64_t length = 0;
    std::int64_t total = 0;

    bool served() const { return status == 200 || status == 206; }
    // "bytes FIRST-LAST/TOTAL" for 206, "bytes */TOTAL" for 416.
    std::string content_range() const;
};

// Hands out address paths for job files, "/TOKEN/ID", and decides what a
// request for one gets. The token is this run's, so no other page or run can make one.
class AudioGate {
  public:
    AudioGate(std::string token, FindAudioFile find_file);

    // The address path of a job's file, or nothing when the library holds no
    // such job or its file is no longer the one the job recorded.
    std::optional<std::string> address_path(long long job_id) const;
    // `path` is the request's path, `range` its Range header, empty when it has none.
    AudioReply answer(const std::string& path, const std::string& range) const;

  private:
    std::optional<AudioFile> current_file(long long job_id) const;

    const std::string token_;
    const FindAudioFile find_file_;
};

// An unguessable token for this run's addresses.
std::string random_audio_token();

// The content type the <audio> element is told, by the file's extension.
std::string audio_content_type(const std::string& path);
