// log.cc: the process-wide line logger. One mutex serialises the lines; the
// time comes from the system's wall clock (the stamp is for people, not for
// the protocol).
#include "core/log.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace kestrune {

namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu
  LogStamp stamp = LogStamp::TimeOfDay;        // guarded by mu
};

LogState& state() {
  static LogState s;
  return s;
}

std::string stampNow(LogStamp stamp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, stamp == LogStamp::DateTime ? "%Y/%m/%d %H:%M:%S" : "%H:%M:%S",
                &tm);
  return buf;
}

}  // namespace

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

void SetLogStamp(LogStamp stamp) {
  std::lock_guard lock(state().mu);
  state().stamp = stamp;
}

void SetLogFile(std::FILE* f) {
  SetLogSink([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  });
}

void Log(std::string_view message) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::string line = stampNow(s.stamp);
  line += ' ';
  line += message;
  line += '\n';
  if (s.sink) {
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace kestrune
