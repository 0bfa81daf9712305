// The simulated module's firmware-upgrade command set, on the wire: replies, the loader memory and
// the flash, the faults, the byte-array path and the restarts.

#include "SimUpgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "SimTestSupport.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

class SimUpgradeTest : public ::testing::Test {
  protected:
    // Each call builds a new device with a fixed serial and build, replacing any earlier device
    // and upgrade. It attaches the recorder as the host before installing the upgrade, so every
    // reply lands in host.
    void Install(SimUpgradeConfig config) {
        SimModuleConfig moduleConfig;
        moduleConfig.serialNumber = 0x11223344;
        moduleConfig.firmwareBuild = 5;
        device = MakeSimDevice(moduleConfig);
        device.module->Attach(host.Sink());
        upgrade = SimUpgrade::Install(device, config);
    }
    // Sends the wire bytes `hex` and returns what the module answered.
    std::string Exchange(const std::string& hex) {
        // simtest::Exchange clears the recorder first, so the result holds only this request's
        // answer, and "" means no answer came.
        return simtest::Exchange(*device.module, host, hex);
    }

    simtest::ByteRecorder host;
    SimDevice device;
    std::shared_ptr<SimUpgrade> upgrade;
};

TEST_F(SimUpgradeTest, RunningFirmwareTakesALoaderBlockIntoMemory) {
    SimUpgradeConfig config;
    config.loadBase = 0x10000400;
    config.blockSize = 0x0120;
    Install(config);
    // Worked numbers: loadBase 0x10000400 comes back as "10 00 04 00" and blockSize 0x0120 as "01
    // 20". The sum of FF, 01 and 02 is 0x102, answered as "00 00 01 02".
    EXPECT_EQ(Exchange("02 02 5F 00"), "02 06 5F 00 10 00 04 00");
    EXPECT_EQ(Exchange("02 07 5F 03 01 10 00 00 00"), "02 05 5F 07 00 01 20");
    EXPECT_EQ(Exchange("02 05 5F 01 FF 01 02"), "02 03 5F 01 03");
    EXPECT_EQ(Exchange("02 02 5F 04"), "02 07 5F 07 00 00 00 01 02");
    // WRITE is for the loader only.
    EXPECT_EQ(Exchange("02 04 5F 05 00 03"), "02 03 5F 07 07");
    // The block lands at the prepared address 0x10000000 in loader memory only, one entry per
    // byte, while the flash stays untouched.
    const auto memory = upgrade->LoaderMemory();
    ASSERT_EQ(memory.size(), 3u);
    EXPECT_EQ(memory.at(0x10000000), 0xFF);
    EXPECT_EQ(memory.at(0x10000002), 0x02);
    EXPECT_TRUE(upgrade->Flash().empty());
}

TEST_F(SimUpgradeTest, LoaderCommitsPiecesToFlashWithWrite) {
    SimUpgradeConfig config;
    config.startInLoader = true;
    Install(config);
    // Prepared at 0x4000. The WRITE count has to match the bytes sent since the last commit, here
    // 2, so the count of 3 below is rejected and nothing is committed.
    EXPECT_EQ(Exchange("02 07 5F 03 00 00 00 40 00"), "02 05 5F 07 00 01 00");
    EXPECT_EQ(Exchange("02 04 5F 01 AA BB"), "02 03 5F 01 02");
    EXPECT_EQ(Exchange("02 04 5F 05 00 03"), "02 03 5F 07 0E");  // wrong count: aErrSize
    EXPECT_EQ(Exchange("02 04 5F 05 00 02"), "02 03 5F 07 00");
    EXPECT_EQ(Exchange("02 03 5F 01 CC"), "02 03 5F 01 01");
    EXPECT_EQ(Exchange("02 02 5F 04"), "02 07 5F 07 00 00 00 00 CC");  // the sum restarts per piece
    EXPECT_EQ(Exchange("02 04 5F 05 00 01"), "02 03 5F 07 00");
    // The two commits lay AA BB and then CC from 0x4000 onwards, and the fourth byte, never
    // written, reads as erased 0xFF.
    EXPECT_EQ(upgrade->FlashBytes(0x4000, 4), Bytes("AA BB CC FF"));
    EXPECT_TRUE(upgrade->LoaderMemory().empty());
}

TEST_F(SimUpgradeTest, Faults) {
    SimUpgradeConfig config;
    config.startInLoader = true;
    Install(config);
    // A prepare status of 3 and a block size of 0 both show in the next prepare reply as "03 00
    // 00".
    upgrade->SetPrepareStatus(3);
    upgrade->SetBlockSize(0);
    EXPECT_EQ(Exchange("02 07 5F 03 00 00 00 00 00"), "02 05 5F 07 03 00 00");
    upgrade->SetPrepareStatus(0);
    upgrade->MiscountData(1);
    EXPECT_EQ(Exchange("02 04 5F 01 01 02"), "02 03 5F 01 01");  // not taken
    EXPECT_EQ(Exchange("02 04 5F 01 01 02"), "02 03 5F 01 02");
    // CorruptSums(1) spoils one sum: 01 + 02 = 03 is answered as 04 once, then correctly.
    upgrade->CorruptSums(1);
    EXPECT_EQ(Exchange("02 02 5F 04"), "02 07 5F 07 00 00 00 00 04");
    EXPECT_EQ(Exchange("02 02 5F 04"), "02 07 5F 07 00 00 00 00 03");
    // The lost WRITE reply still commits: the flash read below holds 01 02 at address 0.
    upgrade->LoseReplies(kUpgradeWrite, 1);
    EXPECT_EQ(Exchange("02 04 5F 05 00 02"), "");
    EXPECT_EQ(Exchange("02 02 5F 00"), "02 06 5F 00 10 00 00 00");  // other replies still come
    EXPECT_EQ(Hex(upgrade->FlashBytes(0, 2)), "01 02");
}

