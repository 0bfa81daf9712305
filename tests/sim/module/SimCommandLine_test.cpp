// Options of the stand-alone simulator.

#include "SimCommandLine.h"

#include <gtest/gtest.h>

#include "aVersion.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;

TEST(ParseSimOptions, DefaultsAreATcpModuleWithHeartbeats) {
    // ParseSimOptions returns the error text, "" on success, and an empty list leaves every value
    // DefaultSimOptions put in place.
    SimOptions options = DefaultSimOptions();
    EXPECT_EQ(ParseSimOptions({}, &options), "");
    EXPECT_EQ(options.transport, SimTransport::Tcp);
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.module.address, 2);
    EXPECT_EQ(options.module.heartbeatInterval, 1000ms);
    EXPECT_TRUE(options.faults.empty());
    EXPECT_EQ(options.bindAddress, "127.0.0.1");
    EXPECT_FALSE(options.discovery);
    EXPECT_EQ(options.reportPath, "");
}

// Value options take the next argument, while "--discovery" and "--busy" stand alone as flags;
// "--fault" may repeat, and each use adds one entry in order.
TEST(ParseSimOptions, EveryOptionIsTaken) {
    SimOptions options = DefaultSimOptions();
    EXPECT_EQ(ParseSimOptions({"--serial",       "1A2B3C4D",
                               "--model",        "13",
                               "--address",      "6",
                               "--transport",    "pty",
                               "--port",         "4242",
                               "--heartbeat-ms", "0",
                               "--version",      "2.15.0",
                               "--build",        "77",
                               "--fault",        "out:packet:3:drop",
                               "--fault",        "in:byte:1:delay:10",
                               "--submodule",    "4:B004:13",
                               "--bind",         "10.213.0.2",
                               "--report",       "report.txt",
                               "--stream-rate",  "2500",
                               "--slot",         "1:0:512",
                               "--discovery",
                               "--busy"},
                              &options),
              "");
    // The serial is read as hex even without a prefix: "1A2B3C4D" gives 0x1A2B3C4D.
    EXPECT_EQ(options.module.serialNumber, 0x1A2B3C4Du);
    EXPECT_EQ(options.module.model, 13);
    EXPECT_EQ(options.module.address, 6);
    EXPECT_EQ(options.transport, SimTransport::Pty);
    EXPECT_EQ(options.port, 4242);
    EXPECT_EQ(options.module.heartbeatInterval, 0ms);
    // The dotted version is stored packed into one 32-bit word; each part must fit in a byte, as
    // the rejection of "2.300.0" below shows.
    EXPECT_EQ(options.module.firmwareVersion, 0x2F020F00u);
    EXPECT_EQ(options.module.firmwareBuild, 77u);
    ASSERT_EQ(options.faults.size(), 2u);
    // "out" in a fault means data coming from the module, and the second fault's trailing 10
    // becomes a 10 ms delay.
    EXPECT_EQ(options.faults[0].direction, SimDirection::FromModule);
    EXPECT_EQ(options.faults[1].delay, 10ms);
    ASSERT_EQ(options.subModules.size(), 1u);
    // "4:B004:13" gives address, serial (hex without prefix) and model, in that order.
    EXPECT_EQ(options.subModules[0].address, 4);
    EXPECT_EQ(options.subModules[0].serialNumber, 0xB004u);
    EXPECT_EQ(options.subModules[0].model, 13);
    EXPECT_TRUE(options.busy);
    EXPECT_EQ(options.bindAddress, "10.213.0.2");
    EXPECT_EQ(options.reportPath, "report.txt");
    EXPECT_EQ(options.streamRate, 2500u);
    ASSERT_EQ(options.slots.size(), 1u);
    // "1:0:512" is store, slot and capacity, in that order.
    EXPECT_EQ(options.slots[0].store, 1);
    EXPECT_EQ(options.slots[0].slot, 0);
    EXPECT_EQ(options.slots[0].capacity, 512);
    EXPECT_TRUE(options.discovery);
}

