// log.h: the process-wide line logger. No levels: one message per line, with a
// time prefix. The foreground programs write to standard error with the time of
// day; a service sends its lines to a file with date and time.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

enum class LogStamp { TimeOfDay, DateTime };

// Where lines go. The sink receives the whole line, newline included.
void SetLogSink(std::function<void(std::string_view line)> sink);
void SetLogStamp(LogStamp stamp);
void SetLogFile(std::FILE* f);  // convenience: lines go to f
// How a wall-clock second becomes the stamp's date and time. Reading the local
// time zone is the system's business, so the programs install os::LocalTime;
// until then stamps are in UTC.
void SetLogLocalTime(std::tm (*localTime)(std::time_t));

// Writes one line: the stamp, a space, the message, a newline.
void Log(std::string_view message);

}  // namespace kestrune
