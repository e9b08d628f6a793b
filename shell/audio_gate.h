#pragma once

#include "job_library.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// An open file descriptor, closed unless handed on.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// The library's outline of a job (its file as the job kept it, no text), or
// nothing for an id the library does not hold.
using FindJob = std::function<std::optional<StoredJob>(long long job_id)>;

// The job's file opened without following a last symlink, without waiting on
// a FIFO or a device, and checked on that descriptor against what the job
// kept; nothing when the path now holds anything else.
OwnedFd open_jobs_file(const StoredJob& job);

// What one request for an address gets: a status, and for 200 and 206 the
// stretch of the file to send, read from `file`, the checked descriptor.
struct AudioReply {
    int status = 404;
    OwnedFd file;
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
    AudioGate(std::string token, FindJob find_job);

    // The address path of a job's file, or nothing when the library holds no
    // such job or its file is no longer the one the job recorded.
    std::optional<std::string> address_path(long long job_id) const;
    // Whether a request's path is one of this run's addresses, the token
    // right, whatever follows it.
    bool carries_token(const std::string& path) const;
    // `path` is the request's path, `range` its Range header, empty when it has none.
    AudioReply answer(const std::string& path, const std::string& range) const;

  private:
    const std::string token_;
    const FindJob find_job_;
};

// An unguessable token for this run's addresses.
std::string random_audio_token();

// The content type the <audio> element is told, by the file's extension.
std::string audio_content_type(const std::string& path);
