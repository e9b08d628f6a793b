// The audio server against clients that do not play fair: files swapped under
// a job, clients that send slowly or nothing, a crowd without the token.
#include "audio_gate.h"
#include "audio_server.h"
#include "audio_test_files.h"
#include "temp_folder.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The same token as the gate tests, so job_path builds paths the gate accepts.
constexpr const char* token = "0123456789abcdef0123456789abcdef";
// The server's own limits, as the tests expect them.
constexpr auto header_limit = seconds(5);
// How long a kept connection may sit idle between requests before the server is expected to close
// it.
constexpr auto idle_limit = seconds(5);
// What a busy machine may add to a limit before a test calls it missed.
constexpr auto slack = seconds(3);

int port_of(const std::string& origin) {
    return std::stoi(origin.substr(origin.rfind(':') + 1));
}

// A TCP connection to the server, driven byte by byte.
class RawClient {
  public:
    // A failed connect is recorded in connected_, not thrown, so StoppingEndsEveryConnectionAtOnce
    // can assert that each client really got in.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Copies are refused because the destructor closes fd_, and a copy would close the same
    // descriptor twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& text) const {
        // MSG_NOSIGNAL keeps a send on a connection the server already closed from raising SIGPIPE
        // and ending the test process.
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            // A connection the server ended takes no more; the tests look at that otherwise.
        }
    }
    // Reads what comes until the server closes or `limit` passes; true when it closed.
    bool closed_within(Clock::duration limit) {
        const Clock::time_point until = Clock::now() + limit;
        for (;;) {
            // The time left is recomputed on every pass, so several partial reads together never
            // wait past `limit`.
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            pollfd watched{fd_, POLLIN, 0};
            // A timeout or a poll error counts as still open.
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            // recv gives 0 on an orderly close and a negative value on a reset; both count as
            // closed, and the bytes read before stay in received_.
            if (got <= 0)
                return true;
            received_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Reads until a whole head has come, or `limit` passes.
    bool head_within(Clock::duration limit) {
        const Clock::time_point until = Clock::now() + limit;
        // Waits for the blank line that ends an HTTP head; received_ may also hold body bytes past
        // it.
        while (received_.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            pollfd watched{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            // Unlike closed_within, a close before the head is complete is a failure here.
            if (got <= 0)
                return false;
            received_.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }
    const std::string& received() const { return received_; }

  private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// A minimal HTTP/1.1 request whose Host names the loopback address and port, the only host the
// server answers for.
std::string request(const std::string& method, const std::string& path, int port) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
}

// Job 1 is a recording of 1000 bytes, job 9 one of 8 MiB; jobs 2 to 4 are
// set up by the tests that swap their files.
class AudioServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i)
            audio_ += static_cast<char>('a' + i % 26);
        write_file(folder_ / "talk.mp3", audio_);
        jobs_[1] = as_recorded(folder_ / "talk.mp3");
        // 8 << 20 = 8388608 bytes, enough that a GET of job 9 is still being sent when the stop
        // test ends the server.
        write_file(folder_ / "long.wav", std::string(8 << 20, 'w'));
        jobs_[9] = as_recorded(folder_ / "long.wav");
        // Built after jobs 1 and 9 and held by unique_ptr, so a test can destroy it mid-run; port_
        // is read back from its origin.
        server_ = std::make_unique<AudioServer>(gate_);
        port_ = port_of(server_->origin());
    }

    httplib::Client client(bool keep_alive = false) {
        httplib::Client http(server_->origin());
        http.set_keep_alive(keep_alive);
        // Two-second limits make a stuck server fail the request instead of hanging the test;
        // keep-alive is on only for the crowd.
        http.set_connection_timeout(seconds(2));
        http.set_read_timeout(seconds(2));
        return http;
    }
    std::string job_path(long long id) const {
        return std::string("/") + token + "/" + std::to_string(id);
    }
    // Our player's request, as it would come while the rest goes on.
    void expect_job_one_plays() {
        const httplib::Result reply = client().Get(job_path(1));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, audio_);
    }

    TempFolder folder_;
    std::string audio_;
    std::map<long long, StoredJob> jobs_;
    // Because the lambda reads jobs_ on each request, tests can add jobs 2 to 5 after the server
    // has started.
    const AudioGate gate_{token, [this](long long id) -> std::optional<StoredJob> {
                              const auto job = jobs_.find(id);
                              if (job == jobs_.end())
                                  return std::nullopt;
                              return job->second;
                          }};
    std::unique_ptr<AudioServer> server_;
    int port_ = 0;
};

