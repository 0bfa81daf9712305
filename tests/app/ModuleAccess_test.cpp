// How the tool reaches a module: the reconnect after a restart follows the upgrade timings it is
// given, and the environment can only shorten the wait between reconnects.

#include "ModuleAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using Quillmet::TessaLine::Module;
using Quillmet::TessaLine::UpgradeTimings;

constexpr const char* kDelayVariable = "UPDATER_LOADER_RECONNECT_DELAY_MS";

// This machine has no USB module: every round fails, so the call takes the whole window.
TEST(ConnectAfterRestart, GivesUpAfterTheRoundsOfTheTimingsGiven) {
    UpgradeTimings timings;
    timings.loaderReconnectAttempts = 3;
    timings.loaderReconnectDelayMs = 20;
    Module module(0, uint8_t(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectAfterRestart(module, {0x1A2B3C4D, 0xDEADDEAD}, timings));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(module.isConnected());
    EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 20));
    // The default window is 15 seconds; a loaded machine still ends these rounds far sooner.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(ConnectAfterRestart, NoRoundsMeansNoWait) {
    UpgradeTimings timings;
    timings.loaderReconnectAttempts = 0;
    Module module(0, uint8_t(0));
    EXPECT_FALSE(ConnectAfterRestart(module, {0x1A2B3C4D}, timings));
}

TEST(UpgradeTimingsFromEnvironment, OnlyShortensTheWaitBetweenReconnects) {
    struct Case {
        const char* value;  // null: not set
        uint32_t delayMs;
    };
    const UpgradeTimings defaults;
    const Case cases[] = {
        {nullptr, defaults.loaderReconnectDelayMs},
        {"50", 50},
        {"1", 1},
        {"0", defaults.loaderReconnectDelayMs},
        {"999", 999},
        {"1000", defaults.loaderReconnectDelayMs},
        {"60000", defaults.loaderReconnectDelayMs},
        {"-5", defaults.loaderReconnectDelayMs},
        {"20ms", defaults.loaderReconnectDelayMs},
        {"", defaults.loaderReconnectDelayMs},
        {"abc", defaults.loaderReconnectDelayMs},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(kDelayVariable, c.value, 1);
        else
            unsetenv(kDelayVariable);
        const UpgradeTimings timings = UpgradeTimingsFromEnvironment();
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(timings.loaderReconnectDelayMs, c.delayMs) << label;
        EXPECT_EQ(timings.loaderReconnectAttempts, defaults.loaderReconnectAttempts) << label;
        EXPECT_EQ(timings.reconnectDelayMs, defaults.reconnectDelayMs) << label;
        EXPECT_EQ(timings.rebootWaitLimitMs, defaults.rebootWaitLimitMs) << label;
    }
    unsetenv(kDelayVariable);
}

}  // namespace
