// netlink.cc: rtnetlink requests and dumps through libmnl. One socket per
// call; a dump the kernel marks as interrupted (tables changed meanwhile) is
// read again, a few times at most.
#include "os/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace kestrune::os::netlink {

namespace {

constexpr std::size_t kRecvBufferBytes = 32768;  // the size the kernel fills dump messages to
constexpr int kDumpAttempts = 5;

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// A netlink socket for one request and its answers.
class Conn {
 public:
  Conn() : nl_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {
    if (nl_ == nullptr) {
      err_ = errno;
      return;
    }
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      err_ = errno;
      return;
    }
    portid_ = mnl_socket_get_portid(nl_);
  }
  ~Conn() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends nlh and feeds every answer to cb (null: none expected beyond the
  // acknowledgement). Returns 0 or an errno value.
  int run(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& cb) {
    if (err_ != 0) return err_;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    auto buf = std::make_unique<char[]>(kRecvBufferBytes);
    const auto thunk = [](const nlmsghdr* m, void* data) -> int {
      const auto* f = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
      if (*f) (*f)(m);
      return MNL_CB_OK;
    };
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.get(), kRecvBufferBytes);
      if (n < 0) return errno;
      const int r = mnl_cb_run(buf.get(), static_cast<std::size_t>(n), seq_, portid_, thunk,
                               const_cast<std::function<void(const nlmsghdr*)>*>(&cb));
      if (r == MNL_CB_ERROR) return errno;
      if (r == MNL_CB_STOP) return 0;
    }
  }

 private:
  mnl_socket* nl_;
  unsigned portid_ = 0;
  unsigned seq_ = static_cast<unsigned>(std::time(nullptr));
  int err_ = 0;
};

// The attributes of a message (after a header of hdrLen bytes), by type.
template <std::size_t N>
struct Attrs {
  std::array<const nlattr*, N> tb{};

  void parse(const nlmsghdr* nlh, std::size_t hdrLen) { mnl_attr_parse(nlh, hdrLen, store, this); }
  void parseNested(const nlattr* nest) { mnl_attr_parse_nested(nest, store, this); }
  const nlattr* operator[](std::size_t type) const { return type < N ? tb[type] : nullptr; }

  static int store(const nlattr* a, void* data) {
    auto* self = static_cast<Attrs*>(data);
    const auto type = mnl_attr_get_type(a);
    if (type < N) self->tb[type] = a;
    return MNL_CB_OK;
  }
};

bool getU32(const nlattr* a, std::uint32_t& out) {
  if (a == nullptr || mnl_attr_get_payload_len(a) < sizeof(std::uint32_t)) return false;
  out = mnl_attr_get_u32(a);
  return true;
}

IPv4 getIPv4(const nlattr* a) {
  if (a == nullptr || mnl_attr_get_payload_len(a) != 4) return IPv4();
  return IPv4::FromBytes(std::span<const std::uint8_t, 4>(
      static_cast<const std::uint8_t*>(mnl_attr_get_payload(a)), 4));
}

std::string getString(const nlattr* a) {
  if (a == nullptr) return "";
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, strnlen(p, mnl_attr_get_payload_len(a)));
}

// Runs a dump, again while the kernel reports it interrupted.
Result<> dump(std::string_view what, int type, unsigned char family, std::size_t hdrLen,
              const std::function<void(const nlmsghdr*)>& cb, const std::function<void()>& reset) {
  int err = 0;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    reset();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<std::uint16_t>(type);
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* hdr = static_cast<unsigned char*>(mnl_nlmsg_put_extra_header(nlh, hdrLen));
    hdr[0] = family;  // every rtnetlink header starts with the family
    Conn c;
    err = c.run(nlh, cb);
    if (err != EINTR) break;
  }
  if (err != 0) return Fail(errnoText(what, err));
  return {};
}

Result<> request(std::string_view what, nlmsghdr* nlh, int okErr = 0) {
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  Conn c;
  const int err = c.run(nlh, nullptr);
  if (err != 0 && err != okErr) return Fail(errnoText(what, err));
  return {};
}

Result<> addrRequest(int type, std::uint16_t flags, int family, int index, const std::uint8_t* addr,
                     std::size_t addrLen, int prefix, std::string_view what, int okErr) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<std::uint16_t>(type);
  nlh->nlmsg_flags = flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<std::uint8_t>(family);
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  mnl_attr_put(nlh, IFA_LOCAL, addrLen, addr);
  mnl_attr_put(nlh, IFA_ADDRESS, addrLen, addr);
  if (family == AF_INET6 && type == RTM_NEWADDR) {
    ifa->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  return request(what, nlh, okErr);
}

Result<> routeRequest(int type, std::uint16_t flags, const RouteEntry& r, std::string_view what,
                      int okErr) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<std::uint16_t>(type);
  nlh->nlmsg_flags = flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = r.ipv6 ? AF_INET6 : AF_INET;
  rtm->rtm_dst_len = static_cast<std::uint8_t>(r.dstLen);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = r.gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  mnl_attr_put(nlh, RTA_DST, r.ipv6 ? 16 : 4, r.dst.data());
  if (r.gateway.IsValid()) {
    const auto gw = r.gateway.Bytes();
    mnl_attr_put(nlh, RTA_GATEWAY, gw.size(), gw.data());
  }
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(r.oif));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return request(what, nlh, okErr);
}

}  // namespace

std::string RouteEntry::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, dst.data(), text, sizeof(text));
  return std::string(text) + "/" + std::to_string(dstLen);
}

RouteEntry Route4Entry(IPv4 dst, int dstLen, IPv4 gateway, int oif, std::uint32_t metric) {
  RouteEntry r;
  const auto b = dst.Bytes();
  std::copy(b.begin(), b.end(), r.dst.begin());
  r.dstLen = dstLen;
  r.gateway = gateway;
  r.oif = oif;
  r.metric = metric;
  return r;
}

