// The daemon's protocol on port 50111: the greeting, the text commands, the
// one-line XML requests against the configuration document, the stored
// "&query_changes" subscriptions, and sending with a limit per kind of traffic
// so that a client that stops reading cannot make the daemon grow.
#ifndef FIELDREC_FIELDRECPROTOCOL_H
#define FIELDREC_FIELDRECPROTOCOL_H

#include <cstdint>
#include <ctime>
#include <list>
#include <ostream>
#include <string>

#include "boundedreply.h"
#include "docfieldrec.h"
#include "socketserver.h"

class FieldRecSocketContext : public SocketClientContext {
public:
    enum : uint32_t {
        kStatus = 1,      // the client receives DATASTAT lines
        kDataClock = 4,   // the client has received the DATACLOCKH header
    };

    uint32_t flags = 0;
    // Set by "q": the connection ends once its replies are out, and nothing
    // the client sends after it is acted on.
    bool quit = false;
};

class FieldRecProtocol : public SocketServerListener {
public:
    // Pending-output limits, in bytes, at or above which a text is dropped.
    static constexpr size_t kReplyLimit = 1572864;
    static constexpr size_t kDataLimit = 1048576;
    static constexpr size_t kStatusLimit = 786432;
    static constexpr size_t kDataClockLimit = 524288;
    // Room kept in a reply for the ack element and the header lines, so that
    // only the request's own output can run into the limit.
    static constexpr size_t kReplyReserve = 4096;
    static constexpr size_t kMaxSubscriptions = 64;

    static const char* const kVersion;

    // The document and the server belong to the caller and outlive this
    // object; the address shown as "ipaddress" is that of the interface.
    FieldRecProtocol(DocFieldRec& doc, SocketServer& server, bool debug,
                     const std::string& interface = "br0");
    ~FieldRecProtocol() override;

    void NewClient(SocketClient* client) override;
    void GotRequest(SocketClient* client, const std::string& message) override;
    void ClientClosed(SocketClient* client) override;

    void HandleTextCommand(SocketClient* client, const std::string& message);
    void HandleXMLRequest(SocketClient* client, const std::string& message);
    void RefreshStatus();
    void CopyClientFlags(FieldRecSocketContext& context);
    void UpdateSubscriptions(FieldRecSocketContext& context, std::ostream& reply);
    void NotifyChanges();
    void RunListenerQuery(SocketClient* client, const std::string& request);

    void SendIfBelowLimit(SocketClient* client, const std::string& text, size_t limit);
    void SendToAll(const std::string& text, size_t limit);
    void SendToStatusClients(const std::string& text);
    // True when any client had asked for data-clock lines.
    bool SendToDataClockClients(const std::string& text);

    std::string Greeting();
    size_t SubscriptionCount() const { return subscriptions_.size(); }

private:
    struct Subscription {
        SocketClient* client;
        std::string request;
    };

    static FieldRecSocketContext* ContextOf(SocketClient* client);
    void StoreSubscription(SocketClient* client, const std::string& message);
    // The error element after what the request wrote, or alone when it would
    // not fit there.
    void WriteErrorReply(BoundedReply& reply, const std::exception& error);
    void Print(const char* what, const std::string& text);

    DocFieldRec& doc_;
    SocketServer& server_;
    bool debug_;
    std::string interface_;
    time_t address_refreshed_;
    std::list<Subscription> subscriptions_;
};

#endif
