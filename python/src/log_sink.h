// The log sink that forwards core log events to Python's `logging`: the targets core, cluster and
// storage go to the loggers "vessik.core", "vessik.cluster" and "vessik.storage". The facade keeps
// the lowest level any of the three would handle, so an event nobody listens to costs no
// interpreter lock; every call from Python first makes sure that level is still what `logging`
// says (a level set after import, or changed at run time, counts from that call on). A warning
// that must be seen is also written to standard error when the program has no handler of its own
// for it (the package's NullHandler does not count), as `logging` would without that NullHandler.
#pragma once

namespace vessik::py {

// Interpreter lock held. False with a Python error set when `logging` cannot be reached.
bool install_log_sink();
// Re-reads the loggers' levels (interpreter lock held).
void refresh_log_level();
// Re-reads the levels only when `logging` changed them since they were last read: a few
// dictionary look-ups otherwise. Interpreter lock held; called at the entry of every method.
void sync_log_level();
// Stops forwarding; events are dropped from then on.
void uninstall_log_sink();

}  // namespace vessik::py
