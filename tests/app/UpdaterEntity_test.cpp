// The firmware-upgrade command set against a simulated module over TCP on 127.0.0.1: loader and
// firmware transfers compared byte for byte with the simulated memory, the retry and fault
// rules, the byte-array path, pooled packets, reconnection after LOAD and the reboot wait.

#include "UpdaterEntity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "../TessaLine2/common/ObjectApiTestSupport.h"
#include "CaptureDisplay.h"
#include "LogCapture.h"
#include "SimUpgrade.h"
#include "SystemClass.h"
#include "aVersion.h"

namespace {

using namespace objtest;
using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::SystemClass;
using Quillmet::TessaLine::UpdaterEntity;
using Quillmet::TessaLine::UpgradeTimings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::CaptureDisplay;
using testsupport::LogCapture;

// The serial number the simulated module reports; LoaderStartReconnectsAfterTheRestart expects it
// back whenever the case leaves loaderSerialNumber at 0.
constexpr uint32_t kSerial = 0x0A1B2C3D;
// All 32 bits set; every LogCapture in these tests is built with it, so all the NETWORK lines the
// tests search for are caught.
constexpr uint32_t kAllPackages = 0xFFFFFFFFu;

// The same module identity is used for both the TCP and the USB setup, so the UsbSpec built from
// kSerial finds the device that was plugged.
SimModuleConfig sConfig() {
    SimModuleConfig config;
    config.serialNumber = kSerial;
    config.model = 0x13;
    config.address = 2;
    config.firmwareVersion = aVersion_Pack(1, 2, 3);
    config.firmwareBuild = 100;
    return config;
}

// A block payload: the target address (big-endian) and `size` image bytes of a pattern.
std::vector<uint8_t> sBlock(uint32_t address, size_t size, uint8_t seed = 7) {
    // The address goes first, most significant byte first: 0x8000 becomes 00 00 80 00, which is
    // exactly what the PREPARE log line in PrepareAnswers shows.
    std::vector<uint8_t> block = {uint8_t(address >> 24), uint8_t(address >> 16),
                                  uint8_t(address >> 8), uint8_t(address)};
    // Byte i is seed + 13*i + i/256, cut to 8 bits. With seed 7, i=0 gives 7, i=1 gives 20 and
    // i=256 gives 8. Since 13*256 is 0 mod 256, the i>>8 term is what keeps each 256-byte stretch
    // different, so a piece written at the wrong offset cannot match by chance.
    for (size_t i = 0; i < size; ++i) block.push_back(uint8_t(seed + i * 13 + (i >> 8)));
    return block;
}

// Drops the four address bytes, leaving what should land in loader memory or flash.
std::vector<uint8_t> sImage(const std::vector<uint8_t>& block) {
    return std::vector<uint8_t>(block.begin() + 4, block.end());
}

// Bytes missing from the address-to-byte map read as 0, so an unwritten hole shows up as a
// mismatch against the pattern instead of throwing.
std::vector<uint8_t> sLoaderBytes(const SimUpgrade& sim, uint32_t address, size_t length) {
    const auto memory = sim.LoaderMemory();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < length; ++i) {
        auto found = memory.find(uint32_t(address + i));
        bytes.push_back(found == memory.end() ? 0 : found->second);
    }
    return bytes;
}