TEST_F(AudioServerTest, ServesNeitherAFifoNorASymlinkNorAnotherFileOfTheSameSizeAndTime) {
    // Each starts as the job's own file, then something else takes its path.
    const std::filesystem::path fifo = folder_ / "fifo.wav";
    write_file(fifo, audio_);
    jobs_[2] = as_recorded(fifo);
    std::filesystem::remove(fifo);
    // The job was recorded from a regular file, and a FIFO now takes its path; opening a FIFO to
    // read can block until a writer appears.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::filesystem::path link = folder_ / "link.wav";
    std::filesystem::create_symlink(folder_ / "talk.mp3", link);
    // Job 3's recorded path is the symbolic link itself, which the server must refuse.
    jobs_[3] = as_recorded(link);

    const std::filesystem::path swapped = folder_ / "swapped.wav";
    write_file(swapped, audio_);
    jobs_[4] = as_recorded(swapped);
    const std::filesystem::path twin = folder_ / "twin.wav";
    write_file(twin, audio_);
    // The twin gets the same bytes and modification time and then replaces the file by rename, so
    // only the inode differs, as the two asserts confirm.
    std::filesystem::last_write_time(twin, std::filesystem::last_write_time(swapped));
    std::filesystem::rename(twin, swapped);
    ASSERT_EQ(as_recorded(swapped).mtime_ns, jobs_[4].mtime_ns);
    ASSERT_NE(as_recorded(swapped).inode, jobs_[4].inode);

    for (const long long id : {2, 3, 4}) {
        EXPECT_EQ(server_->address(id), std::nullopt) << id;
        // More at once than the server keeps places for: none of them waits on the FIFO.
        std::vector<std::thread> players;
        std::atomic<int> refused{0};
        // 20 requests at once per job; each must end in an empty 404, none stalled behind another.
        for (int i = 0; i < 20; ++i) {
            players.emplace_back([&] {
                const httplib::Result reply = client().Get(job_path(id));
                if (reply && reply->status == 404 && reply->body.empty())
                    ++refused;
            });
        }
        for (std::thread& player : players)
            player.join();
        // All 20 must have been refused, for each of ids 2, 3 and 4.
        EXPECT_EQ(refused, 20) << id;
    }
    // Afterwards the server still serves job 1.
    expect_job_one_plays();
}

TEST_F(AudioServerTest, PlaysAJobKeptWithoutDeviceAndInodeWhileItsSizeAndTimeHold) {
    StoredJob older = as_recorded(folder_ / "talk.mp3");
    // Dropping device and inode leaves only size and time to compare, which still match, so job 5
    // gets an address.
    older.device.reset();
    older.inode.reset();
    jobs_[5] = older;
    EXPECT_EQ(server_->address(5), server_->origin() + job_path(5));
    const std::filesystem::path talk = folder_ / "talk.mp3";
    // A time moved back 5 s with the size unchanged is enough to refuse the job, by address and by
    // GET.
    std::filesystem::last_write_time(talk, std::filesystem::last_write_time(talk) - seconds(5));
    EXPECT_EQ(server_->address(5), std::nullopt);
    const httplib::Result reply = client().Get(job_path(5));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
}

TEST_F(AudioServerTest, EndsConnectionsWhoseHeadersComeTooSlowly) {
    // More slow clients than the server lets wait, each a byte a second.
    const std::string slow_request = request("GET", job_path(1), port_);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i)
        slow.push_back(std::make_unique<RawClient>(port_));
    const Clock::time_point start = Clock::now();
    std::size_t sent = 0;
    while (Clock::now() - start < header_limit + slack && sent < slow_request.size()) {
        for (const auto& client : slow)
            client->send(slow_request.substr(sent, 1));
        ++sent;
        // After the second byte all 40 clients are mid-head, and a normal request must still be
        // served.
        if (sent == 2)
            expect_job_one_plays();
        std::this_thread::sleep_for(seconds(1));
    }
    for (const auto& client : slow) {
        // Each slow client must be closed within 0.5 s and have received nothing, not even an
        // error reply.
        EXPECT_TRUE(client->closed_within(milliseconds(500)));
        EXPECT_EQ(client->received(), "");
    }
    expect_job_one_plays();
}

