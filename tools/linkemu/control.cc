// control.cc: parsing of queue settings and control lines, and the texts of the
// state file and the exit summary.
#include "tools/linkemu/control.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrune::linkemu {

namespace {

using control_limits::kMaxDelayMs;

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result therefore has at least one element, and ParseQueueSetting reads parts[0] without a
// check. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    // With no separator left, at is npos and substr takes the whole rest, so the last piece is
    // stored before the return.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Runs of blanks and tabs count as one separator, unlike in split: " set  1,2 " gives "set" and
// "1,2", and a blank line gives an empty vector. These views also point into the caller's text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    // Trailing blanks leave i at the end of the text and j equal to it; the test keeps that empty
    // word out.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
Result<T> number(std::string_view text, std::string_view what) {
  T value{};
  // from_chars skips no leading blanks and stops at the first character it can't use, so the end
  // test is what refuses "12ms". A value too large for T comes back in ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Fail("bad " + std::string(what) + " \"" + std::string(text) + "\"");
  return value;
}

// Parsing straight into 16 bits makes from_chars refuse 65536 and above, and a minus sign too, so
// no range test is needed here.
Result<std::uint16_t> queueNumber(std::string_view text) {
  auto n = number<std::uint16_t>(text, "queue number");
  if (!n) return n;
  return *n;
}

Result<Duration> delayMs(std::string_view text) {
  auto ms = number<double>(text, "delay");
  if (!ms) return std::unexpected(ms.error());
  // from_chars reads "nan" and "inf" as valid doubles. NaN compares false with both bounds and
  // would pass as a delay without the isfinite test.
  if (!std::isfinite(*ms) || *ms < 0 || *ms > kMaxDelayMs)
    return Fail("delay " + std::string(text) + " ms out of range 0.." +
                std::to_string(static_cast<int>(kMaxDelayMs)));
  // Fractions of a millisecond are accepted; the cast cuts off what is finer than a Duration tick.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(*ms));
}

Result<double> lossFraction(std::string_view text) {
  auto f = number<double>(text, "loss");
  if (!f) return f;
  // Both ends are legal: 0 drops nothing, and 1 drops every packet, because DelayLine draws from
  // [0, 1) and compares with less-than.
  if (!std::isfinite(*f) || *f < 0 || *f > 1)
    return Fail("loss " + std::string(text) + " out of range 0..1");
  return *f;
}

Result<bool> flag(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return Fail("bad down \"" + std::string(text) + "\" (want 0 or 1)");
}

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

double toMs(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// lateCount leaves out packets that shutdown released before their due time, so they don't pull
// the average down. 3 ms of lateness over 4 releases gives 750 us; no releases give 0 instead of a
// division by zero.
double lateAvgUs(const QueueStats& s) {
  return s.lateCount ? toMs(s.lateSum) * 1000 / static_cast<double>(s.lateCount) : 0;
}

}  // namespace

// Fields left out keep the LinkConfig defaults: "3" means no delay and no loss, "3:20:0.01" means
// 20 ms and one percent. "3:" is refused, since its second piece is empty and not a number.
Result<QueueSetting> ParseQueueSetting(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() > 3) return Fail("bad queue setting \"" + std::string(text) + "\"");
  QueueSetting setting;
  auto q = queueNumber(parts[0]);
  if (!q) return Wrap("queue setting", q.error());
  setting.queue = *q;
  if (parts.size() > 1) {
    auto d = delayMs(parts[1]);
    if (!d) return Wrap("queue setting", d.error());
    setting.config.delay = *d;
  }
  if (parts.size() > 2) {
    auto l = lossFraction(parts[2]);
    if (!l) return Wrap("queue setting", l.error());
    setting.config.loss = *l;
  }
  return setting;
}

// Checks syntax and ranges; whether a queue is served is left to Apply. The first bad word refuses
// the whole line, so a caller gets a complete Command or an error. Settings not named stay unset,
// and a repeated key takes its last value.
Result<Command> ParseCommand(std::string_view line) {
  if (line.size() > control_limits::kMaxLineBytes) return Fail("control line too long");
  const auto w = words(line);
  if (w.empty()) return Fail("empty control line");
  Command c;
  std::size_t next = 1;
  if (w[0] == "set") {
    c.verb = Verb::Set;
    if (w.size() < 2) return Fail("set: no queues");
    // split keeps empty pieces, so "1,,2" and "1," fail in queueNumber. A queue named twice stays
    // in the list and is simply given the same settings twice.
    for (auto part : split(w[1], ',')) {
      auto q = queueNumber(part);
      if (!q) return Wrap("set", q.error());
      c.queues.push_back(*q);
    }
    // Arguments start after the queue list for set, but right after the verb for stats.
    next = 2;
  } else if (w[0] != "stats") {
    return Fail("unknown command \"" + std::string(w[0]) + "\"");
  }
  for (std::size_t i = next; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    if (eq == std::string_view::npos) return Fail("bad argument \"" + std::string(w[i]) + "\"");
    const auto key = w[i].substr(0, eq);
    const auto value = w[i].substr(eq + 1);
    // Handled ahead of the verb test below because both commands take a seq.
    if (key == "seq") {
      auto s = number<std::uint64_t>(value, "seq");
      if (!s) return std::unexpected(s.error());
      c.seq = *s;
      continue;
    }
    if (c.verb != Verb::Set) return Fail("stats takes only seq");
    if (key == "delay") {
      auto d = delayMs(value);
      if (!d) return std::unexpected(d.error());
      c.delay = *d;
    } else if (key == "loss") {
      auto l = lossFraction(value);
      if (!l) return std::unexpected(l.error());
      c.loss = *l;
    } else if (key == "down") {
      auto f = flag(value);
      if (!f) return std::unexpected(f.error());
      c.down = *f;
    } else {
      return Fail("unknown setting \"" + std::string(key) + "\"");
    }
  }
  return c;
}

