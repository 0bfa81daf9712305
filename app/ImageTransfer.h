#pragma once
// Writing a BIRD image into a module through its upgrade command set: the loader phase of the
// update, and the firmware phase that the update and the i.MX recovery (through its live loader)
// share.

#include "BirdFile.h"
#include "Failure.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

// Attempts per firmware block.
inline constexpr int kFirmwareBlockAttempts = 5;

// Transfers the loader blocks of `bird` into the running module and starts the loader. Nothing
// when the loader was started (a LOAD that timed out counts as started); otherwise the error of
// the last step run, with that step and its cause. `timings`: how long to wait for the module's
// restart into its loader.
StepResult _transfer_loader(UpdaterDisplayInterface& display, Quillmet::TessaLine::Module& module,
                            const BirdFile& bird,
                            const Quillmet::TessaLine::UpgradeTimings& timings = {});

// Transfers the firmware blocks of `bird` to the loader (each block up to kFirmwareBlockAttempts
// times) and tells the module to reboot into them. `routed`: the module sits behind a router,
// whose link does not drop at the reboot. `ueiBytes`: use the byte-array path and pooled packets
// when the module offers them. Nothing when every block was written and the reboot was sent;
// otherwise the failed step and its cause. `timings`: how long to wait for the link to drop after
// the reboot request.
StepResult _transfer_firmware(UpdaterDisplayInterface& display, Quillmet::TessaLine::Module& module,
                              const BirdFile& bird, bool routed, bool ueiBytes,
                              const Quillmet::TessaLine::UpgradeTimings& timings = {});
