/*
 * Turns the usb-sim command line into simulated modules and runs them until the end. Configure
 * reads the module list and this class's own options into Entry records, with sub-modules and at
 * most one i.MX boot ROM, using a fixed pass order so that each option finds what it names.
 * Behaviour builds a module the first time the bus asks for it, wiring in the upgrade command set
 * and stream rate, and for routers an I2C network with restart watching. The i.MX ROM, served over
 * HID (ImxBehaviour) or a pty (Start), schedules its live loader onto the bus when it jumps.
 * Finish, run once explicitly or from the destructor, stops restarts, releases modules and writes
 * the flash, RAM and report files; liveMutex_ and finished_ keep a late loader start from building
 * after it.
 */
#include "SimUsbModules.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "SimNumbers.h"
#include "SimReport.h"
#include "SimSplit.h"
#include "SimSystemEntity.h"
#include "sim/usb/EmulatedUsbBus.h"
#include "aVersion.h"

namespace sim::tessaline {

namespace {

// Option names as they appear in options.extra; Configure and TakeOption match them by exact
// string comparison.
const char kFirmware[] = "--firmware";
const char kAddress[] = "--address";
const char kSubModule[] = "--submodule";
const char kReport[] = "--report";
const char kUpgradeTo[] = "--upgrade-to";
const char kBlockSize[] = "--block-size";
const char kByteArray[] = "--byte-array";
const char kFlash[] = "--flash";
const char kUpgradeFault[] = "--upgrade-fault";
const char kLoaderSerial[] = "--loader-serial";
const char kImxRom[] = "--imx-rom";
const char kImxUartRom[] = "--imx-uart-rom";
const char kImxRam[] = "--imx-ram";
const char kImxFault[] = "--imx-fault";
// Not an option name but the one --imx-fault value handled here; every other fault kind goes to
// the i.MX ROM's own parser.
const char kLoaderLost[] = "loader-lost";
// Searched for in every command argument by Start; sizeof minus one gives its length without the
// terminating NUL.
constexpr char kUartPlaceholder[] = "@IMX_UART_PTY@";
// Indexed system option the live loader answers with the chip's unique-ID words, one word per
// sub-index.
constexpr uint8_t kUniqueIdOption = 39;
// Time the started image takes until its USB device is on the bus.
constexpr std::chrono::milliseconds kLiveLoaderStart{100};
// Time a lost live loader still answers after its ID was read (the reply gets out first).
constexpr std::chrono::milliseconds kLoaderLostDelay{50};
const char kStreamRate[] = "--stream-rate";
const char kHeartbeat[] = "--heartbeat-ms";

// Parses all of text in the given base as an unsigned number no greater than limit, leaving *value
// untouched on failure. The first character must be a hex digit, which rejects empty text, leading
// spaces and signs that strtoull would otherwise accept (it turns "-1" into a huge value).
// Trailing characters fail through *end and overflow fails through errno. Example: "254" in base
// 10 with limit 254 gives 254, "255" fails on the limit, "12a" fails at 'a'.
bool sNumber(const std::string& text, int base, uint64_t limit, uint64_t* value) {
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

// A serial text read as a serial number: 1 to 8 hex digits, else 0.
uint32_t sSerialNumber(const std::string& text) {
    uint64_t value = 0;
    // More than eight characters fails even with leading zeros, so "000000001" gives 0; 0 doubles
    // as the failure value, so the text "0" is refused wherever a nonzero result is required.
    // Example: "DEADDEAD" gives 0xDEADDEAD.
    if (text.size() > 8 || !sNumber(text, 16, 0xFFFFFFFF, &value)) return 0;
    return static_cast<uint32_t>(value);
}

bool sModuleAddress(const std::string& text, uint8_t* address) {
    uint64_t value = 0;
    // Only even addresses from 2 to 254: "3" fails the parity test, "0" the zero test, "256" the
    // limit.
    if (!sNumber(text, 10, 254, &value) || value == 0 || value % 2 != 0) return false;
    *address = static_cast<uint8_t>(value);
    return true;
}

// "X.Y.Z" (each 0 to 255) and a decimal build.
bool sFirmware(const std::string& version, const std::string& build, uint32_t* packed,
               uint32_t* buildNumber) {
    const std::vector<std::string> parts = SplitAt(version, '.');
    uint64_t numbers[3] = {};
    // Exactly three dot-separated decimal parts; e.g. "1.2.3" with build "45" packs 1, 2 and 3 and
    // gives build 45, while "1.2" is refused.
    if (parts.size() != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!sNumber(parts[i], 10, 255, &numbers[i])) return false;
    uint64_t b = 0;
    if (!sNumber(build, 10, 0xFFFFFFFF, &b)) return false;
    *packed = aVersion_Pack(static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers[1]),
                            static_cast<uint8_t>(numbers[2]));
    *buildNumber = static_cast<uint32_t>(b);
    return true;
}

// The images of a module that was never built: nothing written.
bool sWriteEmptyImages(const std::string& path) {
    bool written = true;
    // Both files are always attempted, even when the first fails, and each is truncated to zero
    // length.
    for (const std::string& file : {path, path + ".loader"}) {
        std::ofstream out(file, std::ios::trunc);
        out.close();
        // The stream state is read after close, so a failure to open or to close the file counts
        // as not written.
        written = written && static_cast<bool>(out);
    }
    return written;
}

}  // namespace

SimUsbModules::~SimUsbModules() {
    // Finish does its work only once, so an explicit call followed by destruction runs it a single
    // time; its message is dropped here.
    Finish();
}

const std::vector<std::string>& SimUsbModules::OptionNames() {
    // Function-local static, built on the first call and kept from then on.
    static const std::vector<std::string> names = {
        kFirmware, kAddress,      kSubModule,    kReport,  kUpgradeTo,  kBlockSize, kByteArray,
        kFlash,    kUpgradeFault, kLoaderSerial, kImxRom,  kImxUartRom, kImxRam,    kImxFault,
        kStreamRate, kHeartbeat};
    return names;
}

const char* SimUsbModules::Usage() {
    return "module options:\n"
           "  --firmware SERIAL:X.Y.Z:BUILD         firmware version and build of a module\n"
           "  --address SERIAL:N                    its address on its network (default 2)\n"
           "  --submodule SERIAL:ADDRESS:SUB:MODEL  a module (serial number SUB in hex) on the\n"
           "                                        I2C network of module SERIAL, a router\n"
           "  --stream-rate SERIAL:N                samples/s of each subscribed stream value\n"
           "  --heartbeat-ms SERIAL:N               a heartbeat every N ms (default 0: none)\n"
           "  --report FILE                         what the modules saw, written at the end\n"
           "firmware upgrade, per module or sub-module (SERIAL may be a --submodule's SUB):\n"
           "  --upgrade-to SERIAL:X.Y.Z:BUILD       version and build after the reboot\n"
           "  --block-size SERIAL:N                 block size in PREPARE replies (default 256)\n"
           "  --byte-array SERIAL                   offers the byte-array path, pooled packets\n"
           "  --flash SERIAL:FILE                   flash image (and FILE.loader) at the end\n"
           "  --upgrade-fault SERIAL:KIND[:N]       bad-sum[:N] | refuse-prepare | no-return |\n"
           "                                        lose-load | loader-prepare-0|short |\n"
           "                                        firmware-prepare-0|short\n"
           "  --loader-serial SERIAL:HEX            serial number of its loader (USB serial\n"
           "                                        string too), e.g. the default DEADDEAD\n"
           "i.MX boot ROM (one), whose jump starts a live loader module SERIAL:\n"
           "  --imx-rom SERIAL:MODEL[:W0,W1,W2,W3]  on USB HID 0x1FC9:0x0130; W: unique ID\n"
           "  --imx-uart-rom SERIAL:MODEL[:W0,...]  on a pty: path printed first, in IMX_UART_PTY\n"
           "                                        and in place of @IMX_UART_PTY@ in COMMAND\n"
           "  --imx-ram FILE                        RAM written through the ROM, at the end\n"
           "  --imx-fault KIND                      silent | report-during-transfer |\n"
           "                                        no-completion | loader-lost (the live\n"
           "                                        loader leaves once its ID was read)\n";
}

SimUsbModules::Entry* SimUsbModules::Find(const std::string& serial) {
    // Linear search in entry order over top-level modules, including an i.MX live loader, by exact
    // text; sub-modules are not searched.
    for (auto& entry : entries_)
        if (entry->serial == serial) return entry.get();
    return nullptr;
}

SimUsbModules::Upgradable* SimUsbModules::FindUpgradable(const std::string& serial) {
    // Top-level modules are tried before sub-modules; TakeOption refuses a sub-module whose text
    // is already in use by any module.
    if (Entry* entry = Find(serial)) return &entry->upgrade;
    for (auto& entry : entries_) {
        for (SubEntry& sub : entry->subModules)
            if (sub.upgrade.serial == serial) return &sub.upgrade;
    }
    return nullptr;
}

std::string SimUsbModules::Configure(const sim::usb::UsbSimOptions& options) {
    // Clearing first means a second Configure starts from nothing instead of adding to the
    // previous modules.
    entries_.clear();
    subFirmware_.clear();
    reportPath_.clear();
    imx_.reset();
    for (const sim::usb::UsbDeviceConfig& device : options.modules) {
        auto entry = std::make_unique<Entry>();
        entry->serial = device.serial;
        entry->config.serialNumber = sSerialNumber(device.serial);
        // The model is the low byte of the product identifier, e.g. 0x1234 gives 0x34.
        entry->config.model = static_cast<uint8_t>(device.productId & 0xFF);
        entry->upgrade.serial = device.serial;
        entries_.push_back(std::move(entry));
    }
    // Modules first, then their networks (which take the router's firmware), then the firmware
    // of sub-modules named by their serial number; the upgrade options once every sub-module
    // they may name is known.
    for (const char* pass : {kImxRom, kImxUartRom, kImxRam, kImxFault, kAddress, kFirmware,
                             kSubModule, kUpgradeTo, kBlockSize, kByteArray, kFlash,
                             kUpgradeFault, kLoaderSerial, kStreamRate, kHeartbeat, kReport}) {
        // Each pass scans all extra options for one name, so options of one kind keep their
        // command-line order and a later one overrides an earlier one for the same target. The
        // i.MX options come first so the live loader's Entry exists before --address, --firmware
        // or the upgrade options name it. --address precedes --submodule, whose address check
        // compares against the router's.
        for (const auto& [name, value] : options.extra) {
            if (name != pass) continue;
            const std::string error = TakeOption(name, value);
            // The first error ends Configure and keeps whatever was parsed so far; the message is
            // prefixed with the option name, e.g. "--address: no module ...".
            if (!error.empty()) return name + ": " + error;
        }
    }
    for (auto& entry : entries_) {
        for (SubEntry& sub : entry->subModules) {
            // Sub-module firmware is matched by serial number rather than text, so --firmware
            // 00AB:... and AB:... both reach a sub-module with SUB AB. This has to run after all
            // passes because each sub-module copies its router's firmware when it is created.
            auto firmware = subFirmware_.find(sub.config.serialNumber);
            if (firmware == subFirmware_.end()) continue;
            sub.config.firmwareVersion = firmware->second.first;
            sub.config.firmwareBuild = firmware->second.second;
        }
    }
    return "";
}

std::string SimUsbModules::TakeUpgradeOption(const std::string& name, const std::string& value) {
    // SERIAL, then the rest after the first colon (a file name may hold colons of its own).
    const size_t colon = value.find(':');
    const std::string serial = value.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1);
    // Looked up before the form checks, but a missing target is reported only once the form is
    // right.
    Upgradable* target = FindUpgradable(serial);
    if (name == kByteArray) {
        // --byte-array takes the serial alone; any colon means something was appended.
        if (colon != std::string::npos) return "expected SERIAL, got \"" + value + "\"";
        if (!target) return "no module \"" + serial + "\"";
        target->options.byteArray = true;
        return "";
    }
    // Expected forms for the error text; at() cannot miss because --byte-array has already
    // returned and TakeOption sends only these five names here.
    static const std::map<std::string, const char*> kForms = {{kUpgradeTo, "SERIAL:X.Y.Z:BUILD"},
                                                              {kBlockSize, "SERIAL:N"},
                                                              {kFlash, "SERIAL:FILE"},
                                                              {kUpgradeFault, "SERIAL:KIND[:N]"},
                                                              {kLoaderSerial, "SERIAL:HEX"}};
    if (colon == std::string::npos)
        return std::string("expected ") + kForms.at(name) + ", got \"" + value + "\"";
    if (!target) return "no module \"" + serial + "\"";
    SimUpgradeOptions& options = target->options;
    if (name == kUpgradeTo) {
        // rest is everything after the serial, e.g. "1.2.3:45".
        if (!ParseUpgradeTo(rest, &options.newFirmwareVersion, &options.newFirmwareBuild))
            return "bad version or build in \"" + value + "\"";
    } else if (name == kBlockSize) {
        if (!ParseBlockSize(rest, &options.blockSize))
            return "block size must be 1 to 65535, got \"" + rest + "\"";
    } else if (name == kFlash) {
        if (rest.empty()) return "needs a file name";
        options.flashPath = rest;
    } else if (name == kLoaderSerial) {
        // A serial that fails to parse and a literal zero both give 0 and are refused alike.
        options.loaderSerialNumber = sSerialNumber(rest);
        if (options.loaderSerialNumber == 0)
            return "serial number must be 1 to 8 hex digits, not 0, got \"" + rest + "\"";
    } else if (!ParseUpgradeFault(rest, &options)) {
        return "unknown fault \"" + rest +
               "\" (bad-sum[:N], refuse-prepare, no-return, lose-load, "
               "loader-prepare-0|short or firmware-prepare-0|short)";
    }
    return "";
}

