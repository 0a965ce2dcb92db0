// main() for test programs that run in a network of their own (rig/network.h): coturn's
// fixed port and the browser's traffic stay inside. The namespace is entered before any
// thread starts, since threads keep the namespace they started in.
#include <gtest/gtest.h>

#include <cstdio>

#include "rig/network.h"

int main(int argc, char** argv) {
  std::string why = tovrin::rig::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  if (!why.empty()) {
    std::fprintf(stderr, "no private network (%s)\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
