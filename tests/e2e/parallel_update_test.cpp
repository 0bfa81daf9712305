// Several modules updated at once, one Updater per module, as a lab updates a rack of them: on
// the emulated USB bus (usb-sim) and over TCP/IP (each module behind a veth pair of its own).
// Every process must end with 0, every module's flash must hold exactly its own image, and a
// discovery afterwards must list every module on its new build. And an update goes through
// while another program keeps discovering, which lists the updating module as busy, never as
// broken.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "PatternImages.h"

using e2e::FarSim;
using e2e::kBinDir;
using e2e::Lines;
using testsupport::Pattern;
using testsupport::PrivateNetwork;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteBerylBird;

namespace {

using Strings = std::vector<std::string>;

// Loopback, where nobody listens: an update from a given file asks no server.
const std::string kNoServer = "http://127.0.0.1:1/cgi/u";
constexpr unsigned kLoaderAddress = 0x10000000;
const std::string kBusy = "[Error (25): Is someone else connected to this device?]";
const std::string kOldBuild = "Beryl          2.11.1 (1041)";
const std::string kNewBuild = "Beryl          2.11.2 (1042)";

std::string SerialOf(int k) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", 0x10000001u + unsigned(k));
    return text;
}

// One module's own BIRD file (its serial number, model Beryl, build 1042) and what it holds.
struct Image {
    std::string serial;
    std::string loader;
    std::string firmware;
    std::string file;
};

Image WriteImage(int k, const std::string& dir, size_t firmwareSize) {
    Image image{SerialOf(k), Pattern(300, 2 * k + 1), Pattern(firmwareSize, 2 * k + 2),
                dir + "/" + SerialOf(k) + ".bird"};
    // Patterns per module and per part, so that an image landing in another module shows.
    const ProcessResult r = WriteBerylBird(kBinDir, dir, image.serial, image.loader,
                                           image.firmware, kLoaderAddress, image.file);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return image;
}

std::string Quoted(const Strings& argv) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "'" : " '") + a + "'";
    return line;
}

// The lines of a discovery's output that name `serial`.
Strings LinesOf(const std::string& out, const std::string& serial) {
    Strings found;
    for (const std::string& line : Lines(out))
        if (line.find(serial) != std::string::npos) found.push_back(line);
    return found;
}

class ParallelUpdates : public ::testing::Test {
  protected:
    Strings Updater(Strings args) const {
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-i", store_.path(), "-u", kNoServer});
        return args;
    }
    Strings Update(const Image& image) const {
        return Updater({"-U", "-d", image.serial, "-f", image.file});
    }
    std::string FlashPath(const Image& image) const {
        return scratch_.path() + "/flash-" + image.serial;
    }
    std::string Result(const std::string& name) const { return scratch_.path() + "/" + name; }

    // A script that starts every command at once, each with its output in <k>.out and <k>.err
    // and its exit status in <k>.status, waits for all of them and then runs `after`.
    std::string Together(const std::vector<Strings>& commands, const Strings& after) const {
        std::string script;
        for (size_t k = 0; k < commands.size(); ++k) {
            const std::string name = Result(std::to_string(k));
            script += "( " + Quoted(commands[k]) + " > '" + name + ".out' 2> '" + name +
                      ".err'; echo $? > '" + name + ".status' ) & ";
        }
        // A module that just rebooted is off its link for a moment, as a real one is.
        return script + "wait; sleep 1; " + Quoted(after);
    }

    // Every update ended with 0 and its module holds exactly its own image.
    void ExpectEachUpdated(const std::vector<Image>& images) const {
        for (size_t k = 0; k < images.size(); ++k) {
            const std::string name = Result(std::to_string(k));
            EXPECT_EQ(ReadFile(name + ".status"), "0\n")
                << images[k].serial << ":\n"
                << ReadFile(name + ".out") << ReadFile(name + ".err");
            EXPECT_NE(ReadFile(name + ".out").find("Update time: "), std::string::npos);
            EXPECT_TRUE(ReadFile(FlashPath(images[k])) == images[k].firmware)
                << images[k].serial << " does not hold its own image";
        }
    }

    TempDir store_;  // one store for all, as on the lab's computer
    TempDir scratch_;
};

// --- On the emulated USB bus --------------------------------------------------------------------

class ParallelUsbUpdates : public ParallelUpdates, public ::testing::WithParamInterface<int> {};

TEST_P(ParallelUsbUpdates, EveryModuleGetsItsOwnImage) {
    std::vector<Image> images;
    Strings bus = {kBinDir + "/usb-sim"};
    std::vector<Strings> updates;
    for (int k = 0; k < GetParam(); ++k) {
        images.push_back(WriteImage(k, scratch_.path(), 1500));
        const std::string& serial = images.back().serial;
        bus.insert(bus.end(), {"--module", serial + ":4", "--firmware", serial + ":2.11.1:1041",
                               "--upgrade-to", serial + ":2.11.2:1042", "--flash",
                               serial + ":" + FlashPath(images.back())});
        updates.push_back(Update(images.back()));
    }
    bus.insert(bus.end(), {"--", "/bin/sh", "-c", Together(updates, Updater({"-D", "-t", "USB"}))});

    ProcessResult r = RunProcess(bus, {{"HOME", store_.path()}}, std::chrono::seconds(120));

    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ExpectEachUpdated(images);
    for (const Image& image : images)
        EXPECT_EQ(LinesOf(r.out, image.serial),
                  Strings{"    " + image.serial + "  02       02      " + kNewBuild})
            << r.out;
}

