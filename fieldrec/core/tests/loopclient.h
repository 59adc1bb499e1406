// A TCP client for in-process tests of the daemon's protocol: it talks to a
// server registered with the process's event loop and turns the loop while
// it waits, with a generous bound on every wait.
#ifndef FIELDREC_TESTS_LOOPCLIENT_H
#define FIELDREC_TESTS_LOOPCLIENT_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "pollprocessor.h"

// The port the kernel gave a socket bound to port 0.
inline int BoundPort(int fd)
{
    struct sockaddr_in6 address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) < 0)
        return -1;
    return ntohs(address.sin6_port);
}

// Turns the loop until the condition holds or the bound runs out.
inline bool TurnLoopUntil(const std::function<bool()>& done, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PollProcessor::Instance()->Poll(20);
    }
    return true;
}

class LoopClient {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer, for a client
    // that is to stall early.
    explicit LoopClient(int port, int receive_buffer = 0)
    {
        fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        connected_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~LoopClient() { close(fd_); }
    LoopClient(const LoopClient&) = delete;
    LoopClient& operator=(const LoopClient&) = delete;

    bool Connected() const { return connected_; }

    void Send(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t sent = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (sent > 0)
                done += static_cast<size_t>(sent);
            else if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else
                PollProcessor::Instance()->Poll(5);
        }
    }

    // Everything received so far, read without waiting.
    const std::string& Drain()
    {
        char chunk[65536];
        for (;;) {
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                received_.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got == 0)
                closed_ = true;
            break;
        }
        return received_;
    }

    // Turns the loop until the received text holds `text` `count` times after
    // the read position; returns what lies between the read position and the
    // end of the last occurrence, and moves the read position there.
    bool WaitFor(const std::string& text, std::string* upto = nullptr, int count = 1)
    {
        size_t end = std::string::npos;
        bool found = TurnLoopUntil([&] {
            Drain();
            size_t at = position_;
            for (int i = 0; i < count; ++i) {
                at = received_.find(text, at);
                if (at == std::string::npos)
                    return false;
                at += text.size();
            }
            end = at;
            return true;
        });
        if (!found)
            return false;
        if (upto)
            *upto = received_.substr(position_, end - position_);
        position_ = end;
        return true;
    }

    // The whole answer to one request: everything up to the next line end.
    std::string NextLine()
    {
        std::string line;
        WaitFor("\n", &line);
        return line;
    }

    bool WaitClosed()
    {
        return TurnLoopUntil([&] {
            Drain();
            return closed_;
        });
    }

    // What arrived after the read position, without waiting for more.
    std::string Unread()
    {
        Drain();
        return received_.substr(position_);
    }
    void Skip() { position_ = Drain().size(); }

private:
    int fd_;
    bool connected_;
    bool closed_ = false;
    std::string received_;
    size_t position_ = 0;
};

#endif
