// Clients from other hosts of the station's LAN, as the daemon meets them:
// each host is an address of its own added to the sandbox's bridge (inside
// the sandbox's network namespace), and its clients bind to that address.
#ifndef FIELDREC_TESTS_SYSTEM_LANHOSTS_H
#define FIELDREC_TESTS_SYSTEM_LANHOSTS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lineclient.h"
#include "program.h"

namespace lanhosts {

constexpr uint16_t kPort = 50111;
// The station's own addresses on the bridge.
const std::string kStation = "192.0.2.10";
const std::string kStation6 = "2001:db8::10";

// The address of LAN host n (1 to 200): IPv4 in the bridge's network.
inline std::string Host(int n)
{
    return "192.0.2." + std::to_string(20 + n);
}

// The same host's IPv6 address.
inline std::string Host6(int n)
{
    return "2001:db8::" + std::to_string(20 + n);
}

// Puts the address on the bridge, once for the sandbox's life; IPv6 ones
// without duplicate detection, so they can be used at once.
inline void AddToBridge(const std::string& address)
{
    const bool v6 = address.find(':') != std::string::npos;
    std::string said;
    const harness::ExitStatus status =
        v6 ? harness::Run("ip", {"-6", "addr", "replace", address + "/64", "dev", "br0", "nodad"}, &said)
           : harness::Run("ip", {"addr", "replace", address + "/24", "dev", "br0"}, &said);
    ASSERT_TRUE(status.Success()) << address << ": " << said;
}

// A connection from `from` to the station's address of the same family.
inline std::unique_ptr<harness::LineClient> ConnectFrom(const std::string& from)
{
    const bool v6 = from.find(':') != std::string::npos;
    return std::make_unique<harness::LineClient>(v6 ? kStation6 : kStation, kPort, from);
}

}  // namespace lanhosts

#endif
