// The check command's verdict on BIRD files made by the simulators' writer: every reason the
// update refuses a file on its own, the identity it reports, and its console lines.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BirdCheck.h"
#include "BirdWriter.h"
#include "CaptureDisplay.h"
#include "Process.h"

namespace {

using birdsim::BirdWriter;
using birdsim::Bytes;
using testsupport::CaptureDisplay;
using testsupport::TempDir;

// Prints as the eight hex digits 1A2B3C4D in the refusal messages and in the binding line that the
// console test expects.
constexpr uint32_t kSerial = 0x1A2B3C4D;

// Fills `size` bytes with i*7+seed, wrapping mod 256, so seed 3 gives 3, 10, 17, … and different
// seeds give different loader and firmware content.
Bytes Image(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + seed);
    return bytes;
}

// A firmware image whose first 8 little-endian words sum to zero, as valid LPC user code.
Bytes ValidVectorTable() {
    Bytes image = Image(256, 3);
    uint32_t sum = 0;
    // Sums only words 0 to 6. Word 7, at bytes 28..31, is then written with the negated sum, so
    // the eight words total zero mod 2^32.
    for (int w = 0; w < 7; ++w)
        sum += uint32_t(image[4 * w]) | uint32_t(image[4 * w + 1]) << 8 |
               uint32_t(image[4 * w + 2]) << 16 | uint32_t(image[4 * w + 3]) << 24;
    // The unsigned subtraction wraps. For example, a sum of 5 gives 0xFFFFFFFB, and 5 + 0xFFFFFFFB
    // wraps to 0.
    const uint32_t check = 0u - sum;
    for (int i = 0; i < 4; ++i) image[28 + i] = uint8_t(check >> (8 * i));
    return image;
}

// The usual file: info for kSerial and the model Beryl, one loader, one firmware block.
BirdWriter Usual() {
    // The loader and firmware images are 300 and 1500 bytes. The block-report and console tests
    // expect lengths of 304 and 1504 for them.
    BirdWriter writer;
    writer.AddInfo({101, "1.3.0", kSerial, "Beryl"})
        .AddLoader(0x10000000, Image(300, 1))
        .AddFirmware(0, Image(1500, 2));
    return writer;
}

struct CheckCase {
    const char* name;
    std::function<BirdWriter()> file;
    // Zero names no device. The "none named" case shows that this accepts a file made for a
    // serial.
    uint32_t serial;  // -d
    // Passed straight to CheckBirdFile. The cases show that it waives the serial mismatch and the
    // missing info block, but not a missing firmware block.
    bool override;
    // Expected in this exact order. An empty list is the only case in which Accepted() must be
    // true.
    std::vector<std::string> problems;
};

