// Discovery: the enumeration contract, the two searches, TCP/IP discovery against simulated
// modules' discovery responders on the far side of veth pairs in private network namespaces, and
// the discovery of link servers: on loopback against answerers that hold server slots, and by
// beacon against answerers on the far side of a veth pair.
// (USB discovery runs against the emulated USB bus in tests/sim/usb.)

#include "aDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "Process.h"
#include "aDiscoveryInternal.h"
#include "zBeaconInterface.h"
#include "sim/module/SimDiscoveryResponder.h"
#include "sim/module/SimModule.h"

namespace {

using sim::tessaline::SimDiscoveryResponder;
using sim::tessaline::SimModule;
using sim::tessaline::SimModuleConfig;
using testsupport::PrivateNetwork;
using Clock = std::chrono::steady_clock;

// The interface argument for most searches, in network order; the TCP/IP tests below still reach
// modules on the veth interfaces with it.
const uint32_t kLocalInterface = htonl(INADDR_LOOPBACK);

// An enumeration callback that records every offer; it accepts when told to and asks to stop
// after `stopAfter` offers (0: never).
struct Recorder {
    // Written to *success on every offer; the enumeration's result counts only offers answered
    // with true, as the count cases below check.
    bool accept = true;
    size_t stopAfter = 0;
    std::vector<linkSpec> offers;

    // Stores a copy of each offer, then returns whether to go on. With stopAfter 1, the first
    // offer makes offers.size() 1, which is not below 1, so the search is told to stop.
    static bool Callback(const linkSpec* spec, bool* success, void* ref) {
        auto* self = static_cast<Recorder*>(ref);
        self->offers.push_back(*spec);
        *success = self->accept;
        return self->stopAfter == 0 || self->offers.size() < self->stopAfter;
    }
};

// Milliseconds since start, used for the lower and upper time bounds below.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// --- Link types and callbacks -----------------------------------------------------------------

TEST(aDiscoveryTypes, LinkTypesWithoutADiscoveryFindNothingAndNeverCallBack) {
    // linkType values with no discovery, out-of-range ones included. Enumeration reports 0 without
    // calling back, and both searches return null.
    const linkType types[] = {INVALID, SERIAL, static_cast<linkType>(5),
                              static_cast<linkType>(0xFFFFFFFF)};
    for (linkType type : types) {
        Recorder recorder;
        EXPECT_EQ(aDiscovery_EnumerateModules(type, Recorder::Callback, &recorder, kLocalInterface),
                  0)
            << type;
        EXPECT_TRUE(recorder.offers.empty()) << type;
        EXPECT_EQ(aDiscovery_FindModule(type, 0x1234ABCD, kLocalInterface), nullptr) << type;
        EXPECT_EQ(aDiscovery_FindFirstModule(type, kLocalInterface), nullptr) << type;
    }
}

TEST(aDiscoveryTypes, NullCallbackFindsNothing) {
    // A null callback makes every discoverable type report 0. No network is needed, so this runs
    // without the private network.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, kLocalInterface), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, nullptr, nullptr, kLocalInterface), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, nullptr, nullptr, kLocalInterface), 0);
}

// A reply read into a specifier: the layout of the 16 bytes, short replies padded with 0 and the
// model 255 when the reply ends before byte 12, longer datagrams cut at 16 bytes.
struct ReplyCase {
    // One reply and the specifier fields expected from it. address stands for both the module and
    // router fields, and serial for both serial numbers.
    const char* name;
    std::vector<uint8_t> datagram;
    uint32_t serial, address, model, port;
};

TEST(aDiscoveryReplies, ReadTheLayoutAndPadShortRepliesWithZero) {
    // Traced through the expectations: byte 1 is the address (4), and bytes 2 and 3 the port, low
    // byte first (0x88, 0x13 gives 5000). Bytes 4 to 7 hold the serial number, low byte first, and
    // byte 12 the model (13). The 9s appear in no expected field.
    const std::vector<uint8_t> full = {0, 4, 0x88, 0x13, 0x4D, 0x3C, 0x2B, 0x1A,
                                       9, 9, 9, 9, 13, 9, 9, 9};
    // Four bytes past the 16, to show that a longer datagram is read as its first 16 bytes.
    std::vector<uint8_t> longer = full;
    longer.insert(longer.end(), {7, 7, 7, 7});
    // "EndsInsideSerial" keeps 6 bytes, so only the serial's two low bytes, 0x4D and 0x3C, arrive
    // and it reads 0x00003C4D. "AddressOnly" has no port bytes, so the port reads 0.
    const ReplyCase cases[] = {
        {"Full", full, 0x1A2B3C4D, 4, 13, 5000},
        {"LongerCutAt16", longer, 0x1A2B3C4D, 4, 13, 5000},
        {"EndsBeforeModel", {full.begin(), full.begin() + 12}, 0x1A2B3C4D, 4, 255, 5000},
        {"EndsInsideSerial", {full.begin(), full.begin() + 6}, 0x00003C4D, 4, 255, 5000},
        {"AddressOnly", {0, 4}, 0, 4, 255, 0},
        {"Empty", {}, 0, 0, 255, 0},
    };
    for (const ReplyCase& c : cases) {
        linkSpec spec{};
        // 77 is replaced even for an empty reply, which shows the reader sets the model to 255
        // rather than leaving it.
        spec.model = 77;
        // An empty reply passes a null pointer with length 0. The sender address is passed on its
        // own and lands in ipAddress in every case.
        aDiscovery_ReadReply(c.datagram.empty() ? nullptr : c.datagram.data(), c.datagram.size(),
                             0x0200A8C0, &spec);
        EXPECT_EQ(spec.type, TCPIP) << c.name;
        EXPECT_EQ(spec.serialNumber, c.serial) << c.name;
        // The reply carries one serial number and one address, and each is written to both the
        // module and router fields.
        EXPECT_EQ(spec.routerSerialNumber, c.serial) << c.name;
        EXPECT_EQ(spec.module, c.address) << c.name;
        EXPECT_EQ(spec.router, c.address) << c.name;
        EXPECT_EQ(spec.model, c.model) << c.name;
        EXPECT_EQ(spec.t.ip.ipPort, c.port) << c.name;
        EXPECT_EQ(spec.t.ip.ipAddress, 0x0200A8C0u) << c.name;
    }
}

// A search callback driven by hand, with ref as the reference specifier it fills.
struct SearchCase {
    const char* name;
    bool (*callback)(const linkSpec*, bool*, void*);
    uint32_t wanted;   // serial number in the reference
    uint32_t offered;  // serial number of the offer
    bool takes;        // copies, succeeds and stops
};

TEST(aDiscoverySearchCallbacks, TakeTheRightOfferWholeAndStop) {
    // cbSNCallback takes the offer whose serial equals the wanted one, 0 included. cbFirstCallback
    // takes any offer with a nonzero serial and passes over 0.
    const SearchCase cases[] = {
        {"SerialMatches", cbSNCallback, 0x1A2B3C4D, 0x1A2B3C4D, true},
        {"SerialDiffers", cbSNCallback, 0x1A2B3C4D, 0x1A2B3C4E, false},
        {"SerialZeroMatchesZero", cbSNCallback, 0, 0, true},
        {"FirstTakesNonZero", cbFirstCallback, 0, 0x0000ABCD, true},
        {"FirstPassesOverZero", cbFirstCallback, 0, 0, false},
    };
    for (const SearchCase& c : cases) {
        linkSpec offer{};
        offer.type = TCPIP;
        offer.serialNumber = c.offered;
        offer.module = 4;
        offer.router = 4;
        offer.model = 13;
        offer.t.ip.ipAddress = 0x0200A8C0;
        offer.t.ip.ipPort = 5000;
        linkSpec ref{};
        ref.type = TCPIP;
        ref.serialNumber = c.wanted;
        // A copy of ref before the call, to show that an offer not taken leaves the reference byte
        // for byte as it was.
        const linkSpec before = ref;
        bool success = false;

        const bool goOn = c.callback(&offer, &success, &ref);

        // Taking an offer ends the search (false) and reports success; passing it over keeps the
        // search going.
        EXPECT_EQ(goOn, !c.takes) << c.name;
        EXPECT_EQ(success, c.takes) << c.name;
        EXPECT_EQ(memcmp(&ref, c.takes ? &offer : &before, sizeof(linkSpec)), 0) << c.name;
    }
}

// --- TCP/IP -----------------------------------------------------------------------------------

// One simulated module with its discovery responder on a far side.
struct FarModule {
    // The responder answers discovery for module. It is declared after module, so it is destroyed
    // first.
    std::shared_ptr<SimModule> module;
    std::unique_ptr<SimDiscoveryResponder> responder;
};

// Each test runs in private network namespaces joined by veth pairs. Far sides are added on
// demand, and each has its own address.
class TcpipDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips, with the reason given, where private namespaces cannot be made.
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
    }

    void TearDown() override {
        modules_.clear();  // the responders close their sockets before the namespaces go
        net_.reset();
    }

    // A module answering discovery on far side `k` (made when it does not exist yet).
    FarModule& AddModule(int k, uint32_t serial, uint8_t address, uint8_t model, uint16_t port,
                         size_t replyLength = 16) {
        while (farSides_ <= k) net_->AddFarSide(), ++farSides_;
        // The module's serial number, address and model are what its responder puts in its reply;
        // replyLength cuts the reply short for the short-reply tests.
        SimModuleConfig config;
        config.serialNumber = serial;
        config.address = address;
        config.model = model;
        FarModule far;
        far.module = std::make_shared<SimModule>(config);
        far.responder = std::make_unique<SimDiscoveryResponder>(far.module, port);
        far.responder->SetReplyLength(replyLength);
        aErr started = aErrUnknown;
        // Start runs inside far side k's namespace, so the responder's socket is bound there, to
        // that side's address; the result comes back through started.
        net_->RunOnFarSide(k,
                           [&] { started = far.responder->Start(PrivateNetwork::FarAddress(k)); });
        EXPECT_EQ(started, aErrNone);
        modules_.push_back(std::move(far));
        // A reference into the deque, which push_back does not invalidate.
        return modules_.back();
    }

    // Converts dotted text to the network-order s_addr the specifiers hold; text that does not
    // parse gives 0.
    static uint32_t Address(const std::string& dotted) {
        in_addr address{};
        inet_pton(AF_INET, dotted.c_str(), &address);
        return address.s_addr;
    }

    // Replies arrive in no fixed order; sorting by serial number gives the comparisons a fixed
    // one.
    static std::vector<linkSpec> BySerial(std::vector<linkSpec> specs) {
        std::sort(specs.begin(), specs.end(), [](const linkSpec& a, const linkSpec& b) {
            return a.serialNumber < b.serialNumber;
        });
        return specs;
    }

    std::unique_ptr<PrivateNetwork> net_;
    int farSides_ = 0;
    std::deque<FarModule> modules_;  // references stay valid as modules are added
};

