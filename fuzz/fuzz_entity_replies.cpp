// Fuzzes the entity-interface replies of a module: the system entity's reads of every value type
// and the module-information requests, each through a real engine link and the object API,
// answered by a module whose replies come from the input (ScriptedModule.h).
//
// Besides memory safety it checks that no exchange outlives the module: once it is unplugged,
// every later read fails.

#include <cstdint>
#include <cstdlib>

#include "Module.h"
#include "ScriptedModule.h"
#include "SystemClass.h"

using namespace Quillmet::TessaLine;
using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    fuzzsupport::ScriptedModule far(data, size);
    Module module(fuzzsupport::kScriptedAddress, false, 0);
    if (!fuzzsupport::ConnectToScripted(module)) return 0;

    SystemClass system;
    system.init(&module, 0);
    uint8_t byte = 0, count = 0;
    uint32_t word = 0;
    int32_t reading = 0;
    system.getModule(&byte);
    system.getRouter(&byte);
    system.getVersion(&word);
    system.getModel(&byte);
    system.getSerialNumber(&word);
    system.getUptime(&word);
    system.getTemperature(&reading);
    module.getBuild(&word);
    module.hasUEI(kSystemCommand, systemSerialNumber, 0, 0);
    module.classQuantity(kSystemCommand, &count);
    module.subClassQuantity(kSystemCommand, 0, &count);
    module.entityGroup(kSystemCommand, 0, &byte);

    if (far.Unplugged()) Check(system.getModel(&byte) != aErrNone);
    module.disconnect();
    return 0;
}
