// One run of the Updater tool: parse the command line, settle the store folder and run the
// requested commands in their fixed order. The exit status is 0 for success, 1 for failure.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "BirdCheck.h"
#include "CLI_Display.h"
#include "JsonCommands.h"
#include "JsonOutput.h"
#include "Listings.h"
#include "Log.h"
#include "NextStep.h"
#include "Parameters.h"
#include "StoredDeviceInfo.h"
#include "QuietDisplay.h"
#include "Updater.h"
#include "BuildPath.h"
#include "aDirectory.h"

namespace {

using namespace MessageLevels;
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The store folder: <-i or ~/.quillmet>/updater, created with its parents. Empty on failure,
// after the failure has been reported.
std::string sStoreDirectory(UpdaterDisplayInterface& display, const Parameters& p) {
    std::string directory = p.directory;
    if (directory.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return {};
        }
        directory = BuildPath(home, ".quillmet", nullptr);
    }
    directory = BuildPath(directory.c_str(), "updater", nullptr);
    if (aDirectory_Ensure(directory.c_str(), 0755) != aErrNone) {
        const int reason = errno;  // the failed mkdir's (or stat's) own reason
        display.message(ERROR, "Could not find updater directory at %s", directory.c_str());
        display.message(ERROR, "%s", NextStep_StoreFolder(directory, reason).c_str());
        return {};
    }
    return directory;
}

// Where a run reports: its steps (kept back by -q) and the command's result (always shown).
struct Displays {
    UpdaterDisplayInterface& steps;
    UpdaterDisplayInterface& results;
};

int sFingerprint(const Displays& out, Updater& updater, const Parameters& p, int& pending) {
    UpdaterDisplayInterface& display = out.steps;
    if (p.serial_port.empty()) {
        display.message(ERROR, "Must specify the serial port used for connecting");
        return kExitFailure;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, p.serial_port, 0xDEADDEAD, p.bird_file, p.baud_rate,
                                true)) {
        _display_fingerprint(out.results, fingerprint);
    } else {
        display.message(ERROR, "Got no response from chip");
        pending = kExitFailure;
    }
    return kExitOk;
}

int sDownload(const Displays& out, Updater& updater, Parameters& p, int& pending) {
    UpdaterDisplayInterface& display = out.steps;
    if (p.serial_number == 0) {
        display.message(ERROR, "-G must specify a specific device via -d");
        display.message(ERROR, "--help for usage information");
        return kExitFailure;
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X",
                    p.serial_number);
    if (p.build.empty()) {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    } else {
        display.message(INFO, "Retrieving firmware build %s", p.build.c_str());
    }
    uint32_t stored = updater.Download_Firmware(p.serial_number, p.build, p.override, false);
    if (stored != 0) {
        p.build = std::to_string(stored);  // a following -U installs exactly this build
        pending = kExitOk;
        out.results.message(INFO, "Stored build %u at %s", stored,
                            NextStep_StoredBuildPath(updater.StorePath(), p.serial_number, stored)
                                .c_str());
    } else {
        pending = kExitFailure;
    }
    return kExitOk;
}

// A discovery that was given a serial number and did not find that module did not do what was
// asked.
int sDiscoveryStatus(UpdaterDisplayInterface& display, const std::list<DeviceInfo>& devices,
                     uint32_t serial) {
    if (serial == 0) return kExitOk;
    const bool found = std::any_of(devices.begin(), devices.end(), [serial](const DeviceInfo& d) {
        return d.spec.serialNumber == serial;
    });
    if (found) return kExitOk;
    display.message(ERROR, "%s", NextStep_NotDiscovered(serial).c_str());
    return kExitFailure;
}

int sDiscover(const Displays& out, Updater& updater, const Parameters& p) {
    UpdaterDisplayInterface& display = out.steps;
    linkType type = INVALID;
    const std::list<DeviceInfo> devices = RunDiscovery(display, updater, p, type);
    _display_device_list(out.results, devices, type);
    if (p.commands.IsSet(CMD_INFO))
        _display_stored_devices(out.results, updater.StorePath(), devices);
    return sDiscoveryStatus(display, devices, p.serial_number);
}

int sUpdate(UpdaterDisplayInterface& display, Updater& updater, const Parameters& p) {
    const char* end = nullptr;
    const uint32_t build = _get_int_arg(p.build.c_str(), &end);
    updater.Set_UEIBytes_Load(p.uei_bytes);
    bool ok;
    if (p.transport == TRANSPORT_RECOVER) {
        ok = updater.Recover_Firmware(p.serial_port, build, p.baud_rate, p.serial_number,
                                      p.bird_file, p.override);
    } else if (p.serial_number == 0) {
        display.message(ERROR, "Must specify the specific device to be updated");
        return kExitFailure;
    } else {
        ok = updater.Update_Firmware(p.serial_number, build, p.bird_file, 0,
                                     p.router_serial_number, p.override);
    }
    return ok ? kExitOk : kExitFailure;
}