INSTANTIATE_TEST_SUITE_P(Modules, ParallelUsbUpdates, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param); });

// The update holds its module; a discovery that comes by meanwhile finds the module taken and
// lists it so, and leaves it alone. While the module restarts it may also be found off the bus,
// or (between the restart and the update's reconnection) free with the build it runs.
TEST_F(ParallelUpdates, UsbUpdateGoesOnWhileAnotherProgramKeepsDiscovering) {
    const Image image = WriteImage(0, scratch_.path(), 4096);
    const std::string discovery = Quoted(Updater({"-D", "-t", "USB"}));
    // In the scratch folder: the update's results in update.*, the n-th discovery's in dn.*.
    // Discoveries start once the update holds the module and go on until it ends. Each one is
    // started the way the update was, so that both programs hold the same descriptors, as two
    // runs from one terminal do.
    const std::string script =
        "cd '" + scratch_.path() + "' || exit 1; ( " + Quoted(Update(image)) +
        " > update.out 2> update.err; echo $? > update.status ) & "
        "until grep -q '^Transferring loader' update.out || [ -e update.status ]; do sleep 0.02; "
        "done; n=0; while [ ! -e update.status ]; do ( " +
        discovery + " > d$n.out 2>&1; echo $? > d$n.status ) & wait $!; n=$((n+1)); sleep 0.1; " +
        "done; wait; echo $n";
    ProcessResult r = RunProcess(
        {kBinDir + "/usb-sim", "--module", image.serial + ":4", "--firmware",
         image.serial + ":2.11.1:1041", "--upgrade-to", image.serial + ":2.11.2:1042", "--flash",
         image.serial + ":" + FlashPath(image), "--", "/bin/sh", "-c", script},
        {{"HOME", store_.path()}}, std::chrono::seconds(120));

    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadFile(Result("update.status")), "0\n")
        << ReadFile(Result("update.out")) << ReadFile(Result("update.err"));
    EXPECT_TRUE(ReadFile(FlashPath(image)) == image.firmware);
    const int discoveries = std::stoi(r.out);
    ASSERT_GT(discoveries, 0);
    int busy = 0;
    for (int n = 0; n < discoveries; ++n) {
        const std::string out = ReadFile(Result("d" + std::to_string(n) + ".out"));
        EXPECT_EQ(ReadFile(Result("d" + std::to_string(n) + ".status")), "0\n") << out;
        const Strings lines = LinesOf(out, image.serial);
        if (lines.empty()) {
            EXPECT_NE(out.find("    No devices found."), std::string::npos) << out;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << out;
        const std::string listed = lines[0].substr(std::string("    ").size() + 10);
        EXPECT_TRUE(listed == kBusy || listed == "02       02      " + kOldBuild ||
                    listed == "02       02      " + kNewBuild)
            << lines[0];
        busy += listed == kBusy;
    }
    EXPECT_GT(busy, 0) << "no discovery found the module taken, out of " << discoveries;
}

// --- Over TCP/IP --------------------------------------------------------------------------------

TEST_F(ParallelUpdates, FourModulesOverTcpEachBehindItsOwnLink) {
    const std::string why = PrivateNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    PrivateNetwork net;
    std::vector<Image> images;
    std::vector<std::unique_ptr<FarSim>> modules;
    std::vector<Strings> updates;
    for (int k = 0; k < 4; ++k) {
        const int side = net.AddFarSide();
        images.push_back(WriteImage(k, scratch_.path(), 16 * 1024));
        const std::string& serial = images.back().serial;
        modules.push_back(std::make_unique<FarSim>(
            net,
            Strings{"--serial", serial, "--model", "4", "--version", "2.11.1", "--build", "1041",
                    "--upgrade-to", "2.11.2:1042", "--flash", FlashPath(images.back())},
            side));
        updates.push_back(Update(images.back()));
    }

    ProcessResult r = RunProcess({"/bin/sh", "-c", Together(updates, Updater({"-D", "-t", "TCP"}))},
                                 {{"HOME", store_.path()}}, std::chrono::seconds(120));

    for (auto& module : modules) EXPECT_TRUE(module->Stop());  // writes its flash
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    ExpectEachUpdated(images);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(LinesOf(r.out, images[k].serial),
                  Strings{"    " + images[k].serial + "  02       02      " + kNewBuild + " [" +
                          PrivateNetwork::FarAddress(k) + "]"})
            << r.out;
}

}  // namespace
