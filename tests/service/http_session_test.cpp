/*
 * Tests that HttpSession gives up on a service that never answers and on a connection that is
 * never accepted, and that proxy environment variables do not reroute its calls. Each test makes a
 * fresh session with one-second limits. It points the session at either the FakeLfasr service or a
 * FullListener on loopback. The failing cases expect std::runtime_error. The proxy case expects
 * the fake service to record exactly one request.
 */
#include "fake_lfasr.h"
#include "http_session.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One second for each limit, so the two failing calls end within seconds.
constexpr HttpLimits short_limits{std::chrono::seconds(1), std::chrono::seconds(1)};

// A loopback listener that never accepts, its queue filled so that a further
// connect is never answered.
class FullListener {
  public:
    // The listener binds to port 0, so the kernel picks a free loopback port, and it listens with
    // a backlog of 0.
    FullListener() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 0);
        // The chosen port is only known after bind, so getsockname reads it back into address.
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Four non-blocking connects are meant to fill the queue that a zero backlog allows.
        // Non-blocking keeps the constructor from waiting on a connect that is never answered.
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
    }
    // The destructor closes the descriptors, so a copy would close them a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    ~FullListener() {
        for (const int fd : fillers_)
            ::close(fd);
        ::close(listen_fd_);
    }
    int port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

} // namespace

// The scripted reply comes only after 12 seconds, far past the one-second stall limit plus
// libcurl's averaging, so post_form must throw.
TEST(HttpSession, AnswerThatNeverComesEndsTheCallAfterTheStallLimit) {
    FakeLfasr service;
    ScriptedReply slow = ok_reply("late");
    // libcurl averages its speed over about five seconds, so the stall shows
    // some seconds after the limit itself; the answer comes well after that.
    slow.delay = std::chrono::seconds(12);
    service.script("/getProgress", {slow});
    HttpSession session(short_limits);
    EXPECT_THROW(session.post_form(service.api_root() + "/getProgress", "a=1", {}),
                 std::runtime_error);
}

// The listener's queue is full, so the connect is never answered and only the connect limit can
// end the call.
TEST(HttpSession, ConnectionThatIsNeverAcceptedEndsTheCallAfterTheConnectLimit) {
    const FullListener listener;
    HttpSession session(short_limits);
    EXPECT_THROW(session.post_form("http://127.0.0.1:" + std::to_string(listener.port()) + "/api/x",
                                   "a=1", {}),
                 std::runtime_error);
}

// Every common proxy variable points at port 9 on loopback. The reply must still carry the fake's
// data, and the fake must see the single request. The variables are removed right after the call
// so later tests in the process don't see them.
TEST(HttpSession, ProxyVariablesDoNotDivertCalls) {
    FakeLfasr service;
    service.script("/prepare", {ok_reply("t")});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        ::setenv(name, "http://127.0.0.1:9", 1);
    HttpSession session(short_limits);
    const HttpReply reply = session.post_form(service.api_root() + "/prepare", "a=1", {});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    EXPECT_NE(reply.body.find("\"data\":\"t\""), std::string::npos);
    EXPECT_EQ(service.requests_to("/prepare").size(), 1u);
}
