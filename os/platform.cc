// platform.cc: the portable part of the platform interface: a Network's JSON.
#include "os/platform.h"

namespace kestrune::os {

json::Ordered ToJson(const Network& n) {
  json::Ordered o = json::Ordered::object();
  o["id"] = n.ID;
  o["name"] = n.Name;
  o["description"] = n.Desc;
  o["kind"] = n.Kind;
  o["ip"] = n.IP.String();
  o["gateway"] = n.Gateway.String();
  o["ifIndex"] = n.IfIndex;
  o["linkSpeed"] = n.Speed;
  return o;
}

}  // namespace kestrune::os