// clean is declared first, so it is destroyed after entity, module and the simulations, and
// whatever it does on destruction runs after all of them are gone.
class UpdaterEntityTest : public ::testing::Test {
  protected:
    // A module running `config`, connected, with an entity on it.
    // Over TCP by default; over the in-process pipe as a USB link with `usb`, where the module's
    // hang-up breaks the stream at once, as unplugging does.
    void Start(SimUpgradeConfig config, bool skipRebootWait = false, bool usb = false) {
        // Releases the previous module before tcp or usbDevice is replaced, because Faults calls
        // Start once per case on the same fixture.
        module.reset();
        linkSpec spec{};
        if (usb) {
            // One bus serves the whole test; each USB Start plugs a fresh device into it.
            if (!bus) bus = std::make_unique<SimUsbBus>();
            usbDevice = MakeSimDevice(sConfig());
            bus->Plug(usbDevice.module);
            // The upgrade simulation is installed before the Module connects, so it answers from
            // the first packet.
            upgrade = SimUpgrade::Install(usbDevice, config);
            // The USB link is addressed by serial number, which is what lets the tests check which
            // serial answers after the loader restart.
            spec = UsbSpec(kSerial);
        } else {
            tcp = std::make_unique<SimTcpDevice>(sConfig());
            upgrade = SimUpgrade::Install(tcp->device, config);
            spec = tcp->Spec();
        }
        module = std::make_unique<Module>(2, true, 0);
        // An ASSERT here returns only from Start, and the test body then carries on.
        ASSERT_EQ(module->setConfig(Direct()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(spec), aErrNone);
        // The third argument turns the SUM step on or off (see WithoutValidationNoSumIsSent). The
        // fourth is the skipRebootWait flag that RebootWaitIsBounded varies.
        entity.init(module.get(), 0, true, skipRebootWait);
    }
    // Starting in the loader lets the firmware tests skip LoaderInit and LoaderStart. blockSize is
    // the value PREPARE reports back.
    static SimUpgradeConfig InLoader(uint16_t blockSize = 64) {
        SimUpgradeConfig config;
        config.startInLoader = true;
        config.blockSize = blockSize;
        return config;
    }
    // PREPARE and FirmwareTransfer of one block.
    aErr SendFirmware(const std::vector<uint8_t>& block) {
        // TransferPrepare fills blockSize from the PREPARE reply, and FirmwareTransfer then cuts
        // the block with it.
        uint16_t blockSize = 0;
        aErr err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
        // A refused PREPARE is returned as is, and nothing is transferred.
        if (err != aErrNone) return err;
        return entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
    }

    RegistriesEmptyAtEnd clean;
    std::unique_ptr<SimUsbBus> bus;
    SimDevice usbDevice;
    std::unique_ptr<SimTcpDevice> tcp;
    std::shared_ptr<SimUpgrade> upgrade;
    std::unique_ptr<Module> module;
    UpdaterEntity entity;
    CaptureDisplay display;
};

// --- Loader phase -----------------------------------------------------------------------------

TEST_F(UpdaterEntityTest, LoaderInitLogsTheLoadBase) {
    SimUpgradeConfig config;
    // 0x10000400 is 268436480 in decimal; the log line below shows both forms.
    config.loadBase = 0x10000400;
    Start(config);
    LogCapture log(kAllPackages);
    EXPECT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_THAT(log.Text(),
                HasSubstr("NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n"));
    EXPECT_THAT(log.Text(), HasSubstr("NETWORK: load base = 268436480 [10000400]\n"));
}

TEST_F(UpdaterEntityTest, LoaderBlockGoesStraightIntoMemoryIn26BytePiecesWithOneSum) {
    Start({});
    const auto block = sBlock(0x10000000, 60);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // The default configuration reports 256 here, but LoaderTransfer takes no block size, so its
    // pieces stay at 26 bytes.
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 5, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 256);
    LogCapture log(kAllPackages);
    ASSERT_EQ(entity.LoaderTransfer(block.data(), uint32_t(block.size())), aErrNone);
    // The 60 image bytes go as 26 + 26 + 8.
    EXPECT_THAT(upgrade->DataSizes(), ElementsAre(26, 26, 8));
    // Read against DataSizes: 0 follows LoaderInit, 3 follows TransferPrepare, each 1 carries one
    // of the three pieces, and a single 4 follows. No 5 appears and no WriteCounts entry is
    // recorded.
    EXPECT_THAT(upgrade->SubCommands(), ElementsAre(0, 3, 1, 1, 1, 4));
    EXPECT_TRUE(upgrade->WriteCounts().empty());
    EXPECT_EQ(sLoaderBytes(*upgrade, 0x10000000, 60), sImage(block));
    EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Loader Transfer (addr=10000000, len=60)\n"));
    // The log counts the three DATA pieces.
    EXPECT_THAT(log.Text(), HasSubstr("][3 blocks].\n"));
}

