// sockets.cc: listening sockets on Windows: SO_EXCLUSIVEADDRUSE, so no other
// program can take the address beside this one.
// clang-format off
#include <winsock2.h>
// clang-format on

#include "os/sockets.h"

namespace kestrune::os {

void ListenAlone(SocketHandle sock) {
  int yes = 1;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

void SetListenBacklog(SocketHandle sock, int backlog) {
  ::listen(static_cast<SOCKET>(sock), backlog);
}

void ClearSocketError() { WSASetLastError(0); }

std::string SocketErrorText() { return "error " + std::to_string(WSAGetLastError()); }

}  // namespace kestrune::os
