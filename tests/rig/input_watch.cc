#include "rig/input_watch.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace tovrin::rig {

InputWatch::InputWatch(const XServer& x, std::function<void(int, int)> mark)
    : mark_(std::move(mark)),
      child_({"stdbuf", "-oL", "xinput", "test-xi2", "--root"}, {x.DisplayEnv()}) {
  // Ready once our own motion shows up.
  if (!Eventually([&] {
        mark_(next_++, 3);
        return !parse().empty();
      })) {
    throw std::runtime_error("xinput reports no motion: " + child_.Err());
  }
  consumed_ = parse().size();
}

std::optional<InputEvents> InputWatch::Since() {
  std::size_t before = motions();
  mark_(next_++ % 500, 7);
  InputEvents all;
  if (!Eventually([&] { return motions(&all) > before; })) return std::nullopt;
  InputEvents out;
  for (std::size_t i = consumed_; i < all.size(); ++i) {
    if (all[i] != "m") out.push_back(all[i]);
  }
  consumed_ = all.size();
  return out;
}

InputEvents InputWatch::parse() const {
  InputEvents events;
  std::istringstream in(child_.Out());
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.starts_with("EVENT type 13 "))
      kind = "kp";
    else if (line.starts_with("EVENT type 14 "))
      kind = "kr";
    else if (line.starts_with("EVENT type 15 "))
      kind = "bp";
    else if (line.starts_with("EVENT type 16 "))
      kind = "br";
    else if (line.starts_with("EVENT type 17 "))
      events.push_back("m"), kind.clear();
    else if (line.starts_with("EVENT"))
      kind.clear();
    else if (!kind.empty() && line.find("detail: ") != std::string::npos) {
      events.push_back(kind + line.substr(line.find("detail: ") + 8));
      kind.clear();
    }
  }
  return events;
}

std::size_t InputWatch::motions(InputEvents* all) const {
  InputEvents events = parse();
  std::size_t n = std::count(events.begin(), events.end(), "m");
  if (all != nullptr) *all = std::move(events);
  return n;
}

}  // namespace tovrin::rig
