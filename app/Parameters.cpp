/*
 * Turns the command line into a Parameters record. _get_params resets the record, then for each
 * argument that starts with a dash finds its row in g_rgOptions through _match_option, which
 * accepts the exact name or else a unique abbreviation with the same number of dashes. It takes
 * the option's value after '=' or from the next argument, and hands it to sApplyCommand for rows
 * with id 1 or sApplyParameter for rows with id 2; a row with id 0 asks for help and ends the
 * parsing at once. Numbers are read by sConvert, which accepts digits only and returns 0 for
 * anything else. A rejected value is reported on the display and makes the result 1.
 */
#include "Parameters.h"

#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "NXPSerialClass.h"
#include "UpdateServerRequest.h"
#include "aDirectory.h"

const char* const kDefaultServerHost = kDefaultUpdateServerHost;
const char* const kDefaultServerUrl = kDefaultUpdateServerUrl;

// Each row is {id, text, argument}: id 1 is a command, 2 a parameter, 0 help, and -1 ends the
// table; argument 1 means the option takes a value. The row with id -1 must stay last, since
// _match_option stops there.
const OptionRow g_rgOptions[] = {
    {1, "-B", 0},  {1, "-L", 0},  {1, "-D", 0},  {1, "-G", 0},         {1, "-I", 0},
    {1, "-U", 0},  {1, "-OVERRIDE", 0},          {1, "-N", 0},         {1, "-Y", 0},
    {1, "-C", 0},  {1, "-J", 0},  {0, "-h", 0},  {0, "-H", 0},         {2, "-n", 0},
    {2, "-X", 1},  {2, "-Z", 1},  {2, "-m", 1},  {2, "-i", 1},         {2, "-b", 1},
    {2, "-d", 1},  {2, "-t", 1},  {2, "-f", 1},  {2, "-r", 1},         {2, "-s", 1},
    {2, "-o", 1},  {2, "-e", 0},  {2, "-l", 1},  {2, "-k", 1},         {2, "-u", 1},
    {0, "--help", 0},
    // Added after the first thirty rows: they change what is printed, never what is done.
    {2, "--version", 0}, {2, "-v", 0}, {2, "-q", 0}, {2, "--json", 0},
    {-1, nullptr, 0},
};

namespace {

struct CommandBit {
    const char* text;
    uint32_t bit;
};

// Commands that only set a bit in Parameters::commands. "-OVERRIDE" and "-Y" are handled before
// this table is searched.
const CommandBit kCommandBits[] = {
    {"-B", CMD_LIST_BUILDS}, {"-L", CMD_LIST_LOCAL_BUILDS}, {"-D", CMD_DISCOVER},
    {"-G", CMD_GET},         {"-I", CMD_INFO},              {"-U", CMD_UPDATE},
    {"-N", CMD_FINGERPRINT}, {"-C", CMD_CHECK},             {"-J", CMD_JWT},
};

size_t sLeadingDashes(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-') ++n;
    return n;
}

uint32_t sConvert(const char* text, const char** end, const char* digits, uint32_t base) {
    // A null text or end gives 0, and end is left as it was.
    if (!end || !text) return 0;
    uint32_t value = 0;
    const char* p = text;
    for (; *p; ++p) {
        const char* hit = strchr(digits, *p);
        // Any other character returns 0 before *end is set, while an empty text sets *end and
        // returns 0; whether *end was set therefore tells whether every character was a digit.
        if (!hit) return 0;
        // For example, "1a" in base 16 gives 1*16 + 10 = 26, because 'a' sits at index 16 in the
        // digit string.
        uint32_t digit = static_cast<uint32_t>(hit - digits);
        if (digit >= 16) digit -= 6;  // lower-case hexadecimal letters follow the upper-case ones
        value = value * base + digit;  // wraps: only the low 32 bits are kept
    }
    *end = p;
    return value;
}

bool sStartsWith(const std::string& text, const char* prefix) {
    // compare takes at most the characters the text has, so a text shorter than the prefix never
    // matches.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// -d and -r: an optional 0x prefix, then hexadecimal digits only, and never 0.
bool sSerialArg(UpdaterDisplayInterface& display, std::string value, bool router, uint32_t& out) {
    // Only one prefix is removed, so "0x1A" reads as 26 and "0x0x1A" is refused.
    if (sStartsWith(value, "0x") || sStartsWith(value, "0X")) {
        value.erase(0, 2);
        Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                       : "Discarding '0x' serial number prefix\n");
    }
    const char* end = nullptr;
    out = _get_hex_arg(value.c_str(), &end);
    // 0 is refused; sConvert returns it both for the number zero and for text with a
    // non-hexadecimal character, such as "12G4".
    if (out != 0) return true;
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    router ? "Invalid router serial number obtained from argument [%s]"
                           : "Invalid serial number obtained from argument [%s]",
                    value.c_str());
    return false;
}

