#pragma once
// The info command (-I): what the store holds about a device, read without changing anything:
// its folder, its recorded settings (latest download and transfer, their times) and the builds
// stored in it with their versions.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// One BIRD file of a device folder.
struct StoredBuild {
    std::string file;     // the file's name, "<build>.bird" when the download stored it
    uint32_t build = 0;   // the number its name begins with; 0 when it begins with none
    std::string version;  // from the file's info block; empty when the file cannot be read
    bool readable = false;
};

struct StoredDeviceInfo {
    uint32_t serial = 0;
    std::string folder;  // the device's store folder; empty when the store has none
    bool hasSettings = false;
    std::map<std::string, std::string> settings;  // the settings file's entries, in key order
    std::vector<StoredBuild> builds;              // newest version first

    bool Found() const { return !folder.empty(); }
};

// The store's knowledge of `serial` below the store folder `storePath`. Reads only: a device
// folder without a settings file is reported as such and is not given one.
StoredDeviceInfo ReadStoredDeviceInfo(const std::string& storePath, uint32_t serial);

// The information as console lines (information level).
void _display_stored_device(UpdaterDisplayInterface& display, const StoredDeviceInfo& info);

// For discovery with -I: the information of every module in `devices` that has a store folder.
void _display_stored_devices(UpdaterDisplayInterface& display, const std::string& storePath,
                             const std::list<DeviceInfo>& devices);

// The information as one object of the JSON documents (see the man page).
nlohmann::json StoredDeviceJson(const StoredDeviceInfo& info);

// The info command's error line when -I names no device ("-d") and no discovery ("-D").
inline constexpr const char* kInfoNeedsDevice =
    "Error must supply a serial number for the Info command";

// The info command on the console: the device named with -d, from the store folder
// `storePath`. Status 0; 1 after the error line and the short usage when no device is named.
int RunInfoCommand(UpdaterDisplayInterface& display, const std::string& storePath,
                   const Parameters& p);
