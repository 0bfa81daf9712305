/*
 * Parses the usb-sim command line into module configurations, makes sure the process runs under
 * umockdev's preload library (re-executing itself through umockdev-wrapper when it does not), then
 * builds an emulated bus with the requested modules and faults and runs the given command as a
 * child until it ends. RunUsbSim drives the path: ParseUsbSimOptions, the optional configure hook,
 * the preload check, then sRunBus, which calls the started and finished hooks around sRunCommand.
 * The child's process id is shared with a signal handler so that interrupts reach the command. The
 * exit status follows a shell's: the command's own status, 128 plus a killing signal, 127 or 126
 * for a spawn failure, kLauncherFailure otherwise.
 */
#include "UsbSimLauncher.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "EmulatedUsbBus.h"
#include "SimSplit.h"
#include "UsbTestbed.h"

extern char** environ;

namespace sim::usb {

namespace {

// Set just before re-executing; if it is already set while the preload is still missing, the
// launcher stops instead of re-executing forever.
constexpr char kReexecMark[] = "USB_SIM_REEXEC";
constexpr char kAsanLinkOrder[] = "verify_asan_link_order=0";

// The command's process id for the signal handler. The kernel may run the handler on any of the
// bus's threads, not only on the one that started the command, so a lock-free atomic it is.
std::atomic<pid_t> sChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A model number: decimal or 0x-hex, 0..255.
std::optional<uint8_t> sParseModel(const std::string& text) {
    // "0x" alone (size 2) is not taken as hex, so its 'x' then fails the decimal digit check and
    // the text is rejected.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // At most three digits keeps strtoul far from overflow; "0x1FF" gives 511 and "256" gives 256,
    // and both are then refused by the 255 check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

// "SERIAL:MODEL[:high|full]" (speed only when `speedAllowed`) into a module configuration.
std::optional<UsbDeviceConfig> sParseModule(const std::string& text, bool kernelNode,
                                            std::string& error) {
    std::vector<std::string> parts = SplitAt(text, ':');
    // A kernel-node module takes no speed part, so it allows one part fewer.
    const size_t most = kernelNode ? 2 : 3;
    if (parts.size() < 2 || parts.size() > most) {
        error = "expected SERIAL:MODEL" + std::string(kernelNode ? "" : "[:high|full]") +
                ", got \"" + text + "\"";
        return std::nullopt;
    }
    UsbDeviceConfig config;
    config.vendorId = kTessaLineVendorId;
    config.kernelNode = kernelNode;
    config.serial = parts[0];
    if (kernelNode) {
        std::string path = KernelNodePath(parts[0]);
        if (path.empty()) {
            error = "a kernel-node module needs a serial of 1 to 8 hex digits, got \"" + parts[0] +
                    "\"";
            return std::nullopt;
        }
        // The stored serial becomes the last eight characters of the node path, so a shorter hex
        // serial is compared and reported in the node's eight-character form.
        config.serial = path.substr(path.size() - 8);  // the same eight digits as the node name
    } else if (!IsValidSerialText(parts[0])) {
        error = "serial text must be 1 to 126 printable characters without backslash, got \"" +
                parts[0] + "\"";
        return std::nullopt;
    }
    std::optional<uint8_t> model = sParseModel(parts[1]);
    if (!model) {
        error = "model must be a number from 0 to 255, got \"" + parts[1] + "\"";
        return std::nullopt;
    }
    config.productId = *model;
    if (parts.size() == 3) {
        if (parts[2] != "high" && parts[2] != "full") {
            error = "speed must be \"high\" or \"full\", got \"" + parts[2] + "\"";
            return std::nullopt;
        }
        // Without a third part the speed keeps the UsbDeviceConfig default.
        config.speed = parts[2] == "high" ? UsbSpeed::High : UsbSpeed::Full;
    }
    return config;
}

bool sHasSerial(const UsbSimOptions& options, const std::string& serial) {
    return std::any_of(options.modules.begin(), options.modules.end(),
                       [&](const UsbDeviceConfig& m) { return m.serial == serial; });
}

// Every --busy names a module; no serial is used twice.
bool sCheckConsistency(const UsbSimOptions& options, std::string& error) {
    // Serials are compared as stored, so two kernel-node serials that normalise to the same eight
    // characters also count as duplicates.
    for (size_t i = 0; i < options.modules.size(); ++i)
        for (size_t j = i + 1; j < options.modules.size(); ++j)
            if (options.modules[i].serial == options.modules[j].serial) {
                error = "two modules with serial \"" + options.modules[i].serial + "\"";
                return false;
            }
    for (const std::string& serial : options.busy)
        if (!sHasSerial(options, serial)) {
            error = "--busy " + serial + ": no such module";
            return false;
        }
    // Reached when no "--" was given or nothing follows it.
    if (options.command.empty()) {
        error = "no command given after --";
        return false;
    }
    return true;
}

void sForwardSignal(int signal) {
    // Only an atomic load and kill, both usable in a handler; zero means no command is running yet
    // or any more.
    const pid_t child = sChild.load();
    if (child > 0) kill(child, signal);
}

// This process's environment (UMOCKDEV_DIR, LD_PRELOAD) for the command, with the library that
// lets every process of the command hear the bus's uevents preloaded too. Built apart instead of
// with setenv, which is not safe while the bus's threads run.
std::vector<std::string> sCommandEnvironment() {
    std::vector<std::string> environment;
    // Any existing LD_PRELOAD is dropped here and replaced by the combined value below, so the
    // entry appears only once.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*entry);
    environment.push_back("LD_PRELOAD=" + ClientPreload(std::getenv("LD_PRELOAD")));
    return environment;
}

std::vector<char*> sPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the command under the bus and waits for it.
int sRunCommand(std::vector<std::string> command) {
    // Checked before spawning so the command never starts without the library that lets it hear
    // the bus's uevents.
    if (access(UeventListenerPreload().c_str(), R_OK) != 0) {
        std::fprintf(stderr, "usb-sim: %s: %s\n", UeventListenerPreload().c_str(),
                     std::strerror(errno));
        return kLauncherFailure;
    }
    std::vector<std::string> environment = sCommandEnvironment();
    std::vector<char*> argv = sPointers(command);
    std::vector<char*> envp = sPointers(environment);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number rather than setting errno.
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    if (error != 0) {
        std::fprintf(stderr, "usb-sim: %s: %s\n", argv[0], std::strerror(error));
        // 127 when the program is not found, 126 for any other spawn failure.
        return error == ENOENT ? 127 : 126;
    }
    // Stored before the handlers are installed, so a signal arriving right after installation
    // already finds the child.
    sChild = pid;
    struct sigaction forward {};
    forward.sa_handler = sForwardSignal;
    // sa_flags is left zero, so a forwarded signal can interrupt waitpid with EINTR; the loop
    // below retries.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &forward, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared after the reap so a late signal is not sent to a process id the kernel may reuse.
    sChild = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example a command killed by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kLauncherFailure;
}

// Starts this program again under umockdev-wrapper; returns only on failure.
int sReexecUnderWrapper(int argc, char** argv) {
    // The mark is present only in the re-executed run, where umockdev-wrapper should already have
    // preloaded the library.
    if (std::getenv(kReexecMark)) {
        std::fprintf(stderr,
                     "usb-sim: umockdev's preload library did not load under umockdev-wrapper\n");
        return kLauncherFailure;
    }
    setenv(kReexecMark, "1", 1);
    // An AddressSanitizer build refuses to start behind another preloaded library otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    // For example "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0", and an unset
    // variable becomes just the added option.
    if (options.find(kAsanLinkOrder) == std::string::npos)
        setenv("ASAN_OPTIONS",
               (options.empty() ? "" : options + ":").append(kAsanLinkOrder).c_str(), 1);
    char self[PATH_MAX];
    // readlink does not terminate the text, so one byte is kept for the terminator written below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        std::fprintf(stderr, "usb-sim: cannot find its own program file\n");
        return kLauncherFailure;
    }
    self[length] = '\0';
    // The new argument list is the wrapper, this program's absolute path, then the original
    // arguments without argv[0].
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "usb-sim: umockdev-wrapper: %s\n", std::strerror(errno));
    return kLauncherFailure;
}

int sRunBus(const UsbSimOptions& options, const UsbSimBehaviours& behaviours) {
    EmulatedUsbBus bus;
    for (const UsbDeviceConfig& config : options.modules) {
        // Busy is set before the command starts, so the command's first claim already meets it.
        EmulatedUsbDevice& device = bus.AddModule(config, behaviours.module(bus, config));
        if (std::find(options.busy.begin(), options.busy.end(), config.serial) !=
            options.busy.end())
            device.SetBusy(true);
    }
    // The HID device is added for --imx or when the behaviours ask for it themselves.
    if (options.imx || (behaviours.wantsImx && behaviours.wantsImx()))
        bus.AddHid(HidDeviceConfig{}, behaviours.imx(bus));
    std::vector<std::string> command = options.command;
    if (behaviours.started) {
        // The hook may rewrite the command; a non-empty result aborts the run, and finished is
        // still called so every started is paired with a finished.
        const std::string error = behaviours.started(bus, command);
        if (!error.empty()) {
            std::fprintf(stderr, "usb-sim: %s\n", error.c_str());
            if (behaviours.finished) behaviours.finished();
            return kLauncherFailure;
        }
    }
    const int status = sRunCommand(command);
    if (behaviours.finished) behaviours.finished();
    return status;
}

}  // namespace