// The upgrade options fill `options.upgrade`: "--upgrade-to" takes VERSION:BUILD, and
// "--upgrade-fault" may repeat, each use adding its fault and leaving the others as they were.
TEST(ParseSimOptions, UpgradeOptionsAreTaken) {
    SimOptions options = DefaultSimOptions();
    EXPECT_EQ(ParseSimOptions(
                  {"--upgrade-to", "3.1.4:159", "--block-size", "64", "--byte-array", "--flash",
                   "flash.bin", "--upgrade-fault", "bad-sum:2", "--upgrade-fault", "lose-load"},
                  &options),
              "");
    // The version half goes through aVersion_Pack, so it compares equal to the same three numbers
    // packed directly.
    EXPECT_EQ(options.upgrade.newFirmwareVersion, aVersion_Pack(3, 1, 4));
    EXPECT_EQ(options.upgrade.newFirmwareBuild, 159u);
    EXPECT_EQ(options.upgrade.blockSize, 64);
    EXPECT_TRUE(options.upgrade.byteArray);
    EXPECT_EQ(options.upgrade.flashPath, "flash.bin");
    EXPECT_EQ(options.upgrade.badSums, 2u);
    EXPECT_TRUE(options.upgrade.loseLoad);
    EXPECT_FALSE(options.upgrade.noReturn);
    EXPECT_FALSE(options.upgrade.refusePrepare);
}

// Without upgrade options, MakeUpgradeConfig gives a block size of 256, no PREPARE refusal, and no
// byte-array data or pooled packets. Its LOAD handling matches a default-constructed
// SimUpgradeConfig, so having no fault means the struct's own defaults.
TEST(ParseSimOptions, UpgradeDefaultsLeaveTheModuleAsItIs) {
    SimOptions options = DefaultSimOptions();
    EXPECT_EQ(ParseSimOptions({}, &options), "");
    const SimUpgradeConfig config = MakeUpgradeConfig(options.upgrade);
    const SimUpgradeConfig defaults;
    EXPECT_EQ(config.blockSize, 256);
    EXPECT_EQ(config.newFirmwareVersion, 0u);  // unchanged by a reboot
    EXPECT_EQ(config.newFirmwareBuild, 0u);
    EXPECT_EQ(config.prepareStatus, 0);
    EXPECT_FALSE(config.byteArrayData);
    EXPECT_FALSE(config.pooledPackets);
    EXPECT_EQ(config.answerLoad, defaults.answerLoad);
    EXPECT_EQ(config.loaderAnnounceDelay, defaults.loaderAnnounceDelay);
    EXPECT_EQ(options.upgrade.flashPath, "");
}

// A plain SimOptions works too, and "0x" with lower-case digits is accepted alongside the bare hex
// of the earlier test.
TEST(ParseSimOptions, SerialMayCarryAHexPrefix) {
    SimOptions options;
    EXPECT_EQ(ParseSimOptions({"--serial", "0xbeef"}, &options), "");
    EXPECT_EQ(options.module.serialNumber, 0xBEEFu);
}

