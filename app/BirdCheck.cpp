/*
 * Checks a BIRD file without a module. CheckBirdFile checks that the file can be read, verifies
 * the signature and inflates the body with BirdFile. It then copies the content into a
 * BirdCheckReport and appends each reason an update would refuse the file to the report's
 * problems. The report feeds the console printer or the JSON builder, and both show the content
 * only when the file was read and inflated. RunCheckCommand runs the console path and turns the
 * verdict into the exit status.
 */
#include "BirdCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Listings.h"
#include "PrintableText.h"
#include "aDefs.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
// The serial number patched into a generic image to see whether its locations lie inside its
// firmware, when the check is not told the module's.
constexpr uint32_t kProbeSerial = 0xFFFFFFFF;
// The vector checksum sums eight little-endian words after the block's first 4 bytes, so a
// firmware block needs at least 36 bytes to be checked.
constexpr uint32_t kVectorWords = 8;

// Prints eight zero-padded uppercase hex digits for any 32-bit value: 0x1A2B gives "00001A2B". The
// 16-byte buffer holds the 8 digits and the terminator.
std::string sHex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// True only for an existing regular file that this process may read, so a directory fails S_ISREG
// and a missing path fails stat.
bool sIsReadableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// Bytes 00 00 01 02 give 258.
uint32_t sBigEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Whether the first 8 words of a firmware image at address 0 sum to zero, as the boot ROM of an
// LPC part demands of valid user code. An image still bound to a chip's fingerprint fails it.
std::string sVectorChecksum(const BirdFile& bird) {
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        // Only the first firmware block at address 0 that is long enough is checked. The sum wraps
        // modulo 2^32, so words 0xFFFFFFFF and 1 with six zero words sum to 0 and read as valid.
        if (block.address != 0 || block.length < 4 + 4 * kVectorWords) continue;
        uint32_t sum = 0;
        for (uint32_t w = 0; w < kVectorWords; ++w) {
            const uint8_t* word = block.data + 4 + 4 * w;
            sum += uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 |
                   uint32_t(word[3]) << 24;
        }
        return sum == 0 ? "valid" : "invalid";
    }
    return "absent";
}

// True when some model this tool knows would pass the update's model check with `bird`.
bool sModelIsKnown(const BirdFile& bird) {
    // Tries each model number from 0 to 255 and skips names that are "Unknown". The first name
    // that the file's own model check accepts ends the search.
    for (uint32_t model = 0; model <= UINT8_MAX; ++model) {
        const std::string name = aDefs_GetModelName(model);
        if (name != "Unknown" && bird.ValidateModel(name.c_str())) return true;
    }
    return false;
}

void sReadContent(const BirdFile& bird, BirdCheckReport& r) {
    r.checksum = bird.checksum;
    // The content's first word, read big-endian, is its stated block count; content shorter than 4
    // bytes reports 0.
    r.reportedBlocks = bird.dataSize >= 4 ? sBigEndian32(bird.data.get()) : 0;
    r.blockListMatches = bird.scanMatched;
    for (const BirdBlock& block : bird.blocks) {
        // Only loader and firmware blocks get hasAddress, so the display and the JSON show an
        // address for those alone.
        const bool image = block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
        r.blocks.push_back({block.type, block.flags, block.length, image, block.address});
    }
    r.hasInfo = bird.HasInfo();
    r.build = bird.GetBuild();
    r.version = bird.GetVersion();
    r.serial = bird.GetSerialNumber();
    r.model = bird.GetModel();
    r.generic = bird.hasSerialOffsets;
    r.serialWordAddress = bird.serialNumberOffset;
    r.serialTextAddress = bird.descriptorOffset;
    r.vectorChecksum = sVectorChecksum(bird);
}

// The checks the update makes against the module (-OVERRIDE skips them), as far as a file alone
// can answer them.
void sCheckIdentity(const BirdFile& bird, uint32_t serial, BirdCheckReport& r) {
    // A generic image is bound to no serial number, so the serial checks apply only to bound
    // images. Serial 0 in the info means the file is neither kind, and a requested nonzero serial
    // must pass the file's ValidateSerialNumber.
    if (!r.generic) {
        if (r.serial == 0)
            r.problems.push_back("it is neither a generic image nor made for a serial number");
        else if (serial != 0 && !bird.ValidateSerialNumber(serial))
            r.problems.push_back("it is made for serial number " + sHex8(r.serial) + ", not " +
                                 sHex8(serial));
    }
    // The model check runs for generic and bound images alike. An empty model is reported without
    // searching the model numbers.
    if (r.model.empty())
        r.problems.push_back("it names no model");
    else if (!sModelIsKnown(bird))
        r.problems.push_back("its model " + _printable(r.model) + " is none this tool knows");
}

}  // namespace

const char* BirdInstallFault(const BirdFile& bird) {
    // Only the first failing check is returned, so a file that lacks both the loader and the
    // firmware reports only the missing loader.
    if (!bird.scanMatched) return "its block list does not match its content";
    if (bird.FindBlocks(BirdFile::BLOCK_LOADER).empty()) return "it has no loader block";
    if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return "it has no firmware block";
    return nullptr;
}

const char* BirdBlockKindName(uint8_t type) {
    switch (type) {
        case BirdFile::BLOCK_LOADER: return "loader";
        case BirdFile::BLOCK_FIRMWARE: return "firmware";
        case BirdFile::BLOCK_SERIAL_OFFSETS: return "serial offsets";
        case BirdFile::BLOCK_INFO: return "info";
        case BirdFile::BLOCK_LOADER_START: return "loader start";
        default: return "unknown";
    }
}

