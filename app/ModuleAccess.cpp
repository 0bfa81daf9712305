/*
 * Carries out the connection steps declared alongside. Every connection first switches the
 * library's networking off with _disableWeave; ConnectDirect then tries USB before TCP/IP.
 * RouterConnection ties connecting to a router together with turning its routing on, and its
 * destructor undoes the routing only when Open turned it on. ConnectAfterRestart polls USB for a
 * module that has restarted, using the timings that UpgradeTimingsFromEnvironment supplies.
 */
#include "ModuleAccess.h"

#include <cstdlib>
#include <string>

#include "Log.h"
#include "NextStep.h"
#include "SystemClass.h"
#include "aTime.h"

using Quillmet::TessaLine::aWeaveConfig;
using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using Quillmet::TessaLine::UpgradeTimings;

namespace {
// The entity index given to SystemClass::init for the router's routeToMe calls.
constexpr uint8_t kSystemIndex = 0;
}  // namespace

aErr _disableWeave(Module& module, UpdaterDisplayInterface& display) {
    aWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    const aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to SET network configuration");
    return err;
}

aErr ConnectDirect(Module& module, uint32_t serial) {
    aErr err = module.connect(USB, serial);
    // Only a not-found answer falls back to TCP/IP; any other USB error is returned as it is.
    if (err == aErrNotFound) err = module.connect(TCPIP, serial);
    return err;
}

bool ConnectAfterRestart(Module& module, const std::vector<uint32_t>& serials,
                         const UpgradeTimings& timings) {
    // With zero attempts nothing is tried and false is returned. Each round tries every serial in
    // order before it sleeps, so a sleep also follows the last failed round.
    for (uint32_t attempt = 0; attempt < timings.loaderReconnectAttempts; ++attempt) {
        for (uint32_t serial : serials)
            if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
                return true;
        aTime_MSSleep(timings.loaderReconnectDelayMs);
    }
    return false;
}

RouterConnection::~RouterConnection() {
    // Routing is switched off only when Open switched it on.
    if (!routing_) return;
    SystemClass system;
    system.init(&router_, kSystemIndex);
    const aErr err = system.routeToMe(0);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "Could not switch the router's routing off (%d).\n", int(err));
}

bool RouterConnection::Open(uint32_t routerSerial, aErr& err) {
    err = _disableWeave(router_, display_);
    // True even though no connection was tried; the caller learns of the failure through err.
    if (err != aErrNone) return true;
    err = ConnectDirect(router_, routerSerial);
    if (err != aErrNone) {
        display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                         "Failed to connect to link module [%08X]", routerSerial);
        display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s",
                         NextStep_Unreachable(routerSerial, 0).c_str());
        return false;
    }
    SystemClass system;
    system.init(&router_, kSystemIndex);
    err = system.routeToMe(1);
    routing_ = err == aErrNone;
    if (!routing_)
        display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me", int(err));
    return true;
}

UpgradeTimings UpgradeTimingsFromEnvironment() {
    UpgradeTimings timings;
    const char* text = std::getenv("UPDATER_LOADER_RECONNECT_DELAY_MS");
    // The first character must be a digit, because strtoul would otherwise also accept leading
    // spaces and a sign.
    if (!text || *text < '0' || *text > '9') return timings;
    char* end = nullptr;
    const unsigned long delayMs = std::strtoul(text, &end, 10);
    // The whole text must be a number, and only a positive value below the default replaces it;
    // for example, "50ms" or "0" keep the default.
    if (*end == '\0' && delayMs > 0 && delayMs < timings.loaderReconnectDelayMs)
        timings.loaderReconnectDelayMs = uint32_t(delayMs);
    return timings;
}
