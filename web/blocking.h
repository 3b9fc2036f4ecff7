// Work that waits on the disk (a file's sync, a large copy) run beside the
// event loop, so that the loop serves its other connections meanwhile.
#pragma once

#include <functional>

#include "web/task.h"

namespace web {

// Runs `work` on a thread beside the caller's event loop and resumes the
// caller on its loop when `work` is done; an exception of `work` is thrown
// to the caller. Each loop has one such thread, started at its first job,
// which runs the loop's jobs one at a time in order. When the loop ends, the
// jobs given to it still run to their end first: none is cut off halfway.
Task<void> RunBlocking(std::function<void()> work);

}  // namespace web
