#pragma once

#include <sys/socket.h>

namespace ruvasto_service {

// SO_REUSEPORT, which some HTTP libraries set by default, would let a second
// service share a busy port silently and split the clients between the two.
// Anything else that listens on the service's port uses this too: a socket
// without SO_REUSEADDR left in TIME_WAIT keeps this one off the port.
inline void refuse_shared_port(int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

} // namespace ruvasto_service
