// The parts of the sandbox that tests reach: the rights chosen for a
// Landlock ABI version, and EnterSandbox with the version capped and the
// notice sent to a descriptor of the test's choosing.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "web/server/sandbox.h"

namespace web::internal {

// What the sandbox asks of a kernel with Landlock ABI `abi` (0: none).
struct SandboxPlan {
  uint64_t handled_fs = 0;   // file-system rights refused outside the rules
  uint64_t handled_net = 0;  // network rights refused (no rule grants any)
  uint64_t assets_fs = 0;    // granted under the assets folder, to every thread
  // Granted under the temporary folder to the temporary files' thread
  // alone (base/temp_files.h), which also gets assets_fs; every other thread
  // gets no rule there. 0: there is no such thread.
  uint64_t temp_fs = 0;
  // The one line about restrictions this kernel lacks, without its line
  // feed; "" when it lacks none.
  std::string notice;
};

// The plan for `abi`. `reason` explains an `abi` of 0 (the system's text of
// why Landlock cannot be used). In update mode, `unnamed_temp_files` tells
// whether the temporary folder can hold files without a name; when it
// cannot, files are made and removed there too.
SandboxPlan PlanSandbox(int abi, std::string_view reason, bool update_mode,
                        bool unnamed_temp_files);

// EnterSandbox using at most Landlock ABI `max_abi` of the kernel's, and
// writing its line to `notice_fd`.
[[nodiscard]] Result<void> EnterSandbox(const SandboxOptions& options, int max_abi, int notice_fd);

}  // namespace web::internal