// The rows show each phase answering by the other phase's setting: running firmware answers as
// loaderPrepareReply says, and the loader answers as firmwarePrepareReply says.
TEST_F(SimUpgradeTest, PrepareRepliesOfEachPhaseAsConfigured) {
    const struct {
        bool inLoader;
        SimPrepareReply loader;
        SimPrepareReply firmware;
        const char* reply;
    } cases[] = {
        {false, SimPrepareReply::ZeroBlockSize, SimPrepareReply::BlockSize, "02 05 5F 07 00 00 00"},
        {false, SimPrepareReply::StatusOnly, SimPrepareReply::BlockSize, "02 03 5F 07 00"},
        {false, SimPrepareReply::BlockSize, SimPrepareReply::StatusOnly, "02 05 5F 07 00 01 00"},
        {true, SimPrepareReply::BlockSize, SimPrepareReply::ZeroBlockSize, "02 05 5F 07 00 00 00"},
        {true, SimPrepareReply::BlockSize, SimPrepareReply::StatusOnly, "02 03 5F 07 00"},
        {true, SimPrepareReply::StatusOnly, SimPrepareReply::BlockSize, "02 05 5F 07 00 01 00"},
    };
    // Install runs for every row, so no state carries from one case into the next.
    for (const auto& c : cases) {
        SimUpgradeConfig config;
        config.startInLoader = c.inLoader;
        config.loaderPrepareReply = c.loader;
        config.firmwarePrepareReply = c.firmware;
        Install(config);
        EXPECT_EQ(Exchange("02 07 5F 03 00 00 00 40 00"), c.reply);
    }
}

TEST_F(SimUpgradeTest, ByteArrayPathAndFeaturesAreAdvertised) {
    SimUpgradeConfig config;
    config.startInLoader = true;
    config.byteArrayData = true;
    config.pooledPackets = true;
    Install(config);
    // module information: option 10 of command 95 can be set
    EXPECT_EQ(Exchange("02 06 49 01 5F 0A 00 80"), "02 06 49 01 5F 0A 00 00");
    EXPECT_EQ(device.system->Value(kSysProtocolFeatures) & kPooledPacketsFeature,
              kPooledPacketsFeature);
    // Prepared at 0x10. The first 8A packet, which says more follow, gets no answer and the last
    // one does; the sum covers both: 01 + 02 + 03 = 06.
    EXPECT_EQ(Exchange("02 07 5F 03 00 00 00 00 10"), "02 05 5F 07 00 01 00");
    EXPECT_EQ(Exchange("02 06 5F 8A 20 01 02 80"), "");             // sequence 0, more follow
    EXPECT_EQ(Exchange("02 05 5F 8A 20 03 01"), "02 03 5F CA 00");  // sequence 1, last
    EXPECT_EQ(Exchange("02 02 5F 04"), "02 07 5F 07 00 00 00 00 06");
    EXPECT_EQ(Exchange("02 04 5F 05 00 03"), "02 03 5F 07 00");
    EXPECT_EQ(Hex(upgrade->FlashBytes(0x10, 3)), "01 02 03");
    // out of sequence
    EXPECT_EQ(Exchange("02 05 5F 8A 20 09 05"), "02 04 5F CA 80 18");
}

TEST_F(SimUpgradeTest, LoadAndRebootRestartTheModule) {
    SimUpgradeConfig config;
    config.answerLoad = true;
    config.loaderSerialNumber = kLoaderDefaultSerial;
    config.newFirmwareBuild = 77;
    Install(config);
    std::atomic<int> loaderStarts{0}, reboots{0};
    // The counters are atomic because the polling loops below read them while the restart handler
    // bumps them.
    upgrade->SetRestartHandler([&](SimUpgradeEvent event) {
        (event == SimUpgradeEvent::LoaderStarted ? loaderStarts : reboots)++;
    });
    EXPECT_EQ(Exchange("02 02 5F 02"), "02 02 5F 02");
    // The restart follows the reply, so the test polls up to 200 times at 5 ms each for the
    // handler to fire.
    for (int i = 0; i < 200 && loaderStarts == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(loaderStarts, 1);
    EXPECT_FALSE(device.module->IsAttached());
    EXPECT_TRUE(upgrade->InLoader());
    // In the loader the module is detached and carries loaderSerialNumber, so the host must be
    // attached again before REBOOT.
    EXPECT_EQ(device.module->Config().serialNumber, kLoaderDefaultSerial);

    device.module->Attach(host.Sink());
    EXPECT_EQ(Exchange("02 02 5F 06"), "");  // REBOOT has no reply
    for (int i = 0; i < 200 && reboots == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(reboots, 1);
    EXPECT_FALSE(upgrade->InLoader());
    EXPECT_EQ(device.module->Config().firmwareBuild, 77u);
    // Restarts counts the LOAD restart and the REBOOT restart alike.
    EXPECT_EQ(upgrade->Restarts(), 2u);
}

TEST_F(SimUpgradeTest, RebootCanBeIgnored) {
    SimUpgradeConfig config;
    config.startInLoader = true;
    config.rebootRestarts = false;
    Install(config);
    // With rebootRestarts false, REBOOT is still unanswered, but 100 ms later the module is still
    // attached and no restart has been counted.
    EXPECT_EQ(Exchange("02 02 5F 06"), "");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(device.module->IsAttached());
    EXPECT_EQ(upgrade->Restarts(), 0u);
}

}  // namespace
