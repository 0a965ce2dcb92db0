// A network of the test's own: a fresh network namespace with only loopback, so servers on
// fixed ports (TURN on 3478) never meet another test's and no traffic leaves the machine.
#pragma once

#include <string>

namespace tovrin::rig {

// Moves this process into a new network namespace with loopback up. Call it first in
// main, before any thread starts (threads keep the namespace they started in); programs
// started afterwards share it. Empty on success, else why it could not be done.
std::string EnterPrivateNetwork();

}  // namespace tovrin::rig
