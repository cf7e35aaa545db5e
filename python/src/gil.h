// Taking the interpreter lock from a thread that does not hold it (runtime workers, log events).
// Once the interpreter starts finalizing, a thread that asks for the lock is killed or hangs, so
// every such entry goes through `WorkerGil`: an exit hook, run while the interpreter still works,
// closes the gate and waits for the threads already inside to leave; later entries are refused
// and must leak their Python references instead of releasing them.
// Rule: never construct a WorkerGil while holding a core lock (a Python thread holding the
// interpreter lock may be waiting for that very lock).
#pragma once

#include <Python.h>

namespace vessik::py {

class WorkerGil {
 public:
  WorkerGil();
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;

  // False once the interpreter is finalizing: the caller must not touch Python at all.
  bool acquired() const { return acquired_; }

 private:
  bool acquired_ = false;
  PyGILState_STATE state_{};
};

// True once the exit hook has run (no worker may enter Python any more).
bool interpreter_closing();

// Registers the exit hook with `atexit` (interpreter lock held, once per process). The hook runs
// `before_close` (when given) while workers may still enter, then closes the gate: a step that
// stops workers from asking for the interpreter (the log sink) goes there.
bool install_exit_hook(void (*before_close)());

}  // namespace vessik::py
