#pragma once

#include "audio_gate.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct MHD_Daemon;

// The gate's addresses over HTTP, on loopback at a port the system picks: the
// web engine's media player takes http addresses and none of our own scheme.
// Answers GET and HEAD, with byte ranges, on one thread of its own that never
// waits on a client: a request's headers have a time limit, a connection idle
// between requests is closed, a request without this run's token is answered
// and its connection closed, and connections that carried the token have
// places of their own that no other client can take. Lives no longer than
// the gate it answers for.
class AudioServer {
  public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit AudioServer(const AudioGate& gate);
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;
    // Ends every connection, whatever its clients do, and returns.
    ~AudioServer();

    // "http://127.0.0.1:PORT".
    std::string origin() const;
    // The whole address of a job's file, or nothing as for AudioGate::address_path.
    std::optional<std::string> address(long long job_id) const;

    // The request's Host header must be the origin's host and port, so a page
    // that gets a name resolved to loopback still reaches nothing.
    bool answers_host(const std::string& host) const;
    const AudioGate& gate() const { return gate_; }

    // The open connections and their limits; the server thread's own.
    struct Watch;

  private:
    void serve();

    const AudioGate& gate_;
    int port_ = 0;
    std::unique_ptr<Watch> watch_;
    MHD_Daemon* daemon_ = nullptr;
    int events_ = -1; // the daemon's epoll descriptor, which serve() waits on
    OwnedFd wake_;    // tells the server thread to stop
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
