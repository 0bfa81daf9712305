// Fuzzes the replies of a routed discovery: a routing module's I2C writes that find the modules
// on its network, then each found module's serial number, build and version read through the
// router's link, answered by modules whose replies come from the input (ScriptedModule.h; each
// reply comes back with the address it was asked under, as a router delivers them).
//
// Besides memory safety it checks that every module reached through the router stops being
// reachable once the router is unplugged.

#include <cstdint>
#include <cstdlib>

#include "I2CClass.h"
#include "Module.h"
#include "ScriptedModule.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"

using namespace Quillmet::TessaLine;
using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    fuzzsupport::ScriptedModule far(data, size);
    Module router(fuzzsupport::kScriptedAddress, false, 0);
    if (!fuzzsupport::ConnectToScripted(router)) return 0;

    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(kI2CMaxSpeed);
    const uint8_t probe[2] = {0, 0};
    for (uint8_t address : {4, 6}) {
        if (bus.write(address, sizeof probe, probe) != aErrNone) continue;
        Module module(address, false, 0);
        if (module.setConfig(fuzzsupport::DirectConfig()) != aErrNone) continue;
        if (module.connectThroughLinkModule(&router) != aErrNone) continue;
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) == aErrNone) {
            DeviceInfo device;
            device.build = _get_build_number(module);
            _get_version(module, device);
            uint8_t model = 0;
            system.getModel(&model);
        }
        uint8_t model = 0;
        if (far.Unplugged()) Check(system.getModel(&model) != aErrNone);
        module.disconnect();
    }
    router.disconnect();
    return 0;
}
