#pragma once
// A simulated module (or a router with its network) on far side 0 of a private network: served
// over TCP at the far address and answering TCP/IP discovery there, as a module on the network
// is found and reached by the tool.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetNamespace.h"
#include "SimDevice.h"
#include "SimDiscoveryResponder.h"
#include "SimTcpServer.h"

struct FarModule {
    sim::tessaline::SimDevice device;
    std::unique_ptr<sim::tessaline::SimRoutedNetwork> network;
    std::unique_ptr<sim::tessaline::SimTcpServer> server;
    std::unique_ptr<sim::tessaline::SimDiscoveryResponder> responder;

    // The far address of far side 0 in network byte order.
    static uint32_t Address() {
        in_addr at{};
        inet_pton(AF_INET, testsupport::PrivateNetwork::FarAddress(0).c_str(), &at);
        return at.s_addr;
    }

    // Starts the server and the discovery responder of `device` on far side 0 of `net`.
    void Serve(const testsupport::PrivateNetwork& net) {
        server = std::make_unique<sim::tessaline::SimTcpServer>(device.module);
        net.RunOnFarSide(0, [&] {
            ASSERT_EQ(server->Start(0, ntohl(Address())), aErrNone);
            responder = std::make_unique<sim::tessaline::SimDiscoveryResponder>(device.module,
                                                                                server->Port());
            ASSERT_EQ(responder->Start(testsupport::PrivateNetwork::FarAddress(0)), aErrNone);
        });
    }
};
