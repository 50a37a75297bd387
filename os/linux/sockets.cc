// sockets.cc: listening sockets on Linux: SO_REUSEADDR without SO_REUSEPORT,
// so a second listener on the same address fails; a longer accept queue.
#include "os/sockets.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestrune::os {

void ListenAlone(SocketHandle sock) {
  int yes = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void SetListenBacklog(SocketHandle sock, int backlog) { ::listen(static_cast<int>(sock), backlog); }

void ClearSocketError() { errno = 0; }

std::string SocketErrorText() {
  return errno != 0 ? std::string(std::strerror(errno)) : std::string("cannot listen");
}

}  // namespace kestrune::os
