// One TCP connection to the methane analyzer head, found by its DNS-SD
// instance name: connects without blocking, retries every 2 s while that
// fails, queues what is sent, cuts what arrives into lines, and drops and
// re-opens a connection that has gone quiet.
#ifndef INSTRUMENTS_HEAD_H
#define INSTRUMENTS_HEAD_H

#include <cstddef>
#include <string>

#include "devicelisteners.h"

class Head {
public:
    using Listener = HeadListener;
    class Private;

    static constexpr const char* kServiceType = "_nivar-nv5630._tcp";
    // A line from the head longer than this is dropped with a message.
    static constexpr size_t kMaxLine = 64 * 1024;
    // Text beyond this waiting for the head is dropped with a message.
    static constexpr size_t kMaxOutput = 64 * 1024;

    // Starts browsing for heads at once; the listener is required.
    Head(Listener* listener, bool verbose);
    // Stops browsing and closes the connection without telling the listener.
    ~Head();

    // Closes any connection and makes one attempt to reach the named head.
    void Connect(const std::string& name);
    // Closes any connection; no retry follows.
    void Close();
    // Queues text for the head; dropped while no connection is open.
    void Send(const std::string& text);

    std::string GetHost() const;
    bool IsConnected() const;

    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;

private:
    Private* private_;
};

#endif