std::string SimUsbModules::TakeImxOption(const std::string& name, const std::string& value) {
    // The RAM and fault options refine an existing ROM. Both ROM options run in earlier passes, so
    // these may appear anywhere on the command line.
    if (name == kImxRam || name == kImxFault) {
        if (!imx_) return "needs --imx-rom or --imx-uart-rom";
        if (name == kImxFault && value == kLoaderLost) {
            imx_->loaderLost = true;
            return "";
        }
        // The RAM file and every fault kind except loader-lost go to the i.MX ROM's own option
        // parser under its option names.
        return sim::imx::TakeImxRomOption(name == kImxRam ? "--ram" : "--fault", value,
                                          imx_->options);
    }
    // A second --imx-rom or --imx-uart-rom is refused, whichever kind the first one was.
    if (imx_) return "only one i.MX boot ROM";
    const std::vector<std::string> parts = SplitAt(value, ':');
    uint64_t model = 0;
    // Two or three colon-separated parts: SERIAL, MODEL and an optional comma list of unique-ID
    // words.
    if (parts.size() < 2 || parts.size() > 3)
        return "expected SERIAL:MODEL[:W0,W1,W2,W3], got \"" + value + "\"";
    if (sSerialNumber(parts[0]) == 0) return "serial number must be 1 to 8 hex digits, not 0";
    // The loader becomes a top-level Entry, so its serial text must not repeat a --module or
    // --node.
    if (Find(parts[0])) return "a module \"" + parts[0] + "\" exists already";
    if (!sNumber(parts[1], 10, 255, &model)) return "model must be 0 to 255";
    ImxRom rom;
    rom.uart = name == kImxUartRom;
    // Without the third part, rom.options.rom.uid keeps the value it was constructed with.
    if (parts.size() == 3 && !ParseFourWords(parts[2], &rom.options.rom.uid))
        return "unique ID must be four 32-bit numbers separated by commas, got \"" + parts[2] + "\"";
    auto entry = std::make_unique<Entry>();
    entry->serial = parts[0];
    entry->config.serialNumber = sSerialNumber(parts[0]);
    entry->config.model = static_cast<uint8_t>(model);
    entry->upgrade.serial = parts[0];
    // The live loader runs its loader from the start instead of firmware.
    entry->upgrade.options.startInLoader = true;
    // The pointer stays valid as entries_ grows, because each Entry lives on the heap behind its
    // unique_ptr; moving the unique_ptr does not change it.
    rom.loader = entry.get();
    entries_.push_back(std::move(entry));
    // ImxRom holds a unique_ptr, so it is moved, not copied, into the optional.
    imx_ = std::move(rom);
    return "";
}

