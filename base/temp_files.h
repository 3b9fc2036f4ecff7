// The two operations that need the temporary folder's rights: opening a
// temporary file there, and linking such a file (one without a name) into
// place elsewhere.
//
// Under the sandbox in update mode, one thread of its own holds those
// rights, and the serving threads hold none on the temporary folder: they
// read and write a temporary file only through the descriptor this unit
// gives them, which the kernel does not check again. So a link in the assets
// folder that leads into the temporary folder is not followed by a serving
// thread, as a link leading anywhere else out of the folder is not. Every
// call below is synchronous and may come from any thread; until that thread
// is started (without the sandbox, outside update mode, in tests that never
// enter it), the calls run on the caller's own thread.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace web {

// Opens a file in `folder` for reading and writing that has no name, so it
// disappears when closed, with the mode of any new file (0666 less the
// umask). Where the file system cannot make an unnamed file, a named one is
// made and unlinked at once. Returns the descriptor (close-on-exec), or -1
// with errno set.
int OpenUnnamedFile(const std::string& folder);

// Gives the unnamed file open as `fd` the name `path`: by linking the
// descriptor itself, and where that fails with ENOENT (it needs
// CAP_DAC_READ_SEARCH before Linux 6.10), by linking its entry in
// /proc/self/fd, which leads to the same file and needs no privilege.
// Returns 0, or -1 with errno set (EEXIST when `path` is taken).
int LinkUnnamedFile(int fd, const std::string& path);

namespace internal {

// Starts the thread that runs the two calls above from then on. It first
// runs `confine`, which restricts that thread alone (and threads it would
// start, of which there are none); when `confine` fails, the thread ends and
// the calls go on running on their callers' threads. Returns once `confine`
// has run, with its result. Called once, by EnterSandbox, before the calling
// thread restricts itself further; a second call fails.
[[nodiscard]] Result<void> StartTempFilesThread(std::function<Result<void>()> confine);

}  // namespace internal

}  // namespace web
