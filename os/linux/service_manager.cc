// service_manager.cc: Linux has no Windows service control manager, so the
// `service` command answers that services are not available here.
#include "os/windows/service_manager.h"

namespace kestrune::os::windows {

std::unique_ptr<ServiceManager> SystemServiceManager() { return nullptr; }

}  // namespace kestrune::os::windows
