// A lock of logind's: open while this holds its descriptor, released when it closes.
#pragma once

#include <utility>

namespace tovrin::power {

class Inhibitor {
 public:
  Inhibitor() = default;
  // Takes ownership of the descriptor.
  explicit Inhibitor(int fd) : fd_(fd) {}
  ~Inhibitor() { Release(); }
  Inhibitor(Inhibitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Inhibitor& operator=(Inhibitor&& other) noexcept {
    if (this != &other) {
      Release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;

  bool Held() const { return fd_ >= 0; }
  explicit operator bool() const { return Held(); }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace tovrin::power
