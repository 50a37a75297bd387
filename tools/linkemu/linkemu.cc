// linkemu.cc: link emulator of the test lab. One process in the router
// namespace serves several NFQUEUE queues, one per link and direction: it
// holds each packet for its queue's one-way delay, drops a seeded random
// fraction, and drops everything while the link is down. Rates are tbf's job.
//
// Flow: epoll waits on the netfilter socket, a timerfd armed for the earliest
// due packet, the control FIFO and a signalfd. Packets are read as they come
// (the copy range is one IP header: only ids and lengths matter), each goes to
// its queue's DelayLine, and due packets leave by one batch verdict per queue.
// A batch accept also covers any packet whose notice the socket lost, so no
// packet stays queued in the kernel for good.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "tools/linkemu/control.h"
#include "tools/linkemu/delay_line.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace kestrune::linkemu {
namespace {

namespace emu_limits {
inline constexpr std::uint32_t kDefaultQueueMaxLen = 16384;   // packets per queue
inline constexpr int kDefaultRcvbufBytes = 64 << 20;          // 64 MiB
inline constexpr int kCopyBytes = 64;                         // an IP header is enough
inline constexpr std::size_t kRecvBufferBytes = 64 << 10;     // one netlink read
inline constexpr std::size_t kVerdictBufferBytes = 64 << 10;  // verdicts per send
inline constexpr int kMaxReadsPerWake = 512;                  // then serve the timer
inline constexpr int kSetupTimeoutSec = 2;                    // ack of a config message
inline constexpr const char* kKernelQueuesProc = "/proc/net/netfilter/nfnetlink_queue";
}  // namespace emu_limits

using namespace emu_limits;

const char kUsage[] =
    "usage: linkemu [--ctl FIFO] [--state FILE] [--seed N] [--maxlen PACKETS]\n"
    "               [--rcvbuf BYTES] [--realtime PRIORITY] QUEUE[:DELAY_MS[:LOSS]]...\n"
    "Holds the packets of each NFQUEUE queue for its one-way delay, drops a random\n"
    "fraction, and drops all while down. Control lines go to FIFO:\n"
    "  set QUEUE[,QUEUE...] [delay=MS] [loss=FRACTION] [down=0|1] [seq=N]\n"
    "  stats [seq=N]\n"
    "after each, FILE holds \"seq N ok\" (or an error) and the queues' state.\n"
    "--realtime runs under SCHED_FIFO so a busy machine does not delay releases.\n";

// The defaults stand for options not given. An empty ctlPath means no control FIFO, an empty
// statePath no state file.
struct Options {
  std::string ctlPath;
  std::string statePath;
  // All queues share this seed; DelayLine mixes the queue number in, so their loss draws still
  // differ.
  std::uint64_t seed = 1;
  std::uint32_t maxLen = kDefaultQueueMaxLen;
  int rcvbufBytes = kDefaultRcvbufBytes;
  int realtimePriority = 0;  // 0: the normal scheduler
  std::vector<QueueSetting> queues;
};

TimePoint now() { return SteadyClock().Now(); }

// Reads errno, so call it right after the call that failed, before anything else can overwrite it.
std::string sysError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

template <class T>
Result<T> parseNumber(std::string_view text, const char* what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Fail(std::string("bad ") + what + " \"" + std::string(text) + "\"");
  return value;
}

// Options and queue settings may come in any order, and a repeated option takes its last value.
// The valued branches step i onto the value, which is why their error texts print argv[i].
Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    // Checked once for all valued options, so that argv[++i] below stays inside the arguments. A
    // new option with a value must join this list, or it could read the null pointer that ends
    // argv.
    if ((a == "--ctl" || a == "--state" || a == "--seed" || a == "--maxlen" || a == "--rcvbuf" ||
         a == "--realtime") &&
        !hasValue)
      return Fail(a + " needs a value");
    if (a == "--ctl") {
      o.ctlPath = argv[++i];
    } else if (a == "--state") {
      o.statePath = argv[++i];
    } else if (a == "--seed") {
      auto v = parseNumber<std::uint64_t>(argv[++i], "seed");
      if (!v) return std::unexpected(v.error());
      o.seed = *v;
    } else if (a == "--maxlen") {
      auto v = parseNumber<std::uint32_t>(argv[++i], "maxlen");
      if (!v || *v == 0) return Fail(std::string("bad maxlen \"") + argv[i] + "\"");
      o.maxLen = *v;
    } else if (a == "--rcvbuf") {
      auto v = parseNumber<int>(argv[++i], "rcvbuf");
      if (!v || *v <= 0) return Fail(std::string("bad rcvbuf \"") + argv[i] + "\"");
      o.rcvbufBytes = *v;
    } else if (a == "--realtime") {
      auto v = parseNumber<int>(argv[++i], "realtime priority");
      // 1 to 99 is Linux's range for SCHED_FIFO; 0 is kept out because goRealtime takes it as "not
      // asked for".
      if (!v || *v < 1 || *v > 99)
        return Fail(std::string("bad realtime priority \"") + argv[i] + "\"");
      o.realtimePriority = *v;
    } else if (!a.empty() && a[0] == '-') {
      // An empty argument does not end up here but in ParseQueueSetting, which refuses it as a
      // queue number.
      return Fail("unknown option " + a);
    } else {
      auto q = ParseQueueSetting(a);
      if (!q) return std::unexpected(q.error());
      // lineFor returns the first line with a matching number, so a second entry for the same
      // queue would get no packets.
      for (const auto& have : o.queues)
        if (have.queue == q->queue)
          return Fail("queue " + std::to_string(q->queue) + " given twice");
      o.queues.push_back(*q);
    }
  }
  if (o.queues.empty()) return Fail("no queues given");
  return o;
}