// The module a SERIAL:N option names, or why there is none.
std::string SimUsbModules::FindModuleOfPair(const std::vector<std::string>& parts,
                                            const std::string& value, Entry** entry) {
    // *entry is left untouched when the part count is wrong and is set to null when no module
    // matches.
    if (parts.size() != 2) return "expected SERIAL:N, got \"" + value + "\"";
    *entry = Find(parts[0]);
    if (!*entry) return "no module \"" + parts[0] + "\"";
    return "";
}

std::string SimUsbModules::TakeOption(const std::string& name, const std::string& value) {
    if (name == kImxRom || name == kImxUartRom || name == kImxRam || name == kImxFault)
        return TakeImxOption(name, value);
    if (name == kUpgradeTo || name == kBlockSize || name == kByteArray || name == kFlash ||
        name == kUpgradeFault || name == kLoaderSerial) {
        return TakeUpgradeOption(name, value);
    }
    // This splits at every colon, unlike the upgrade options; --report ignores the split and takes
    // the whole value, colons included.
    const std::vector<std::string> parts = SplitAt(value, ':');
    if (name == kReport) {
        if (value.empty()) return "needs a file name";
        reportPath_ = value;
        return "";
    }
    if (name == kStreamRate) {
        Entry* entry = nullptr;
        if (std::string error = FindModuleOfPair(parts, value, &entry); !error.empty()) return error;
        uint64_t rate = 0;
        // 0 is accepted; the usage text gives it as the default.
        if (!sNumber(parts[1], 10, 1000000, &rate))
            return "rate must be 0 to 1000000, got \"" + parts[1] + "\"";
        entry->streamRate = static_cast<uint32_t>(rate);
        return "";
    }
    if (name == kHeartbeat) {
        Entry* entry = nullptr;
        if (std::string error = FindModuleOfPair(parts, value, &entry); !error.empty()) return error;
        uint64_t interval = 0;
        // 0 to 60000 ms; per the usage text, 0, the default, means no heartbeat.
        if (!sNumber(parts[1], 10, 60000, &interval))
            return "interval must be 0 to 60000 ms, got \"" + parts[1] + "\"";
        entry->config.heartbeatInterval = std::chrono::milliseconds(interval);
        return "";
    }
    if (name == kAddress) {
        Entry* entry = nullptr;
        if (std::string error = FindModuleOfPair(parts, value, &entry); !error.empty()) return error;
        // The address is written only on success, so a failed parse leaves the earlier address in
        // place.
        if (!sModuleAddress(parts[1], &entry->config.address))
            return "address must be even, 2 to 254, got \"" + parts[1] + "\"";
        return "";
    }
    if (name == kFirmware) {
        if (parts.size() != 3) return "expected SERIAL:X.Y.Z:BUILD, got \"" + value + "\"";
        uint32_t version = 0, build = 0;
        if (!sFirmware(parts[1], parts[2], &version, &build))
            return "bad version or build in \"" + value + "\"";
        // A top-level module is matched first by exact text. Anything else that reads as a nonzero
        // hex serial is kept for a sub-module, even one that is never declared, and applied at the
        // end of Configure.
        if (Entry* entry = Find(parts[0])) {
            entry->config.firmwareVersion = version;
            entry->config.firmwareBuild = build;
            return "";
        }
        const uint32_t serial = sSerialNumber(parts[0]);
        if (serial == 0) return "no module \"" + parts[0] + "\"";
        subFirmware_[serial] = {version, build};
        return "";
    }
    // --submodule SERIAL:ADDRESS:SUB:MODEL
    if (parts.size() != 4) return "expected SERIAL:ADDRESS:SUB:MODEL, got \"" + value + "\"";
    // Only top-level modules can route; a sub-module's SUB text is not found here.
    Entry* router = Find(parts[0]);
    if (!router) return "no module \"" + parts[0] + "\"";
    SimModuleConfig sub;
    uint64_t model = 0;
    sub.serialNumber = sSerialNumber(parts[2]);
    // Text already used by any module or sub-module is refused before the other checks.
    if (FindUpgradable(parts[2])) return "a module \"" + parts[2] + "\" exists already";
    // The router's address is final here because the --address pass ran before this one.
    if (!sModuleAddress(parts[1], &sub.address) || sub.address == router->config.address)
        return "address must be even, 2 to 254, and not the router's, got \"" + parts[1] + "\"";
    if (sub.serialNumber == 0) return "serial number must be 1 to 8 hex digits, not 0";
    if (!sNumber(parts[3], 10, 255, &model)) return "model must be 0 to 255";
    for (const SubEntry& other : router->subModules)
        if (other.config.address == sub.address) return "two modules at address " + parts[1];
    sub.model = static_cast<uint8_t>(model);
    // Takes the router's firmware as set by the earlier --firmware pass; Configure later overrides
    // it from subFirmware_ when SUB was named there.
    sub.firmwareVersion = router->config.firmwareVersion;
    sub.firmwareBuild = router->config.firmwareBuild;
    SubEntry entry;
    entry.config = sub;
    entry.upgrade.serial = parts[2];
    router->subModules.push_back(std::move(entry));
    return "";
}

