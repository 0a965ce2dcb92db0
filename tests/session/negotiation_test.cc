// The rules of the offer/answer exchange: which answer counts, when candidates wait and in
// what order they come back, when a restart may start. The session on the stack follows
// whatever these say.
#include "session/negotiation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrin::session {
namespace {

using nlohmann::json;
using State = Negotiation::State;
using Answer = Negotiation::Answer;

// A negotiation brought to a state the way the session brings it there.
Negotiation at(State state) {
  Negotiation n;
  if (state == State::ended) n.end();
  if (state == State::created || state == State::ended) return n;
  n.offer();
  if (state == State::offering) return n;
  n.takeAnswer();
  if (state == State::answered) return n;
  n.applied();
  if (state == State::settled) return n;
  n.restart();
  if (state == State::restarting) return n;
  n.takeAnswer();
  return n;
}

json candidate(int n) { return {{"type", "ice-candidate"}, {"candidate", std::to_string(n)}}; }

TEST(NegotiationTest, EachStateDecidesWhatAnAnswerACandidateAndARestartDo) {
  struct Case {
    State state;
    bool signalsRead;
    Answer answer;
    bool remoteWaits;
    bool restarts;
    bool captureStarted;
  } cases[] = {
      {State::created, false, Answer::ignored, true, false, false},
      {State::offering, true, Answer::first, true, false, false},
      {State::answered, true, Answer::ignored, true, false, false},
      {State::settled, true, Answer::ignored, false, true, true},
      {State::restarting, true, Answer::restart, true, false, true},
      {State::restartAnswered, true, Answer::ignored, true, false, true},
      {State::ended, false, Answer::ignored, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    ASSERT_EQ(at(c.state).state(), c.state);
    EXPECT_EQ(at(c.state).readsSignals(), c.signalsRead);
    EXPECT_EQ(at(c.state).firstAnswerApplied(), c.captureStarted);
    EXPECT_EQ(at(c.state).takeAnswer(), c.answer);
    EXPECT_EQ(at(c.state).deferRemote(candidate(1)), c.remoteWaits);
    EXPECT_EQ(at(c.state).restart(), c.restarts);
  }
}

TEST(NegotiationTest, TakingAnAnswerLetsNoOtherInUntilTheNextOffer) {
  Negotiation n = at(State::offering);
  EXPECT_EQ(n.takeAnswer(), Answer::first);
  EXPECT_EQ(n.takeAnswer(), Answer::ignored);
  n.applied();
  EXPECT_EQ(n.takeAnswer(), Answer::ignored);
  ASSERT_TRUE(n.restart());
  EXPECT_EQ(n.takeAnswer(), Answer::restart);
  EXPECT_EQ(n.takeAnswer(), Answer::ignored);
  n.applied();
  // A second drop restarts again.
  ASSERT_TRUE(n.restart());
  EXPECT_EQ(n.takeAnswer(), Answer::restart);
}

TEST(NegotiationTest, RemoteCandidatesWaitForTheAnswerAndComeBackInArrivalOrder) {
  Negotiation n = at(State::offering);
  EXPECT_TRUE(n.deferRemote(candidate(1)));
  n.takeAnswer();
  EXPECT_TRUE(n.deferRemote(candidate(2)));
  EXPECT_EQ(n.applied(), (std::vector<json>{candidate(1), candidate(2)}));
  EXPECT_FALSE(n.deferRemote(candidate(3)));

  // From the restart until its answer is in force they wait again, and only those.
  ASSERT_TRUE(n.restart());
  EXPECT_TRUE(n.deferRemote(candidate(4)));
  n.takeAnswer();
  EXPECT_TRUE(n.deferRemote(candidate(5)));
  EXPECT_EQ(n.applied(), (std::vector<json>{candidate(4), candidate(5)}));
  EXPECT_TRUE(n.applied().empty());
}

TEST(NegotiationTest, LocalCandidatesAreHeldOnlyUntilTheRestartOfferWentOut) {
  Negotiation n = at(State::settled);
  json first = candidate(1);
  EXPECT_FALSE(n.holdLocal(first));
  EXPECT_EQ(first, candidate(1));  // left to be sent
  EXPECT_TRUE(n.restartOffered().empty());

  ASSERT_TRUE(n.restart());
  for (int i = 2; i <= 3; ++i) {
    json c = candidate(i);
    EXPECT_TRUE(n.holdLocal(c));
  }
  // An answer taken before the offer went out does not end the holding.
  EXPECT_EQ(n.takeAnswer(), Answer::restart);
  json late = candidate(4);
  EXPECT_TRUE(n.holdLocal(late));
  EXPECT_EQ(n.restartOffered(), (std::vector<json>{candidate(2), candidate(3), candidate(4)}));

  json after = candidate(5);
  EXPECT_FALSE(n.holdLocal(after));
  EXPECT_TRUE(n.restartOffered().empty());
}

TEST(NegotiationTest, ARestartIsRememberedForTheRestOfTheSession) {
  Negotiation n = at(State::settled);
  EXPECT_FALSE(n.restarted());
  ASSERT_TRUE(n.restart());
  EXPECT_TRUE(n.restarted());
  EXPECT_FALSE(n.restart());  // one pending restart at a time
  n.takeAnswer();
  n.applied();
  EXPECT_TRUE(n.restarted());
  EXPECT_TRUE(n.firstAnswerApplied());
  n.end();
  EXPECT_TRUE(n.ended());
  EXPECT_FALSE(n.restart());
  EXPECT_EQ(n.takeAnswer(), Answer::ignored);
}

TEST(CandidateLineIndexTest, TakesNumbersOfAtLeastZeroTruncatedTo16Bits) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    json message;
    std::uint16_t index;
  } cases[] = {
      {"absent", json::object(), 0},
      {"a string", {{"sdpMLineIndex", "1"}}, 0},
      {"a bool", {{"sdpMLineIndex", true}}, 0},
      {"zero", {{"sdpMLineIndex", 0}}, 0},
      {"small", {{"sdpMLineIndex", 2}}, 2},
      {"negative", {{"sdpMLineIndex", -1}}, 0},
      {"negative fraction", {{"sdpMLineIndex", -0.5}}, 0},
      {"fraction", {{"sdpMLineIndex", 1.9}}, 1},
      {"16 bits", {{"sdpMLineIndex", 65535}}, 65535},
      {"wraps at 16 bits", {{"sdpMLineIndex", 65537}}, 1},
      {"large fraction wraps", {{"sdpMLineIndex", 70000.7}}, 4464},
      {"largest unsigned", {{"sdpMLineIndex", std::numeric_limits<std::uint64_t>::max()}}, 65535},
      {"largest signed", {{"sdpMLineIndex", std::numeric_limits<std::int64_t>::max()}}, 65535},
      {"smallest signed", {{"sdpMLineIndex", std::numeric_limits<std::int64_t>::min()}}, 0},
      // Past 2^63 doubles are still whole numbers with low bits: they count exactly.
      {"beyond 63 bits", {{"sdpMLineIndex", std::ldexp(1.0, 63) + 2048.0 * 3}}, 6144},
      {"beyond 64 bits", {{"sdpMLineIndex", std::ldexp(1.0, 64) + 4096.0 * 5}}, 20480},
      {"huge", {{"sdpMLineIndex", 1e300}}, 0},
      {"largest double", {{"sdpMLineIndex", std::numeric_limits<double>::max()}}, 0},
      {"infinite", {{"sdpMLineIndex", inf}}, 0},
      {"minus infinite", {{"sdpMLineIndex", -inf}}, 0},
      {"not a number", {{"sdpMLineIndex", std::nan("")}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidateLineIndex(c.message), c.index);
  }
  // 2^53 + 2^16 + 3 has no double: as an integer its low bits stay exact.
  EXPECT_EQ(candidateLineIndex({{"sdpMLineIndex", (std::int64_t{1} << 53) + 65536 + 3}}), 3);
}

}  // namespace
}  // namespace tovrin::session
