// sockets.h: what the HTTP servers (control API, status API) ask of a
// listening socket that the HTTP library hands them, in the system's own
// terms. Portable: no system headers here.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::os {

// A socket as the HTTP library holds it (a descriptor, or a Windows SOCKET).
using SocketHandle = std::intptr_t;

// Only this process may take the address: a second listener on it fails
// instead of sharing it (the library's own default would share it on Linux).
void ListenAlone(SocketHandle sock);

// Listens again with this queue of connections waiting to be accepted (Linux
// resizes the queue; other systems keep their own size).
void SetListenBacklog(SocketHandle sock, int backlog);

// Clears the last socket error; after a failed bind, SocketErrorText names it
// ("cannot listen" when the failure left none).
void ClearSocketError();
std::string SocketErrorText();

}  // namespace kestrune::os