// Netlink messages of verdicts, gathered so one send carries many.
class VerdictBuffer {
 public:
  explicit VerdictBuffer(mnl_socket* nl) : nl_(nl), buf_(kVerdictBufferBytes) {}

  // The kernel handles messages in the order they were added, and that order matters. A batch
  // verdict covers every packet still queued up to and including id, so a drop for an earlier
  // packet has to be added before the batch accept, or that packet would pass.
  void Add(std::uint16_t queue, std::uint32_t id, int verdict, bool batch) {
    // Leaves room for one more message before writing it. A verdict takes 32 bytes: 16 of netlink
    // header, 4 of nfgenmsg and 12 of verdict attribute. The 64 on top of the header is thus
    // ample, and about 2000 verdicts fit in one send.
    if (used_ + MNL_NLMSG_HDRLEN + 64 > buf_.size()) Flush();
    nlmsghdr* nlh = nfq_nlmsg_put(buf_.data() + used_,
                                  batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, queue);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    // Netlink expects the next message on a 4-byte boundary, so the offset grows by the aligned
    // length.
    used_ += NLMSG_ALIGN(nlh->nlmsg_len);
  }

  // The buffer is emptied even when the send fails: a failed send counts once in sendErrors and is
  // not retried. Verdicts stay here until Add runs out of room or releaseDue or Shutdown flushes
  // them.
  void Flush() {
    if (used_ == 0) return;
    if (mnl_socket_sendto(nl_, buf_.data(), used_) < 0) ++sendErrors;
    used_ = 0;
  }

  std::uint64_t sendErrors = 0;

 private:
  mnl_socket* nl_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// Call Setup first, and Run and then Shutdown only if it succeeded, since both use the socket and
// verdict buffer it creates. Everything runs on one thread, so packets, commands and releases
// change lines_ without locks.
class Emulator {
 public:
  explicit Emulator(Options options) : options_(std::move(options)) {
    // lines_ is filled here and doesn't grow afterwards, so pointers from lineFor stay valid.
    for (const auto& q : options_.queues) {
      lines_.emplace_back(q.queue, options_.seed);
      lines_.back().Configure(q.config);
    }
  }

  ~Emulator() {
    // Descriptors start at -1, so after a Setup that failed halfway this closes just what was
    // opened.
    for (int fd : {epoll_, timer_, signals_, ctl_})
      if (fd >= 0) close(fd);
    if (nl_) mnl_socket_close(nl_);
  }

  Result<> Setup();
  void Run();
  void Shutdown();

 private:
  Result<> openNetlink();
  Result<> configureQueue(std::uint16_t queue);
  Result<> sendConfig(nlmsghdr* nlh);
  Result<> openControl();
  Result<> openEvents();
  Result<> goRealtime();