Result<std::vector<Link>> Links() {
  std::vector<Link> links;
  const auto onMsg = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    Attrs<IFLA_MAX + 1> a;
    a.parse(nlh, sizeof(ifinfomsg));
    Link l;
    l.index = ifi->ifi_index;
    l.flags = ifi->ifi_flags;
    l.type = ifi->ifi_type;
    l.name = getString(a[IFLA_IFNAME]);
    std::uint32_t mtu = 0;
    if (getU32(a[IFLA_MTU], mtu)) l.mtu = static_cast<int>(mtu);
    if (a[IFLA_LINKINFO] != nullptr) {
      Attrs<IFLA_INFO_MAX + 1> info;
      info.parseNested(a[IFLA_LINKINFO]);
      l.kind = getString(info[IFLA_INFO_KIND]);
    }
    links.push_back(std::move(l));
  };
  auto r = dump("listing links", RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), onMsg,
                [&] { links.clear(); });
  if (!r) return std::unexpected(r.error());
  return links;
}

Result<std::vector<Addr4>> Addrs4() {
  std::vector<Addr4> addrs;
  const auto onMsg = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != AF_INET) return;
    Attrs<IFA_MAX + 1> a;
    a.parse(nlh, sizeof(ifaddrmsg));
    std::uint32_t flags = ifa->ifa_flags;
    getU32(a[IFA_FLAGS], flags);
    Addr4 ad;
    ad.index = static_cast<int>(ifa->ifa_index);
    ad.local = getIPv4(a[IFA_LOCAL] != nullptr ? a[IFA_LOCAL] : a[IFA_ADDRESS]);
    ad.prefix = ifa->ifa_prefixlen;
    ad.secondary = (flags & IFA_F_SECONDARY) != 0;
    if (ad.local.IsValid()) addrs.push_back(ad);
  };
  auto r = dump("listing addresses", RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), onMsg,
                [&] { addrs.clear(); });
  if (!r) return std::unexpected(r.error());
  return addrs;
}

Result<std::vector<Route4>> Routes4() {
  std::vector<Route4> routes;
  const auto onMsg = [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST) return;
    Attrs<RTA_MAX + 1> a;
    a.parse(nlh, sizeof(rtmsg));
    std::uint32_t table = rtm->rtm_table;
    getU32(a[RTA_TABLE], table);
    if (table != RT_TABLE_MAIN) return;
    Route4 r;
    r.dstLen = rtm->rtm_dst_len;
    r.dst = r.dstLen == 0 ? IPv4(0, 0, 0, 0) : getIPv4(a[RTA_DST]);
    getU32(a[RTA_PRIORITY], r.priority);
    std::uint32_t oif = 0;
    if (getU32(a[RTA_OIF], oif) || a[RTA_GATEWAY] != nullptr)
      r.hops.push_back({getIPv4(a[RTA_GATEWAY]), static_cast<int>(oif)});
    if (const nlattr* mp = a[RTA_MULTIPATH]; mp != nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(mp));
      std::size_t left = mnl_attr_get_payload_len(mp);
      while (left >= sizeof(rtnexthop)) {
        rtnexthop nh;
        std::memcpy(&nh, p, sizeof(nh));
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
        NextHop hop{IPv4(), nh.rtnh_ifindex};
        std::size_t off = RTNH_ALIGN(sizeof(rtnexthop));
        while (off + sizeof(nlattr) <= nh.rtnh_len) {
          const auto* at = reinterpret_cast<const nlattr*>(p + off);
          if (at->nla_len < sizeof(nlattr) || off + at->nla_len > nh.rtnh_len) break;
          if (mnl_attr_get_type(at) == RTA_GATEWAY) hop.gateway = getIPv4(at);
          off += MNL_ALIGN(at->nla_len);
        }
        r.hops.push_back(hop);
        const std::size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= left) break;
        p += step;
        left -= step;
      }
    }
    routes.push_back(std::move(r));
  };
  auto r =
      dump("listing routes", RTM_GETROUTE, AF_INET, sizeof(rtmsg), onMsg, [&] { routes.clear(); });
  if (!r) return std::unexpected(r.error());
  return routes;
}

Result<> SetLink(int index, int mtu, bool up) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = up ? IFF_UP : 0;
  ifi->ifi_change = IFF_UP;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return request("setting link", nlh);
}

Result<> AddAddr4(int index, const Prefix4& addr) {
  const auto b = addr.addr.Bytes();
  return addrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, AF_INET, index, b.data(), b.size(),
                     addr.bits, "adding " + addr.String(), EEXIST);
}

Result<> DelAddr4(int index, const Prefix4& addr) {
  const auto b = addr.addr.Bytes();
  return addrRequest(RTM_DELADDR, 0, AF_INET, index, b.data(), b.size(), addr.bits,
                     "removing " + addr.String(), 0);
}

Result<> AddAddr6(int index, const std::array<std::uint8_t, 16>& addr, int prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, addr.data(), text, sizeof(text));
  return addrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, AF_INET6, index, addr.data(),
                     addr.size(), prefix,
                     std::string("adding ") + text + "/" + std::to_string(prefix), EEXIST);
}

Result<> AddRoute(const RouteEntry& r) {
  // Without NLM_F_EXCL a route to the same place through another next hop is
  // added in front of it; only an identical route is "exists", which is success.
  return routeRequest(RTM_NEWROUTE, NLM_F_CREATE, r, "adding route", EEXIST);
}

Result<> DelRoute(const RouteEntry& r) {
  return routeRequest(RTM_DELROUTE, 0, r, "removing route", 0);
}

}  // namespace kestrune::os::netlink
