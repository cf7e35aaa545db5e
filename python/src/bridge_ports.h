// The completion ports: each loop that can watch a file descriptor gets one, an eventfd registered
// once with `add_reader`. A worker queues the finished call on its loop's port and writes the
// eventfd only when the queue was empty and the loop is not polling it, never taking the
// interpreter lock; `mu` of a port is a leaf lock. Everything else runs on the loop's thread.
#pragma once

#include <Python.h>

#include <exception>

#include "bridge_call.h"

namespace vessik::py::bridge {

// Interpreter lock held, once: makes the drain and poll callables.
bool ports_ready();

// Interpreter lock held, on the loop's thread: the loop's port, made and registered on its first
// call; null when the loop cannot watch a descriptor (no Python error set either way).
PortPtr port_for(PyObject* loop);

// Interpreter lock held, on the loop's thread, for a call just started on `port`: starts the
// loop's polling unless it runs already.
void poll_port(const PortPtr& port, PyObject* loop);

// Interpreter lock held, on the loop's thread, for a call just started on `port` that waits on the
// disk: counted like poll_port's, without starting the polling. A loop polling for it would keep
// its CPU busy for the whole budget, and the thread that does the file work, woken there, often
// waits for the poll to end before it runs.
void count_on_port(const PortPtr& port);

// Worker thread: queues the finished call on its port, waking the loop when needed. False (and
// `out` untouched) when the port has closed: the call must take the general road.
bool queue_on_port(Port& port, const SharedPtr& shared, std::exception_ptr fault, Outcome& out);

// In a forked child: the ports' descriptors are the parent's; each loop gets a new one.
void ports_after_fork_in_child();

}  // namespace vessik::py::bridge