TEST_F(AudioServerTest, ClosesAConnectionIdleBetweenRequestsOrBeforeTheFirst) {
    RawClient kept(port_);
    // HEAD gives a reply with a head only, so head_within sees the whole answer.
    kept.send(request("HEAD", job_path(1), port_));
    ASSERT_TRUE(kept.head_within(seconds(2)));
    EXPECT_EQ(kept.received().rfind("HTTP/1.1 200", 0), 0U) << kept.received();
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(std::make_unique<RawClient>(port_));
    // Still there a while after its answer, for the player's next range.
    EXPECT_FALSE(kept.closed_within(seconds(2)));
    EXPECT_TRUE(kept.closed_within(idle_limit + slack));
    for (const auto& client : silent)
        EXPECT_TRUE(client->closed_within(slack));
    expect_job_one_plays();
}

TEST_F(AudioServerTest, AnswersARequestWithoutTheTokenAndClosesItsConnectionAtOnce) {
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string forged = "/ffffffffffffffffffffffffffffffff/1";
    // Only the right token, path and Host gets 200. Every other request is answered, with its
    // status, and its connection is then closed.
    const std::vector<Case> cases{
        {request("GET", forged, port_), "404"},
        {request("GET", "/", port_), "404"},
        {request("GET", job_path(1), port_), "200"},
        {"GET " + job_path(1) + " HTTP/1.1\r\nHost: rebound.example\r\n\r\n", "404"},
        {request("POST", job_path(1), port_), "405"},
    };
    for (const Case& c : cases) {
        RawClient raw(port_);
        raw.send(c.request);
        // For the 200, the head is read first, and the connection must then stay open for 500 ms.
        if (c.status == "200") {
            // Ours keeps its connection for the next range.
            ASSERT_TRUE(raw.head_within(seconds(2)));
            EXPECT_FALSE(raw.closed_within(milliseconds(500)));
        } else {
            EXPECT_TRUE(raw.closed_within(seconds(1))) << c.request;
        }
        // Every case's reply must start with the expected status line.
        EXPECT_EQ(raw.received().rfind("HTTP/1.1 " + c.status, 0), 0U) << c.request;
    }

    // A crowd that asks without the token, over and over: the player goes on playing.
    std::atomic<bool> flooding{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 8; ++i) {
        // Eight keep-alive clients each send up to 500 forged requests, stopping early once
        // flooding is cleared.
        crowd.emplace_back([&] {
            httplib::Client http = client(true);
            for (int n = 0; n < 500 && flooding; ++n) {
                const httplib::Result reply = http.Get(forged);
                if (reply && reply->status == 404)
                    ++answered;
            }
        });
    }
    // Twenty plays of job 1 must succeed while the crowd runs.
    for (int i = 0; i < 20; ++i)
        expect_job_one_plays();
    flooding = false;
    for (std::thread& member : crowd)
        member.join();
    // At least one forged request got its 404, so the crowd was served rather than shut out at
    // connect.
    EXPECT_GT(answered, 0);
}

TEST_F(AudioServerTest, StoppingEndsEveryConnectionAtOnce) {
    std::vector<std::unique_ptr<RawClient>> clients;
    // Slow, silent, kept after an answer, and downloads nobody reads.
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send("GET /");
    }
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<RawClient>(port_));
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send(request("HEAD", job_path(1), port_));
        ASSERT_TRUE(clients.back()->head_within(seconds(2)));
    }
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send(request("GET", job_path(9), port_));
    }
    // Gives the server time to take up every connection before it is stopped.
    std::this_thread::sleep_for(milliseconds(300));
    const Clock::time_point stop = Clock::now();
    // Destroying the server stops it, and the destructor must return in under 1 s.
    server_.reset();
    EXPECT_LT(Clock::now() - stop, seconds(1));
    for (const auto& client : clients) {
        // The connected check keeps a socket that never connected from passing closed_within
        // trivially.
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->closed_within(seconds(1)));
    }
}

} // namespace
