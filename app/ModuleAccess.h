#pragma once
// How the tool reaches a module, for every command that talks to one (discover, update,
// recovery). The tool always holds its own link: the library's networking is switched off before
// any connection. A module is reached directly (USB, else TCP/IP), through a routing module, or,
// after it restarted into its loader, again as a new USB device within the upgrade's timings.

#include <cstdint>
#include <vector>

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aError.h"

// Switches the module's networking off (enabled and fallback off, local only, default port and
// interface). On failure prints the error "Failed to SET network configuration" and returns the
// error (aErrMode for a connected module); aErrNone otherwise.
aErr _disableWeave(Quillmet::TessaLine::Module& module, UpdaterDisplayInterface& display);

// Connects `module` to the module `serial`: over USB, else over TCP/IP when USB does not show it.
aErr ConnectDirect(Quillmet::TessaLine::Module& module, uint32_t serial);

// Connects `module` to the first of `serials` that shows up on USB: up to
// timings.loaderReconnectAttempts rounds, timings.loaderReconnectDelayMs apart. True when
// connected. A module that restarts (into its loader, or a boot ROM jumping to a live loader)
// needs a moment before the bus shows it again.
bool ConnectAfterRestart(Quillmet::TessaLine::Module& module, const std::vector<uint32_t>& serials,
                         const Quillmet::TessaLine::UpgradeTimings& timings);

// The router of a routed connection: connected and routing its network to the host for as long
// as the object lives, so that the module behind it answers also while it restarts.
class RouterConnection {
  public:
    explicit RouterConnection(UpdaterDisplayInterface& display) : display_(display) {}
    ~RouterConnection();
    RouterConnection(const RouterConnection&) = delete;
    RouterConnection& operator=(const RouterConnection&) = delete;

    // Connects to the router `routerSerial` (USB, else TCP/IP) and switches routing on. False
    // when the router could not be reached (after printing "Failed to connect to link module
    // [%08X]"); a set-up or routing error otherwise ends up in `err`.
    bool Open(uint32_t routerSerial, aErr& err);
    Quillmet::TessaLine::Module& Router() { return router_; }

  private:
    UpdaterDisplayInterface& display_;
    Quillmet::TessaLine::Module router_{0, uint8_t(0)};
    bool routing_ = false;
};

// The tool's upgrade timings: the defaults, with the wait between reconnects after a restart
// shortened (never lengthened) by UPDATER_LOADER_RECONNECT_DELAY_MS when that holds a number of
// milliseconds. End-to-end tests of a module that never comes back set it, so that they do not
// wait out the full reconnect window of real hardware.
Quillmet::TessaLine::UpgradeTimings UpgradeTimingsFromEnvironment();
