// The analyzer head's side for tests: a listening TCP socket and the
// connections it took, turned by the process's event loop; and the text form
// of methane records kept in tests/data beside the head's golden lines.
#ifndef INSTRUMENTS_TESTS_FAKEHEAD_H
#define INSTRUMENTS_TESTS_FAKEHEAD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "datarecord.h"
#include "pollprocessor.h"

namespace fakehead {

// Turns the loop until the condition holds; false after a generous bound.
inline bool Turn(const std::function<bool()>& done, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PollProcessor::Instance()->Poll(10);
    }
    return true;
}

class FakeHead {
public:
    // On 127.0.0.1, or on every IPv4 and IPv6 address of the namespace.
    explicit FakeHead(bool any_address = false) : FakeHead(any_address ? "::" : "::ffff:127.0.0.1", 0) {}
    // On one address ("::ffff:" before an IPv4 one) and port (0: any).
    FakeHead(const char* at, uint16_t at_port)
    {
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(at_port);
        inet_pton(AF_INET6, at, &address.sin6_addr);
        if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) < 0 ||
            listen(listener_, 8) < 0)
            throw std::runtime_error("fake head: unable to listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length);
        port = ntohs(address.sin6_port);
    }
    ~FakeHead() { Close(); }

    // The head goes away: its connections end and its port is closed.
    void Close()
    {
        for (int fd : connections)
            close(fd);
        connections.clear();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }
    FakeHead(const FakeHead&) = delete;
    FakeHead& operator=(const FakeHead&) = delete;

    // Takes every pending connection; the count of all taken so far.
    size_t Accept()
    {
        for (;;) {
            struct sockaddr_in6 peer = {};
            socklen_t length = sizeof peer;
            int fd = accept4(listener_, reinterpret_cast<struct sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            connections.push_back(fd);
            peers.push_back(peer);
            received_.clear();
        }
        return connections.size();
    }
    bool WaitForConnections(size_t count)
    {
        return Turn([&] { return Accept() >= count; });
    }
    // To the newest connection.
    bool Send(const std::string& bytes)
    {
        return send(connections.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // What the newest connection brought so far.
    std::string Received()
    {
        char chunk[4096];
        ssize_t got;
        while ((got = recv(connections.back(), chunk, sizeof chunk, 0)) > 0)
            received_.append(chunk, static_cast<size_t>(got));
        return received_;
    }
    // The address of ours a connection was made to, as text
    // ("::ffff:127.0.0.1" for IPv4).
    std::string ReachedAt(size_t connection) const
    {
        struct sockaddr_in6 local = {};
        socklen_t length = sizeof local;
        char text[INET6_ADDRSTRLEN] = "";
        if (getsockname(connections.at(connection), reinterpret_cast<struct sockaddr*>(&local), &length) == 0)
            inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text);
        return text;
    }
    // Whether the newest connection was closed by the other side.
    bool PeerClosed()
    {
        char byte;
        return recv(connections.back(), &byte, 1, MSG_PEEK) == 0;
    }

    uint16_t port = 0;
    std::vector<int> connections;
    std::vector<struct sockaddr_in6> peers;

private:
    int listener_;
    std::string received_;
};

// A line with its checksum: the byte sum of everything before the last four
// bytes, as three digits, then "\n".
inline std::string WithChecksum(const std::string& body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    char digits[8];
    snprintf(digits, sizeof digits, "%03u\n", sum % 256);
    return body + digits;
}

// One record as the .records files hold it.
inline std::string RecordText(const DataRecord& r)
{
    static const char* const names[] = {"ch4d", "ch4", "temp", "pressure", "rssi",
                                        "droprate", "aux1", "aux2", "aux3", "aux4"};
    std::ostringstream out;
    out << "seconds=" << r.seconds << " nanoseconds=" << r.nanoseconds << " diag=" << r.diag;
    for (int i = 0; i < DataRecord::kValueCount; ++i)
        out << " " << names[i] << "=" << r.values[static_cast<size_t>(i)];
    return out.str();
}

// The records of a .records text, in order.
inline std::vector<DataRecord> ParseRecords(const std::string& text)
{
    std::vector<DataRecord> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        DataRecord record;
        std::string field;
        std::vector<std::string> values;
        while (fields >> field)
            values.push_back(field.substr(field.find('=') + 1));
        if (values.size() != 3 + DataRecord::kValueCount)
            throw std::runtime_error("bad record line: " + line);
        record.seconds = std::stoi(values[0]);
        record.nanoseconds = std::stoi(values[1]);
        record.diag = static_cast<uint32_t>(std::stoul(values[2]));
        for (int i = 0; i < DataRecord::kValueCount; ++i)
            record.values[static_cast<size_t>(i)] = std::stod(values[static_cast<size_t>(3 + i)]);
        records.push_back(record);
    }
    return records;
}

}  // namespace fakehead

#endif
