#include "aZeroMQ.h"

#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

void sProgramsOwnHandler(int) {}

// In a fresh process (CZMQ not yet started): installs the program's own SIGINT and SIGTERM
// handler, leaves the signals alone or not, makes a socket (which starts CZMQ), and exits 0 when
// both handlers are still the program's, 1 when CZMQ replaced them.
void sMakeASocketAndExit(bool leaveSignalsAlone) {
    struct sigaction own {};
    own.sa_handler = sProgramsOwnHandler;
    sigaction(SIGINT, &own, nullptr);
    sigaction(SIGTERM, &own, nullptr);
    if (leaveSignalsAlone) aZeroMQ_LeaveSignalsAlone();
    zsock_t* socket = zsock_new(ZMQ_PAIR);
    struct sigaction interrupt {
    }, terminate{};
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGTERM, nullptr, &terminate);
    const bool kept =
        interrupt.sa_handler == sProgramsOwnHandler && terminate.sa_handler == sProgramsOwnHandler;
    zsock_destroy(&socket);
    _exit(kept ? 0 : 1);
}

struct SignalCase {
    const char* name;
    bool leaveSignalsAlone;
    int exitCode;  // 0: the program's handlers stayed
};

class ZeroMQSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ZeroMQSignals, TheProgramKeepsItsHandlersOnlyWhenTheyAreLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, CZMQ not started
    EXPECT_EXIT(sMakeASocketAndExit(GetParam().leaveSignalsAlone),
                ::testing::ExitedWithCode(GetParam().exitCode), "");
}

INSTANTIATE_TEST_SUITE_P(
    FirstSocket, ZeroMQSignals,
    ::testing::Values(SignalCase{"LeftAlone", true, 0},
                      // The fault the call prevents: CZMQ's own handlers only note the signal.
                      SignalCase{"NotLeftAlone", false, 1}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