  // Handles every message in buf; returns the error code of the ack to
  // `ackSeq` when the buffer held it.
  std::optional<int> handleMessages(const char* buf, std::size_t len, std::uint32_t ackSeq);
  void handlePacket(const nlmsghdr* nlh);
  void drainNetlink();
  void readControl();
  void runCommand(std::string_view line);
  void releaseDue();
  void armTimer();
  void writeState(std::uint64_t seq, std::string_view outcome);
  DelayLine* lineFor(std::uint16_t queue);

  Options options_;
  std::vector<DelayLine> lines_;
  mnl_socket* nl_ = nullptr;
  std::uint32_t portid_ = 0;
  // Raised before use, so the first request carries 1; 0 tells handleMessages that nobody waits
  // for an ack.
  std::uint32_t configSeq_ = 0;
  // Optional because it needs the socket that openNetlink creates.
  std::optional<VerdictBuffer> verdicts_;
  int epoll_ = -1;
  int timer_ = -1;
  int signals_ = -1;
  int ctl_ = -1;
  // Start of a control line whose newline has not arrived yet, kept between calls of readControl.
  std::string ctlPending_;
  // Shared by sendConfig and drainNetlink; the next read overwrites it, so handlers must copy what
  // they keep.
  std::vector<char> rx_ = std::vector<char>(kRecvBufferBytes);
  bool stop_ = false;
  std::uint64_t rxOverruns_ = 0;    // ENOBUFS: the socket lost packet notices
  std::uint64_t kernelErrors_ = 0;  // error replies to verdicts
};

DelayLine* Emulator::lineFor(std::uint16_t queue) {
  for (auto& l : lines_)
    if (l.Queue() == queue) return &l;
  return nullptr;
}

Result<> Emulator::openNetlink() {
  nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl_) return Fail(sysError("mnl_socket_open"));
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(sysError("mnl_socket_bind"));
  portid_ = mnl_socket_get_portid(nl_);
  const int fd = mnl_socket_get_fd(nl_);
  const int size = options_.rcvbufBytes;
  // SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN. The fallback works
  // without it, though the kernel silently caps the size.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    return Fail(sysError("setsockopt SO_RCVBUF"));
  // Bounds the wait for an ack in sendConfig. drainNetlink reads with MSG_DONTWAIT and is not
  // affected.
  const timeval tv{kSetupTimeoutSec, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
    return Fail(sysError("setsockopt SO_RCVTIMEO"));
  verdicts_.emplace(nl_);
  return {};
}

// Sends one request and reads until its ack turns up. Queues bound earlier may already deliver
// packets in between; handleMessages passes those to their lines as usual, so they are not lost
// while later queues are set up.
Result<> Emulator::sendConfig(nlmsghdr* nlh) {
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = ++configSeq_;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return Fail(sysError("mnl_socket_sendto"));
  while (true) {
    const ssize_t n = mnl_socket_recvfrom(nl_, rx_.data(), rx_.size());
    // The socket dropped messages, but the ack may still be waiting behind the error, so keep
    // reading.
    if (n < 0 && errno == ENOBUFS) {
      ++rxOverruns_;
      continue;
    }
    if (n < 0) return Fail(sysError("waiting for the kernel's answer"));
    if (auto code = handleMessages(rx_.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq)) {
      if (*code == 0) return {};
      // The kernel reports a negated errno, for example -1 for EPERM. Turning the sign back lets
      // sysError print its text.
      errno = -*code;
      return Fail(sysError("kernel"));
    }
  }
}

// Takes two acknowledged requests, because the kernel accepts parameters only for a queue that is
// already bound. The second message reuses buf, which is free again once the first was answered.
Result<> Emulator::configureQueue(std::uint16_t queue) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
  if (auto r = sendConfig(nlh); !r)
    return Wrap("binding queue " + std::to_string(queue), r.error());

  nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, kCopyBytes);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, options_.maxLen);
  // Take GSO packets whole: only their length matters here.
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
  // The mask says which flags to change and the attribute before it gives their values; without
  // the mask bit the kernel would leave the GSO setting alone.
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  if (auto r = sendConfig(nlh); !r)
    return Wrap("configuring queue " + std::to_string(queue), r.error());
  return {};
}