// Every failure is one line naming the option: "bad value for OPT: VALUE" with the value verbatim
// (even when it is empty), "missing value for OPT" when nothing follows the option, and "unknown
// option OPT".
TEST(ParseSimOptions, BadValuesAreNamed) {
    const struct {
        // Among the rows, a serial of 0 or of nine hex digits fails, and "--block-size" takes
        // decimal only, so "0x40" fails. "--bind" wants a four-part dotted address and no host
        // name, and "--upgrade-to" needs all three version parts, a colon and a non-negative
        // build. "bad-sum" takes a count of at least 1, while "no-return" takes none.
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"--serial", "0"}, "bad value for --serial: 0"},
        {{"--serial", "123456789"}, "bad value for --serial: 123456789"},
        {{"--serial", "xyz"}, "bad value for --serial: xyz"},
        {{"--model", "256"}, "bad value for --model: 256"},
        {{"--address", "3"}, "bad value for --address: 3"},
        {{"--address", "0"}, "bad value for --address: 0"},
        {{"--address", "256"}, "bad value for --address: 256"},
        {{"--slot", "1:0"}, "bad value for --slot: 1:0"},
        {{"--slot", "1:0:0"}, "bad value for --slot: 1:0:0"},
        {{"--slot", "256:0:10"}, "bad value for --slot: 256:0:10"},
        {{"--transport", "usb"}, "bad value for --transport: usb"},
        {{"--port", "65536"}, "bad value for --port: 65536"},
        {{"--port", "-1"}, "bad value for --port: -1"},
        {{"--version", "2.15"}, "bad value for --version: 2.15"},
        {{"--version", "2.300.0"}, "bad value for --version: 2.300.0"},
        {{"--fault", "in:packet:1:explode"}, "bad value for --fault: in:packet:1:explode"},
        {{"--submodule", "3:B004:13"}, "bad value for --submodule: 3:B004:13"},
        {{"--submodule", "4:0:13"}, "bad value for --submodule: 4:0:13"},
        {{"--submodule", "4:B004"}, "bad value for --submodule: 4:B004"},
        {{"--submodule", "4:B004:256"}, "bad value for --submodule: 4:B004:256"},
        {{"--bind", "localhost"}, "bad value for --bind: localhost"},
        {{"--bind", "10.1.2"}, "bad value for --bind: 10.1.2"},
        {{"--port"}, "missing value for --port"},
        {{"--stream-rate", "1000001"}, "bad value for --stream-rate: 1000001"},
        {{"--stream-rate", "fast"}, "bad value for --stream-rate: fast"},
        {{"--colour", "red"}, "unknown option --colour"},
        {{"--upgrade-to", "1.2.3"}, "bad value for --upgrade-to: 1.2.3"},
        {{"--upgrade-to", "1.2:5"}, "bad value for --upgrade-to: 1.2:5"},
        {{"--upgrade-to", "1.2.3:"}, "bad value for --upgrade-to: 1.2.3:"},
        {{"--upgrade-to", "1.2.256:5"}, "bad value for --upgrade-to: 1.2.256:5"},
        {{"--upgrade-to", "1.2.3:-5"}, "bad value for --upgrade-to: 1.2.3:-5"},
        {{"--block-size", "0"}, "bad value for --block-size: 0"},
        {{"--block-size", "65536"}, "bad value for --block-size: 65536"},
        {{"--block-size", "0x40"}, "bad value for --block-size: 0x40"},
        {{"--flash", ""}, "bad value for --flash: "},
        {{"--upgrade-fault", "explode"}, "bad value for --upgrade-fault: explode"},
        {{"--upgrade-fault", "bad-sum:0"}, "bad value for --upgrade-fault: bad-sum:0"},
        {{"--upgrade-fault", "bad-sum:x"}, "bad value for --upgrade-fault: bad-sum:x"},
        {{"--upgrade-fault", "no-return:2"}, "bad value for --upgrade-fault: no-return:2"},
        {{"--flash"}, "missing value for --flash"},
    };
    // Each case starts from a fresh SimOptions, so no case depends on what an earlier one parsed.
    for (const auto& c : cases) {
        SimOptions options;
        EXPECT_EQ(ParseSimOptions(c.arguments, &options), c.error);
    }
}