// -o: exactly one of the rates the serial recovery offers. Any other text (not a number, 0, a
// rate between or beyond them, a number too long for 32 bits) is refused and named, instead of
// running silently at some other rate.
bool sBaudArg(UpdaterDisplayInterface& display, const std::string& value, uint32_t& out) {
    const char* end = nullptr;
    // Texts longer than nine characters are not converted, since ten decimal digits can exceed 32
    // bits and sConvert would wrap; nine digits stay below 4294967296.
    const uint32_t rate = value.size() <= 9 ? _get_int_arg(value.c_str(), &end) : 0;
    for (uint32_t offered : NXPSerialClass::BAUD_RATES) {
        // end stays null when a character was not a digit, so such text matches no rate.
        if (end && rate == offered) {
            out = rate;
            return true;
        }
    }
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Invalid baud rate [%s]: must be one of 2400, 4800, 9600, 19200, 38400, 57600, "
                    "115200, 230400",
                    value.c_str());
    return false;
}

bool sTransportArg(UpdaterDisplayInterface& display, const std::string& value, Parameters& p) {
    p.transport_given = true;
    // Matching is by prefix, so "TCP" and "TCPIP" both select TCP/IP. transport_given is set even
    // when the name is refused.
    if (sStartsWith(value, "USB")) {
        p.transport = TRANSPORT_USB;
    } else if (sStartsWith(value, "TCP")) {
        p.transport = TRANSPORT_TCPIP;
    } else if (sStartsWith(value, "RECOVER")) {
        p.transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, "
                        "RECOVER",
                        value.c_str());
        p.transport = TRANSPORT_INVALID;
        return false;
    }
    return true;
}

void sDebugMaskArg(UpdaterDisplayInterface& display, const OptionRow& row,
                   const std::string& value, Parameters& p) {
    p.debug_mask_given = true;
    // A 0x prefix selects base 16, which strtoul accepts together with the prefix; otherwise base
    // 10 is used, so "0x30" and "48" give the same mask.
    const int base = (sStartsWith(value, "0x") || sStartsWith(value, "0X")) ? 16 : 10;
    char* rest = nullptr;
    p.debug_mask = static_cast<uint32_t>(strtoul(value.c_str(), &rest, base));
    // Characters left after the number are reported, and the packages are not activated.
    if (rest && *rest) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        row.text, rest);
        return;
    }
    // The mask takes effect at once, for the debug output of the options and steps that follow.
    Log::ActivatePackage(p.debug_mask);
}

// Applies one recognised option; false when its value was rejected.
bool sApplyCommand(UpdaterDisplayInterface& display, const OptionRow& row, Parameters& p) {
    // -OVERRIDE sets a flag instead of a command bit.
    if (strcmp(row.text, "-OVERRIDE") == 0) {
        p.override = true;
        return true;
    }
    // -Y is in the table but is refused here, which makes the whole parse return 1.
    if (strcmp(row.text, "-Y") == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", row.text);
        return false;
    }
    for (const CommandBit& c : kCommandBits)
        if (strcmp(row.text, c.text) == 0) p.commands.Set(c.bit);
    return true;
}

bool sApplyParameter(UpdaterDisplayInterface& display, const OptionRow& row,
                     const std::string& value, Parameters& p) {
    // --json and --version are matched by name first, because their second character is a dash and
    // the switch on row.text[1] cannot tell them apart.
    if (strcmp(row.text, "--json") == 0) {
        p.json_output = true;
        return true;
    }
    if (strcmp(row.text, "--version") == 0) {
        p.version_requested = true;
        return true;
    }
    // For single-dash rows, the letter after the dash picks the handler; "-v" and "-q" are reached
    // this way too.
    const char option = row.text[1];
    const char* end = nullptr;
    switch (option) {
        case 'd': return sSerialArg(display, value, false, p.serial_number);
        case 'r': return sSerialArg(display, value, true, p.router_serial_number);
        // The build is kept as decimal text; anything other than digits reads as 0, so "abc"
        // becomes "0".
        case 'b': p.build = std::to_string(_get_int_arg(value.c_str(), &end)); return true;
        case 'o': return sBaudArg(display, value, p.baud_rate);
        case 't': return sTransportArg(display, value, p);
        case 'X': sDebugMaskArg(display, row, value, p); return true;
        // Only a value starting with '1' or "true" turns the option on; "yes", for example, turns
        // it off.
        case 'm': p.uei_bytes = value[0] == '1' || sStartsWith(value, "true"); return true;
        // -Z takes a value but never looks at it; the option only sets its command bit.
        case 'Z': p.commands.Set(CMD_Z); return true;
        case 'e': p.echo = true; return true;
        case 'n': p.flag_n = true; return true;
        case 'f': p.bird_file = value; return true;
        case 'i': p.directory = value; return true;
        case 'k': p.log_file = value; return true;
        case 'l': p.log_message = value; return true;
        case 's': p.serial_port = value; return true;
        case 'u': p.server_url = value; return true;
        // Each -v raises the level by one and activates that level's packages, so -v -v activates
        // level 1 and then level 2; past the last level nothing more is added.
        case 'v': Log::ActivatePackage(_verbosity_packages(++p.verbosity)); return true;
        case 'q': p.quiet = true; return true;
        default: return true;
    }
}