// With no far side the host has only loopback. Nothing is sent, and the call returns well before
// the receive timeout.
TEST_F(TcpipDiscovery, HostWithOnlyLoopbackSendsNothingAndReturnsAtOnce) {
    Recorder recorder;
    const auto start = Clock::now();

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              0);

    EXPECT_LT(MsSince(start), 500);
    EXPECT_TRUE(recorder.offers.empty());
}

// Two modules behind one far side. Each responder gets one request, and the call returns only
// after the receive timeout, with 50 ms of slack. Each offer is a whole specifier built from the
// reply and the sender's address.
TEST_F(TcpipDiscovery, OffersEveryReplyAsASpecifierUntilTheReceiveTimesOut) {
    FarModule& first = AddModule(0, 0x1A2B3C4D, 2, 4, 5000);
    FarModule& second = AddModule(0, 0x0000ABCD, 6, 13, 0xBEEF);
    Recorder recorder;
    const auto start = Clock::now();

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              2);

    EXPECT_GE(MsSince(start), aDISCOVERY_RECEIVE_TIMEOUT_MS - 50);
    EXPECT_EQ(first.responder->Requests(), 1u);
    EXPECT_EQ(second.responder->Requests(), 1u);
    std::vector<linkSpec> offers = BySerial(recorder.offers);
    ASSERT_EQ(offers.size(), 2u);
    struct Expected {
        uint32_t serial, address, model, port;
    };
    // In BySerial order, 0x0000ABCD sorts before 0x1A2B3C4D.
    const Expected expected[] = {{0x0000ABCD, 6, 13, 0xBEEF}, {0x1A2B3C4D, 2, 4, 5000}};
    for (size_t i = 0; i < 2; ++i) {
        linkSpec want{};
        want.type = TCPIP;
        want.serialNumber = expected[i].serial;
        want.module = expected[i].address;
        want.router = expected[i].address;
        want.routerSerialNumber = expected[i].serial;
        want.model = expected[i].model;
        // The address is the far side's, where the reply came from.
        want.t.ip.ipAddress = Address(PrivateNetwork::FarAddress(0));
        want.t.ip.ipPort = expected[i].port;
        // memcmp compares every byte, so a field set where none is expected also fails.
        EXPECT_EQ(memcmp(&offers[i], &want, sizeof(linkSpec)), 0) << i;
    }
}

