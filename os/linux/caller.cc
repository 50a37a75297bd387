// caller.cc: Linux runs no Windows service, so no control API asks who its
// caller is.
#include "os/windows/caller.h"

namespace kestrune::os::windows {

CallerCheck SystemAdminCallerCheck() { return {}; }

}  // namespace kestrune::os::windows
