// Where a session's offer/answer exchange stands, and the ICE candidates it keeps back
// meanwhile. The host always offers; an ICE restart is a new offer on the same connection.
// Only state: the session drives the stack and asks this what each answer and candidate
// means. Lives on the agent's loop.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tovrin::session {

class Negotiation {
 public:
  // Whether ICE is up or recovering is not a step of the exchange: ICE may come back while a
  // restart offer still waits for its answer. The session's timers follow the connection.
  enum class State {
    created,          // no peer connection yet: the browser's signals are ignored
    offering,         // the first offer is being made or was sent: the next answer is its own
    answered,         // the first answer was taken and the stack is applying it
    settled,          // an answer is in force: remote candidates go straight in
    restarting,       // an ICE-restart offer is being made or was sent: the next answer is its own
    restartAnswered,  // the restart answer was taken and the stack is applying it
    ended,            // the session stopped: nothing is done any more
  };
  // What an incoming answer is.
  enum class Answer { ignored, first, restart };

  State state() const { return state_; }
  bool ended() const { return state_ == State::ended; }
  // The browser's signals are read from the first offer until the end.
  bool readsSignals() const { return state_ != State::created && state_ != State::ended; }
  // The first answer is in force (the capture starts with it).
  bool firstAnswerApplied() const {
    return state_ == State::settled || state_ == State::restarting ||
           state_ == State::restartAnswered;
  }
  // At least one ICE restart happened. The stack may then reject candidates of an earlier
  // ICE generation, which must not end the session.
  bool restarted() const { return restarted_; }

  // The peer connection exists and the first offer is being made.
  void offer();
  // Takes an answer when one is awaited: the first once, then one per restart offer.
  Answer takeAnswer();
  // The taken answer is in force. Returns the remote candidates that waited for it, in
  // arrival order.
  std::vector<nlohmann::json> applied();
  // Keeps a remote candidate while no answer is in force; false when it may be added now.
  bool deferRemote(const nlohmann::json& candidate);
  // Starts an ICE restart: only when an answer is in force and no restart is pending.
  bool restart();
  // Keeps a local candidate while a restart offer is being made, so the browser gets the
  // offer first; false when it may be sent now.
  bool holdLocal(nlohmann::json& message);
  // The restart offer went out. Returns the local candidates held for it, in gathering order.
  std::vector<nlohmann::json> restartOffered();
  void end() { state_ = State::ended; }

 private:
  State state_ = State::created;
  bool restarted_ = false;
  std::vector<nlohmann::json> waiting_;  // remote candidates, until an answer is in force
  std::optional<std::vector<nlohmann::json>>
      held_;  // local candidates, while a restart offer is made
};

// The m-line index of a remote candidate message: its "sdpMLineIndex" when that is a number
// of at least 0, truncated to an integer and then to 16 bits; 0 otherwise. An infinite value
// counts as none.
std::uint16_t candidateLineIndex(const nlohmann::json& message);

}  // namespace tovrin::session
