#pragma once
// Command line of lpc-rom-sim:
//   --flash FILE                 at the end, FILE receives the whole 512 KiB flash
//   --initial-flash FILE         the flash starts with FILE's bytes at address 0 (else erased)
//   --uid W0,W1,W2,W3            the unique device serial number the N command answers
//                                (numbers in C notation: 0x... hex, else decimal)
//   --part-id N                  the part identifier of J (default 0x26013F37)
//   --boot-version MAJOR.MINOR   the boot code version of K (default 4.1)
//   --pace                       bytes take the time of a real UART at the host's rate
//   --silent                     never answers
//   --resend N                   the next N RAM-write checksums are answered RESEND
//   --hang-up-after-lines N      hangs the line up after N uuencoded data lines received
//   --hang-up-after-writes N     hangs the line up after N RAM writes completed

#include <optional>
#include <string>
#include <vector>

#include "LpcIspRom.h"

namespace sim::lpc {

struct LpcSimOptions {
    LpcIspConfig rom;
    bool pace = false;
    std::string flashPath;
};

// Parses the arguments after the program name; on failure nothing, with `error` set.
std::optional<LpcSimOptions> ParseLpcSimOptions(const std::vector<std::string>& args,
                                                std::string& error);

// The usage text, ending with a line feed.
const char* LpcSimUsage();

}  // namespace sim::lpc
