// The bodies of the asynchronous methods: what runs on the runtime once a call-time half has
// taken its arguments. A body receives only owned C++ values (never a Python object), talks to
// the core without the interpreter lock, and hands back an Outcome whose builder makes the
// Python result later, when the bridge holds the lock to complete the future.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge.h"
#include "core/vessik.h"

namespace vessik::py {

using DbHandle = std::shared_ptr<Vessik>;

// Factories: the result is a new `Database` over the opened core database.
Body create_body();
Body create_with_path_body(std::string path);

// Single keys (Database and Workspace share them: a workspace passes its name as namespace).
Body put_body(DbHandle db, std::string ns, std::string key, Json value);
Body get_body(DbHandle db, std::string ns, std::string key);
Body get_at_body(DbHandle db, std::string ns, std::string key, Timestamp at);
Body delete_body(DbHandle db, std::string ns, std::string key);
Body contains_body(DbHandle db, std::string ns, std::string key);
Body history_body(DbHandle db, std::string ns, std::string key);

// Listings and counts.
Body list_keys_body(DbHandle db, std::string ns);
Body list_namespaces_body(DbHandle db);
Body stats_body(DbHandle db);

// The reads memory can answer at once, as whole calls (interpreter lock held): a future already
// done when the core answered without waiting, else one completed by the read's body above. The
// same arguments give the same result or error either way.
PyObject* get_call(const DbHandle& db, std::string ns, std::string key);
PyObject* contains_call(const DbHandle& db, std::string ns, std::string key);
PyObject* get_at_call(const DbHandle& db, std::string ns, std::string key, Timestamp at);
PyObject* history_call(const DbHandle& db, std::string ns, std::string key);
PyObject* list_keys_call(const DbHandle& db, std::string ns);
PyObject* list_namespaces_call(const DbHandle& db);
PyObject* stats_call(const DbHandle& db);

// The put as a whole call (interpreter lock held): its store step and log reservation run here,
// and its future is completed by the thread that finishes it (the log's flusher once the entry is
// durable), or at once without a directory. When the key's write-order stripe is busy, by
// put_body above instead.
PyObject* put_call(const DbHandle& db, std::string ns, std::string key, Json value);

// Batches: both run the logged batch path; the result is the item count.
Body put_batch_body(DbHandle db, std::shared_ptr<BatchFold> batch);

}  // namespace vessik::py