void SimUsbModules::InstallOnBusModule(Entry& entry, SimDevice& device) {
    // Setting entry.behaviour marks the entry as built; Behaviour, Device and StartLiveLoader all
    // test it.
    entry.behaviour = std::make_shared<SimUsbBehaviour>(device.module);
    // The stream rate applies to the module on the bus, which for a routing module is the router.
    device.streams->SetRate(entry.streamRate);
    // Passes false for a module reached over the bus, where Build passes true for sub-modules.
    entry.upgrade.upgrade = InstallUpgrade(device, entry.upgrade.options, false);
    // Only no-return needs a hook: once the loader has started, the module stops coming back from
    // restarts.
    if (!entry.upgrade.options.noReturn) return;
    // The handler lives in the module, which the behaviour owns: no strong reference back.
    std::weak_ptr<SimUsbBehaviour> behaviour = entry.behaviour;
    entry.upgrade.upgrade->SetLeavingHandler([behaviour](SimUpgradeEvent event) {
        if (event != SimUpgradeEvent::LoaderStarted) return;
        // When the lock fails, the behaviour is already gone and the event is ignored.
        if (auto device = behaviour.lock()) device->SetReturnsAfterRestart(false);
    });
}

void SimUsbModules::Build(Entry& entry) {
    // Without sub-modules the module is a plain device. Otherwise the routing network holds the
    // router and each sub-module, and entry.device stays empty.
    if (entry.subModules.empty()) {
        entry.device = MakeSimDevice(entry.config);
        InstallOnBusModule(entry, entry.device);
        return;
    }
    entry.network = std::make_unique<SimRoutedNetwork>(entry.config);
    // Restart watching runs over the network's bus and is created after the network; Finish closes
    // it before behaviours are released.
    entry.subRestarts = std::make_unique<SimSubModuleRestarts>(entry.network->Bus());
    for (SubEntry& sub : entry.subModules) {
        SimDevice* device = entry.network->AddSubModule(sub.config);
        // A sub-module the network refuses is skipped and keeps no upgrade, so Finish writes empty
        // images for its --flash file, and it does not appear in the report.
        if (!device) continue;
        // A module on a network names the module that routes it.
        device->system->SetValue(kSysRouter, entry.config.address);
        sub.upgrade.upgrade = InstallUpgrade(*device, sub.upgrade.options, true);
        // Watch is also told whether this sub-module has no-return set.
        entry.subRestarts->Watch(*sub.upgrade.upgrade, device->module,
                                 sub.upgrade.options.noReturn);
    }
    // The router's own upgrade hook is installed last, after its sub-modules are on the network.
    InstallOnBusModule(entry, entry.network->Router());
}

