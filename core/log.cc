// log.cc: the process-wide line logger. One mutex serialises the lines; the
// time comes from the system's wall clock (the stamp is for people, not for
// the protocol), turned into local time by the function the program installed.
#include "core/log.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace kestrune {

namespace {

// The broken-down UTC time of t, from the calendar alone (no shared buffer).
std::tm utcTime(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds s{seconds(t)};
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss hms(s - day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  return tm;
}

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;   // guarded by mu
  LogStamp stamp = LogStamp::TimeOfDay;         // guarded by mu
  std::tm (*localTime)(std::time_t) = utcTime;  // guarded by mu
};

LogState& state() {
  static LogState s;
  return s;
}

std::string stampNow(LogStamp stamp, std::tm (*localTime)(std::time_t)) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = localTime(t);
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

void SetLogLocalTime(std::tm (*localTime)(std::time_t)) {
  std::lock_guard lock(state().mu);
  state().localTime = localTime != nullptr ? localTime : utcTime;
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
  std::string line = stampNow(s.stamp, s.localTime);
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