// Each fault kind, alone and repeated, and what it makes of the module's upgrade configuration.
TEST(ParseUpgradeFault, KindsSetTheirFaultAndConfiguration) {
    // Each row applies its faults in order to one SimUpgradeOptions, and repeated bad-sum counts
    // add up: "bad-sum:2" then "bad-sum" gives 3, since a bare one counts 1. From 4294967295, one
    // more stays 0xFFFFFFFF instead of wrapping to 0.
    const struct {
        std::vector<std::string> faults;
        uint32_t badSums;
        uint8_t prepareStatus;
        bool noReturn;
        bool silentLoad;  // LOAD answered neither before the restart nor by the loader
    } cases[] = {
        {{"bad-sum"}, 1, 0, false, false},
        {{"bad-sum:3"}, 3, 0, false, false},
        {{"bad-sum:2", "bad-sum"}, 3, 0, false, false},
        {{"bad-sum:4294967295", "bad-sum"}, 0xFFFFFFFF, 0, false, false},
        {{"refuse-prepare"}, 0, 1, false, false},
        {{"no-return"}, 0, 0, true, false},
        {{"lose-load"}, 0, 0, false, true},
        {{"refuse-prepare", "lose-load", "no-return"}, 0, 1, true, true},
    };
    for (const auto& c : cases) {
        SimUpgradeOptions options;
        for (const std::string& fault : c.faults)
            ASSERT_TRUE(ParseUpgradeFault(fault, &options)) << fault;
        const SimUpgradeConfig config = MakeUpgradeConfig(options);
        const std::string label = ::testing::PrintToString(c.faults);
        EXPECT_EQ(options.badSums, c.badSums) << label;
        // "refuse-prepare" shows in the configuration as PREPARE status 1, and the status is 0
        // otherwise.
        EXPECT_EQ(config.prepareStatus, c.prepareStatus) << label;
        EXPECT_EQ(options.noReturn, c.noReturn) << label;
        // "lose-load" silences LOAD in both places at once, turning answerLoad false and
        // loaderAnnounceDelay to zero; one without the other does not count as silent.
        EXPECT_EQ(!config.answerLoad && config.loaderAnnounceDelay == 0ms, c.silentLoad) << label;
        // Behind a router the loader's LOAD reply waits for the bus, unless it is lost anyway.
        const SimUpgradeConfig sub = SubModuleUpgradeConfig(config);
        // SubModuleUpgradeConfig sets announceWhenAttached exactly when LOAD is still answered,
        // while the configuration it starts from leaves it unset in every row.
        EXPECT_EQ(sub.announceWhenAttached, !c.silentLoad) << label;
        EXPECT_FALSE(config.announceWhenAttached) << label;
    }
    // All four rejected words reuse one options object: "refuse-prepare" takes no count,
    // "loader-prepare-0" takes none, "loader-prepare-1" is not a kind, and the final check shows
    // the rejected "refuse-prepare:1" did not set refusePrepare.
    SimUpgradeOptions untouched;
    EXPECT_FALSE(ParseUpgradeFault("refuse-prepare:1", &untouched));
    EXPECT_FALSE(ParseUpgradeFault("loader-prepare-0:1", &untouched));
    EXPECT_FALSE(ParseUpgradeFault("loader-prepare-1", &untouched));
    EXPECT_FALSE(ParseUpgradeFault("", &untouched));
    EXPECT_FALSE(untouched.refusePrepare);
}

// The PREPARE reply faults, each for its own phase only.
TEST(ParseUpgradeFault, PrepareReplyFaultsSetTheirPhase) {
    // The loader and firmware PREPARE replies are set independently: "-0" makes one reply give a
    // zero block size, "-short" makes it carry the status only, and with no fault both give the
    // block size.
    const struct {
        std::vector<std::string> faults;
        SimPrepareReply loader;
        SimPrepareReply firmware;
    } cases[] = {
        {{}, SimPrepareReply::BlockSize, SimPrepareReply::BlockSize},
        {{"loader-prepare-0"}, SimPrepareReply::ZeroBlockSize, SimPrepareReply::BlockSize},
        {{"loader-prepare-short"}, SimPrepareReply::StatusOnly, SimPrepareReply::BlockSize},
        {{"firmware-prepare-0"}, SimPrepareReply::BlockSize, SimPrepareReply::ZeroBlockSize},
        {{"firmware-prepare-short"}, SimPrepareReply::BlockSize, SimPrepareReply::StatusOnly},
        {{"loader-prepare-short", "firmware-prepare-0"}, SimPrepareReply::StatusOnly,
         SimPrepareReply::ZeroBlockSize},
    };
    for (const auto& c : cases) {
        SimUpgradeOptions options;
        for (const std::string& fault : c.faults)
            ASSERT_TRUE(ParseUpgradeFault(fault, &options)) << fault;
        const SimUpgradeConfig config = MakeUpgradeConfig(options);
        const std::string label = ::testing::PrintToString(c.faults);
        EXPECT_EQ(config.loaderPrepareReply, c.loader) << label;
        EXPECT_EQ(config.firmwarePrepareReply, c.firmware) << label;
    }
}

TEST(ParseSimOptions, HelpIsNoted) {
    SimOptions options;
    // "--help" is not an error: the parse returns "" and records the request in `help`.
    EXPECT_EQ(ParseSimOptions({"--help"}, &options), "");
    EXPECT_TRUE(options.help);
}

}  // namespace
