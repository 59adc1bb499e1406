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
#include "requeststreams.h"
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
    // A client with this much unsent output is not read until it has gone out.
    static constexpr size_t kReadLimit = 65536;
    // A reply to one request, and the answer of one stored subscription to
    // one change, is built up to this many bytes (the ack and the header
    // lines behind it not counted); past it the client gets the error element
    // instead. The whole document's doctype, the largest answer a client has
    // use for, takes 10 KB.
    static constexpr size_t kMaxReplyBytes = 16384;
    // An error reply leaves what the request wrote before the error out
    // rather than keep less than this for the error element.
    static constexpr size_t kMinErrorRoom = 1024;
    // Stored subscriptions: each at most so long (its line end not
    // counted); at most so many, and so many bytes, for one connection, for
    // the connections from one address and for all together. One connection
    // holds a sixteenth of either total, one address an eighth, so it takes
    // eight hosts to fill the totals; once they are full, a new host's
    // subscription is stored in place of the oldest of a host that holds
    // the most, when that holds more than the new host would with it (two
    // more by count), and is refused otherwise. With the answer's
    // bound, this bounds what one change makes the daemon build: at most
    // 64 x 16 KiB. The board's own programs, on the loopback, are held to
    // the totals only, as they are for connections.
    static constexpr size_t kMaxSubscriptionLength = 4096;
    static constexpr size_t kMaxSubscriptions = 4;
    static constexpr size_t kMaxSubscriptionBytes = 4096;
    static constexpr size_t kMaxSubscriptionsPerAddress = 8;
    static constexpr size_t kMaxSubscriptionBytesPerAddress = 8192;
    static constexpr size_t kMaxSubscriptionsInAll = 64;
    static constexpr size_t kMaxSubscriptionBytesInAll = 65536;
    // Client connections: a quarter of the descriptors the process may
    // open, and at least 256 of them (half of a smaller limit), stay for the
    // daemon's own files, devices, zip, the bus and DNS-SD; of the rest at
    // most 1024 are connections, at most a sixteenth of them from one
    // address. At the 1024 descriptors a service manager gives: 768 in all,
    // 48 from one address.
    static constexpr size_t kMaxConnections = 1024;
    static constexpr size_t kReservedDescriptors = 256;
    // Input read and not handed on yet (unfinished lines, mostly): 8 MiB in
    // all, an eighth of it from one address, which is also the longest line.
    static constexpr size_t kMaxInput = 8388608;
    static constexpr size_t kMaxInputPerAddress = 1048576;
    static SocketServer::ClientBounds ClientBoundsFor(size_t descriptor_limit);
    // All clients' unsent output together, in the daemon and in the
    // kernel's send queues; past it the client holding the most is closed
    // (and its kernel queue thrown away), until they hold no more than this.
    // The daemon's queues grow by doubling and take up to about twice their
    // bytes in memory: with the kernel's share, 24 MiB keeps what clients
    // that never read can make the station hold under 64 MiB.
    static constexpr size_t kTotalOutputLimit = 25165824;
    // What one connection may hold unsent in the kernel (SO_SNDBUF; the
    // kernel doubles it): 768 connections that never read hold 24 MiB
    // there. A client that keeps up with the station's lines, a few KB a
    // second, and with replies of at most 16 KiB never comes near it.
    static constexpr int kSendBuffer = 16384;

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
    // False when the subscription is to be dropped: its answer ran past the
    // reply bound (the client was told so).
    bool RunListenerQuery(SocketClient* client, const std::string& request);

    void SendIfBelowLimit(SocketClient* client, const std::string& text, size_t limit);
    void SendToAll(const std::string& text, size_t limit);
    void SendToStatusClients(const std::string& text);
    // True when any client had asked for data-clock lines.
    bool SendToDataClockClients(const std::string& text);

    std::string Greeting();
    size_t SubscriptionCount() const { return subscriptions_.size(); }
    size_t SubscriptionBytes() const { return subscription_bytes_; }

private:
    struct Subscription {
        SocketClient* client;   // none once dropped during a walk
        std::string request;
    };

    static FieldRecSocketContext* ContextOf(SocketClient* client);
    // The error element alone, as one line within the reply bound.
    std::string ErrorLine(const std::string& why);
    void StoreSubscription(SocketClient* client, const std::string& message);
    void RefuseSubscription(SocketClient* client, const std::string& why);
    // At a bound in all: drops the oldest subscription of a host holding the
    // most (by count, or by bytes), when that is more than the client's host
    // would hold with the `asked` it stores (HostToGiveWay); false when
    // none does.
    bool DropForNewcomer(SocketClient* client, size_t asked, bool by_bytes, const std::string& bound);
    void DropSubscriptions(SocketClient* client);
    // Takes one out of the list, or marks it for that while the list is walked.
    std::list<Subscription>::iterator Drop(std::list<Subscription>::iterator subscription);
    // How much a reply to the client may hold: nothing when the client
    // would not be sent it.
    static size_t ReplyRoom(const SocketClient* client);
    // The error element after what the request wrote, or alone when the
    // reply had run past its bound.
    std::string ErrorReply(BoundedReply& written, const std::string& error);
    // Closes the clients with the most unsent output until all of them
    // together hold no more than kTotalOutputLimit.
    void BoundTotalOutput();
    void Print(const char* what, const std::string& text);

    DocFieldRec& doc_;
    SocketServer& server_;
    bool debug_;
    std::string interface_;
    time_t address_refreshed_;
    std::list<Subscription> subscriptions_;
    size_t subscription_bytes_ = 0;
    bool walking_subscriptions_ = false;
    // At least all clients' unsent output: the last count plus what was sent since.
    size_t output_estimate_ = 0;
    RepeatedMessage closing_;
    RepeatedMessage dropping_;
    RequestStreams streams_;
};

#endif