const char* UsbSimUsage() {
    return "usage: usb-sim [--module SERIAL:MODEL[:high|full]]... [--node SERIAL:MODEL]...\n"
           "               [--busy SERIAL]... [--imx] -- COMMAND [ARGS...]\n";
}

std::optional<UsbSimOptions> ParseUsbSimOptions(const std::vector<std::string>& args,
                                                std::string& error) {
    // No extra option names, so only the simulator's own options are accepted.
    return ParseUsbSimOptions(args, {}, error);
}

std::optional<UsbSimOptions> ParseUsbSimOptions(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraNames,
                                                std::string& error) {
    UsbSimOptions options;
    size_t i = 0;
    // Options end at the first "--"; everything after it is the command.
    for (; i < args.size() && args[i] != "--"; ++i) {
        const std::string& option = args[i];
        if (option == "--imx") {
            options.imx = true;
            continue;
        }
        const bool extra =
            std::find(extraNames.begin(), extraNames.end(), option) != extraNames.end();
        if (option != "--module" && option != "--node" && option != "--busy" && !extra) {
            error = "unknown option \"" + option + "\"";
            return std::nullopt;
        }
        // A "--" right after an option counts as a missing value, not as the value.
        if (i + 1 >= args.size() || args[i + 1] == "--") {
            error = option + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (extra) {
            options.extra.emplace_back(option, value);
            continue;
        }
        if (option == "--busy") {
            options.busy.push_back(value);
            continue;
        }
        std::optional<UsbDeviceConfig> module = sParseModule(value, option == "--node", error);
        if (!module) {
            error = option + ": " + error;
            return std::nullopt;
        }
        options.modules.push_back(*module);
    }
    // The +1 skips the "--" itself; without one the command stays empty and the consistency check
    // reports it.
    if (i < args.size())
        options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (!sCheckConsistency(options, error)) return std::nullopt;
    return options;
}

bool IsUmockdevPreloaded(const char* ldPreload) {
    // Any LD_PRELOAD entry containing the library's name counts, wherever it stands in the list.
    return ldPreload && std::strstr(ldPreload, "libumockdev-preload") != nullptr;
}

int RunUsbSim(int argc, char** argv, const UsbSimBehaviours& behaviours) {
    std::string error;
    std::optional<UsbSimOptions> options = ParseUsbSimOptions(
        std::vector<std::string>(argv + 1, argv + argc), behaviours.extraOptions, error);
    // The simulator's own usage goes with a bare run and with errors in its own options.
    bool ownUsage = argc <= 1;
    if (options && behaviours.configure) {
        error = behaviours.configure(*options);
        // A configure error discards the options and also shows the simulator's own usage.
        if (!error.empty()) options.reset(), ownUsage = true;
    }
    if (!options) {
        std::fprintf(stderr, "usb-sim: %s\n%s%s", error.c_str(), UsbSimUsage(),
                     ownUsage ? behaviours.extraUsage.c_str() : "");
        return kLauncherFailure;
    }
    // On success the re-exec never returns. Otherwise the mark is removed here, before the bus's
    // threads start and before sCommandEnvironment copies environ, so the command does not inherit
    // it.
    if (!IsUmockdevPreloaded(std::getenv("LD_PRELOAD"))) return sReexecUnderWrapper(argc, argv);
    unsetenv(kReexecMark);
    // Exceptions from building or running the bus are reported as a launcher failure instead of
    // ending the process.
    try {
        return sRunBus(*options, behaviours);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb-sim: %s\n", e.what());
        return kLauncherFailure;
    }
}

}  // namespace sim::usb
