// The simulated module's echo command.

#include "SimEcho.h"

#include <gtest/gtest.h>

#include <memory>

#include "SimTestSupport.h"

namespace {

using namespace sim::tessaline;
using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::Hex;

// Each request is hex for address, length and command, then payload, and the length counts the
// bytes after itself: in 02 04 17 01 02 03 that is 17 01 02 03. Unmangled, the reply matches the
// request byte for byte.
TEST(SimEchoTest, AnswersWithTheSamePayloadOrAMangledOne) {
    simtest::ByteRecorder host;
    auto module = std::make_unique<SimModule>();
    module->Attach(host.Sink());
    auto echo = SimEcho::Install(*module);
    auto exchange = [&](const std::string& hex) { return simtest::Exchange(*module, host, hex); };
    EXPECT_EQ(exchange("02 04 17 01 02 03"), "02 04 17 01 02 03");
    // An echo with no payload: the length 01 covers the command byte alone.
    EXPECT_EQ(exchange("02 01 17"), "02 01 17");
    echo->SetMangled(true);
    // Mangled, the length, the command and the first byte 10 are kept, and the last byte 20 comes
    // back as DF, its bitwise complement.
    EXPECT_EQ(exchange("02 03 17 10 20"), "02 03 17 10 DF");
    // The count includes the mangled answer as well as the two plain ones.
    EXPECT_EQ(echo->Echoes(), 3u);
}

}  // namespace
