#pragma once
// The check command (-C -f FILE): what a BIRD file holds and whether an update would accept it,
// without a module. It reads the file with the store's BIRD reader and applies the update's own
// file checks (BirdInstallFault), so that the verdict and the update never disagree about the
// file itself; only the comparison with a connected module is left out.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BirdFile.h"
#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

// Why `bird` cannot be installed on any module, or nullptr: its block list was not read whole
// (a cut or corrupt list would install part of the image and report success), or it lacks the
// loader or the firmware (the update always starts the loader it sends). The update applies
// exactly this check before it touches a module, with -OVERRIDE too.
const char* BirdInstallFault(const BirdFile& bird);

// One block of the file as the check reports it.
struct BirdCheckBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    bool hasAddress = false;  // loader and firmware blocks carry a target address
    uint32_t address = 0;
};

// What the check found. `problems` lists every reason an update would refuse the file, in the
// order the update meets them; the file is accepted when it is empty.
struct BirdCheckReport {
    std::string path;
    bool readable = false;     // the file could be opened and read
    bool isBird = false;       // "bird" signature and a two-byte format version, both nonzero
    bool inflated = false;     // the body inflated
    uint32_t formatVersion = 0;
    uint32_t checksum = 0;       // the content's trailing word, recorded by the writer
    uint32_t reportedBlocks = 0; // the count the content states
    bool blockListMatches = false;
    std::vector<BirdCheckBlock> blocks;
    bool hasInfo = false;
    uint32_t build = 0;
    std::string version;
    uint32_t serial = 0;
    std::string model;
    bool generic = false;  // serial-number locations: any module of the model, once patched
    uint32_t serialWordAddress = 0;
    uint32_t serialTextAddress = 0;
    std::string vectorChecksum;  // "valid", "invalid" or "absent" (no firmware at address 0)
    std::vector<std::string> problems;

    bool Accepted() const { return readable && problems.empty(); }
};

// Reads and checks the BIRD file at `path`. `serial` (0: none) is the module the file is meant
// for, as -d gives it: a file made for another serial number is then refused, as the update
// refuses it. `override` (-OVERRIDE) leaves out the checks the update leaves out with it: the
// serial number and the model.
BirdCheckReport CheckBirdFile(const std::string& path, uint32_t serial, bool override);

// The block kind's name ("loader", "firmware", "serial offsets", "info", "loader start"), or
// "unknown".
const char* BirdBlockKindName(uint8_t type);

// The report as console lines: information lines, then the verdict (an error line when the
// file would be refused).
void _display_bird_check(UpdaterDisplayInterface& display, const BirdCheckReport& report);

// The report as the check command's JSON document.
nlohmann::json BirdCheckJson(const BirdCheckReport& report);

// The check command's error line when -C is given no file.
inline constexpr const char* kCheckNeedsFile =
    "Error must supply a BIRD file (-f) for the Check command";

// The check command on the console: the file given with -f, for the device given with -d (if
// any), with -OVERRIDE. Status 0 only when an update would accept the file; 1 after the error
// line and the short usage when no file is given.
int RunCheckCommand(UpdaterDisplayInterface& display, const Parameters& p);