TEST(BirdCheck, RefusesWhatTheUpdateRefusesAndNothingElse) {
    const CheckCase cases[] = {
        {"made for the device", Usual, kSerial, false, {}},
        {"made for a serial, none named", Usual, 0, false, {}},
        {"made for another device", Usual, 0x00C0FFEE, false,
         {"it is made for serial number 1A2B3C4D, not 00C0FFEE"}},
        {"another device, overridden", Usual, 0x00C0FFEE, true, {}},
        {"generic",
         [] { return Usual().AddSerialOffsets(0x100, 0x200); }, 0x00C0FFEE, false, {}},
        {"generic, locations outside the firmware",
         [] { return Usual().AddSerialOffsets(0x10000, 0); }, 0, false,
         {"its serial-number locations lie outside its firmware"}},
        {"no loader",
         [] {
             BirdWriter w;
             w.AddInfo({101, "1.3.0", kSerial, "Beryl"}).AddFirmware(0, Image(100, 2));
             return w;
         },
         0, false, {"it has no loader block"}},
        {"no firmware, even overridden",
         [] {
             BirdWriter w;
             w.AddInfo({101, "1.3.0", kSerial, "Beryl"}).AddLoader(0, Image(100, 2));
             return w;
         },
         0, true, {"it has no firmware block"}},
        {"block count that does not match", [] { return Usual().SetReportedBlockCount(7); }, 0,
         false, {"its block list does not match its content"}},
        {"model unknown to the tool",
         [] {
             BirdWriter w;
             w.AddInfo({101, "1.3.0", kSerial, "Amethyst"})
                 .AddLoader(0, Image(100, 1))
                 .AddFirmware(0, Image(100, 2));
             return w;
         },
         0, false, {"its model Amethyst is none this tool knows"}},
        {"no info block",
         [] {
             BirdWriter w;
             w.AddLoader(0, Image(100, 1)).AddFirmware(0, Image(100, 2));
             return w;
         },
         0, false,
         {"it is neither a generic image nor made for a serial number", "it names no model"}},
        {"no info block, overridden",
         [] {
             BirdWriter w;
             w.AddLoader(0, Image(100, 1)).AddFirmware(0, Image(100, 2));
             return w;
         },
         0, true, {}},
        {"format version 0", [] { return Usual().SetFormatVersion(0); }, 0, false,
         {"it is not a BIRD file (signature or format version)"}},
    };
    // All cases write the same path, so each case overwrites the file of the one before.
    TempDir dir;
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/file.bird";
        // The case's function builds a fresh writer each time, so the chained setters on Usual()
        // never carry over between cases.
        c.file().WriteTo(path);
        const BirdCheckReport report = CheckBirdFile(path, c.serial, c.override);
        EXPECT_TRUE(report.readable);
        EXPECT_EQ(report.problems, c.problems);
        EXPECT_EQ(report.Accepted(), c.problems.empty());
    }
}

TEST(BirdCheck, ReportsContainerBlocksAndIdentity) {
    TempDir dir;
    const std::string path = dir.path() + "/101.bird";
    // Adds the serial-offset and loader-start blocks to the three usual ones, so five blocks are
    // expected, in the order they were added.
    Usual().AddSerialOffsets(0x100, 0x200).AddLoaderStart(0x20000400).SetChecksum(0xCAFEF00D).WriteTo(path);

    const BirdCheckReport r = CheckBirdFile(path, 0, false);
    EXPECT_TRUE(r.isBird);
    // Shown on the console as "format version 1.1".
    EXPECT_EQ(r.formatVersion, 0x0101u);
    EXPECT_EQ(r.checksum, 0xCAFEF00Du);
    EXPECT_EQ(r.reportedBlocks, 5u);
    EXPECT_TRUE(r.blockListMatches);
    ASSERT_EQ(r.blocks.size(), 5u);
    // In file order: info, loader, firmware, serial offsets, loader start.
    EXPECT_EQ(int(r.blocks[1].type), int(BirdFile::BLOCK_LOADER));
    EXPECT_TRUE(r.blocks[1].hasAddress);
    EXPECT_EQ(r.blocks[1].address, 0x10000000u);
    EXPECT_EQ(r.blocks[1].length, 304u);
    EXPECT_EQ(int(r.blocks[3].type), int(BirdFile::BLOCK_SERIAL_OFFSETS));
    EXPECT_FALSE(r.blocks[3].hasAddress);
    EXPECT_EQ(int(r.blocks[4].type), int(BirdFile::BLOCK_LOADER_START));
    // The info block carries no address, like the serial-offset block above.
    EXPECT_FALSE(r.blocks[0].hasAddress);
    EXPECT_EQ(r.build, 101u);
    EXPECT_EQ(r.version, "1.3.0");
    EXPECT_EQ(r.model, "Beryl");
    EXPECT_TRUE(r.generic);
    EXPECT_EQ(r.serialWordAddress, 0x100u);
    EXPECT_EQ(r.serialTextAddress, 0x200u);
    // The firmware here is Image(1500, 2) rather than ValidVectorTable(), and the test expects
    // "invalid" for it.
    EXPECT_EQ(r.vectorChecksum, "invalid");
}

