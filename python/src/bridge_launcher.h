// The launcher: calls made on Python threads wait in one queue until a runtime worker spawns each
// on a strand of its own (one wake-up per burst, none while a launcher lingers for the next call).
// A call cancelled before its task started never runs its body. `g_inbound_mu` is a leaf lock.
#pragma once

#include "bridge_call.h"

namespace vessik::py::bridge {

// Any thread: queues the call for the launcher; its task completes it through `complete`.
void launch(SharedPtr call, Body body);

// Around a fork (the forking thread holds the queue's lock across it).
void launcher_before_fork();
void launcher_after_fork_in_parent();
void launcher_after_fork_in_child();

}  // namespace vessik::py::bridge
