/*
 * Turns the argument list into LpcSimOptions: the ROM's configuration, the pacing flag and the
 * path to save the flash to. --pace and --silent take no value; every other option consumes the
 * next argument. The first missing, bad or unknown value stops parsing with a message in error;
 * repeating an option overwrites the earlier value.
 */
#include "LpcSimOptions.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "SimNumbers.h"

namespace sim::lpc {

namespace {

// "MAJOR.MINOR", each 0..255.
bool sVersion(const std::string& text, uint8_t* major, uint8_t* minor) {
    // Splits at the first dot; text without a dot fails, and each side must be a whole number up
    // to 255, so "4.1" gives 4 and 1.
    const size_t dot = text.find('.');
    uint64_t a = 0, b = 0;
    if (dot == std::string::npos || !ParseWholeNumber(text.substr(0, dot), 0, 255, &a) ||
        !ParseWholeNumber(text.substr(dot + 1), 0, 255, &b))
        return false;
    *major = static_cast<uint8_t>(a);
    *minor = static_cast<uint8_t>(b);
    return true;
}

}  // namespace

const char* LpcSimUsage() {
    return "usage: lpc-rom-sim [--flash FILE] [--initial-flash FILE] [--uid W0,W1,W2,W3]\n"
           "                   [--part-id N] [--boot-version MAJOR.MINOR] [--pace] [--silent]\n"
           "                   [--resend N] [--hang-up-after-lines N] [--hang-up-after-writes N]\n"
           "                   [--babble-after-sync TEXT|nul]\n";
}

std::optional<LpcSimOptions> ParseLpcSimOptions(const std::vector<std::string>& args,
                                                std::string& error) {
    LpcSimOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--pace") {
            options.pace = true;
            continue;
        }
        if (name == "--silent") {
            options.rom.silent = true;
            continue;
        }
        // A last argument that is not a flag: starting with "--" it is reported as needing a
        // value, so ["--flash"] gives "--flash needs a value", while ["foo"] gives unknown option
        // "foo".
        if (i + 1 >= args.size()) {
            error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown option \"" + name + "\"";
            return std::nullopt;
        }
        // The next argument is taken as the value even if it looks like an option: "--flash
        // --pace" saves to a file named "--pace".
        const std::string& value = args[++i];
        uint64_t number = 0;
        if (name == "--flash") {
            options.flashPath = value;
        } else if (name == "--initial-flash") {
            // Reads the whole file; a file that cannot be opened leaves the stream failed without
            // end-of-file, which the check below reports.
            std::ifstream in(value, std::ios::binary);
            options.rom.initialFlash.assign(std::istreambuf_iterator<char>(in), {});
            if (!in.good() && !in.eof()) {
                error = "cannot read " + value;
                return std::nullopt;
            }
            // Shorter images are accepted; only one over the flash size is refused.
            if (options.rom.initialFlash.size() > kFlashSize) {
                error = value + " is larger than the flash";
                return std::nullopt;
            }
        } else if (name == "--babble-after-sync") {
            if (value.empty()) {
                error = "--babble-after-sync needs a text, got \"\"";
                return std::nullopt;
            }
            // "nul" stands for a single zero byte, since a C argument string cannot hold one.
            options.rom.babbleAfterSync = value == "nul" ? std::string(1, '\0') : value;
        } else if (name == "--uid") {
            if (!ParseFourWords(value, &options.rom.uid)) {
                error = "--uid needs four 32-bit numbers separated by commas, got \"" + value + "\"";
                return std::nullopt;
            }
        } else if (name == "--part-id") {
            if (!ParseWholeNumber(value, 0, 0xFFFFFFFF, &number)) {
                error = "--part-id needs a 32-bit number, got \"" + value + "\"";
                return std::nullopt;
            }
            options.rom.partId = static_cast<uint32_t>(number);
        } else if (name == "--boot-version") {
            if (!sVersion(value, &options.rom.bootMajor, &options.rom.bootMinor)) {
                error = "--boot-version needs MAJOR.MINOR, got \"" + value + "\"";
                return std::nullopt;
            }
        } else if (name == "--resend" || name == "--hang-up-after-lines" ||
                   name == "--hang-up-after-writes") {
            if (!ParseWholeNumber(value, 0, 1000000, &number)) {
                error = name + " needs a count, got \"" + value + "\"";
                return std::nullopt;
            }
            // The range checked above, 0 to 1000000, fits an int.
            const int count = static_cast<int>(number);
            if (name == "--resend") options.rom.resends = count;
            else if (name == "--hang-up-after-lines") options.rom.hangUpAfterLines = count;
            else options.rom.hangUpAfterWrites = count;
        } else {
            error = "unknown option \"" + name + "\"";
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace sim::lpc
