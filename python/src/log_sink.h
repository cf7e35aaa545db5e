// The log sink that forwards core log events to Python's `logging`: the targets core, cluster and
// storage go to the loggers "vessik.core", "vessik.cluster" and "vessik.storage". The facade keeps
// the lowest level any of the three would handle, so an event nobody listens to costs no
// interpreter lock; that level is read at import and again by `refresh_log_level`. A warning
// that must be seen is also written to standard error when the program has no handler of its own
// for it (the package's NullHandler does not count), as `logging` would without that NullHandler.
#pragma once

namespace vessik::py {

// Interpreter lock held. False with a Python error set when `logging` cannot be reached.
bool install_log_sink();
// Re-reads the loggers' levels (interpreter lock held); call when a database is opened.
void refresh_log_level();
// Stops forwarding; events are dropped from then on.
void uninstall_log_sink();

}  // namespace vessik::py
