/*
 * Constructs the Updater, keeping its server URL, store path and display, and taking upgrade
 * timings from the environment.
 */
#include "Updater.h"

#include "ModuleAccess.h"

Updater::Updater(const std::string& server_url, const std::string& store_path,
                 UpdaterDisplayInterface& display)
    : server_url(server_url),
      store_path(store_path),
      display(display),
      upgrade_timings(UpgradeTimingsFromEnvironment()) {}
