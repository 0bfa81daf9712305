/*
 * Parses the module simulator's command line into SimOptions and turns its upgrade options into an
 * upgrade installed on a device. Small helpers check each compound value (versions, sub-modules,
 * slots, upgrade targets, upgrade faults) and write their outputs only on success. ParseSimOptions
 * walks the arguments, handling flags and option-value pairs, and returns an empty string or the
 * first error. MakeUpgradeConfig maps the parsed upgrade options onto a SimUpgradeConfig, and
 * InstallUpgrade installs it, adapted for a sub-module when asked, then arms the requested loader
 * checksum corruption.
 */
#include "SimCommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "SimNumbers.h"
#include "SimSplit.h"
#include "aVersion.h"

namespace sim::tessaline {

namespace {

// "X.Y.Z", each part 0 to 255.
bool sVersion(const std::string& text, uint32_t* packed) {
    // The first two parts end at a dot and the last runs to the end of the text; "1.2.3" gives 1,
    // 2 and 3, and a missing dot fails. Each part is decimal up to 255.
    uint64_t parts[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t dot = i < 2 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) return false;
        if (!ParseWholeNumber(text.substr(start, dot - start), 10, 255, &parts[i])) return false;
        start = dot + 1;
    }
    *packed = aVersion_Pack(static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                            static_cast<uint8_t>(parts[2]));
    return true;
}

// "ADDRESS:SERIAL:MODEL": an even address (decimal), a non-zero serial number (hex), a model.
bool sSubModule(const std::string& text, SimSubModuleOption* sub) {
    // The second colon is searched for after the first, and the model is everything after it.
    // "4:1A2B:7" gives serial 0x1A2B and model 7, with 4 accepted only if IsModuleAddress allows
    // it.
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return false;
    uint64_t address = 0, serial = 0, model = 0;
    if (!ParseWholeNumber(text.substr(0, first), 10, 254, &address) ||
        !IsModuleAddress(static_cast<uint8_t>(address)) ||
        !ParseWholeNumber(text.substr(first + 1, second - first - 1), 16, 0xFFFFFFFF, &serial) ||
        serial == 0 || !ParseWholeNumber(text.substr(second + 1), 10, 255, &model)) {
        return false;
    }
    *sub = SimSubModuleOption{static_cast<uint8_t>(address), static_cast<uint32_t>(serial),
                              static_cast<uint8_t>(model)};
    return true;
}

// "STORE:SLOT:CAPACITY", each a decimal number, the capacity 1 to 65535.
bool sSlot(const std::string& text, SimSlotOption* slot) {
    // Exactly three fields are required; "1:2:0" fails because a capacity of 0 is refused.
    const std::vector<std::string> fields = sim::SplitAt(text, ':');
    uint64_t store = 0, number = 0, capacity = 0;
    if (fields.size() != 3 || !ParseWholeNumber(fields[0], 10, 255, &store) ||
        !ParseWholeNumber(fields[1], 10, 255, &number) ||
        !ParseWholeNumber(fields[2], 10, 65535, &capacity) || capacity == 0) {
        return false;
    }
    *slot = SimSlotOption{static_cast<uint8_t>(store), static_cast<uint8_t>(number),
                          static_cast<uint16_t>(capacity)};
    return true;
}

}  // namespace

// "VERSION:BUILD" split at the first colon: "2.1.0:345" gives the packed 2.1.0 and build 345.
// Neither output changes on failure.
bool ParseUpgradeTo(const std::string& text, uint32_t* version, uint32_t* build) {
    const size_t colon = text.find(':');
    uint64_t number = 0;
    uint32_t packed = 0;
    if (colon == std::string::npos || !sVersion(text.substr(0, colon), &packed) ||
        !ParseWholeNumber(text.substr(colon + 1), 10, 0xFFFFFFFF, &number)) {
        return false;
    }
    *version = packed;
    *build = static_cast<uint32_t>(number);
    return true;
}

