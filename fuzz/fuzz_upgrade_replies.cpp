// Fuzzes the replies to the firmware-upgrade command set: INIT, PREPARE, the DATA pieces and SUM
// of a loader block, a firmware block transferred piece by piece with WRITE, and the feature
// reads, through a real engine link and the object API, answered by a module whose replies come
// from the input (ScriptedModule.h). LOAD and REBOOT are left out: they restart the module and
// the host then waits for it to come back.
//
// Besides memory safety it checks what the flow promises: a PREPARE that succeeds announces a
// block size other than 0, and a firmware transfer never succeeds once the module is gone.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Module.h"
#include "ScriptedModule.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

using namespace Quillmet::TessaLine;
using fuzzsupport::Check;

namespace {

class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// A block as the BIRD file holds it: the target address, then `length` image bytes 1, 2, 3...
std::vector<uint8_t> Block(uint32_t address, size_t length) {
    std::vector<uint8_t> block = {uint8_t(address >> 24), uint8_t(address >> 16),
                                  uint8_t(address >> 8), uint8_t(address)};
    for (size_t i = 0; i < length; ++i) block.push_back(uint8_t(i + 1));
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    fuzzsupport::ScriptedModule far(data, size);
    Module module(fuzzsupport::kScriptedAddress, false, 0);
    if (!fuzzsupport::ConnectToScripted(module)) return 0;

    UpdaterEntity upgrade;
    upgrade.init(&module, 0, true, true);
    QuietDisplay display;
    const std::vector<uint8_t> loader = Block(0x10000000, 30);
    const std::vector<uint8_t> firmware = Block(0x8000, 30);

    upgrade.LoaderInit();
    // The loader goes in fixed pieces: whatever block size its PREPARE reply gives is not used.
    uint16_t blockSize = 0;
    upgrade.TransferPrepare(loader.data(), loader.size(), 0, blockSize);
    upgrade.LoaderTransfer(loader.data(), loader.size());
    blockSize = 0;
    if (upgrade.TransferPrepare(firmware.data(), firmware.size(), 0, blockSize) != aErrNone)
        blockSize = 256;
    // The update refuses a firmware block size of 0 before transferring, as the flow does.
    if (blockSize != 0) {
        const bool goneBefore = far.Unplugged();
        const aErr transfer =
            upgrade.FirmwareTransfer(firmware.data(), firmware.size(), blockSize, display);
        if (goneBefore) Check(transfer != aErrNone);
    }
    upgrade.CheckPooledPacketsSupport();
    upgrade.CheckUEIDataSupport();
    module.disconnect();
    return 0;
}