// Looks at the words alone, so it finds the seq of a line whose verb or settings are wrong.
// Malformed seq words are passed over. Cutting the line first bounds the work on an overlong one.
std::uint64_t SeqOf(std::string_view line) {
  for (auto w : words(line.substr(0, control_limits::kMaxLineBytes)))
    if (w.starts_with("seq="))
      if (auto s = number<std::uint64_t>(w.substr(4), "seq")) return *s;
  return 0;
}

Result<> Apply(const Command& command, std::vector<DelayLine>& lines) {
  std::vector<DelayLine*> targets;
  // This pass just looks queues up, so an error return leaves all lines as they were. The pointers
  // stay valid because nothing here resizes the vector.
  for (std::uint16_t q : command.queues) {
    DelayLine* found = nullptr;
    for (auto& l : lines)
      if (l.Queue() == q) found = &l;
    if (!found) return Fail("queue " + std::to_string(q) + " is not served");
    targets.push_back(found);
  }
  for (DelayLine* l : targets) {
    // Starting from the current settings keeps those the command leaves out: "set 1 down=1"
    // changes neither delay nor loss.
    LinkConfig c = l->Config();
    if (command.delay) c.delay = *command.delay;
    if (command.loss) c.loss = *command.loss;
    if (command.down) c.down = *command.down;
    l->Configure(c);
  }
  return {};
}

std::map<std::uint16_t, KernelCounters> ParseKernelQueues(std::string_view procText) {
  // Columns: queue, portid, queued now, copy mode, copy range, queue dropped,
  // user dropped, last id, 1.
  std::map<std::uint16_t, KernelCounters> out;
  for (auto row : split(procText, '\n')) {
    const auto w = words(row);
    // Also skips the empty row that split yields after the final newline. Seven words are needed
    // because w[6] is read below.
    if (w.size() < 7) continue;
    auto q = number<std::uint16_t>(w[0], "queue");
    auto qd = number<std::uint64_t>(w[5], "dropped");
    auto ud = number<std::uint64_t>(w[6], "dropped");
    if (!q || !qd || !ud) continue;
    // A row "1 4242 0 2 64 5 0 99 1" gives queue 1 five packets dropped by the full queue and none
    // by the full socket.
    out[*q] = {*qd, *ud};
  }
  return out;
}

std::string StateText(std::uint64_t seq, std::string_view outcome,
                      const std::vector<DelayLine>& lines) {
  std::string text = "seq " + std::to_string(seq) + " " + std::string(outcome) + "\n";
  for (const auto& l : lines) {
    const auto& s = l.Stats();
    text += "queue " + std::to_string(l.Queue()) + " delay_ms " + fixed(toMs(l.Config().delay), 3) +
            " loss " + fixed(l.Config().loss, 6) + " down " + (l.Config().down ? "1" : "0") +
            " held " + std::to_string(l.Held()) + " passed " + std::to_string(s.passed) +
            " bytes " + std::to_string(s.passedBytes) + " lost " + std::to_string(s.lost) +
            " cut " + std::to_string(s.cut) + " maxheld " + std::to_string(s.maxHeld) +
            " late_avg_us " + fixed(lateAvgUs(s), 1) + " late_max_us " +
            fixed(toMs(s.lateMax) * 1000, 1) + " late_over_1ms " + std::to_string(s.lateOver1ms) +
            "\n";
  }
  return text;
}

std::string SummaryLine(const DelayLine& line, const KernelCounters& kernel) {
  const auto& s = line.Stats();
  // Back from microseconds to milliseconds, the unit of the summary: 750 us prints as 0.750.
  const double lateAvgMs = lateAvgUs(s) / 1000;
  return "linkemu: queue " + std::to_string(line.Queue()) + ": delay " +
         fixed(toMs(line.Config().delay), 1) + " ms, loss " + fixed(line.Config().loss, 4) +
         (line.Config().down ? ", down" : "") + "; passed " + std::to_string(s.passed) +
         " packets (" + fixed(static_cast<double>(s.passedBytes) / 1e6, 1) + " MB), lost " +
         std::to_string(s.lost) + ", cut " + std::to_string(s.cut) + ", max held " +
         std::to_string(s.maxHeld) + ", late avg " + fixed(lateAvgMs, 3) + " ms max " +
         fixed(toMs(s.lateMax), 3) + " ms (" + std::to_string(s.lateOver1ms) +
         " over 1 ms), kernel dropped " + std::to_string(kernel.queueDropped) + " (queue full) " +
         std::to_string(kernel.userDropped) + " (socket full)";
}

}  // namespace kestrune::linkemu