Result<> Emulator::openControl() {
  // ctl_ then stays -1, which openEvents skips.
  if (options_.ctlPath.empty()) return {};
  struct stat st {};
  if (stat(options_.ctlPath.c_str(), &st) < 0) {
    if (errno != ENOENT) return Fail(sysError("stat"));
    if (mkfifo(options_.ctlPath.c_str(), 0600) < 0) return Fail(sysError("mkfifo"));
  } else if (!S_ISFIFO(st.st_mode)) {
    return Fail(options_.ctlPath + " exists and is not a FIFO");
  }
  // Read-write, so the FIFO always has a writer and never reports end of file.
  ctl_ = open(options_.ctlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (ctl_ < 0) return Fail(sysError("open"));
  return {};
}

Result<> Emulator::openEvents() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  // Blocking comes before signalfd: an unblocked signal would take its default action and end the
  // process without Shutdown, so held packets would not be released.
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) < 0) return Fail(sysError("sigprocmask"));
  signals_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) return Fail(sysError("signalfd"));
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return Fail(sysError("timerfd_create"));
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return Fail(sysError("epoll_create1"));
  // Needs the netlink socket and the FIFO to be open already. The watches are level-triggered, so
  // input left unread wakes the loop again; drainNetlink counts on that when it stops at its read
  // limit.
  for (int fd : {mnl_socket_get_fd(nl_), timer_, signals_, ctl_}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) return Fail(sysError("epoll_ctl"));
  }
  return {};
}

Result<> Emulator::goRealtime() {
  if (options_.realtimePriority == 0) return {};
  // Locked memory: a page fault must not stall a release either.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) < 0) return Fail(sysError("mlockall"));
  sched_param param{};
  param.sched_priority = options_.realtimePriority;
  if (sched_setscheduler(0, SCHED_FIFO, &param) < 0) return Fail(sysError("sched_setscheduler"));
  return {};
}

Result<> Emulator::Setup() {
  // Timers wake us within a microsecond of the due time, not the default 50.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // A closed pipe on stdout or stderr then gives a write error instead of killing the process
  // while it holds packets.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto r = openNetlink(); !r) return Wrap("opening the netfilter socket", r.error());
  // From its binding on, a queue's packets collect in its line, but none is released before Run
  // starts.
  for (const auto& l : lines_)
    if (auto r = configureQueue(l.Queue()); !r) return r;
  if (auto r = openControl(); !r) return Wrap("control FIFO " + options_.ctlPath, r.error());
  if (auto r = openEvents(); !r) return r;
  if (auto r = goRealtime(); !r) return Wrap("realtime scheduling", r.error());
  writeState(0, "ok");  // tells the lab we are ready
  return {};
}

std::optional<int> Emulator::handleMessages(const char* buf, std::size_t len,
                                            std::uint32_t ackSeq) {
  std::optional<int> ack;
  auto* nlh = reinterpret_cast<const nlmsghdr*>(buf);
  int left = static_cast<int>(len);
  // One read can carry several messages. mnl_nlmsg_next takes the aligned message length off left,
  // and mnl_nlmsg_ok ends the loop at the end or at a message that is cut short.
  for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      // Verdicts are sent with sequence number 0, so without the test for 0 an error reply to one
      // could pass for the awaited ack. Such replies are counted instead.
      if (ackSeq != 0 && nlh->nlmsg_seq == ackSeq)
        ack = err->error;
      else if (err->error != 0)
        ++kernelErrors_;
      continue;
    }
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) == NFNL_SUBSYS_QUEUE &&
        NFNL_MSG_TYPE(nlh->nlmsg_type) == NFQNL_MSG_PACKET)
      handlePacket(nlh);
  }
  return ack;
}

