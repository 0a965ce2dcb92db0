// A test suite whose cases share one ViewerWorld, built before the first case and torn down
// after the last: the world takes longer to build than most cases take to run. Each case
// starts on the world reset, so the cases run in any order and alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "rig/viewer_world.h"

namespace tovrin::rig {

class ViewerWorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpWorld(1280, 720); }
  // For a suite that wants another world: call it from its own SetUpTestSuite.
  static void SetUpWorld(int width, int height, std::vector<std::string> agentEnv = {}) {
    try {
      world = new ViewerWorld(width, height, {}, std::move(agentEnv));
    } catch (const std::exception& e) {
      worldProblem = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // Each case starts from the world as built, whatever the cases before it left.
  void SetUp() override {
    ASSERT_NE(world, nullptr) << worldProblem;
    try {
      world->Reset();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  inline static ViewerWorld* world = nullptr;
  inline static std::string worldProblem;
};

// Whether an [r, g, b] colour is within slack of another in each channel (video coding and
// scaling shift colours a little).
inline bool NearColour(const std::vector<int>& got, const std::vector<int>& want, int slack = 40) {
  if (got.size() < 3 || want.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > slack) return false;
  }
  return true;
}

}  // namespace tovrin::rig