// blockSize starts at 17 in every case. Cases expecting 17 show that a refused reply leaves the
// out-parameter untouched. Cases expecting 0 show that an accepted reply without a size (or with
// size 0) writes 0 into it.
TEST_F(UpdaterEntityTest, PrepareAnswers) {
    struct Case {
        const char* name;
        uint8_t status;
        uint16_t size;
        SimPrepareReply reply;
        aErr expected;
        uint16_t blockSize;
        const char* line;
    } cases[] = {
        {"size 256", 0, 0x0100, SimPrepareReply::BlockSize, aErrNone, 256,
         "NETWORK: Loader validated firmware init [256 block size]\n"},
        {"refused", 3, 64, SimPrepareReply::BlockSize, aErrInvalidOption, 17,
         "NETWORK: Invalid or error reply when initializing loader for firmware.\n"},
        // Only firmware blocks use the block size; the firmware phase refuses 0 itself.
        {"size 0", 0, 64, SimPrepareReply::ZeroBlockSize, aErrNone, 0,
         "NETWORK: Loader validated firmware init [0 block size]\n"},
        {"no size", 0, 64, SimPrepareReply::StatusOnly, aErrNone, 0,
         "NETWORK: PREPARE reply of 3 bytes carries no block size.\n"},
        {"refused without size", 3, 64, SimPrepareReply::StatusOnly, aErrInvalidOption, 17,
         "NETWORK: Invalid or error reply when initializing loader for firmware.\n"},
    };
    // One module serves every case; each case sets all three reply settings again before its call,
    // so a case does not inherit the previous case's answer.
    Start({});
    const auto block = sBlock(0x8000, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upgrade->SetPrepareStatus(c.status);
        upgrade->SetBlockSize(c.size);
        upgrade->SetPrepareReplies(c.reply, c.reply);
        LogCapture log(kAllPackages);
        uint16_t blockSize = 17;
        EXPECT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 2, blockSize),
                  c.expected);
        EXPECT_EQ(blockSize, c.blockSize);
        EXPECT_THAT(log.Text(), HasSubstr(c.line));
        EXPECT_THAT(log.Text(), HasSubstr("NETWORK: TransferPrepare {cmdUPGRADE, "
                                          "val_UPGRADE_PREPARE, 02, [00 00 80 00]} \n"));
        // 32768 is the 0x8000 that sBlock put in front of the payload.
        EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Address: 32768\n"));
    }
}

// --- Firmware phase ---------------------------------------------------------------------------

TEST_F(UpdaterEntityTest, FirmwareBlockIsSentInBlockSizePiecesEachWrittenToFlash) {
    Start(InLoader(64));
    const auto block = sBlock(0x4000, 100);
    ASSERT_EQ(SendFirmware(block), aErrNone);
    // 100 bytes at block size 64 make blocks of 64 and 36. Each block is cut into DATA pieces of
    // at most 26 bytes: 26+26+12, then 26+10.
    EXPECT_THAT(upgrade->DataSizes(), ElementsAre(26, 26, 12, 26, 10));
    EXPECT_THAT(upgrade->WriteCounts(), ElementsAre(64, 36));
    // Per block: the 1s for its pieces, one 4, then one 5. A 3 appears only once, from the single
    // PREPARE.
    EXPECT_THAT(upgrade->SubCommands(), ElementsAre(3, 1, 1, 1, 4, 5, 1, 1, 4, 5));
    EXPECT_EQ(upgrade->FlashBytes(0x4000, 100), sImage(block));
    // Exactly 100 bytes in flash means nothing outside the image was written.
    EXPECT_EQ(upgrade->Flash().size(), 100u);
    // Four display entries for two written blocks, opened by "progress on" and closed by "progress
    // off".
    ASSERT_EQ(display.widgets.size(), 4u);
    EXPECT_EQ(display.widgets.front(), "progress on");
    EXPECT_EQ(display.widgets.back(), "progress off");
}

