#pragma once
// The file check of the update command (Updater::Update_Firmware), open to the tests. The
// transfer phases are in ImageTransfer.h.

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"

// True when `bird` belongs to the connected `module` whose serial number should be `serial`: the
// image has blocks and is generic or made for `serial`, the module reports `serial`, and the
// image's model matches the module's model name.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird,
                        Quillmet::TessaLine::Module& module, uint32_t serial);