std::shared_ptr<sim::usb::UsbDeviceBehaviour> SimUsbModules::Behaviour(
    const sim::usb::UsbDeviceConfig& config) {
    Entry* entry = Find(config.serial);
    // A serial Configure did not see gives null; later calls return the behaviour built by the
    // first.
    if (!entry) return nullptr;
    // Built only now: the modules' threads must not start before the bus exists.
    if (!entry->behaviour) Build(*entry);
    return entry->behaviour;
}

std::shared_ptr<sim::usb::HidReportBehaviour> SimUsbModules::ImxBehaviour(
    sim::usb::EmulatedUsbBus& bus) {
    // Nothing for a UART ROM, which Start serves on a pty instead.
    if (!imx_ || imx_->uart) return nullptr;
    // Each call replaces hid; the jump callback captures this and bus by reference, so both must
    // outlive the ROM.
    imx_->hid = std::make_shared<sim::imx::ImxHidRom>(
        imx_->options.rom, [this, &bus](const sim::imx::ImxSdpRom&) { StartLiveLoader(bus); });
    return imx_->hid;
}

std::string SimUsbModules::Start(sim::usb::EmulatedUsbBus& bus, std::vector<std::string>& command) {
    // Nothing to do without a UART ROM; an HID ROM is served through ImxBehaviour instead.
    if (!imx_ || !imx_->uart) return "";
    imx_->pty = std::make_unique<sim::imx::ImxRomPty>(
        imx_->options.rom, [this, &bus](const sim::imx::ImxSdpRom&) { StartLiveLoader(bus); });
    if (!imx_->pty->Open()) return "cannot open a pseudo-terminal for the i.MX UART";
    const std::string path = imx_->pty->SlavePath();
    // The search resumes after the inserted path, so a path containing the placeholder cannot
    // loop; e.g. "--port=@IMX_UART_PTY@" becomes "--port=" followed by the path.
    for (std::string& argument : command)
        for (size_t at = argument.find(kUartPlaceholder); at != std::string::npos;
             at = argument.find(kUartPlaceholder, at + path.size()))
            argument.replace(at, sizeof kUartPlaceholder - 1, path);
    // The last argument 1 overwrites any inherited IMX_UART_PTY, so the command sees this pty.
    setenv("IMX_UART_PTY", path.c_str(), 1);
    std::printf("%s\n", path.c_str());
    // Flushed so the path line leaves the buffer now, as the first line of standard output.
    std::fflush(stdout);
    return "";
}