TEST_F(UpdaterEntityTest, LargeFirmwareImageMatchesFlashByteForByte) {
    // 3000 bytes at 512 make five full blocks and 440 bytes; 777 bytes make 512 and 265. The two
    // seeds keep the two images distinct.
    Start(InLoader(512));
    const auto first = sBlock(0x0, 3000, 1);
    const auto second = sBlock(0x20000, 777, 99);
    ASSERT_EQ(SendFirmware(first), aErrNone);
    ASSERT_EQ(SendFirmware(second), aErrNone);
    EXPECT_EQ(upgrade->FlashBytes(0x0, 3000), sImage(first));
    EXPECT_EQ(upgrade->FlashBytes(0x20000, 777), sImage(second));
    // 3000 + 777: the two ranges do not overlap, and no other byte was written.
    EXPECT_EQ(upgrade->Flash().size(), 3777u);
}

TEST_F(UpdaterEntityTest, WithoutValidationNoSumIsSent) {
    Start(InLoader(64));
    // Re-initialising the same entity with the third argument false drops the 4 from every block.
    // 30 bytes go as 26 + 4 followed by a 5.
    entity.init(module.get(), 0, false, false);
    const auto block = sBlock(0x100, 30);
    ASSERT_EQ(SendFirmware(block), aErrNone);
    EXPECT_THAT(upgrade->SubCommands(), ElementsAre(3, 1, 1, 5));
    EXPECT_EQ(upgrade->FlashBytes(0x100, 30), sImage(block));
}

TEST_F(UpdaterEntityTest, Faults) {
    struct Case {
        const char* name;
        std::function<void(SimUpgrade&)> arm;
        aErr expected;
        const char* line;
    } cases[] = {
        {"count wrong twice, re-sent", [](SimUpgrade& s) { s.MiscountData(2); }, aErrNone,
         "NETWORK: Invalid upgrade transfer response [25 != 26].\n"},
        {"count always wrong, bounded", [](SimUpgrade& s) { s.MiscountData(11); }, aErrPacket,
         "NETWORK: Upgrade transfer response still wrong after 10 re-sends.\n"},
        {"checksum wrong", [](SimUpgrade& s) { s.CorruptSums(1); }, aErrInvalidOption,
         "NETWORK: Unable to validate transfer [00] ["},
        {"DATA reply lost", [](SimUpgrade& s) { s.LoseReplies(kUpgradeData, 1); }, aErrPacket,
         "NETWORK(DATA): No reply when initializing upgrade.\n"},
        {"SUM reply lost", [](SimUpgrade& s) { s.LoseReplies(kUpgradeSum, 1); }, aErrPacket,
         "NETWORK(STATUS): No reply when initializing upgrade.\n"},
        {"WRITE reply lost", [](SimUpgrade& s) { s.LoseReplies(kUpgradeWrite, 1); },
         aErrInvalidOption, "NETWORK: invalid or error reply when loader writing firmware.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh module per case, so a fault armed in one case cannot reach the next.
        Start(InLoader(64));
        const auto block = sBlock(0x2000, 40);
        // The fault is armed before the send, so it hits the first matching exchange.
        c.arm(*upgrade);
        {
            LogCapture log(kAllPackages);
            EXPECT_EQ(SendFirmware(block), c.expected);
            EXPECT_THAT(log.Text(), HasSubstr(c.line));
            if (c.expected != aErrNone) {
                EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Failed to transfer firmware\n"));
            }
        }
        if (c.expected == aErrNone) {
            EXPECT_EQ(upgrade->DataSizes().size(), 4u);  // 26 twice re-sent, 26, 14
        } else {
            // The flow starts the block again from PREPARE; the module has recovered by then.
            ASSERT_TRUE(tcp->device.module->WaitIdle(5s));
            EXPECT_EQ(SendFirmware(block), aErrNone);
        }
        // Checked in every case: after re-sends or a full retry, flash holds the image once and at
        // the right place.
        EXPECT_EQ(upgrade->FlashBytes(0x2000, 40), sImage(block));
        // The entity is pointed at no module before the module is destroyed on the next line; the
        // next Start initialises it again.
        entity.init(nullptr, 0, true, false);
        module.reset();
    }
}

TEST_F(UpdaterEntityTest, RepeatedWrongCountIsResentOnlyTenTimes) {
    Start(InLoader(64));
    // The limit is far above the bound, so only the re-send limit stops the loop.
    upgrade->MiscountData(1000);
    const auto block = sBlock(0x2000, 20);
    EXPECT_EQ(SendFirmware(block), aErrPacket);
    // A 20-byte block is a single DATA piece, so all 11 entries are that same piece.
    EXPECT_EQ(upgrade->DataSizes().size(), 11u);  // the first send and 10 re-sends
    // No WRITE is sent once the re-sends run out.
    EXPECT_TRUE(upgrade->WriteCounts().empty());
}

TEST_F(UpdaterEntityTest, BlockSizeZeroIsRefusedByFirmwareTransfer) {
    Start(InLoader(64));
    const auto block = sBlock(0x2000, 20);
    // Called without a PREPARE; a block size of 0 is refused with aErrParam before any packet goes
    // out.
    EXPECT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 0, display), aErrParam);
    EXPECT_TRUE(upgrade->SubCommands().empty());
}