// Two far sides give two non-loopback interfaces. One request reaches each responder, and each
// offer carries its own side's address.
TEST_F(TcpipDiscovery, EachNonLoopbackInterfaceCarriesOneRequest) {
    FarModule& a = AddModule(0, 0x11111111, 2, 4, 5000);
    FarModule& b = AddModule(1, 0x22222222, 2, 4, 5000);
    Recorder recorder;

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              2);

    EXPECT_EQ(a.responder->Requests(), 1u);
    EXPECT_EQ(b.responder->Requests(), 1u);
    std::vector<linkSpec> offers = BySerial(recorder.offers);
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].t.ip.ipAddress, Address(PrivateNetwork::FarAddress(0)));
    EXPECT_EQ(offers[1].t.ip.ipAddress, Address(PrivateNetwork::FarAddress(1)));
}

// offers counts callback calls; count is the value the enumeration returns, which counts only the
// offers the callback accepted.
struct CountCase {
    const char* name;
    bool accept;
    size_t stopAfter;
    size_t offers;
    uint8_t count;
};

class TcpipDiscoveryCount : public TcpipDiscovery,
                            public ::testing::WithParamInterface<CountCase> {};

TEST_P(TcpipDiscoveryCount, CountsAcceptedOffersAndStopsWhenAsked) {
    AddModule(0, 0x1A2B3C4D, 2, 4, 5000);
    AddModule(0, 0x0000ABCD, 4, 13, 5001);
    Recorder recorder;
    recorder.accept = GetParam().accept;
    recorder.stopAfter = GetParam().stopAfter;

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              GetParam().count);
    EXPECT_EQ(recorder.offers.size(), GetParam().offers);
}

// With accept false, both replies are offered and none is counted. With stopAfter 1, the search
// ends after its first offer, which is counted only if accepted.
INSTANTIATE_TEST_SUITE_P(Callbacks, TcpipDiscoveryCount,
                         ::testing::Values(CountCase{"NeverAccepting", false, 0, 2, 0},
                                           CountCase{"AcceptingAndStoppingAtOnce", true, 1, 1, 1},
                                           CountCase{"StoppingWithoutAccepting", false, 1, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpipDiscovery, ShortRepliesReadMissingBytesAsZeroAndTheModelAsUnknown) {
    // One module per far side, so that each reply is known by its sender's address.
    struct Case {
        size_t length;
        uint32_t serial, module, model, port;
    };
    // Length 13 still holds byte 12, the model; 12 bytes lose it and give 255. 6 bytes keep only
    // the serial's low bytes, giving 0x00003C4D. 2 bytes keep only the address, so the port reads
    // 0.
    const Case cases[] = {
        {16, 0x1A2B3C4D, 6, 13, 0x1234},  // whole
        {13, 0x1A2B3C4D, 6, 13, 0x1234},  // the model byte is the last one needed
        {12, 0x1A2B3C4D, 6, 255, 0x1234}, {6, 0x00003C4D, 6, 255, 0x1234}, {2, 0, 6, 255, 0},
    };
    // Five far sides, one per case; every responder replies as the same module, cut to its case's
    // length.
    for (size_t k = 0; k < std::size(cases); ++k)
        AddModule(static_cast<int>(k), 0x1A2B3C4D, 6, 13, 0x1234, cases[k].length);
    Recorder recorder;

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              std::size(cases));

    ASSERT_EQ(recorder.offers.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string from = PrivateNetwork::FarAddress(static_cast<int>(k));
        auto offer =
            std::find_if(recorder.offers.begin(), recorder.offers.end(),
                         [&](const linkSpec& s) { return s.t.ip.ipAddress == Address(from); });
        ASSERT_NE(offer, recorder.offers.end()) << from;
        EXPECT_EQ(offer->serialNumber, cases[k].serial) << cases[k].length;
        EXPECT_EQ(offer->routerSerialNumber, cases[k].serial) << cases[k].length;
        EXPECT_EQ(offer->module, cases[k].module) << cases[k].length;
        EXPECT_EQ(offer->model, cases[k].model) << cases[k].length;
        EXPECT_EQ(offer->t.ip.ipPort, cases[k].port) << cases[k].length;
    }
}

// Places a module with serial number 0 and one with 0x0000ABCD on different far sides. The serial
// search finds the second by number, and the first-module search passes over serial 0 and also
// lands on the second.
TEST_F(TcpipDiscovery, SearchesFindByTheSerialNumberAndPassOverSerialZero) {
    AddModule(0, 0, 2, 4, 5000);
    AddModule(1, 0x0000ABCD, 4, 13, 5001);

    linkSpec* found = aDiscovery_FindModule(TCPIP, 0x0000ABCD, kLocalInterface);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, TCPIP);
    EXPECT_EQ(found->serialNumber, 0x0000ABCDu);
    EXPECT_EQ(found->t.ip.ipPort, 5001u);
    EXPECT_EQ(found->t.ip.ipAddress, Address(PrivateNetwork::FarAddress(1)));
    // Found specifiers belong to the caller and are released through aLinkSpec_Destroy.
    EXPECT_EQ(aLinkSpec_Destroy(&found), aErrNone);

    linkSpec* first = aDiscovery_FindFirstModule(TCPIP, kLocalInterface);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNumber, 0x0000ABCDu);
    EXPECT_EQ(aLinkSpec_Destroy(&first), aErrNone);

    // An unknown serial number gives null once discovery ends.
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x12345678, kLocalInterface), nullptr);
}

