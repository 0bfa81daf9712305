/*
 * Reads what the store holds about one device without changing it. ReadStoredDeviceInfo looks for
 * the folder named by the serial in eight upper-case hex digits below the store path, loads its
 * settings file only when one exists, and lists its .bird files through sStoredBuilds.
 * sStoredBuilds reads each file's version with sReadBuild and orders the list with
 * UpdateServerRequest::SortBuildsByVersion. The result feeds console lines for one device or a
 * discovery list, a JSON object, and the info command, which needs a nonzero serial.
 */
#include "StoredDeviceInfo.h"

#include <sys/stat.h>

#include <filesystem>

#include "BirdFile.h"
#include "BuildPath.h"
#include "KeyValueStore.h"
#include "Listings.h"
#include "PrintableText.h"
#include "UpdateServerRequest.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
// The suffix test uses sizeof minus one so that the terminating NUL is not compared.
const char kBirdSuffix[] = ".bird";

bool sIsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sIsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For example, serial 0x1A2B gives "00001A2B". This is both the device folder's name and the JSON
// "serial" text.
std::string sSerialText(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The build comes from the name's leading digits, so "1042.bird" gives 1042 and "old.bird" gives
// 0. The version is read only after VerifyFile passes, and a throwing read leaves readable false.
StoredBuild sReadBuild(const std::string& folder, const std::string& name) {
    StoredBuild build;
    build.file = name;
    build.build = LeadingBuildNumber(name).value_or(0);
    const std::string path = BuildPath(folder.c_str(), name.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path)) return build;
    try {
        build.version = BirdFile(path).GetVersion();
        build.readable = true;
    } catch (const std::exception&) {
        // listed all the same: the file is there, only its version is unknown
    }
    return build;
}

// The BIRD files of `folder` (by name; only regular files), newest version first, as the local
// build list orders them.
std::vector<StoredBuild> sStoredBuilds(const std::string& folder) {
    std::map<std::string, StoredBuild> byName;
    std::error_code error;
    // With the error_code overload, a folder that cannot be opened gives an empty listing instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // For "1042.bird" (9 characters) the suffix starts at 4. A name shorter than the suffix
        // starts at 0 and cannot match.
        const size_t suffix = name.size() - std::min(name.size(), sizeof kBirdSuffix - 1);
        if (name.compare(suffix, std::string::npos, kBirdSuffix) != 0 || name[0] == '.') continue;
        if (!sIsRegularFile(entry.path().string())) continue;
        // The map is keyed by name, so each file appears once, and the sort below can map names
        // back to their records.
        byName.emplace(name, sReadBuild(folder, name));
    }
    std::map<std::string, std::string> versions;
    for (const auto& [name, build] : byName) versions.emplace(name, build.version);
    std::vector<StoredBuild> builds;
    // The sort sees only name and version pairs, and at() recovers the full StoredBuild for each
    // name it returns.
    for (const auto& [name, version] : UpdateServerRequest::SortBuildsByVersion(versions))
        builds.push_back(byName.at(name));
    return builds;
}

}  // namespace

StoredDeviceInfo ReadStoredDeviceInfo(const std::string& storePath, uint32_t serial) {
    StoredDeviceInfo info;
    info.serial = serial;
    const std::string folder = BuildPath(storePath.c_str(), sSerialText(serial).c_str(), nullptr);
    // With no folder, info.folder stays empty, so Found() is false and the other fields keep their
    // defaults.
    if (!sIsDirectory(folder)) return info;
    info.folder = folder;
    const std::string settingsPath =
        BuildPath(folder.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    // Loading a missing settings file would create it: looking must not change the store.
    if (sIsRegularFile(settingsPath)) {
        KeyValueStore settings;
        settings.Load(settingsPath.c_str());
        info.settings = settings.Entries();
        info.hasSettings = true;
    }
    info.builds = sStoredBuilds(folder);
    return info;
}

void _display_stored_device(UpdaterDisplayInterface& display, const StoredDeviceInfo& info) {
    if (!info.Found()) {
        display.message(INFO, "No stored information for device [%08X]", info.serial);
        return;
    }
    display.message(INFO, "Stored information for device [%08X]:", info.serial);
    display.message(INFO, "    Store folder: %s", _printable(info.folder).c_str());
    // Without a settings file the map is empty, so only this line is printed for settings.
    if (!info.hasSettings) display.message(INFO, "    No settings recorded");
    for (const auto& [key, value] : info.settings)
        display.message(INFO, "    %-22s %s", _printable(key).c_str(), _printable(value).c_str());
    if (info.builds.empty()) {
        display.message(INFO, "    No builds stored");
        return;
    }
    // %-15.15s pads and truncates to 15 characters, so a long version cannot shift the File
    // column.
    display.message(INFO, "    %-15.15s\t%-15.15s\t%s", "Build", "Version", "File");
    for (const StoredBuild& build : info.builds)
        display.message(INFO, "    %-15u\t%-15.15s\t%s", build.build,
                        build.readable ? _printable(build.version).c_str() : "(unreadable)",
                        _printable(build.file).c_str());
}

void _display_stored_devices(UpdaterDisplayInterface& display, const std::string& storePath,
                             const std::list<DeviceInfo>& devices) {
    for (const DeviceInfo& device : devices) {
        // Devices without a folder are skipped silently here, unlike the single-device display,
        // which says nothing is stored.
        const StoredDeviceInfo info = ReadStoredDeviceInfo(storePath, device.spec.serialNumber);
        if (info.Found()) _display_stored_device(display, info);
    }
}

nlohmann::json StoredDeviceJson(const StoredDeviceInfo& info) {
    using nlohmann::json;
    json doc = {{"serial", sSerialText(info.serial)}, {"found", info.Found()}};
    // Null rather than empty text lets a reader tell "no folder", "no settings file" and
    // "unreadable version" apart from empty values.
    doc["store_folder"] = info.Found() ? json(info.folder) : json(nullptr);
    doc["settings"] = info.hasSettings ? json(info.settings) : json(nullptr);
    json builds = json::array();
    for (const StoredBuild& build : info.builds)
        builds.push_back({{"file", build.file},
                          {"build", build.build},
                          {"version", build.readable ? json(build.version) : json(nullptr)}});
    doc["builds"] = builds;
    return doc;
}

int RunInfoCommand(UpdaterDisplayInterface& display, const std::string& storePath,
                   const Parameters& p) {
    // A serial of 0 is the default, so it means no device was named with -d.
    if (p.serial_number == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", kInfoNeedsDevice);
        _display_usage(false, false);
        return 1;
    }
    _display_stored_device(display, ReadStoredDeviceInfo(storePath, p.serial_number));
    return 0;
}