// --- Byte-array path and pooled packets -------------------------------------------------------

TEST_F(UpdaterEntityTest, ByteArrayPathWhenTheModuleOffersIt) {
    SimUpgradeConfig config = InLoader(300);
    config.byteArrayData = true;
    config.pooledPackets = true;
    Start(config);
    LogCapture log(kAllPackages);
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    // useUEIData is set by the check; from then on SendFirmware takes the byte-array path.
    EXPECT_TRUE(entity.useUEIData);
    ASSERT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    // With pooledPackets off, the same line reads 0 (next test).
    EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Protocol Version: -2147483648 Error: 0\n"));
    const auto block = sBlock(0x6000, 700);
    ASSERT_EQ(SendFirmware(block), aErrNone);
    // 700 bytes at block size 300 make 300, 300 and 100. Each block is one 10 carrying the whole
    // block, then a 4 and a 5, so DataSizes stays empty.
    EXPECT_THAT(upgrade->SubCommands(), ElementsAre(3, 10, 4, 5, 10, 4, 5, 10, 4, 5));
    EXPECT_TRUE(upgrade->DataSizes().empty());
    EXPECT_THAT(upgrade->WriteCounts(), ElementsAre(300, 300, 100));
    EXPECT_EQ(upgrade->FlashBytes(0x6000, 700), sImage(block));
    EXPECT_THAT(log.Text(),
                HasSubstr("NETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, 300} \n"));
}

TEST_F(UpdaterEntityTest, WithoutByteArrayOrPooledPacketsThePacketPathStays) {
    Start(InLoader(64));
    LogCapture log(kAllPackages);
    // The check fails and useUEIData stays false, so the DATA packet path is kept.
    EXPECT_NE(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_FALSE(entity.useUEIData);
    // aErrNone here only means the protocol features could be read. Once that option is removed,
    // the same call returns aErrInvalidOption.
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Protocol Version: 0 Error: 0\n"));
    tcp->device.system->RemoveOption(kSysProtocolFeatures);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrInvalidOption);
}

// --- Starting the loader ----------------------------------------------------------------------

TEST_F(UpdaterEntityTest, LoaderStartAnsweredAtOnce) {
    SimUpgradeConfig config;
    // The module answers LOAD without restarting, so no reconnect is attempted.
    config.answerLoad = true;
    config.loadRestarts = false;
    Start(config);
    LogCapture log(kAllPackages);
    EXPECT_EQ(entity.LoaderStart(), aErrNone);
    EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Loader validated start\n"));
    EXPECT_THAT(log.Text(), Not(HasSubstr("reconnect")));
}