// Modules answer at the host's reply port, where only the newest listener of the host gets a
// datagram: a discovery that starts while another one waits for a late reply must not take it.
TEST_F(TcpipDiscovery, ConcurrentDiscoveriesEachGetTheReplyTheyWaitFor) {
    // The late module answers 400 ms after its request. The search starts first and the
    // enumeration 100 ms later, inside that wait, so both are listening when the late reply comes.
    FarModule& late = AddModule(0, 0x1A2B3C4D, 2, 4, 5000);
    late.responder->SetReplyDelay(std::chrono::milliseconds(400));
    AddModule(1, 0x0000ABCD, 4, 13, 5001);
    linkSpec* found = nullptr;
    std::thread search([&] { found = aDiscovery_FindModule(TCPIP, 0x1A2B3C4D, kLocalInterface); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Recorder recorder;

    const uint8_t count =
        aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface);
    search.join();

    ASSERT_NE(found, nullptr) << "the search lost the reply of its module";
    EXPECT_EQ(found->t.ip.ipAddress, Address(PrivateNetwork::FarAddress(0)));
    EXPECT_EQ(aLinkSpec_Destroy(&found), aErrNone);
    // The enumeration also gets both replies, the late one included.
    EXPECT_EQ(count, 2);
}

// The responder gets the request and never answers; the call waits out the receive timeout and
// reports 0.
TEST_F(TcpipDiscovery, SilentModulesMakeAnEmptyResultAfterTheTimeOut) {
    FarModule& silent = AddModule(0, 0x1A2B3C4D, 2, 4, 5000);
    silent.responder->SetSilent(true);
    Recorder recorder;
    const auto start = Clock::now();

    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, Recorder::Callback, &recorder, kLocalInterface),
              0);

    EXPECT_GE(MsSince(start), aDISCOVERY_RECEIVE_TIMEOUT_MS - 50);
    EXPECT_EQ(silent.responder->Requests(), 1u);
    EXPECT_TRUE(recorder.offers.empty());
}


// --- Link servers -----------------------------------------------------------------------------

uint32_t AddressOf(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return address.s_addr;
}

// The answer a link server gives: its own specifier.
linkSpec ServerSpec(uint32_t serial, const char* address, uint32_t port = 40000,
                    linkType type = AWEAVE) {
    linkSpec spec{};
    spec.type = type;
    spec.serialNumber = serial;
    spec.model = 4;
    inet_pton(AF_INET, address, &spec.t.ip.ipAddress);
    spec.t.ip.ipPort = port;
    return spec;
}

// The raw bytes of a specifier, sizeof(linkSpec) long, which is what a server answers with.
std::vector<uint8_t> Bytes(const linkSpec& spec) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
    return {bytes, bytes + sizeof spec};
}

// Serial numbers of the offers, sorted, for comparisons that ignore order.
std::vector<uint32_t> Serials(const std::vector<linkSpec>& specs) {
    std::vector<uint32_t> serials;
    for (const linkSpec& spec : specs) serials.push_back(spec.serialNumber);
    std::sort(serials.begin(), serials.end());
    return serials;
}

// The local discovery side of a link server, made of plain sockets: it holds the first free slot
// (its request port bound with reuse off, the group joined on loopback) and answers each request
// magic with `reply` on the slot's reply port. A silent one holds its slot and never answers.
class SlotAnswerer {
  public:
    // Throws when no slot is free or the stop pipe cannot be made. A silent answerer still holds
    // its slot but starts no thread.
    explicit SlotAnswerer(std::vector<uint8_t> reply, bool silent = false,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : reply_(std::move(reply)), delay_(delay) {
        // Tries slots from 0 up and keeps the first whose request port binds. With address reuse
        // off, a port held by an earlier answerer refuses the bind. So answerers made one after
        // another take slots 0, 1, 2 and so on, as long as no other process holds one.
        for (slot_ = 0; slot_ < aDISCOVERY_SERVER_SLOTS && (request_ = Bind(slot_)) < 0; ++slot_) {
        }
        if (request_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no slot");
        if (!silent) thread_ = std::thread([this] { Answer(); });
    }
    // One byte on the stop pipe makes the answering thread's poll return and its loop end. The
    // join comes before the sockets close, as the thread still polls them until then.
    ~SlotAnswerer() {
        [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        close(request_);
        close(stop_[0]);
        close(stop_[1]);
    }
    SlotAnswerer(const SlotAnswerer&) = delete;
    SlotAnswerer& operator=(const SlotAnswerer&) = delete;

    unsigned Slot() const { return slot_; }
    // Counts only the datagrams that passed the size and magic checks.
    unsigned Requests() const { return requests_; }

  private:
    // No SO_REUSEADDR is set, so the bind fails while another socket holds the port. Joining the
    // group on loopback lets the socket receive the searcher's multicast request.
    static int Bind(unsigned slot) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(aDISCOVERY_SLOT_REQUEST_PORT + slot);
        ip_mreq join{};
        inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &join.imr_multiaddr);
        join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0)
            return fd;
        close(fd);
        return -1;
    }

    // Replies go to the group on the slot's reply port, sent out through loopback. poll blocks
    // with no timeout, and the loop ends when the stop pipe becomes readable or poll fails.
    void Answer() {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(request_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_SLOT_REPLY_PORT + slot_);
        inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &group.sin_addr);
        pollfd fds[2] = {{request_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
            // Eight bytes of room: a request longer than four bytes comes back as 8 bytes, not 4,
            // and is skipped like one with the wrong magic.
            uint8_t request[8];
            if (recv(request_, request, sizeof request, 0) != 4 ||
                memcmp(request, "\xBA\xDC\xCD\xAB", 4) != 0)
                continue;
            ++requests_;
            // The delay lets tests keep a slot's reply port waiting, or give other datagrams time
            // to arrive first.
            std::this_thread::sleep_for(delay_);
            // A server answers from the slot's request port, which it holds.
            sendto(request_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&group),
                   sizeof group);
        }
    }

    std::vector<uint8_t> reply_;
    std::chrono::milliseconds delay_;
    unsigned slot_ = 0;
    int request_ = -1;
    int stop_[2] = {-1, -1};
    // Atomic, because the answering thread counts while the test reads.
    std::atomic<unsigned> requests_{0};
    std::thread thread_;
};

// Uses the same private network as TcpipDiscovery, so these tests skip where it is unavailable;
// answerers hold their slots for the whole test.
class ServerDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = PrivateNetwork::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net_ = std::make_unique<PrivateNetwork>();
    }
    void TearDown() override {
        // Answerers close their sockets before the network goes.
        answerers_.clear();
        net_.reset();
    }

    // Answerers are made in call order, each taking the next free slot, so answerers_[i] holds
    // slot i when no other process holds one.
    SlotAnswerer& Answer(const std::vector<uint8_t>& reply, bool silent = false,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        answerers_.push_back(std::make_unique<SlotAnswerer>(reply, silent, delay));
        return *answerers_.back();
    }

    std::unique_ptr<PrivateNetwork> net_;
    std::vector<std::unique_ptr<SlotAnswerer>> answerers_;
};

// With no slot held, AWEAVE enumeration finds nothing and returns well within the half second. The
// interface argument is 0 here.
TEST_F(ServerDiscovery, NoServerOnTheHostFindsNothingAtOnce) {
    Recorder recorder;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, Recorder::Callback, &recorder, 0), 0);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_TRUE(recorder.offers.empty());
}

