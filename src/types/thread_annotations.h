// The annotated locks of the whole tree (GUARDED_BY, REQUIRES, Mutex, MutexLock, ...) live in
// quorl's primitives, which quorl's own shard maps use too; the database names them in its own
// namespace. scripts/check-locks runs clang's thread-safety analysis over every file using them.
#pragma once

#include "quorl/src/primitives/thread_annotations.h"

namespace vessik {

using quorl::CondVar;
using quorl::Mutex;
using quorl::MutexLock;
using quorl::ReaderLock;
using quorl::SharedMutex;
using quorl::WriterLock;

}  // namespace vessik