TEST_F(UpdaterEntityTest, LoaderStartReconnectsAfterTheRestart) {
    struct Case {
        const char* name;
        uint32_t loaderSerial;
        bool usb;
    } cases[] = {{"TCP, same serial number", 0, false},
                 {"TCP, default serial number", 0xDEADDEAD, false},
                 {"USB, same serial number", 0, true},
                 {"USB, default serial number", 0xDEADDEAD, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUpgradeConfig config;
        config.loaderSerialNumber = c.loaderSerial;
        Start(config, false, c.usb);
        LogCapture log(kAllPackages);
        const auto start = Clock::now();
        EXPECT_EQ(entity.LoaderStart(), aErrNone);
        // Under 4000 ms, so the reconnect must succeed on an early attempt.
        EXPECT_LT(ElapsedMs(start), 4000);
        EXPECT_TRUE(upgrade->InLoader());
        EXPECT_TRUE(module->isConnected());
        EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"));
        EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Reconnected to device\n"));
        EXPECT_THAT(log.Text(), HasSubstr("NETWORK: Loader validated start (Reconnect)\n"));
        // Querying the reconnected module proves which serial the loader came back with.
        SystemClass system;
        system.init(module.get(), 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, c.loaderSerial ? c.loaderSerial : kSerial);
        // Each case leaves nothing connected for the next Start.
        module.reset();
    }
}

TEST(UpgradeTimings, DefaultsAreTheToolsOwn) {
    const UpgradeTimings timings;
    EXPECT_EQ(timings.reconnectAttempts, 5u);
    EXPECT_EQ(timings.reconnectDelayMs, 500u);
    EXPECT_EQ(timings.rebootPassMs, 250u);
    EXPECT_EQ(timings.rebootWaitLimitMs, 5000u);
    EXPECT_EQ(timings.loaderReconnectAttempts, 15u);
    EXPECT_EQ(timings.loaderReconnectDelayMs, 1000u);
    // A newly built entity starts with these same default timings, which the tests then shorten on
    // their own copy.
    UpdaterEntity entity;
    EXPECT_EQ(entity.timings.reconnectDelayMs, 500u);
    EXPECT_EQ(entity.timings.rebootWaitLimitMs, 5000u);
}

TEST_F(UpdaterEntityTest, LoaderThatNeverComesBackFailsWithTimeoutAfterBothRounds) {
    Start({});
    // Both rounds of five attempts, each pause shortened.
    entity.timings.reconnectDelayMs = 40;
    // The server is owned by tcp, which lives for the whole test, so the raw pointer captured
    // below stays valid.
    SimTcpServer* server = tcp->server.get();
    // When the module restarts, the server stops listening, so every reconnect attempt fails.
    upgrade->SetRestartHandler([server](SimUpgradeEvent) { server->StopListening(); });
    LogCapture log(kAllPackages);
    const auto start = Clock::now();
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    // Two rounds of five attempts with a 40 ms pause each give at least 400 ms.
    EXPECT_GE(ElapsedMs(start), 10 * 40);
    EXPECT_FALSE(module->isConnected());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n"));
    EXPECT_THAT(text, HasSubstr("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 5 of 5\n"));
    // Neither round goes past its fifth attempt.
    EXPECT_THAT(text, Not(HasSubstr("Attempt: 6 of")));
    EXPECT_THAT(text, HasSubstr("NETWORK: Couldn't reconnect to device delaying: 40 ms\n"));
    EXPECT_THAT(text, HasSubstr("NETWORK: Invalid or reply when starting loader. ["));
}

// --- Reboot -----------------------------------------------------------------------------------

TEST_F(UpdaterEntityTest, RebootWaitsForTheLinkToDropAndTheNewFirmwareAnswers) {
    SimUpgradeConfig config = InLoader();
    config.newFirmwareVersion = aVersion_Pack(2, 0, 1);
    config.newFirmwareBuild = 200;
    // Over USB the module's hang-up breaks the stream at once, so the wait ends well inside the
    // limit.
    Start(config, false, true);
    LogCapture log(kAllPackages);
    const auto start = Clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_FALSE(module->isConnected());
    // The link dropped, so the "link still up" line never appears.
    EXPECT_THAT(log.Text(), Not(HasSubstr("Link still up")));
    ASSERT_FALSE(display.widgets.empty());
    EXPECT_EQ(display.widgets.back(), "stop Verifying Update");
    EXPECT_FALSE(upgrade->InLoader());

    // The module is disconnected after the reboot, so it is closed and reconnected before the new
    // firmware is queried.
    module->disconnect();
    ASSERT_EQ(module->reconnect(), aErrNone);
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t version = 0, build = 0;
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    // The version and build come from newFirmwareVersion and newFirmwareBuild, proving the new
    // image is the one answering.
    EXPECT_EQ(version, aVersion_Pack(2, 0, 1));
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 200u);
}