bool ParseBlockSize(const std::string& text, uint16_t* size) {
    uint64_t number = 0;
    // A size of 0 is refused, so the block size is 1 to 65535.
    if (!ParseWholeNumber(text, 10, 65535, &number) || number == 0) return false;
    *size = static_cast<uint16_t>(number);
    return true;
}

// "bad-sum" adds 1 to badSums and "bad-sum:N" adds N, with N at least 1. Repeats accumulate,
// summed in 64 bits and clamped at 0xFFFFFFFF. Every other kind takes no ":" suffix.
bool ParseUpgradeFault(const std::string& text, SimUpgradeOptions* options) {
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    if (kind == "bad-sum") {
        uint64_t count = 1;
        if (colon != std::string::npos &&
            (!ParseWholeNumber(text.substr(colon + 1), 10, 0xFFFFFFFF, &count) || count == 0)) {
            return false;
        }
        options->badSums =
            static_cast<uint32_t>(std::min<uint64_t>(options->badSums + count, 0xFFFFFFFF));
        return true;
    }
    if (colon != std::string::npos) return false;
    // Each entry names a fault, the member of SimUpgradeOptions it sets (loader or firmware phase)
    // and the prepare reply to use.
    const struct {
        const char* kind;
        SimPrepareReply SimUpgradeOptions::*phase;
        SimPrepareReply reply;
    } prepareFaults[] = {
        {"loader-prepare-0", &SimUpgradeOptions::loaderPrepareReply, SimPrepareReply::ZeroBlockSize},
        {"loader-prepare-short", &SimUpgradeOptions::loaderPrepareReply,
         SimPrepareReply::StatusOnly},
        {"firmware-prepare-0", &SimUpgradeOptions::firmwarePrepareReply,
         SimPrepareReply::ZeroBlockSize},
        {"firmware-prepare-short", &SimUpgradeOptions::firmwarePrepareReply,
         SimPrepareReply::StatusOnly},
    };
    for (const auto& fault : prepareFaults) {
        if (kind != fault.kind) continue;
        // Writes the reply through the member pointer, so one loop serves both phases.
        options->*fault.phase = fault.reply;
        return true;
    }
    if (kind == "refuse-prepare") {
        options->refusePrepare = true;
    } else if (kind == "no-return") {
        options->noReturn = true;
    } else if (kind == "lose-load") {
        options->loseLoad = true;
    } else {
        return false;
    }
    return true;
}

// byteArray switches on both byte-array data and pooled packets. A refused prepare means
// prepareStatus 1; otherwise the config's default stays. flashPath and badSums are not copied
// here.
SimUpgradeConfig MakeUpgradeConfig(const SimUpgradeOptions& options) {
    SimUpgradeConfig config;
    config.blockSize = options.blockSize;
    config.byteArrayData = options.byteArray;
    config.pooledPackets = options.byteArray;
    config.newFirmwareVersion = options.newFirmwareVersion;
    config.newFirmwareBuild = options.newFirmwareBuild;
    config.loaderSerialNumber = options.loaderSerialNumber;
    config.startInLoader = options.startInLoader;
    if (options.refusePrepare) config.prepareStatus = 1;
    config.loaderPrepareReply = options.loaderPrepareReply;
    config.firmwarePrepareReply = options.firmwarePrepareReply;
    if (options.loseLoad) {
        // Neither before the restart nor from the loader afterwards.
        config.answerLoad = false;
        config.loaderAnnounceDelay = std::chrono::milliseconds(0);
    }
    return config;
}

std::shared_ptr<SimUpgrade> InstallUpgrade(SimDevice& device, const SimUpgradeOptions& options,
                                           bool subModule) {
    SimUpgradeConfig config = MakeUpgradeConfig(options);
    // Applied to the finished config, so the sub-module variant starts from the faults already
    // set.
    if (subModule) config = SubModuleUpgradeConfig(config);
    std::shared_ptr<SimUpgrade> upgrade = SimUpgrade::Install(device, config);
    // Bad sums are armed on the installed upgrade, not through the config.
    if (options.badSums > 0) upgrade->CorruptLoaderSums(options.badSums);
    return upgrade;
}