// Problems are appended in the order the checks run. An unreadable file or a body that does not
// inflate returns at once with the fields filled so far. A bad signature is only recorded, and the
// load is still tried.
BirdCheckReport CheckBirdFile(const std::string& path, uint32_t serial, bool override) {
    BirdCheckReport r;
    r.path = path;
    r.readable = sIsReadableFile(path);
    if (!r.readable) {
        r.problems.push_back("it cannot be read");
        return r;
    }
    // The store takes only files with the signature; a download is refused without it.
    r.isBird = BirdFile::VerifyFile(path);
    if (!r.isBird) r.problems.push_back("it is not a BIRD file (signature or format version)");
    BirdFile bird;
    bird.path = path;
    r.inflated = bird.Load();
    r.formatVersion = bird.version;
    if (!r.inflated) {
        r.problems.push_back("its body does not inflate");
        return r;
    }
    sReadContent(bird, r);
    if (const char* fault = BirdInstallFault(bird)) r.problems.push_back(fault);
    // Patched in this copy only, as the update patches its copy in memory.
    if (r.generic && !bird.ReplaceSerialNumber(serial != 0 ? serial : kProbeSerial))
        r.problems.push_back("its serial-number locations lie outside its firmware");
    // With override the serial and model checks are skipped, but the install fault check and the
    // serial-location patch above still run.
    if (!override) sCheckIdentity(bird, serial, r);
    return r;
}

void _display_bird_check(UpdaterDisplayInterface& display, const BirdCheckReport& r) {
    const std::string path = _printable(r.path);
    display.message(INFO, "BIRD file: %s", path.c_str());
    if (r.readable && r.inflated) {
        // The high byte is the major number and the low byte the minor: 0x0102 prints as 1.2.
        display.message(INFO, "    Container: BIRD, format version %u.%u", r.formatVersion >> 8,
                        r.formatVersion & 0xFF);
        display.message(INFO, "    Content checksum: 0x%08X", r.checksum);
        display.message(INFO, "    Blocks: %zu (the content reports %u)", r.blocks.size(),
                        r.reportedBlocks);
        for (const BirdCheckBlock& b : r.blocks) {
            if (b.hasAddress)
                display.message(INFO, "      %-15s address 0x%08X  length %u  flags %u",
                                BirdBlockKindName(b.type), b.address, b.length, b.flags);
            else
                display.message(INFO, "      %-15s length %u", BirdBlockKindName(b.type), b.length);
        }
        display.message(INFO, "    Model: %s", r.model.empty() ? "(none)" : _printable(r.model).c_str());
        display.message(INFO, "    Build: %u, version: %s", r.build,
                        r.version.empty() ? "(none)" : _printable(r.version).c_str());
        if (r.generic)
            display.message(INFO,
                            "    Binding: generic image, serial number written at 0x%08X and "
                            "as text at 0x%08X (0: none)",
                            r.serialWordAddress, r.serialTextAddress);
        else
            display.message(INFO, "    Binding: made for serial number %08X", r.serial);
        display.message(INFO, "    Vector table checksum: %s", r.vectorChecksum.c_str());
    }
    // Accepted needs a readable file and an empty problem list. Otherwise each problem gets its
    // own error line after the information lines.
    if (r.Accepted()) {
        display.message(INFO, "An update would accept this file");
        return;
    }
    for (const std::string& problem : r.problems)
        display.message(ERROR, "An update would refuse %s: %s", path.c_str(), problem.c_str());
}

nlohmann::json BirdCheckJson(const BirdCheckReport& r) {
    using nlohmann::json;
    json doc = {{"command", "check"},       {"file", r.path},         {"accepted", r.Accepted()},
                {"problems", r.problems},   {"readable", r.readable}, {"bird_signature", r.isBird},
                {"inflated", r.inflated}};
    // For an unreadable or uninflated file only the verdict fields are present; the content keys
    // are absent, not null.
    if (!r.readable || !r.inflated) return doc;
    json blocks = json::array();
    for (const BirdCheckBlock& b : r.blocks) {
        json block = {{"type", b.type}, {"kind", BirdBlockKindName(b.type)}, {"flags", b.flags},
                      {"length", b.length}};
        block["address"] = b.hasAddress ? json(b.address) : json(nullptr);
        blocks.push_back(block);
    }
    doc["format_version"] = r.formatVersion;
    doc["checksum"] = r.checksum;
    doc["reported_block_count"] = r.reportedBlocks;
    doc["block_list_matches"] = r.blockListMatches;
    doc["blocks"] = blocks;
    // The info fields are null when the file has no info block. serial_number is also null for a
    // generic image, and serial_locations is null unless the image is generic.
    doc["model"] = r.hasInfo ? json(r.model) : json(nullptr);
    doc["build"] = r.hasInfo ? json(r.build) : json(nullptr);
    doc["version"] = r.hasInfo ? json(r.version) : json(nullptr);
    doc["serial_number"] = r.hasInfo && !r.generic ? json(sHex8(r.serial)) : json(nullptr);
    doc["serial_locations"] = r.generic ? json{{"serial_word", r.serialWordAddress},
                                               {"serial_text", r.serialTextAddress}}
                                        : json(nullptr);
    doc["binding"] = r.generic ? "generic" : "serial";
    doc["vector_checksum"] = r.vectorChecksum;
    return doc;
}

// Without -f it prints the error and the short usage and returns 1. Otherwise it returns 0 only
// when the report is accepted.
int RunCheckCommand(UpdaterDisplayInterface& display, const Parameters& p) {
    if (p.bird_file.empty()) {
        display.message(ERROR, "%s", kCheckNeedsFile);
        _display_usage(false, false);
        return 1;
    }
    const BirdCheckReport report = CheckBirdFile(p.bird_file, p.serial_number, p.override);
    _display_bird_check(display, report);
    return report.Accepted() ? 0 : 1;
}
