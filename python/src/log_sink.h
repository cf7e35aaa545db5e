// The log sink that forwards core log events to Python's `logging`: the targets core, cluster and
// storage go to the loggers "vessik.core", "vessik.cluster" and "vessik.storage". An event reaches
// its logger when `logging` enables it at the moment it is made, as for a record of Python code.
// The facade keeps, for each target, a level no higher than the lowest its logger would handle, so
// an event nobody listens to costs no interpreter lock: `logging` tells us of every level change
// as it empties its loggers' caches, and the facade then lets every event through until `logging`
// refuses one, when the levels are read again. A warning that must be seen is also written to
// standard error when the program has no handler of its own for it (the package's NullHandler does
// not count), as `logging` would without that NullHandler.
#pragma once

namespace vessik::py {

// Interpreter lock held. False with a Python error set when `logging` cannot be reached.
bool install_log_sink();
// Reads the loggers' levels again (interpreter lock held).
void refresh_log_level();
// Looks for what `logging` changes without telling (a logger's `disabled` flag): a few dictionary
// look-ups. Interpreter lock held; called at the entry of every method.
void sync_log_level();
// Stops forwarding; events are dropped from then on.
void uninstall_log_sink();

}  // namespace vessik::py