SimOptions DefaultSimOptions() {
    SimOptions options;
    // One second unless --heartbeat-ms overrides it; that option accepts 0 to 3600000 ms.
    options.module.heartbeatInterval = std::chrono::milliseconds(1000);
    return options;
}

std::string ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            options->help = true;
            continue;
        }
        if (option == "--busy") {
            options->busy = true;
            continue;
        }
        if (option == "--discovery") {
            options->discovery = true;
            continue;
        }
        if (option == "--byte-array") {
            options->upgrade.byteArray = true;
            continue;
        }
        // Anything that is not one of the flags above needs a value, even an unknown option: a
        // trailing "--nope" gives "missing value for --nope".
        if (i + 1 >= arguments.size()) return "missing value for " + option;
        const std::string& value = arguments[++i];
        uint64_t number = 0;
        bool good = true;
        if (option == "--serial") {
            // An optional 0x or 0X prefix is stripped, so "0x1A" and "1A" are the same serial;
            // zero is refused.
            std::string hex =
                value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0 ? value.substr(2) : value;
            good = ParseWholeNumber(hex, 16, 0xFFFFFFFF, &number) && number != 0;
            options->module.serialNumber = static_cast<uint32_t>(number);
        } else if (option == "--model") {
            good = ParseWholeNumber(value, 10, 255, &number);
            options->module.model = static_cast<uint8_t>(number);
        } else if (option == "--address") {
            good = ParseWholeNumber(value, 10, 254, &number) &&
                   IsModuleAddress(static_cast<uint8_t>(number));
            options->module.address = static_cast<uint8_t>(number);
        } else if (option == "--transport") {
            good = value == "tcp" || value == "pty";
            options->transport = value == "pty" ? SimTransport::Pty : SimTransport::Tcp;
        } else if (option == "--port") {
            good = ParseWholeNumber(value, 10, 65535, &number);
            options->port = static_cast<uint16_t>(number);
        } else if (option == "--heartbeat-ms") {
            good = ParseWholeNumber(value, 10, 3600000, &number);
            options->module.heartbeatInterval = std::chrono::milliseconds(number);
        } else if (option == "--version") {
            good = sVersion(value, &options->module.firmwareVersion);
        } else if (option == "--build") {
            good = ParseWholeNumber(value, 10, 0xFFFFFFFF, &number);
            options->module.firmwareBuild = static_cast<uint32_t>(number);
        } else if (option == "--bind") {
            // inet_pton only checks the text is a dotted IPv4 address; the text itself is stored.
            in_addr address{};
            good = inet_pton(AF_INET, value.c_str(), &address) == 1;
            if (good) options->bindAddress = value;
        } else if (option == "--report") {
            good = !value.empty();
            options->reportPath = value;
        } else if (option == "--submodule") {
            SimSubModuleOption sub;
            good = sSubModule(value, &sub);
            if (good) options->subModules.push_back(sub);
        } else if (option == "--fault") {
            SimFault fault;
            good = ParseFault(value, &fault);
            if (good) options->faults.push_back(fault);
        } else if (option == "--upgrade-to") {
            good = ParseUpgradeTo(value, &options->upgrade.newFirmwareVersion,
                                  &options->upgrade.newFirmwareBuild);
        } else if (option == "--block-size") {
            good = ParseBlockSize(value, &options->upgrade.blockSize);
        } else if (option == "--flash") {
            good = !value.empty();
            if (good) options->upgrade.flashPath = value;
        } else if (option == "--stream-rate") {
            good = ParseWholeNumber(value, 10, 1000000, &number);
            options->streamRate = static_cast<uint32_t>(number);
        } else if (option == "--upgrade-fault") {
            good = ParseUpgradeFault(value, &options->upgrade);
        } else if (option == "--slot") {
            SimSlotOption slot;
            good = sSlot(value, &slot);
            if (good) options->slots.push_back(slot);
        } else {
            return "unknown option " + option;
        }
        // Parsing stops at the first bad value, naming both the option and the value.
        if (!good) return "bad value for " + option + ": " + value;
    }
    return "";
}

}  // namespace sim::tessaline
