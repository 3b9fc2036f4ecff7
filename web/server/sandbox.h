// The server's confinement once start-up is done, with Linux Landlock and
// no_new_privs: from then on the process may read files only under the
// assets folder; in update mode it may also write there, and nowhere else;
// it may neither bind nor connect TCP sockets; and it can never gain
// privileges, not even by running a set-user-ID program. A link inside the
// assets folder that leads out of it is therefore not followed; links
// within it are.
//
// In update mode the temporary folder of uploads is reached by one thread
// alone, which EnterSandbox starts and confines to the assets folder and the
// temporary folder: it opens the uploads' temporary files and links them
// into the assets folder (base/temp_files.h). Every other thread uses such a
// file through its descriptor only, so a link into the temporary folder is
// not followed either.
//
// EnterSandbox is called once, on the thread that starts every other
// thread, before it starts any: a Landlock domain binds the calling thread
// and the threads it starts afterwards, never threads already running.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

// The environment variable that turns the file and network restrictions
// off when set to "off" (unset, empty or "on" leaves them on).
inline constexpr std::string_view kSandboxVariable = "MAINTENANCE_SANDBOX";

struct SandboxOptions {
  // The folder the process may read ("" is the working directory).
  std::string assets_folder;
  // Whether the process may write in assets_folder, and its temporary
  // files' thread in TempFolder().
  bool update_mode = false;
  // Whether the process may read its own entries in /proc (/proc/self),
  // for the figures it reports of itself.
  bool read_own_proc = false;
};

// Fails, naming the variable and its value, when kSandboxVariable holds a
// value other than "", "on" and "off". EnterSandbox checks it again; a
// program checks it first to refuse a bad value before it prints anything.
[[nodiscard]] Result<void> CheckSandboxSetting();

// Loads what serving needs from outside the assets folder (the local time
// zone, the content-type table), sets no_new_privs, then restricts the
// process as far as the kernel allows. Writes one line on standard error
// when the kernel cannot apply every restriction, naming what is missing,
// or when kSandboxVariable turned them off; the process goes on either way.
// Fails when kSandboxVariable holds another value, or when the kernel
// refuses a restriction it says it supports.
[[nodiscard]] Result<void> EnterSandbox(const SandboxOptions& options);

}  // namespace web