// Every held slot is asked once; what comes back decides whether a server is offered.
TEST_F(ServerDiscovery, LocalSearchOffersEachLoopbackServerOnce) {
    const linkSpec first = ServerSpec(0x1A2B3C4D, "127.0.0.1", 40001);
    const linkSpec last = ServerSpec(0x0000ABCD, "127.0.0.1", 40007);
    // One byte more than a specifier, the entry named "129 bytes", which is no answer.
    std::vector<uint8_t> longer = Bytes(ServerSpec(0x44444444, "127.0.0.1"));
    longer.push_back(0);
    // Only the first and last entries are offered. Another address is refused in local mode, and a
    // repeated serial number is offered once. The service text, the overlong reply, the USB
    // specifier and the silent holder give no answer.
    const struct {
        const char* what;
        std::vector<uint8_t> reply;
        bool silent;
    } servers[] = {
        {"loopback server", Bytes(first), false},
        {"server on another address", Bytes(ServerSpec(0x22222222, "10.0.0.5")), false},
        {"repeated serial number", Bytes(ServerSpec(0x1A2B3C4D, "127.0.0.1", 40003)), false},
        {"searcher's service text", {aDISCOVERY_BEACON_SERVICE, aDISCOVERY_BEACON_SERVICE + 20},
         false},
        {"129 bytes", longer, false},
        {"specifier of another transport", Bytes(ServerSpec(0x33333333, "127.0.0.1", 1, USB)),
         false},
        {"silent holder", {}, true},
        {"loopback server", Bytes(last), false},
    };
    for (const auto& server : servers) Answer(server.reply, server.silent);
    Recorder recorder;
    const auto start = Clock::now();

    // Two offers: the two loopback servers with distinct serial numbers.
    EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, Recorder::Callback, &recorder,
                                          htonl(INADDR_LOOPBACK)),
              2);

    // A slot whose holder sends no answer (silence, or only datagrams that are no answer: the
    // service text, 129 bytes, another transport) costs the one-second window, as the search
    // reads on for the real answer; answered slots cost nothing more.
    EXPECT_GE(MsSince(start), 4 * 900);
    // Upper bound: the four costly slots, plus 2.5 s for the answered slots and scheduling.
    EXPECT_LT(MsSince(start), 4 * 1000 + 2500);
    ASSERT_EQ(recorder.offers.size(), 2u);
    // Offers come in slot order, first before last.
    EXPECT_EQ(memcmp(&recorder.offers[0], &first, sizeof(linkSpec)), 0);
    EXPECT_EQ(memcmp(&recorder.offers[1], &last, sizeof(linkSpec)), 0);
    for (size_t i = 0; i < answerers_.size(); ++i) {
        // Checks that answerer i holds slot i, which the expectations above rest on.
        EXPECT_EQ(answerers_[i]->Slot(), i) << servers[i].what;
        // A silent holder has no thread, so its request count stays 0 and is not checked.
        if (!servers[i].silent) {
            EXPECT_EQ(answerers_[i]->Requests(), 1u) << servers[i].what;
        }
    }
}

// The match sits in slot 1 and the silent holder in slot 2. Both searches must stop at their
// server without waiting on slot 2, so together they stay under 900 ms.
TEST_F(ServerDiscovery, SearchesStopAtTheirServerBeforeASilentSlot) {
    Answer(Bytes(ServerSpec(0x11111111, "127.0.0.1")));
    Answer(Bytes(ServerSpec(0x0000ABCD, "127.0.0.1", 40002)));
    SlotAnswerer& silent = Answer({}, true);
    const auto start = Clock::now();

    linkSpec* found = aDiscovery_FindModule(AWEAVE, 0x0000ABCD, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->t.ip.ipPort, 40002u);
    aLinkSpec_Destroy(&found);
    linkSpec* first = aDiscovery_FindFirstModule(AWEAVE, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serialNumber, 0x11111111u);
    aLinkSpec_Destroy(&first);

    // A wait on the silent slot would cost about a second, which is past this bound.
    EXPECT_LT(MsSince(start), 900) << "slot " << silent.Slot() << " was waited for";
}

// Only local mode holds a server to the loopback address.
TEST_F(ServerDiscovery, OtherAddressesAreTakenOutsideLocalMode) {
    Answer(Bytes(ServerSpec(0x22222222, "10.0.0.5")));
    for (bool localMode : {true, false}) {
        Recorder recorder;
        EXPECT_EQ(_findLinkSpecs_multicast(localMode, Recorder::Callback, &recorder),
                  localMode ? 0 : 1)
            << localMode;
    }
}

// --- Searches that can't be confused: other processes and other hosts ---------------------------

// The helpers below are not tests: each runs in a process of its own that a test starts from this
// program (with the helper's name as filter and --gtest_also_run_disabled_tests).
constexpr uint32_t kForgedSerial = 0x1A2B3C4D;
// The forged serial equals the first server's serial in the forged-answer test, so a forged answer
// would stand for that server; port 1 sets it apart from the real one.
constexpr uint32_t kForgedPort = 1;

// readlink adds no terminating nul, so the length it returns sizes the string; a failure gives an
// empty path.
std::string ThisProgram() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs this test program again with only the named DiscoveryProcess helper. The helper is
// disabled, so the extra flag is needed to run it.
std::vector<std::string> HelperCommand(const char* name) {
    return {ThisProgram(), std::string("--gtest_filter=DiscoveryProcess.") + name,
            "--gtest_also_run_disabled_tests"};
}

// One local search; prints "found SERIAL PORT" per offer.
TEST(DiscoveryProcess, DISABLED_Search) {
    Recorder recorder;
    _findLinkSpecs_multicast(true, Recorder::Callback, &recorder);
    // One line per offer, such as "found 11111111 40001", the form
    // FiveSearchesAtOnceEachFindEveryServer compares against.
    for (const linkSpec& spec : recorder.offers)
        printf("found %08X %u\n", spec.serialNumber, spec.t.ip.ipPort);
    fflush(stdout);
}

