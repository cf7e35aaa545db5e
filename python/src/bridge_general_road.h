// The general road: loops that cannot watch a descriptor, and calls that finish after their
// loop's port closed. The outcome is queued for the loop, and the first one of a burst takes the
// interpreter lock through the finalization gate (never while a core lock is held) and schedules
// one drain with `call_soon_threadsafe`; the calls of a loop that has closed are released quietly.
#pragma once

#include <exception>

#include "bridge_call.h"

namespace vessik::py::bridge {

// Interpreter lock held, once: makes the drain callable.
bool general_road_ready();

// Worker thread, no interpreter lock: hands the outcome to the call's loop on the general road.
void complete_by_call_soon(const SharedPtr& shared, std::exception_ptr fault, Outcome out);

// Around a fork (the forking thread holds the queue's lock across it).
void general_road_before_fork();
void general_road_after_fork_in_parent();
void general_road_after_fork_in_child();

}  // namespace vessik::py::bridge