void SimUsbModules::StartLiveLoader(sim::usb::EmulatedUsbBus& bus) {
    // Scheduled on the bus 100 ms after the jump; the work runs under liveMutex_ so it cannot
    // overlap Finish setting finished_.
    bus.Schedule(kLiveLoaderStart, [this, &bus] {
        std::lock_guard<std::mutex> lock(liveMutex_);
        // Skipped after Finish, and when the loader was already built, so a second jump adds no
        // second device.
        if (finished_ || !imx_ || imx_->loader->behaviour) return;
        Entry& entry = *imx_->loader;
        Build(entry);
        const auto& uid = imx_->options.rom.uid;
        // Sub-index i of the unique-ID option answers word Wi; with four words these are
        // sub-indices 0 to 3.
        entry.device.system->SetIndexedValues(kUniqueIdOption,
                                              std::vector<uint32_t>(uid.begin(), uid.end()));
        if (imx_->loaderLost) {
            // Once the last ID word is out, the loader drops off the bus and never returns (a
            // loader that crashes after identifying itself).
            std::weak_ptr<SimUsbBehaviour> behaviour = entry.behaviour;
            // Index of the last ID word, e.g. 3 for four words; reading that sub-index triggers
            // the loss.
            const uint8_t lastWord = static_cast<uint8_t>(uid.size() - 1);
            entry.device.system->SetIndexedReadHandler(
                [behaviour, lastWord, &bus](SimModule&, uint8_t option, uint8_t sub) {
                    if (option != kUniqueIdOption || sub != lastWord) return;
                    // Returning after restart is stopped first, then the disconnect comes 50 ms
                    // later, so the reply to this read still reaches the host.
                    if (auto device = behaviour.lock()) device->SetReturnsAfterRestart(false);
                    bus.Schedule(kLoaderLostDelay, [behaviour] {
                        if (auto device = behaviour.lock()) device->Module().Disconnect();
                    });
                });
        }
        // The loader is announced like any emulated module: vendor kTessaLineVendorId, product ID
        // equal to its model, and the SERIAL text as its serial string.
        sim::usb::UsbDeviceConfig device;
        device.vendorId = sim::usb::kTessaLineVendorId;
        device.productId = entry.config.model;
        device.serial = entry.serial;
        bus.AddModule(device, entry.behaviour);
    });
}