// Floods every slot's reply port with forged answers (the serial number kForgedSerial at
// 127.0.0.1, port kForgedPort) until it is stopped; says "spoofing" once it runs.
TEST(DiscoveryProcess, DISABLED_Spoof) {
    // Sends from an ephemeral port, never from a slot's request port, to every slot's reply port
    // on the group every half millisecond. The loop has no end, so the test kills the process.
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const linkSpec forged = ServerSpec(kForgedSerial, "127.0.0.1", kForgedPort);
    // Printed once the socket is set up; the test waits for this line before it searches, so the
    // flood is already running.
    printf("spoofing\n");
    fflush(stdout);
    for (;;) {
        for (unsigned slot = 0; slot < aDISCOVERY_SERVER_SLOTS; ++slot) {
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(aDISCOVERY_SLOT_REPLY_PORT + slot);
            inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &group.sin_addr);
            sendto(out, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&group),
                   sizeof group);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// The "found" lines of a search helper's output, sorted.
std::vector<std::string> FoundLines(const std::string& output) {
    // Splits on newlines and keeps lines that start with "found " (rfind at position 0 is a prefix
    // test). Sorting makes the comparison independent of the order the servers answered in.
    std::vector<std::string> found;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind("found ", 0) == 0) found.push_back(line);
        start = end + 1;
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Another process floods forged answers at the reply ports: only a server's own answer, from the
// request port of its slot, is taken; a forged one never takes a server's place.
TEST_F(ServerDiscovery, ForgedAnswersFromAnotherProcessNeverTakeAServersPlace) {
    const linkSpec first = ServerSpec(kForgedSerial, "127.0.0.1", 40001);
    const linkSpec second = ServerSpec(0x0000ABCD, "127.0.0.1", 40002);
    // Both servers answer 50 ms late, which leaves forged datagrams time to reach the reply ports
    // first.
    Answer(Bytes(first), false, std::chrono::milliseconds(50));
    Answer(Bytes(second), false, std::chrono::milliseconds(50));
    testsupport::BackgroundProcess spoofer;
    spoofer.Start(HelperCommand("DISABLED_Spoof"));
    std::string line;
    while (line != "spoofing") ASSERT_TRUE(spoofer.ReadLine(&line, std::chrono::seconds(10)));

    // Three searches in a row; each must offer exactly the two real specifiers, with ports 40001
    // and 40002 rather than kForgedPort.
    for (int search = 0; search < 3; ++search) {
        Recorder recorder;
        EXPECT_EQ(_findLinkSpecs_multicast(true, Recorder::Callback, &recorder), 2) << search;
        ASSERT_EQ(recorder.offers.size(), 2u) << search;
        EXPECT_EQ(memcmp(&recorder.offers[0], &first, sizeof(linkSpec)), 0) << search;
        EXPECT_EQ(memcmp(&recorder.offers[1], &second, sizeof(linkSpec)), 0) << search;
    }
    // SIGKILL, because the helper loops until it is killed.
    spoofer.Stop(SIGKILL);
}

// Five processes search at the same moment; servers that take a while to answer keep each slot's
// reply port busy, and every search still finds every server.
TEST_F(ServerDiscovery, FiveSearchesAtOnceEachFindEveryServer) {
    // Each port is 40000 plus the low hex digit of the serial: 0x22222222 & 0xF is 2, which gives
    // port 40002. Each server answers 150 ms late.
    for (uint32_t serial : {0x11111111u, 0x22222222u, 0x33333333u})
        Answer(Bytes(ServerSpec(serial, "127.0.0.1", 40000 + (serial & 0xF))), false,
               std::chrono::milliseconds(150));
    const std::vector<std::string> all = {"found 11111111 40001", "found 22222222 40002",
                                          "found 33333333 40003"};
    // Five helper processes, each started from its own thread so that they search at the same
    // moment; each must exit with status 0 within 60 s.
    std::vector<testsupport::ProcessResult> results(5);
    std::vector<std::thread> searches;
    for (auto& result : results)
        searches.emplace_back([&result] {
            result = testsupport::RunProcess(HelperCommand("DISABLED_Search"), {},
                                             std::chrono::seconds(60));
        });
    for (std::thread& search : searches) search.join();

    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].exit_status, 0) << i << results[i].err;
        // Every process must find all three servers, each once.
        EXPECT_EQ(FoundLines(results[i].out), all) << i;
    }
}