void Emulator::handlePacket(const nlmsghdr* nlh) {
  nlattr* attr[NFQA_MAX + 1] = {};
  // Without the packet header there is no id to give a verdict on.
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return;
  const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  const std::uint16_t queue = ntohs(nfg->res_id);
  const auto* ph =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  const std::uint32_t id = ntohl(ph->packet_id);
  std::uint32_t bytes = 0;
  // The kernel adds NFQA_CAP_LEN when it cut the payload to the copy range. A 1500-byte packet
  // arrives as 64 bytes with a CAP_LEN of 1500, while a 40-byte one has no CAP_LEN and its payload
  // length is the true one.
  if (attr[NFQA_CAP_LEN])
    bytes = ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN]));
  else if (attr[NFQA_PAYLOAD])
    bytes = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);

  DelayLine* line = lineFor(queue);
  if (!line) {  // not ours: never hold a packet hostage
    verdicts_->Add(queue, id, NF_ACCEPT, false);
    return;
  }
  // The delay runs from this read, not from the moment the kernel queued the packet. A held packet
  // gets no verdict yet; a drop goes into the buffer now, ahead of any batch accept that
  // releaseDue adds later.
  if (line->Arrive(now(), id, bytes) != Arrival::Held) verdicts_->Add(queue, id, NF_DROP, false);
}

// Reads until the socket is empty or the limit is reached, so a flood of packets can't keep the
// loop from releasing due ones. An overrun uses up one turn, and reading goes on with what the
// socket still holds.
void Emulator::drainNetlink() {
  const int fd = mnl_socket_get_fd(nl_);
  for (int i = 0; i < kMaxReadsPerWake; ++i) {
    const ssize_t n = recv(fd, rx_.data(), rx_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) {
        ++rxOverruns_;
        continue;
      }
      return;  // EAGAIN, or an error the next wake reports again
    }
    handleMessages(rx_.data(), static_cast<std::size_t>(n), 0);
  }
}

// Runs after every wake, whatever caused it. One time serves all lines, and one accept of the last
// due id covers all packets popped from a line.
void Emulator::releaseDue() {
  const TimePoint t = now();
  for (auto& l : lines_)
    if (auto last = l.ReleaseDue(t)) verdicts_->Add(l.Queue(), *last, NF_ACCEPT, true);
  // Unconditional, because drop verdicts may be waiting even when nothing was due.
  verdicts_->Flush();
}

void Emulator::armTimer() {
  TimePoint next = kUnsetTime;
  for (const auto& l : lines_) {
    const TimePoint due = l.NextDue();
    if (IsSet(due) && (!IsSet(next) || due < next)) next = due;
  }
  // An all-zero it_value disarms the timer, which is right when no line holds a packet. The zero
  // interval makes it fire once per arming.
  itimerspec when{};
  if (IsSet(next)) {
    // The count is taken as nanoseconds on the clock timerfd uses, CLOCK_MONOTONIC, so now() must
    // share its epoch. 5,250,000,000 becomes 5 s and 250,000,000 ns.
    const auto ns = next.time_since_epoch().count();
    when.it_value.tv_sec = ns / 1'000'000'000;
    when.it_value.tv_nsec = ns % 1'000'000'000;
    // A due time of exactly zero would disarm the timer, so it is moved by one nanosecond.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  // The time is absolute, so the moments spent getting here add no delay, and a due time already
  // past fires at once.
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Emulator::writeState(std::uint64_t seq, std::string_view outcome) {
  if (options_.statePath.empty()) return;
  // The text goes to a neighbouring file that is then renamed over the old one. A reader polling
  // the state file sees the old text or the new one in full, not a half-written mix.
  const std::string tmp = options_.statePath + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << StateText(seq, outcome, lines_);
    // Closing before the test writes out buffered text, so a full disk shows up in f's state.
    f.close();
    if (!f) {
      std::fprintf(stderr, "linkemu: writing %s failed\n", tmp.c_str());
      return;
    }
  }
  if (rename(tmp.c_str(), options_.statePath.c_str()) < 0)
    std::fprintf(stderr, "linkemu: %s\n", sysError("rename").c_str());
}

// Each path ends in one writeState, so a sender waiting for its seq gets an answer on success and
// on failure. For stats, that write is the whole effect.
void Emulator::runCommand(std::string_view line) {
  auto c = ParseCommand(line);
  if (!c) {
    std::fprintf(stderr, "linkemu: %s\n", c.error().text.c_str());
    // Echo the line's seq so a waiting script learns of the failure.
    writeState(SeqOf(line), "error: " + c.error().text);
    return;
  }
  if (c->verb == Verb::Set) {
    if (auto r = Apply(*c, lines_); !r) {
      std::fprintf(stderr, "linkemu: %s\n", r.error().text.c_str());
      writeState(c->seq, "error: " + r.error().text);
      return;
    }
  }
  writeState(c->seq, "ok");
}

void Emulator::readControl() {
  char buf[4096];
  while (true) {
    // The FIFO is non-blocking, so once it is empty read fails with EAGAIN and the loop ends.
    const ssize_t n = read(ctl_, buf, sizeof buf);
    if (n <= 0) break;
    ctlPending_.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // With "stats\nset 1 do" pending, this runs "stats" and keeps "set 1 do" until the rest arrives.
  for (auto nl = ctlPending_.find('\n'); nl != std::string::npos;
       nl = ctlPending_.find('\n', start)) {
    std::string_view line(ctlPending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) runCommand(line);
    start = nl + 1;
  }
  // Erased after the loop and not line by line, because the views given to runCommand point into
  // ctlPending_.
  ctlPending_.erase(0, start);
  // Keeps input that has no newline from growing the buffer without bound.
  if (ctlPending_.size() > control_limits::kMaxLineBytes) {
    std::fprintf(stderr, "linkemu: control line too long, discarded\n");
    ctlPending_.clear();
  }
}

void Emulator::Run() {
  epoll_event events[8];
  const int nlFd = mnl_socket_get_fd(nl_);
  while (!stop_) {
    const int n = epoll_wait(epoll_, events, 8, -1);
    // On EINTR n is -1, so the event loop below is skipped and the round just releases and rearms.
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "linkemu: %s\n", sysError("epoll_wait").c_str());
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == nlFd) {
        drainNetlink();
      } else if (fd == timer_) {
        std::uint64_t expirations;
        // Reading clears the timer's readiness; otherwise the level-triggered epoll would return
        // at once again. The count is not needed, as releaseDue checks the clock itself.
        [[maybe_unused]] auto r = read(timer_, &expirations, sizeof expirations);
      } else if (fd == ctl_) {
        readControl();
      } else if (fd == signals_) {
        signalfd_siginfo si;
        [[maybe_unused]] auto r = read(signals_, &si, sizeof si);
        // The current round still finishes, including its releases, before the loop ends.
        stop_ = true;
      }
    }
    // Comes after all events of the wake, so drops decided in this round precede the accepts, and
    // the timer is then armed from what is still held.
    releaseDue();
    armTimer();
  }
}