TEST_F(UpdaterEntityTest, RebootWaitIsBounded) {
    // The limit shortened to 1000 ms, passes of the usual 250 ms.
    struct Case {
        const char* name;
        bool skip;
        long minMs, maxMs;
        size_t spins;
    } cases[] = {{"link stays up", false, 950, 3000, 4}, {"skip the wait", true, 200, 1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUpgradeConfig config = InLoader();
        // The module does not restart on REBOOT, so over TCP the link stays up and only the limit
        // (or the skip) ends the wait.
        config.rebootRestarts = false;
        Start(config, c.skip);
        entity.timings.rebootWaitLimitMs = 1000;
        display.widgets.clear();
        LogCapture log(kAllPackages);
        const auto start = Clock::now();
        EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
        EXPECT_GE(ElapsedMs(start), c.minMs);
        EXPECT_LT(ElapsedMs(start), c.maxMs);
        // The link never dropped, so the module is still connected when LoaderReboot returns.
        EXPECT_TRUE(module->isConnected());
        EXPECT_EQ(display.widgets.size(), c.spins + 1);
        EXPECT_EQ(display.widgets.front(), "spin Verifying Update");
        EXPECT_THAT(log.Text(), HasSubstr("Waiting for link to drop.\nRebooting Device\n"));
        if (!c.skip) {
            EXPECT_THAT(
                log.Text(),
                HasSubstr("NETWORK: Link still up 1000 ms after REBOOT; no longer waiting.\n"));
        }
        module.reset();
    }
}

// --- The whole road ---------------------------------------------------------------------------

TEST_F(UpdaterEntityTest, LoaderThenFirmwareThenReboot) {
    SimUpgradeConfig config;
    config.blockSize = 256;
    config.newFirmwareBuild = 300;
    Start(config, false, true);
    // 90 loader bytes go to loader memory in 26-byte pieces; 1500 firmware bytes at block size 256
    // make five full blocks and 220 bytes.
    const auto loader = sBlock(0x10000000, 90, 3);
    const auto firmware = sBlock(0x0, 1500, 5);

    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, blockSize),
              aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
    // Read after LoaderStart, so the loader's memory survived the restart into the loader.
    EXPECT_EQ(sLoaderBytes(*upgrade, 0x10000000, 90), sImage(loader));

    // A second entity on the same reconnected module runs the firmware phase. Its PREPARE
    // overwrites blockSize with the loader's answer.
    UpdaterEntity firmwarePhase;
    firmwarePhase.init(module.get(), 0, true, false);
    ASSERT_EQ(
        firmwarePhase.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 1, blockSize),
        aErrNone);
    ASSERT_EQ(firmwarePhase.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize,
                                             display),
              aErrNone);
    EXPECT_EQ(upgrade->FlashBytes(0x0, 1500), sImage(firmware));
    EXPECT_EQ(firmwarePhase.LoaderReboot(display), aErrNone);
    // One restart for LOAD and one for REBOOT.
    EXPECT_EQ(upgrade->Restarts(), 2u);
    EXPECT_FALSE(upgrade->InLoader());
}

}  // namespace