// Another host (a far side beyond a veth pair) floods the discovery ports with junk and with
// forged answers, unicast to this host and to the group, some from the slots' request ports; a
// process of this host has joined the group on the veth, so the kernel takes the group traffic.
// Local searches never see any of it.
TEST_F(ServerDiscovery, DatagramsFromAnotherHostReachNoLocalSearch) {
    net_->AddFarSide();
    const linkSpec server = ServerSpec(0x0000ABCD, "127.0.0.1", 40002);
    Answer(Bytes(server), false, std::chrono::milliseconds(50));
    // Joining on the near side's address makes the kernel accept group traffic arriving on the
    // veth, so the flood really reaches this host's ports.
    const int joiner = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ip_mreq join{};
    inet_pton(AF_INET, aDISCOVERY_SERVER_GROUP, &join.imr_multiaddr);
    inet_pton(AF_INET, PrivateNetwork::NearAddress(0).c_str(), &join.imr_interface);
    ASSERT_EQ(setsockopt(joiner, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    std::thread flood;
    // The flood thread is started inside the far namespace, so its sockets send from the far host.
    net_->RunOnFarSide(0, [&] {
        flood = std::thread([&] {
            // One socket per source port: an ephemeral one and each slot's request port.
            std::vector<int> sockets;
            // Port -1 gives sockets[0] an ephemeral port; port n gives sockets[n + 1] slot n's
            // request port.
            for (int port = -1; port < static_cast<int>(aDISCOVERY_SERVER_SLOTS); ++port) {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_port = htons(port < 0 ? 0 : aDISCOVERY_SLOT_REQUEST_PORT + port);
                bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                in_addr out{};
                inet_pton(AF_INET, PrivateNetwork::FarAddress(0).c_str(), &out);
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
                sockets.push_back(fd);
            }
            // Claims the real server's serial number at loopback, with kForgedPort.
            const linkSpec forged = ServerSpec(0x0000ABCD, "127.0.0.1", kForgedPort);
            const std::string junk = "junk";
            while (!stop) {
                for (unsigned slot = 0; slot < aDISCOVERY_SERVER_SLOTS; ++slot) {
                    // Each round sends to one unicast address and to the group, on every slot's
                    // reply port.
                    for (const char* to : {"10.213.0.1", aDISCOVERY_SERVER_GROUP}) {
                        sockaddr_in target{};
                        target.sin_family = AF_INET;
                        target.sin_port = htons(aDISCOVERY_SLOT_REPLY_PORT + slot);
                        inet_pton(AF_INET, to, &target.sin_addr);
                        const auto* address = reinterpret_cast<sockaddr*>(&target);
                        // Junk goes from the ephemeral port; the forged specifier goes from the
                        // slot's own request port, the source a real server answers from.
                        sendto(sockets[0], junk.data(), junk.size(), 0, address, sizeof target);
                        // sent counts the forged datagrams the socket accepted, proving that the
                        // flood ran.
                        if (sendto(sockets[slot + 1], &forged, sizeof forged, 0, address,
                                   sizeof target) > 0)
                            ++sent;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int fd : sockets) close(fd);
        });
    });

    // Each search offers only the real server, exactly as it answered.
    for (int search = 0; search < 3; ++search) {
        Recorder recorder;
        EXPECT_EQ(_findLinkSpecs_multicast(true, Recorder::Callback, &recorder), 1) << search;
        ASSERT_EQ(recorder.offers.size(), 1u) << search;
        EXPECT_EQ(memcmp(&recorder.offers[0], &server, sizeof(linkSpec)), 0) << search;
    }
    stop = true;
    flood.join();
    close(joiner);
    EXPECT_GT(sent.load(), 0u);
}

// True means "already seen": only a false result is a new module.
TEST(aDiscoveryServers, IsNewSpecIsTrueForASerialNumberAlreadySeen) {
    // Two specifiers, with serial numbers 1 and 2, at different addresses.
    const std::vector<linkSpec> seen = {ServerSpec(1, "127.0.0.1"), ServerSpec(2, "10.0.0.5")};
    const struct {
        const char* name;
        std::vector<linkSpec> list;
        linkSpec spec;
        bool seen;
    } cases[] = {
        {"SameSerialOtherAddressAndPort", seen, ServerSpec(2, "127.0.0.1", 1), true},
        {"FirstOfTheList", seen, ServerSpec(1, "127.0.0.1"), true},
        {"UnseenSerial", seen, ServerSpec(3, "127.0.0.1"), false},
        {"EmptyList", {}, ServerSpec(1, "127.0.0.1"), false},
    };
    // Only the serial number decides: serial 2 at another address and port still counts as seen.
    for (const auto& c : cases) EXPECT_EQ(_isNewSpec(c.list, c.spec), c.seen) << c.name;
}

// Returns the text length on success, and 0 when the buffer is smaller than 16, the room the
// longest dotted address needs with its nul. A refused call writes nothing.
TEST(aDiscoveryInterfaces, ConvertWritesDottedTextIntoRoomForAnyAddress) {
    const struct {
        const char* address;
        int size;
        int length;
    } cases[] = {
        {"255.255.255.255", 16, 15}, {"10.0.0.5", 16, 8}, {"127.0.0.1", 64, 9},
        {"10.0.0.5", 15, 0},         {"10.0.0.5", 0, 0},
    };
    for (const auto& c : cases) {
        char text[64];
        memset(text, 'x', sizeof text);
        in_addr address{};
        inet_pton(AF_INET, c.address, &address);
        EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address.s_addr, text, c.size), c.length)
            << c.address << " into " << c.size;
        if (c.length > 0) {
            EXPECT_STREQ(text, c.address);
            EXPECT_EQ(text[c.size - 1], '\0');  // the whole buffer was cleared
        } else {
            EXPECT_EQ(text[0], 'x') << "written into a buffer of " << c.size;
        }
    }
    // A null buffer gives 0.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0);
}

// --- Link servers by beacon, across a veth pair -------------------------------------------------

// The beacon side of a link server on a far side: once it hears a searcher's service text it
// publishes `answer` every 100 ms until it ends.
class BeaconAnswerer {
  public:
    // Blocks until the thread reports whether its beacon came up on the far address; throws when
    // it did not.
    BeaconAnswerer(const PrivateNetwork& net, int k, std::vector<uint8_t> answer)
        : answer_(std::move(answer)) {
        std::promise<bool> configured;
        std::future<bool> ready = configured.get_future();
        // The thread starts inside the far namespace, so the beacon's socket lives there.
        net.RunOnFarSide(k, [&] {
            // configured is passed by address. The thread uses it only for set_value, and the
            // constructor waits for that value before configured goes out of scope.
            thread_ = std::thread([this, k, &configured] { Run(k, &configured); });
        });
        if (!ready.get()) throw std::runtime_error("far beacon not configured");
    }
    // The loop checks stop_ at least every 20 ms, the beacon's receive timeout, so the join
    // returns soon.
    ~BeaconAnswerer() {
        stop_ = true;
        thread_.join();
    }
    BeaconAnswerer(const BeaconAnswerer&) = delete;
    BeaconAnswerer& operator=(const BeaconAnswerer&) = delete;

    // True once a searcher's beacon was heard and publishing began.
    bool HeardSearch() const { return publishing_; }

  private:
    void Run(int k, std::promise<bool>* configured) {
        const std::string address = PrivateNetwork::FarAddress(k);
        zactor_t* beacon = nullptr;
        // The beacon interface is set and held locked while zbeacon configures. The hostname the
        // beacon reports must equal the far address, which shows it is bound there.
        if (zBeaconInterface_setAndLock(address.c_str())) {
            beacon = zactor_new(zbeacon, nullptr);
            zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(aDISCOVERY_BEACON_PORT));
            char* hostname = zstr_recv(beacon);
            const bool ok = hostname && address == hostname;
            zstr_free(&hostname);
            // Unlocked before the test goes on: the test may switch the library's trace, which
            // the lock's release reads.
            zBeaconInterface_unlock();
            configured->set_value(ok);
        } else {
            configured->set_value(false);
            return;
        }
        // Subscribing to the searcher's service text limits what the beacon delivers to beacons
        // that start with it.
        zsock_send(beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_SERVICE,
                   static_cast<size_t>(aDISCOVERY_BEACON_SERVICE_SIZE));
        // A 20 ms receive timeout lets the loop see stop_ even when no message comes.
        zsock_set_rcvtimeo(beacon, 20);
        while (!stop_) {
            zmsg_t* heard = zmsg_recv(beacon);
            if (!heard) continue;
            zmsg_destroy(&heard);
            // PUBLISH is sent once; the beacon then repeats the answer at the interval by itself
            // until it is destroyed.
            if (!publishing_) {
                zsock_send(beacon, "sbi", "PUBLISH", answer_.data(), answer_.size(),
                           static_cast<int>(aDISCOVERY_BEACON_INTERVAL_MS));
                publishing_ = true;
            }
        }
        zactor_destroy(&beacon);
    }

    std::vector<uint8_t> answer_;
    std::atomic<bool> stop_{false};
    // Atomic, because the test reads it from another thread.
    std::atomic<bool> publishing_{false};
    std::thread thread_;
};

// Four beacon answerers on one far side. Three are servers advertising loopback, the near
// (searching) address and the far address; the fourth sends a beacon that is no answer.
class BeaconDiscovery : public ServerDiscovery {
  protected:
    void SetUp() override {
        ServerDiscovery::SetUp();
        // When the base skipped, there is no network to add a far side to.
        if (IsSkipped()) return;
        net_->AddFarSide();
        // Servers that advertise loopback, the searching host, the far host; and a beacon that
        // is no answer.
        for (const linkSpec& spec : {ServerSpec(0x11111111, "127.0.0.1"),
                                     ServerSpec(0x22222222, PrivateNetwork::NearAddress(0).c_str()),
                                     ServerSpec(0x33333333, PrivateNetwork::FarAddress(0).c_str())})
            beacons_.push_back(std::make_unique<BeaconAnswerer>(*net_, 0, Bytes(spec)));
        // 64 bytes of 0x04, no specifier; it still hears the search, and must never be offered.
        beacons_.push_back(
            std::make_unique<BeaconAnswerer>(*net_, 0, std::vector<uint8_t>(64, 0x04)));
    }
    void TearDown() override {
        beacons_.clear();
        ServerDiscovery::TearDown();
    }

    std::vector<std::unique_ptr<BeaconAnswerer>> beacons_;
};

// Outside local mode all three servers are offered, the loopback one included; the far server's
// offer is byte for byte what it published.
TEST_F(BeaconDiscovery, FindsEveryServerOnTheInterfaceOutsideLocalMode) {
    Recorder recorder;
    // The library's beacon interface before the search, compared at the end to show that the
    // search puts it back.
    const std::string before = zBeaconInterface_get();
    const auto start = Clock::now();

    const uint8_t count = aDiscovery_EnumerateModules(
        AWEAVE, Recorder::Callback, &recorder, AddressOf(PrivateNetwork::NearAddress(0)));

    // Allows 22 waits of 100 ms plus a second of slack.
    EXPECT_LT(MsSince(start), 22 * 100 + 1000);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Serials(recorder.offers),
              (std::vector<uint32_t>{0x11111111, 0x22222222, 0x33333333}));
    // Every answerer, the one that is no answer included, must have heard the search beacon.
    for (const auto& beacon : beacons_) EXPECT_TRUE(beacon->HeardSearch());
    auto far = std::find_if(recorder.offers.begin(), recorder.offers.end(),
                            [](const linkSpec& s) { return s.serialNumber == 0x33333333; });
    ASSERT_NE(far, recorder.offers.end());
    const linkSpec want = ServerSpec(0x33333333, PrivateNetwork::FarAddress(0).c_str());
    EXPECT_EQ(memcmp(&*far, &want, sizeof want), 0);
    EXPECT_EQ(zBeaconInterface_get(), before);  // the setting is back
}

