#pragma once

#include "audio_gate.h"

#include <optional>
#include <string>

struct MHD_Daemon;

// The gate's addresses over HTTP, on loopback at a port the system picks: the
// web engine's media player takes http addresses and none of our own scheme.
// Answers GET and HEAD, with byte ranges, from the calling program's own
// threads; lives no longer than the gate it answers for.
class AudioServer {
  public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit AudioServer(const AudioGate& gate);
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;
    // Waits for the requests being answered.
    ~AudioServer();

    // "http://127.0.0.1:PORT".
    std::string origin() const;
    // The whole address of a job's file, or nothing as for AudioGate::address_path.
    std::optional<std::string> address(long long job_id) const;

    // The request's Host header must be the origin's host and port, so a page
    // that gets a name resolved to loopback still reaches nothing.
    bool answers_host(const std::string& host) const;
    const AudioGate& gate() const { return gate_; }

  private:
    const AudioGate& gate_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};