SimDevice* SimUsbModules::Device(const std::string& serial) {
    Entry* entry = Find(serial);
    if (!entry || !entry->behaviour) return nullptr;
    // Null until built; a routing module answers with its router device.
    return entry->network ? &entry->network->Router() : &entry->device;
}

SimRoutedNetwork* SimUsbModules::Network(const std::string& serial) {
    Entry* entry = Find(serial);
    // Also null before Build, which is what creates the network.
    return entry ? entry->network.get() : nullptr;
}

const SimUpgradeOptions* SimUsbModules::UpgradeOptions(const std::string& serial) {
    Upgradable* upgradable = FindUpgradable(serial);
    // Options exist once Configure has run, so this works before anything is built, unlike
    // Upgrade.
    return upgradable ? &upgradable->options : nullptr;
}

SimUpgrade* SimUsbModules::Upgrade(const std::string& serial) {
    Upgradable* upgradable = FindUpgradable(serial);
    return upgradable ? upgradable->upgrade.get() : nullptr;
}

std::vector<std::string> SimUsbModules::ReportLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : entries_) {
        // A module without a network, including a routing module never built, gets a line only
        // when its device holds a module, so unbuilt modules leave no line.
        if (!entry->network) {
            if (entry->device.module) lines.push_back(SimReportLine(entry->device, nullptr));
            continue;
        }
        lines.push_back(SimReportLine(entry->network->Router(), &entry->network->Bus()));
        // Sub-modules are taken from the network itself, so only those it accepted are listed.
        for (const auto& sub : entry->network->SubModules())
            lines.push_back(SimReportLine(*sub, nullptr));
    }
    return lines;
}

