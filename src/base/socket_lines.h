// Newline-framed messages over a stream socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::base {

// Writes everything; false on an error or a closed peer (never raises SIGPIPE).
bool SendAll(int fd, std::string_view data);

// Reads lines of bounded length; the reader does not own the descriptor.
class LineReader {
 public:
  // maxLine counts the newline too.
  LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}
  // The next line without its newline; nothing at the end, on an error, or when a
  // line is longer than the limit.
  std::optional<std::string> Next();

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buf_;
};

}  // namespace tovrin::base
