// The process log: one line per call, prefixed with the local date and time
// (2025/01/31 14:05:09), written to standard error and, once set, to a file.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin::base {

// Writes one line (a newline is added unless the text ends with one).
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Also sends every later line to this file descriptor (-1 stops that). The log
// takes ownership and closes the previous one.
void SetLogFile(int fd);

// The prefix for a given moment, exposed for tests: "2025/01/31 14:05:09 ".
std::string LogPrefix(std::time_t when);

// A double-quoted, escaped form of the text, for log lines about outside input.
std::string Quoted(std::string_view text);

}  // namespace tovrin::base
