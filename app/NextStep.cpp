/*
 * Composes the second line of a failure report. Each function returns a sentence naming the action
 * that failed, the path, URL or serial number involved, the reason and, where there is one, the
 * command to run next. Serial numbers appear as eight upper-case hexadecimal digits through sHex,
 * the same form the -d and -r options accept. Only sReadReason looks at the file system, to name
 * why a path cannot be read at the moment the message is built.
 */
#include "NextStep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BuildPath.h"

namespace {

std::string sHex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// Why `path` cannot be read: the system's reason when it cannot even be looked at, else that
// its content is not what was expected.
std::string sReadReason(const std::string& path) {
    struct stat st;
    // errno from the failed stat gives the reason, such as "No such file or directory" for a
    // missing path.
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    // A folder passes stat, so it gets the is-a-directory text instead of the generic one.
    if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
    return "not a readable BIRD file";
}

const char kListModules[] = "check the cable and permissions, or list modules with: Updater -D";

}  // namespace

std::string NextStep_StoreFolder(const std::string& path, int error) {
    // A folder is refused as "existing" only when a part of its path is a file: say that.
    if (error == EEXIST) error = ENOTDIR;
    return "Cannot create " + path + ": " + strerror(error) +
           "; give a writable folder with: Updater -i DIRECTORY";
}

std::string NextStep_DeviceFolder(const std::string& storePath, uint32_t serial) {
    // The device folder is the store folder plus the serial's eight-digit name; serial 0x1A, for
    // example, gives the folder 0000001A.
    return BuildPath(storePath.c_str(), sHex(serial).c_str(), nullptr);
}

std::string NextStep_StoredBuildPath(const std::string& storePath, uint32_t serial,
                                     uint32_t build) {
    // Stored builds are named by their decimal build number, so build 42 is 42.bird.
    const std::string file = std::to_string(build) + ".bird";
    return BuildPath(NextStep_DeviceFolder(storePath, serial).c_str(), file.c_str(), nullptr);
}

std::string NextStep_UnreadableBuild(const std::string& path, uint32_t serial, uint32_t build) {
    std::string line = "Cannot read " + path + ": " + sReadReason(path);
    // The fetch command is offered only when both numbers are known; a file given by path alone
    // has no build to fetch.
    if (serial != 0 && build != 0)
        line += "; fetch it with: Updater -G -d " + sHex(serial) + " -b " + std::to_string(build);
    return line;
}

std::string NextStep_Unreachable(uint32_t serial, uint32_t routerSerial) {
    // Behind a router, the listing command must name that router too, so the -D hint carries -r.
    if (routerSerial != 0)
        return "Module " + sHex(serial) + " did not answer through router " + sHex(routerSerial) +
               "; check the cable and permissions, or list modules with: Updater -D -r " +
               sHex(routerSerial);
    return "Module " + sHex(serial) + " did not answer over USB or TCP/IP; " + kListModules;
}

std::string NextStep_NotDiscovered(uint32_t serial) {
    return "Module " + sHex(serial) + " was not found; " + kListModules;
}

std::string NextStep_Server(const std::string& url, const std::string& reason) {
    return "Cannot reach the update server " + url + ": " + reason +
           "; check the address given with -u and the network";
}

std::string NextStep_ServerFallback(const std::string& url, const std::string& reason) {
    return "Could not ask the update server " + url + " for the newest build: " + reason +
           "; choosing among the stored builds";
}

std::string NextStep_NoStoredBuild(const std::string& storePath, uint32_t serial) {
    // Names the device folder that was searched, so the user can see where the stored builds were
    // expected.
    return "No download or transfer of " + sHex(serial) + " is recorded in " +
           NextStep_DeviceFolder(storePath, serial) +
           "; name a stored build with -b BUILD, or fetch one with: Updater -G -d " + sHex(serial);
}