// -B, -L and -J share one shape: a serial number is required, then one listing.
bool sNeedsSerial(UpdaterDisplayInterface& display, const Parameters& p, const char* error) {
    if (p.serial_number != 0) return true;
    display.message(ERROR, "%s", error);
    _display_usage(false, false);
    return false;
}

// `script`: the display of a --json run (null otherwise), whose step names the stage for an
// error document.
int sRun(const Displays& out, Parameters& p, JsonRunDisplay* script) {
    UpdaterDisplayInterface& display = out.steps;
    auto step = [script](const char* name) {
        if (script) script->SetStep(name);
    };
    step("store");
    const std::string directory = sStoreDirectory(display, p);
    if (directory.empty()) return kExitFailure;
    Updater updater(p.server_url, directory, display);

    int pending = kExitOk;
    step("fingerprint");
    if (p.commands.IsSet(CMD_FINGERPRINT) && sFingerprint(out, updater, p, pending) != kExitOk)
        return kExitFailure;
    step("download");
    if (p.commands.IsSet(CMD_GET) && sDownload(out, updater, p, pending) != kExitOk)
        return kExitFailure;
    if (script) return RunJsonCommand(*script, updater, p);

    if (p.commands.IsSet(CMD_DISCOVER)) return sDiscover(out, updater, p);
    if (p.commands.IsSet(CMD_UPDATE)) return sUpdate(display, updater, p);
    // A list or token the server could not give ends with 1: the command did not do what was
    // asked, though its (empty) listing is printed as before.
    bool answered = true;
    if (p.commands.IsSet(CMD_LIST_BUILDS)) {
        if (!sNeedsSerial(display, p, "Error must supply a serial number for the List Builds command"))
            return kExitFailure;
        _display_builds(out.results, updater.Get_BuildList(p.serial_number, &answered),
                        p.serial_number);
        return answered ? kExitOk : kExitFailure;
    }
    if (p.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (!sNeedsSerial(display, p,
                          "Error must supply a serial number for the List Local Builds command"))
            return kExitFailure;
        _display_builds(out.results, updater.Get_BuildListLocal(p.serial_number), p.serial_number);
        return kExitOk;
    }
    if (p.commands.IsSet(CMD_JWT)) {
        if (!sNeedsSerial(display, p, "Error must supply a serial number for the Get JWT command"))
            return kExitFailure;
        _display_jwt(out.results, updater.Get_JWT(p.serial_number, &answered));
        return answered ? kExitOk : kExitFailure;
    }
    if (p.commands.IsSet(CMD_INFO)) return RunInfoCommand(out.results, updater.StorePath(), p);
    if (p.commands.IsSet(CMD_CHECK)) return RunCheckCommand(out.results, p);
    return pending;
}

}  // namespace

int main(int argc, char** argv) {
    Parameters parameters;
    CLI_Display console;
    // The display of a --json run; the parser's error lines read the same through either.
    JsonRunDisplay script;
    Log::SetOutput(stderr);

    const int parsed = _get_params(script, argc, argv, parameters);
    const bool json = parameters.json_output;
    UpdaterDisplayInterface& display = json ? static_cast<UpdaterDisplayInterface&>(script) : console;
    if (parsed != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        if (json) PrintJson(JsonError(script.StepError(), "options"));
        return kExitFailure;
    }
    if (parameters.version_requested) {
        _display_app_version(console);
        return kExitOk;
    }
    QuietDisplay steps(display, parameters.quiet);
    _display_app_version(steps);
    if (parameters.help_requested || !parameters.commands.IsSet(kAnyCommandMask)) {
        _display_copyright(steps);
        _display_usage(parameters.debug_mask_given, parameters.help_requested);
        // Options that were not understood and left nothing to do: the run did not do what was
        // asked. Help asked for is always a success.
        const bool misunderstood =
            !parameters.unknown_options.empty() && !parameters.help_requested;
        return misunderstood ? kExitFailure : kExitOk;
    }
    if (!json) return sRun(Displays{steps, console}, parameters, nullptr);
    if (!HasJsonDocument(parameters)) {
        const char* refusal = "--json applies to -D, -B, -L, -J, -I and -C only";
        script.message(ERROR, "%s", refusal);
        PrintJson(JsonError(refusal, "options"));
        return kExitFailure;
    }
    const int status = sRun(Displays{steps, script}, parameters, &script);
    // A run that stopped before its command (store folder, -N or -G without their parameters)
    // printed no document yet.
    if (status != kExitOk && !script.DocumentPrinted())
        PrintJson(JsonError(script.StepError().empty() ? "failed" : script.StepError(),
                            script.Step()));
    return status;
}