TEST(BirdCheck, VectorTableShowsWhetherTheImageIsStillBoundToAFingerprint) {
    TempDir dir;
    const std::string path = dir.path() + "/f.bird";
    const auto writer = [] {
        BirdWriter w;
        w.AddInfo({5, "1.0.0", kSerial, "Beryl"}).AddLoader(0x10000000, Image(64, 1)).AddFirmware(0, ValidVectorTable());
        return w;
    };
    writer().WriteTo(path);
    EXPECT_EQ(CheckBirdFile(path, 0, false).vectorChecksum, "valid");
    // Binding the same image to a fingerprint makes the report change from valid to invalid.
    writer().BindToFingerprint(1, 2, 3, 4).WriteTo(path);
    EXPECT_EQ(CheckBirdFile(path, 0, false).vectorChecksum, "invalid");
    // No info block here, so override is passed as true. The same valid table placed at 0x8000 is
    // expected to be reported "absent".
    BirdWriter atOtherAddress;
    atOtherAddress.AddLoader(0, Image(64, 1)).AddFirmware(0x8000, ValidVectorTable());
    atOtherAddress.WriteTo(path);
    EXPECT_EQ(CheckBirdFile(path, 0, true).vectorChecksum, "absent");
}

TEST(BirdCheck, FilesThatAreNoBirdFileAtAll) {
    TempDir dir;
    const std::string junk = dir.path() + "/junk.bird";
    // A short text file. It is readable, yet it fails both the signature check and inflation, and
    // both problems are listed in that order.
    std::ofstream(junk) << "this is not firmware\n";
    const BirdCheckReport r = CheckBirdFile(junk, 0, false);
    EXPECT_TRUE(r.readable);
    EXPECT_FALSE(r.isBird);
    EXPECT_FALSE(r.inflated);
    EXPECT_EQ(r.problems, (std::vector<std::string>{
                              "it is not a BIRD file (signature or format version)",
                              "its body does not inflate"}));

    // Both a missing path and a directory produce only the single "cannot be read" problem, and
    // neither is accepted.
    for (const std::string& path : {dir.path() + "/missing.bird", dir.path()}) {
        SCOPED_TRACE(path);
        const BirdCheckReport none = CheckBirdFile(path, 0, false);
        EXPECT_FALSE(none.readable);
        EXPECT_FALSE(none.Accepted());
        EXPECT_EQ(none.problems, std::vector<std::string>{"it cannot be read"});
    }
}

TEST(BirdCheck, ConsoleLinesEndWithTheVerdict) {
    TempDir dir;
    const std::string path = dir.path() + "/101.bird";
    Usual().SetChecksum(0x11223344).WriteTo(path);
    CaptureDisplay display;
    // For an accepted file, every line goes to info, and the verdict is the last line.
    _display_bird_check(display, CheckBirdFile(path, 0, false));
    EXPECT_EQ(display.info, (std::vector<std::string>{
                                "BIRD file: " + path,
                                "    Container: BIRD, format version 1.1",
                                "    Content checksum: 0x11223344",
                                "    Blocks: 3 (the content reports 3)",
                                "      info            length 64",
                                "      loader          address 0x10000000  length 304  flags 0",
                                "      firmware        address 0x00000000  length 1504  flags 0",
                                "    Model: Beryl",
                                "    Build: 101, version: 1.3.0",
                                "    Binding: made for serial number 1A2B3C4D",
                                "    Vector table checksum: invalid",
                                "An update would accept this file",
                            }));
    // Acceptance writes nothing to the error channel.
    EXPECT_TRUE(display.errors.empty());

    CaptureDisplay refused;
    // Same file, but a different serial without override. The refusal comes as one error line that
    // joins the path and the reason with a colon.
    _display_bird_check(refused, CheckBirdFile(path, 0x00C0FFEE, false));
    EXPECT_EQ(refused.errors, std::vector<std::string>{"An update would refuse " + path +
                                                       ": it is made for serial number 1A2B3C4D, not 00C0FFEE"});
}

}  // namespace
