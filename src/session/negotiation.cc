#include "session/negotiation.h"

#include <cmath>
#include <utility>

namespace tovrin::session {

using json = nlohmann::json;

void Negotiation::offer() {
  if (state_ == State::created) state_ = State::offering;
}

Negotiation::Answer Negotiation::takeAnswer() {
  switch (state_) {
    case State::offering:
      state_ = State::answered;
      return Answer::first;
    case State::restarting:
      state_ = State::restartAnswered;
      return Answer::restart;
    default:
      return Answer::ignored;
  }
}

std::vector<json> Negotiation::applied() {
  if (state_ == State::answered || state_ == State::restartAnswered) state_ = State::settled;
  return std::exchange(waiting_, {});
}

bool Negotiation::deferRemote(const json& candidate) {
  if (state_ == State::settled) return false;
  waiting_.push_back(candidate);
  return true;
}

bool Negotiation::restart() {
  if (state_ != State::settled) return false;
  state_ = State::restarting;
  restarted_ = true;
  held_.emplace();
  return true;
}

bool Negotiation::holdLocal(json& message) {
  if (!held_) return false;
  held_->push_back(std::move(message));
  return true;
}

std::vector<json> Negotiation::restartOffered() {
  std::vector<json> held = held_ ? std::move(*held_) : std::vector<json>{};
  held_.reset();
  return held;
}

std::uint16_t candidateLineIndex(const json& message) {
  auto i = message.find("sdpMLineIndex");
  if (i == message.end()) return 0;
  // Integers directly: a double would lose the low bits of large ones.
  if (i->is_number_unsigned()) return static_cast<std::uint16_t>(i->get<std::uint64_t>());
  if (i->is_number_integer()) {
    auto v = i->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint16_t>(v) : 0;
  }
  if (!i->is_number_float()) return 0;
  double v = i->get<double>();
  if (!(v >= 0) || std::isinf(v)) return 0;  // NaN fails the comparison
  // The low 16 bits of the truncated value, exactly, for any size (fmod does not round).
  return static_cast<std::uint16_t>(std::fmod(std::trunc(v), 65536.0));
}

}  // namespace tovrin::session
