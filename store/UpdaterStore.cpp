/*
 * Keeps one folder per device below a base folder and hands out UpdaterStoreItem values that pair
 * a folder with the settings loaded from inside it. The constructor and AddDevice create folders
 * through _ensure_directory, and _createUpdaterStore turns its std::runtime_error into a displayed
 * error and an empty pointer. FindDevice walks the base folder with aDirectory_List and the
 * _find_item callback. FindLocalBuilds first finds the device that way, then walks its folder with
 * _find_items. Every path is assembled by BuildPath from a nullptr-terminated list of parts.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "aDirectory.h"

namespace {

constexpr uint32_t kFolderMode = 0755;

// Zero-pads to eight uppercase hex digits, so serial 0x2F becomes "0000002F"; the 16-byte buffer
// holds those digits and the terminator.
std::string sSerialName(uint32_t serial) {
    char name[16];
    snprintf(name, sizeof(name), "%08X", serial);
    return name;
}

// With '/' as separator, "/s/0000002F" gives "0000002F"; a path without a separator comes back
// whole.
std::string sLastComponent(const std::string& path) {
    const size_t slash = path.rfind(aDIR_PATH_SEP);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/s/0000002F" gives "/s", "/0000002F" keeps the root "/" rather than an empty string, and a bare
// name gives an empty string.
std::string sFolderOf(const std::string& path) {
    const size_t slash = path.rfind(aDIR_PATH_SEP);
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string(1, aDIR_PATH_SEP) : path.substr(0, slash);
}

std::string sSettingsPath(const std::string& location, const std::string& name) {
    return BuildPath(location.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

struct FoundEntry {
    std::string path;
    bool isDirectory = false;
};

// Points at the sought name instead of copying it, so the name must outlive the listing, as
// FindDevice's parameter does; `found` stays empty until a match.
struct FindItemContext {
    explicit FindItemContext(const std::string& name) : sought(&name) {}
    const std::string* sought;
    std::optional<FoundEntry> found;
};

// Only the folder named exactly as sought is the device's: a folder whose name merely contains
// the serial number ("1A2B3C4D.bak", a copy) is another folder, and a device's builds and
// settings must never be read from or written into it. Only the entry's own name is compared,
// never the base folder's path.
bool _find_item(const aDirectoryListData* entry, void* context) {
    auto* find = static_cast<FindItemContext*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size),
             find->sought->c_str());
    // A plain file with exactly the sought name is passed over too, so it is never taken for the
    // device's folder; every non-matching entry returns true.
    if (!entry->isDirectory || sLastComponent(entry->path) != *find->sought) return true;
    // Only folders reach this line, so isDirectory is always true and FindDevice always builds an
    // ITEM_DIRECTORY item.
    find->found = FoundEntry{entry->path, true};
    return false;
}

struct ListedEntry {
    std::string name;
    bool isDirectory;
};

bool _find_items(const aDirectoryListData* entry, void* context) {
    auto* listed = static_cast<std::vector<ListedEntry>*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
    // Names that are empty or begin with '.' are dropped, which keeps the settings file out of the
    // build list; every entry returns true.
    std::string name = sLastComponent(entry->path);
    if (!name.empty() && name[0] != '.')
        listed->push_back({std::move(name), entry->isDirectory != 0});
    return true;
}

}  // namespace

void _ensure_directory(const std::string& path) {
    struct stat st;
    // Any stat failure, not only a missing path, leads to an attempt to create the folder; a
    // failed attempt puts its aErr code into the exception text.
    if (stat(path.c_str(), &st) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), kFolderMode);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(static_cast<unsigned>(err)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& base, const char* caller) {
    // Only std::runtime_error is caught; any other exception reaches the caller.
    try {
        return std::make_unique<UpdaterStore>(base);
    } catch (const std::runtime_error& error) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller ? caller : "", error.what());
        return nullptr;
    }
}

UpdaterStoreItem::UpdaterStoreItem(const std::string& location, const std::string& name,
                                   store_item_t type)
    : location(location), name(name), type(type) {}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(location.c_str(), name.c_str(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* file_name, const uint8_t* bytes, size_t length,
                                 int* system_error) const {
    if (!bytes || !file_name) {
        if (system_error) *system_error = EINVAL;
        return aErrNotFound;
    }
    const std::string path = BuildPath(location.c_str(), name.c_str(), file_name, nullptr);
    bool opened = false;
    // `opened` separates the two failures: an error before the file was opened maps to
    // aErrNotFound, one after it to aErrIO.
    const int error = ReplaceFileAtomically(path, bytes, length, &opened);
    if (error == 0) return aErrNone;
    if (system_error) *system_error = error;
    return opened ? aErrIO : aErrNotFound;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file_name) const {
    const std::string path =
        BuildPath(location.c_str(), name.c_str(), file_name ? file_name : "", nullptr);
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

UpdaterStore::UpdaterStore(const std::string& base) : base(base) {
    _ensure_directory(base);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(sSerialName(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    _ensure_directory(BuildPath(base.c_str(), name.c_str(), nullptr));
    // Location is the base and name the device folder, so Path() yields <base>/<name>.
    UpdaterStoreItem item(base, name, ITEM_DIRECTORY);
    item.settings.Load(sSettingsPath(base, name).c_str());
    return item;
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
    return FindDevice(sSerialName(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    FindItemContext find(name);
    // The listing's own result is not checked, so an unlistable base folder reads as "not found".
    aDirectory_List(base.c_str(), _find_item, &find);
    const std::optional<FoundEntry>& entry = find.found;
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", entry ? "Found" : "Not Found",
             name.c_str());
    if (entry && item) {
        // Location and name are split from the path the listing reported, not rebuilt from base
        // and name.
        UpdaterStoreItem found(sFolderOf(entry->path), sLastComponent(entry->path),
                               entry->isDirectory ? ITEM_DIRECTORY : ITEM_FILE);
        found.settings.Load(sSettingsPath(found.location, found.name).c_str());
        *item = std::move(found);
    }
    return entry.has_value();
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device)) return true;
    const std::string folder = device.Path();
    std::vector<ListedEntry> listed;
    aDirectory_List(folder.c_str(), _find_items, &listed);
    for (const ListedEntry& entry : listed) {
        // Each entry's location is the device folder; items are appended, so earlier vector
        // contents stay in front.
        UpdaterStoreItem item(folder, entry.name, entry.isDirectory ? ITEM_DIRECTORY : ITEM_FILE);
        item.settings.Load(sSettingsPath(folder, entry.name).c_str());
        items.push_back(std::move(item));
    }
    return true;
}
