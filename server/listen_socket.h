#pragma once

#include <httplib.h>
#include <sys/socket.h>

// The HTTP library's default also sets SO_REUSEPORT, which lets a second
// service share a busy port silently and split the clients between the two.
// Anything else that listens on the service's port uses this too: a socket
// without SO_REUSEADDR left in TIME_WAIT keeps this one off the port.
inline void refuse_shared_port(socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}
