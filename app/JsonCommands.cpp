/*
 * Runs one command of a --json run and prints one JSON document for it. RunJsonCommand tests the
 * command bits in a fixed order: discover, list builds, list local builds, token, info, and check
 * as the fallback. Error lines go through the JsonRunDisplay, whose error count decides between
 * the normal document and the error document. For that reason the count is taken before a command
 * starts.
 */
#include "JsonCommands.h"

#include "BirdCheck.h"
#include "Listings.h"
#include "StoredDeviceInfo.h"

using nlohmann::json;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// Prints `document`, unless the command printed an error line since `errorsBefore` (errors of an
// earlier -N or -G are theirs): then the error document, since a list or token that came with an
// error is no answer (a server that did not answer gives an empty list).
int sFinish(JsonRunDisplay& display, int errorsBefore, const json& document) {
    // Only errors counted after errorsBefore fail the command. The error document carries the
    // display's last step error and the step name set by SetStep.
    if (display.ErrorCount() > errorsBefore) {
        display.Print(JsonError(display.StepError(), display.Step()));
        return kExitFailure;
    }
    display.Print(document);
    return kExitOk;
}

// The message goes out as an error line and also as the error document, so both streams carry it.
int sFail(JsonRunDisplay& display, const char* message) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", message);
    display.Print(JsonError(message, display.Step()));
    return kExitFailure;
}

int sDiscover(JsonRunDisplay& display, Updater& updater, const Parameters& p) {
    display.SetStep("discover");
    const int errorsBefore = display.ErrorCount();
    linkType type = INVALID;
    const std::list<DeviceInfo> devices = RunDiscovery(display, updater, p, type);
    json document = JsonDeviceList(devices, type, p.router_serial_number);
    if (p.commands.IsSet(CMD_INFO)) {
        // Each module's stored information beside it; null for a module the store never saw.
        auto entry = document["devices"].begin();
        // Walks the document's device entries alongside the list, giving each entry the stored
        // info of the module at the same position.
        for (const DeviceInfo& device : devices) {
            const StoredDeviceInfo info =
                ReadStoredDeviceInfo(updater.StorePath(), device.spec.serialNumber);
            (*entry++)["stored"] = info.Found() ? StoredDeviceJson(info) : json(nullptr);
        }
    }
    return sFinish(display, errorsBefore, document);
}

int sCheck(JsonRunDisplay& display, const Parameters& p) {
    display.SetStep("check");
    if (p.bird_file.empty()) return sFail(display, kCheckNeedsFile);
    const BirdCheckReport report = CheckBirdFile(p.bird_file, p.serial_number, p.override);
    // An unreadable file gives the error document. Any other refusal still prints the full report,
    // with exit status 1.
    if (!report.readable)
        return sFail(display, ("Cannot read BIRD file " + p.bird_file).c_str());
    display.Print(BirdCheckJson(report));
    return report.Accepted() ? kExitOk : kExitFailure;
}

}  // namespace

bool HasJsonDocument(const Parameters& p) {
    // Discovery always yields a document; any other JSON command yields one only when no update is
    // requested.
    if (p.commands.IsSet(CMD_DISCOVER)) return true;
    return !p.commands.IsSet(CMD_UPDATE) && p.commands.IsSet(kJsonCommands);
}

std::list<DeviceInfo> RunDiscovery(UpdaterDisplayInterface& display, Updater& updater,
                                   const Parameters& p, linkType& listType) {
    listType = INVALID;
    // An explicit transport names the link to list under, and the recover transport does not.
    // Router discovery keeps INVALID when no transport was given, while plain discovery falls back
    // to USB.
    if (p.transport_given && p.transport != TRANSPORT_RECOVER)
        listType = static_cast<linkType>(p.transport);
    if (p.router_serial_number != 0) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO,
                        "Searching for TessaLine Network devices connected to %08X",
                        p.router_serial_number);
        return updater.Discover_TLNetwork_Devices(p.router_serial_number, listType);
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for TessaLine devices");
    if (listType == INVALID) listType = USB;
    return updater.Discover_Devices(listType);
}

int RunJsonCommand(JsonRunDisplay& display, Updater& updater, const Parameters& p) {
    if (p.commands.IsSet(CMD_DISCOVER)) return sDiscover(display, updater, p);
    // The count is taken once here, before whichever command runs, so sFinish sees only this
    // command's errors.
    const int before = display.ErrorCount();
    if (p.commands.IsSet(CMD_LIST_BUILDS)) {
        display.SetStep("list_builds");
        if (p.serial_number == 0)
            return sFail(display, "Error must supply a serial number for the List Builds command");
        return sFinish(display, before, JsonBuilds("list_builds", updater.Get_BuildList(p.serial_number),
                                           p.serial_number));
    }
    if (p.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        display.SetStep("list_local_builds");
        if (p.serial_number == 0)
            return sFail(display,
                         "Error must supply a serial number for the List Local Builds command");
        return sFinish(display, before, JsonBuilds("list_local_builds",
                                           updater.Get_BuildListLocal(p.serial_number),
                                           p.serial_number));
    }
    if (p.commands.IsSet(CMD_JWT)) {
        display.SetStep("token");
        if (p.serial_number == 0)
            return sFail(display, "Error must supply a serial number for the Get JWT command");
        return sFinish(display, before, JsonToken(updater.Get_JWT(p.serial_number), p.serial_number));
    }
    if (p.commands.IsSet(CMD_INFO)) {
        display.SetStep("info");
        if (p.serial_number == 0) return sFail(display, kInfoNeedsDevice);
        json devices = json::array();
        devices.push_back(StoredDeviceJson(ReadStoredDeviceInfo(updater.StorePath(), p.serial_number)));
        return sFinish(display, before, {{"command", "info"}, {"devices", devices}});
    }
    // No other command bit matched, so the check is the fallback. It needs no serial number.
    return sCheck(display, p);
}