std::string sProgramName(const char* argv0) {
    if (!argv0) return {};
    std::string name(argv0);
    // Both kinds of separator are looked for, so "C:\tools\Updater.exe" gives "Updater.exe"; a
    // name without a separator is kept whole.
    size_t cut = name.find_last_of("\\/");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

uint32_t _verbosity_packages(uint32_t level) {
    // What a user asks first: what the tool does and why it failed (its own flow, the server's
    // answers); then the firmware files and the store; then the boot loaders; last the packet
    // traces of the links, which are long.
    static const uint32_t kLevels[kVerbosityLevels] = {
        DEBUG_Updater | DEBUG_ServerComm | DEBUG_APP,
        DEBUG_BirdFile | DEBUG_History | DEBUG_Attributes,
        DEBUG_NXPSerial | DEBUG_iMXSerial | DEBUG_Network,
        DEBUG_NetworkLink | DEBUG_Network_SR | DEBUG_Network_FIRM | DEBUG_NXPSerial_E |
            DEBUG_NXPSerial_SR,
    };
    // Levels start at 1; level 0 and any level past kVerbosityLevels give no packages.
    return level >= 1 && level <= kVerbosityLevels ? kLevels[level - 1] : 0;
}

uint32_t _get_hex_arg(const char* text, const char** end) {
    return sConvert(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, const char** end) {
    return sConvert(text, end, "0123456789", 10);
}

const OptionRow* _match_option(const std::string& name) {
    // The number of dashes must match exactly, so "-json" is never taken for "--json".
    const size_t dashes = sLeadingDashes(name);
    const OptionRow* best = nullptr;
    bool ambiguous = false;
    for (const OptionRow* row = g_rgOptions; row->id >= 0; ++row) {
        const std::string text(row->text);
        if (sLeadingDashes(text) != dashes) continue;
        if (text == name) return row;
        // Every abbreviation of `name` is name.size() long, so two candidates always tie.
        if (name.size() > dashes && name.size() < text.size() && text.compare(0, name.size(), name) == 0) {
            ambiguous = best != nullptr;
            best = row;
        }
    }
    // With two or more prefix matches nothing is returned, and the caller reports the option as
    // unknown.
    return ambiguous ? nullptr : best;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& parameters) {
    // Resets every field, so a second call starts from the defaults.
    parameters = Parameters{};
    parameters.program_name = sProgramName(argc > 0 ? argv[0] : nullptr);
    char home[2048];
    // When the home directory cannot be read, home_directory keeps its default.
    if (aDirectory_GetHomeDirectory(home, sizeof(home)) == aErrNone) parameters.home_directory = home;

    bool failed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument(argv[i]);
        // Arguments without a leading dash are skipped; a value taken from the next argument is
        // passed over by advancing i.
        if (argument.empty() || argument[0] != '-') continue;
        const size_t equals = argument.find('=');
        const bool attached = equals != std::string::npos;
        const std::string name = attached ? argument.substr(0, equals) : argument;
        const OptionRow* row = _match_option(name);
        if (!row) {
            // Still skipped, but named: a typo must not pass for an option that was understood.
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unknown option %s ignored",
                            name.c_str());
            parameters.unknown_options.push_back(name);
            continue;
        }

        // The value comes after '=' or from the next argument. A next argument that starts with a
        // dash is never taken as a value, so in "-d -D" the -d gets no value and -D is read as an
        // option.
        std::string value;
        if (row->argument == 0) {
            // A value attached to an option that takes none causes the whole argument to be
            // dropped.
            if (attached) continue;
        } else if (attached) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
            value = argv[++i];
        } else {
            continue;  // missing argument: the next one is examined as an option of its own
        }

        // Help takes precedence: parsing stops, later arguments are not read, and the result is 0
        // even after earlier rejected values.
        if (row->id == 0) {
            parameters.commands.Set(CMD_HELP);
            parameters.help_requested = true;
            return 0;
        }
        const bool ok = row->id == 1 ? sApplyCommand(display, *row, parameters)
                                     : sApplyParameter(display, *row, value, parameters);
        // Parsing goes on after a rejected value, so that every bad argument is reported.
        failed = failed || !ok;
    }

    // Reached only when no help option was given.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.program_name.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    return failed ? 1 : 0;
}