// Local mode keeps loopback and the searching host's own address, and leaves the far server out.
TEST_F(BeaconDiscovery, LocalModeTakesOnlyLoopbackAndTheOwnHost) {
    Recorder recorder;
    EXPECT_EQ(_findLinkSpecs_beaconHelper(PrivateNetwork::NearAddress(0).c_str(), true,
                                          Recorder::Callback, &recorder),
              2);
    EXPECT_EQ(Serials(recorder.offers), (std::vector<uint32_t>{0x11111111, 0x22222222}));
}

// Another host floods the beacon port with datagrams that are no answers: the search reads on
// through its whole window and still finds every server.
TEST_F(BeaconDiscovery, AFloodOfOtherDatagramsUsesNoWaitsUp) {
    // The flood runs on the far side. Each round sends 20 datagrams to the beacon port at each of
    // three destinations, and rounds go on until the search ends.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    std::thread flood;
    net_->RunOnFarSide(0, [&] {
        flood = std::thread([&] {
            const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(out, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            const std::string junk = "no answer at all";
            while (!stop) {
                for (const char* to : {"10.213.0.1", "10.213.0.255", "255.255.255.255"}) {
                    sockaddr_in target{};
                    target.sin_family = AF_INET;
                    target.sin_port = htons(aDISCOVERY_BEACON_PORT);
                    inet_pton(AF_INET, to, &target.sin_addr);
                    for (int i = 0; i < 20; ++i)
                        if (sendto(out, junk.data(), junk.size(), 0,
                                   reinterpret_cast<sockaddr*>(&target), sizeof target) > 0)
                            ++sent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(out);
        });
    });
    Recorder recorder;

    const uint8_t count = aDiscovery_EnumerateModules(
        AWEAVE, Recorder::Callback, &recorder, AddressOf(PrivateNetwork::NearAddress(0)));
    // Stopped only after the search returns, so the flood covers the search's whole window.
    stop = true;
    flood.join();

    // sent > 0 shows the flood ran while the search did.
    EXPECT_GT(sent.load(), 0u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Serials(recorder.offers),
              (std::vector<uint32_t>{0x11111111, 0x22222222, 0x33333333}));
}

// "Done with discovery" marks a search that made all its 22 waits, not one its callback stopped.
TEST_F(BeaconDiscovery, DoneWithDiscoveryOnlyAfterTheLastWait) {
    // stopAfter 0 never stops the search; 1 stops it at the first offer.
    for (size_t stopAfter : {size_t{0}, size_t{1}}) {
        Recorder recorder;
        recorder.stopAfter = stopAfter;
        // Discovery trace prints to stdout, which is captured here to look for the closing line.
        aDefs_SetTrace(true, aDEBUG_DISCOVERY);
        ::testing::internal::CaptureStdout();
        _findLinkSpecs_beaconHelper(PrivateNetwork::NearAddress(0).c_str(), false,
                                    Recorder::Callback, &recorder);
        const std::string trace = ::testing::internal::GetCapturedStdout();
        // Trace goes off again before the checks, so a failing check does not leave trace switched
        // on.
        aDefs_SetTrace(false, 0);
        const bool done = trace.find("Done with discovery\n") != std::string::npos;
        EXPECT_EQ(done, stopAfter == 0) << "stopping after " << stopAfter;
        if (stopAfter == 1) {
            EXPECT_EQ(recorder.offers.size(), 1u);
        }
    }
}

// The list leaves out loopback. Before any far side it reports no interfaces; after one, it holds
// just the near veth address. A null array or a zero capacity gives 0.
TEST_F(ServerDiscovery, InterfaceListHasTheVethAndNotLoopback) {
    uint32_t addresses[4] = {};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 0);
    net_->AddFarSide();
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 4), 1);
    EXPECT_EQ(addresses[0], AddressOf(PrivateNetwork::NearAddress(0)));
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 0), 0);
}

}  // namespace