void Emulator::Shutdown() {
  // Let held packets go rather than have the kernel drop them with the queue.
  const TimePoint t = now();
  for (auto& l : lines_)
    if (auto last = l.ReleaseAll(t)) verdicts_->Add(l.Queue(), *last, NF_ACCEPT, true);
  verdicts_->Flush();

  // Read while the netlink socket is still open: closing it unbinds the queues, and their rows
  // would vanish from the table. If the file or a row is missing, the counters print as zero.
  std::ifstream proc(kKernelQueuesProc);
  std::stringstream text;
  text << proc.rdbuf();
  const auto kernel = ParseKernelQueues(text.str());
  for (const auto& l : lines_) {
    const auto it = kernel.find(l.Queue());
    std::printf("%s\n", SummaryLine(l, it == kernel.end() ? KernelCounters{} : it->second).c_str());
  }
  std::printf(
      "linkemu: socket overruns %llu, verdict send errors %llu, kernel error replies %llu\n",
      static_cast<unsigned long long>(rxOverruns_),
      static_cast<unsigned long long>(verdicts_->sendErrors),
      static_cast<unsigned long long>(kernelErrors_));
  std::fflush(stdout);
  // Written last, so whoever sees "stopped" knows the verdicts were sent and the summary flushed.
  writeState(0, "stopped");
}

// Exit codes: 2 for bad arguments, 1 when Setup fails, 0 once Run and Shutdown are through.
// Shutdown also follows when Run gave up on an epoll_wait error, so held packets are released then
// too.
int run(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "linkemu: %s\n%s", options.error().text.c_str(), kUsage);
    return 2;
  }
  Emulator emu(std::move(*options));
  if (auto r = emu.Setup(); !r) {
    std::fprintf(stderr, "linkemu: %s\n", r.error().text.c_str());
    return 1;
  }
  emu.Run();
  emu.Shutdown();
  return 0;
}

}  // namespace
}  // namespace kestrune::linkemu

int main(int argc, char** argv) { return kestrune::linkemu::run(argc, argv); }