std::string SimUsbModules::Finish() {
    // finished_ is set under liveMutex_. A live-loader task already holding the lock completes its
    // Build first; one that runs later sees the flag and does nothing.
    std::unique_lock<std::mutex> live(liveMutex_);
    if (finished_) return "";
    finished_ = true;
    // The lock covers only the flag; the closing and writing below run without it.
    live.unlock();
    if (imx_ && imx_->pty) imx_->pty->Close();
    for (auto& entry : entries_) {
        // Restarts are stopped first, then each built module is released from its port.
        if (entry->subRestarts) entry->subRestarts->Close();
        if (entry->behaviour) entry->behaviour->Release();
    }
    std::string problems;
    auto writeFlash = [&problems](const Upgradable& upgradable) {
        // Only modules and sub-modules given a --flash file take part.
        const std::string& path = upgradable.options.flashPath;
        if (path.empty()) return;
        // A module the host never reached has an empty flash and loader memory.
        const bool written =
            upgradable.upgrade ? upgradable.upgrade->WriteImages(path) : sWriteEmptyImages(path);
        // Failures collect in one message; e.g. two failures give "cannot write a.bin, b.bin".
        if (!written) problems += (problems.empty() ? "cannot write " : ", ") + path;
    };
    for (auto& entry : entries_) {
        writeFlash(entry->upgrade);
        for (const SubEntry& sub : entry->subModules) writeFlash(sub.upgrade);
    }
    // RAM comes from whichever ROM was served; a ROM that was configured but never served writes
    // the files of a fresh ImxSdpRom.
    if (imx_ && !imx_->options.ramPath.empty()) {
        bool written = false;
        auto write = [&](const sim::imx::ImxSdpRom& rom) {
            written = sim::imx::WriteImxRomFiles(rom, imx_->options.ramPath, "");
        };
        if (imx_->pty) imx_->pty->WithRom(write);
        else if (imx_->hid) imx_->hid->WithRom(write);
        else written = sim::imx::WriteImxRomFiles(sim::imx::ImxSdpRom(), imx_->options.ramPath, "");
        if (!written) problems += (problems.empty() ? "cannot write " : ", ") + imx_->options.ramPath;
    }
    // The report is written last, after the modules were released, from ReportLines.
    if (!reportPath_.empty() && !SimWriteReport(reportPath_, ReportLines()))
        problems += (problems.empty() ? "cannot write " : ", ") + reportPath_;
    // Empty when every file was written; a second call returns "" without doing anything.
    return problems;
}

}  // namespace sim::tessaline
