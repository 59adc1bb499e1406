// The listening TCP server, its owned per-connection clients (raw bytes,
// delimiter-split records or parsed HTTP messages), the listener interface it
// calls, and the per-client context.
#ifndef COMMON_SOCKETSERVER_H
#define COMMON_SOCKETSERVER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/socket.h>

#include "delimparser.h"
#include "httpparser.h"
#include "pollprocessor.h"
#include "repeatedmessage.h"
#include "socket.h"
#include "streamfile.h"
#include "turnscheduler.h"

class SocketClient;
class SocketServer;

// Where an accepted connection comes from, as the bounds per host count
// it: one key per host, IPv4 peers alike whether they reach an IPv4 or an
// IPv6 socket. An IPv6 host is its /64, which one machine may fill with
// addresses at will; link-local addresses count one by one. The board's own
// programs (127.0.0.0/8, ::1, local sockets) are one host together.
class PeerAddress {
public:
    PeerAddress() = default;
    // What accept() gave.
    PeerAddress(const sockaddr* address, socklen_t length);
    const std::string& Key() const { return key_; }
    bool IsLoopback() const { return loopback_; }
    const std::string& Address() const { return address_; }
    // The address itself, not its host.
    std::string ToString() const;

private:
    std::string key_;       // the host's part of the address
    std::string address_;   // the address's bytes
    bool loopback_ = false;
};

// Users derive their per-client state from this and find it again with a
// dynamic downcast of SocketClient::GetContext().
class SocketClientContext {
public:
    virtual ~SocketClientContext() = default;
};

class SocketServerListener {
public:
    virtual ~SocketServerListener() = default;
    virtual void NewClient(SocketClient* /*client*/) {}
    virtual void ClientConnected(SocketClient* /*client*/) {}
    virtual void GotRequest(SocketClient* /*client*/, const std::string& /*bytes*/) {}
    virtual void ClientReadClosed(SocketClient* /*client*/) {}
    virtual void ClientWriteClosed(SocketClient* /*client*/) {}
    virtual void ClientClosed(SocketClient* /*client*/) {}
    virtual void GotHTTPRequest(SocketClient* /*client*/, const std::string& /*url*/,
                                const HTTPParser::HeaderMap& /*headers*/, const std::string& /*body*/) {}
    virtual void GotHTTPResponse(SocketClient* /*client*/, const HTTPParser::HeaderMap& /*headers*/,
                                 const std::string& /*body*/) {}
};

// What the connections from one host hold.
struct AddressShare {
    size_t connections = 0;
    size_t input = 0;
};

// At a bound in all, the host whose share makes room for a host that asks
// for more: one of those holding the most, and only when it holds more than
// the asking host would with what it asks for. A host never gives way to one
// that then holds as much as it, so a crowd of hosts that hold one each
// takes nothing from anybody: with whole connections or subscriptions, the
// host that gives way holds at least two more than the asker's holds now.
struct GivingWay {
    const std::string* host = nullptr;   // none: the asker is refused
    bool alone = false;                  // it holds more than every other host
    // What its client is told: the bound, where this host stands, and what
    // it loses. "Holds the most" only when no other host holds as much.
    std::string Why(const std::string& bound, const std::string& loses) const
    {
        return bound + (alone ? ", and this host holds the most: " : ", and this host holds as much as any other: ") +
               loses;
    }
};

// `shares` maps each host to its share, `held` reads what a share holds;
// the asking host holds what its share says (nothing when it has none) and
// asks for `asked` more. Of hosts tied at the most, the first by key.
template <typename Shares, typename Held>
GivingWay HostToGiveWay(const Shares& shares, const std::string& asker, size_t asked, Held held)
{
    GivingWay way;
    size_t most = 0;
    size_t own = 0;
    for (const auto& share : shares) {
        const size_t holds = held(share.second);
        if (share.first == asker) {
            own = holds;
        } else if (holds > most) {
            most = holds;
            way.host = &share.first;
            way.alone = true;
        } else if (holds == most && way.host) {
            way.alone = false;
        }
    }
    return most > own + asked ? way : GivingWay();
}

class SocketClient : public PollItem, public TurnScheduler::Client {
public:
    // An accepted connection; the client owns the descriptor.
    SocketClient(SocketServer* server, int accepted_fd);
    // An outgoing connection; the connect completes in the background.
    SocketClient(SocketServer* server, const SocketAddress& address, int seconds);
    ~SocketClient() override;

    int GetFd() override { return socket_.GetFd(); }
    void HandleRead() override;
    void HandleWrite() override;
    void HandleError() override;
    void HandleInvalid() override;
    void HandleHangUp() override;

    virtual void GotData(const std::string& bytes);
    virtual void GotEndOfData() {}

    // Written at once when nothing is queued ahead of it; the rest is queued
    // and goes out as the socket takes it.
    void Send(const std::string& text);
    // The file goes out after everything sent before, with sendfile(), so
    // its bytes are never copied through this process; text sent afterwards
    // follows it. With a length, exactly that many bytes go out: a longer
    // file is cut, a shorter one closes the connection. Only regular files;
    // an open failure throws and changes nothing. Refused while an earlier
    // file is still being sent. Sending starts at once when the connection
    // is up.
    void SendFile(const std::string& path, int64_t length = -1);
    // The same for a regular file the caller opened and checked; the client
    // owns the descriptor from the call on, also when it refuses it. The
    // text `ahead` (a reply's header) goes out right before the file and
    // leaves with its first bytes.
    void SendFile(int fd, int64_t length, const std::string& ahead = std::string());
    // New output is refused; the connection shuts down once the queued output
    // is sent and closes once the peer has ended too. End of input from the
    // peer makes this call itself.
    void CloseWhenDone();
    void Shutdown();
    void Close();
    // Closes at once, throwing away what the kernel still holds for a peer
    // that does not read (a reset instead of an orderly end, which would keep
    // the unsent bytes in the kernel until the peer reads or times out).
    void Abort();
    bool IsOpen() const { return socket_.IsOpen(); }
    // Bytes the kernel holds for the peer, sent or not, that it has not
    // acknowledged yet.
    size_t GetKernelOutput() const;
    size_t GetPendingOutput() const { return output_.size() + (sending_.size() - sent_); }
    // Bytes of the file being sent that are still to go; -1 when it goes to
    // its end, 0 when no file is being sent.
    int64_t GetPendingFile() const { return file_.IsOpen() ? file_left_ : 0; }

    void SetContext(const std::shared_ptr<SocketClientContext>& context) { context_ = context; }
    std::shared_ptr<SocketClientContext> GetContext() const { return context_; }
    SocketServer* GetServer() const { return server_; }
    // Unset for outgoing connections.
    const PeerAddress& GetPeer() const { return peer_; }
    // The host the bounds count it for (SocketServer::HostOf).
    const std::string& GetHost() const { return host_; }

    // True while one of this client's handlers runs; the server never deletes
    // a client then.
    bool IsBusy() const { return busy_ > 0; }

    // Nothing more is taken from this client until the output pending now has
    // gone out, and, under a read limit, until the kernel holds less than that
    // of it unsent: a peer that asks for more than it takes waits in the
    // kernel, where TCP holds it back, instead of having replies built that it
    // cannot take. Nothing happens when no output is pending (here, or in the
    // kernel under a read limit).
    void HoldInput();
    bool IsInputHeld() const { return held_; }
    // The same once the unsent output, queued here or in the kernel, has
    // reached the server's read limit.
    void HoldInputAtLimit();

protected:
    enum Flags {
        kConnected = 0x01,
        kCloseWhenDone = 0x02,
        kReadClosed = 0x10,
        kWriteClosed = 0x20,
    };

    // Reads no more: the output queued so far is sent, then the client closes.
    void StopReading();
    // Frees what a closed client holds of its input; true when a buffer was
    // large.
    virtual bool ReleaseInput() { return false; }
    // Records read but not handed on yet: they wait for the server's turns,
    // and the socket is not read meanwhile.
    virtual bool HasBacklog() const { return false; }
    // Hands on the next record waiting; its length (0: none).
    virtual size_t HandOnRecord() { return 0; }
    // Records wait: the server gives this client its turns.
    void RecordsWaiting();
    // Once the records read before an overlong one are handed on, the
    // connection closes; `why` (when given) is the last the peer is told.
    void CloseAfterBacklog(const std::string& why = std::string());
    // The input read and not handed on now holds this many bytes: the
    // server's bounds on input count it.
    void CountInput(size_t bytes);
    // Why a line still arriving goes past the server's bounds on input;
    // empty when it does not. At the bound in all, room is first made by
    // dropping lines of a host that holds more than this client's host
    // holds with the line (HostToGiveWay).
    std::string InputOverBound();
    // The line still arriving was dropped for that reason: logged, and the
    // peer told.
    void LineDropped(const std::string& why);
    // What counts as this client's input now: unfinished lines, and records
    // that wait while the client is held (they may wait for ever).
    virtual void RecountInput() {}
    // Bytes of the line still arriving (0: none, or it is being dropped).
    virtual size_t UnfinishedInput() const { return 0; }
    // Drops the line still arriving, telling the peer why.
    virtual void DropUnfinished(const std::string& /*why*/) {}
    // Loop clock when the line still arriving began.
    int line_since_ = 0;
    // The socket is read only while input is wanted: not ended, not held, and
    // nothing read earlier still waiting.
    void UpdateReading();

    class BusyScope;
    template <typename Call> void Notify(Call call);
    // Received data reaches listeners only while the client is open.
    template <typename Call> void NotifyData(Call call);

private:
    // The frame of the read and write handlers: errors close the client.
    template <typename Body> void RunHandler(const char* where, Body body);
    void ReportConnected();
    bool RefusesOutput() const;
    void StartFile(int64_t length, const std::string& ahead);
    void SendFileBytes();
    void TransferFailed(const char* what);
    void EndFile();
    void CheckConnectResult();
    // The socket's pending error (SO_ERROR), which reading clears.
    int PendingError();
    // Bytes the kernel holds that the peer has not been sent yet.
    size_t KernelUnsent();
    // At least as much as the kernel holds unsent: what it held when last
    // asked and all written since. The kernel is asked only when this could
    // reach the read limit, never for every request of a client that keeps up.
    size_t UnsentAtMost() const { return unsent_asked_ + (to_kernel_ - to_kernel_asked_); }
    // The output pending at the hold has gone out, and the kernel holds less
    // than the read limit unsent.
    bool HoldOver();
    void CloseOnEvent(const char* line);
    // Closes, telling the peer why an overflow ended the connection if that
    // can be written at once.
    void EndAfterBacklog();
    void ReleaseBuffers();
    void FillSendBuffer();
    size_t WriteNow(const std::string& text);
    bool OutputDrained() const;
    friend class SocketServer;
    // TurnScheduler::Client: a record is handed on while the client is open
    // and not held.
    bool HasTurnWork() override;
    size_t HandOnOne() override;

    SocketServer* server_;
    Socket socket_;
    std::string output_;
    std::string sending_;
    size_t sent_;            // bytes of sending_ already written
    int flags_;
    std::shared_ptr<SocketClientContext> context_;
    StreamFile file_;        // the file being sent, after the send buffer
    off_t file_offset_;      // where sendfile() goes on
    int64_t file_left_;      // bytes still owed from the file; -1: to its end
    int busy_;
    bool outgoing_;
    bool held_;
    bool low_water_set_;     // the kernel reports writable only below the read limit
    bool close_after_backlog_ = false;
    std::string farewell_;   // told when the connection closes after its backlog
    PeerAddress peer_;
    std::string host_;
    // An accepted connection, counted in the server's bounds; its address's
    // share when held to the bounds per address.
    bool counted_ = false;
    AddressShare* share_ = nullptr;
    size_t input_counted_ = 0;
    uint64_t written_;       // bytes of the queue and send buffer written so far
    uint64_t hold_until_;    // input is held until written_ reaches this
    uint64_t to_kernel_ = 0;         // every byte written, files too
    uint64_t to_kernel_asked_ = 0;   // to_kernel_ when the kernel was last asked
    size_t unsent_asked_ = 0;        // what it answered
    int taken_error_;        // the socket error a write took before its event came
};

class SocketClientParseData : public SocketClient {
public:
    SocketClientParseData(SocketServer* server, int accepted_fd, const std::string& delimiter);
    SocketClientParseData(SocketServer* server, const SocketAddress& address, int seconds,
                          const std::string& delimiter);
    ~SocketClientParseData() override = default;

    // Records go on to the listeners in the server's turns (TurnScheduler).
    void GotData(const std::string& bytes) override;

protected:
    bool ReleaseInput() override;
    bool HasBacklog() const override { return parser_.HasRecord(); }
    size_t HandOnRecord() override;
    void RecountInput() override;
    size_t UnfinishedInput() const override { return parser_.Unfinished(); }
    void DropUnfinished(const std::string& why) override;

private:
    DelimParser parser_;
    std::string record_;
};

class SocketHTTPClient : public SocketClient, public HTTPParser::Listener {
public:
    SocketHTTPClient(SocketServer* server, int accepted_fd, int parser_type);
    SocketHTTPClient(SocketServer* server, const SocketAddress& address, int seconds, int parser_type);
    ~SocketHTTPClient() override = default;

    void GotData(const std::string& bytes) override;
    void GotEndOfData() override;
    void RequestComplete(const std::string& url, const HTTPParser::HeaderMap& headers,
                         const std::string& body) override;
    void ResponseComplete(const HTTPParser::HeaderMap& headers, const std::string& body) override;

    // The parser's limits, and the method of the message just completed.
    HTTPParser& GetParser() { return *parser_; }

private:
    std::unique_ptr<HTTPParser> parser_;
};

class SocketServer : public PollItem {
public:
    explicit SocketServer(int family);
    SocketServer(const std::string& delimiter, int family);
    SocketServer(int http_parser_type, int family);
    ~SocketServer() override;

    int GetFd() override { return socket_.GetFd(); }
    void HandleRead() override;
    const char* GetName() override { return "SocketServer"; }

    void AddListener(SocketServerListener* listener);
    void RemoveListener(SocketServerListener* listener);
    void Listen(int port);
    // A client with this much unsent output, queued here or in the kernel, is
    // not read until that has gone out (HoldInput); 0, the default: no such
    // limit.
    void SetReadLimit(size_t bytes) { read_limit_ = bytes; }
    size_t GetReadLimit() const { return read_limit_; }
    // Connections accepted from now on keep at most about this much unsent
    // in the kernel (SO_SNDBUF, which the kernel doubles for its overhead):
    // what a crowd that never reads holds there is then bounded by the
    // connections. 0, the default: the kernel's own sizing.
    void SetSendBuffer(int bytes) { send_buffer_ = bytes; }
    // Connections accepted from now on send small writes without delay
    // (TCP_NODELAY): for line protocols whose lines must arrive as they happen.
    void SetNoDelay(bool on) { no_delay_ = on; }
    // A connection is handed over only once its peer has sent something, or
    // about `seconds` after it connected (TCP_DEFER_ACCEPT): where the peer
    // speaks first, a silent connection holds no descriptor and no place in
    // the poll set meanwhile.
    void SetDeferAccept(int seconds);
    // Connections accepted from now on hold partial segments back until they
    // shut down or close (TCP_CORK, which they take over from the listening
    // socket), so that a reply's last bytes leave together with the end of
    // the connection. Only for servers that end every connection after its
    // reply: corked bytes otherwise wait up to 200 ms.
    void SetCork(bool on);
    void Connect(const SocketAddress& address, int seconds);

    // What accepted connections may take, in all and from one host, so
    // that no crowd, and no one host, can take what the others need; 0
    // leaves a bound out. Input is what was read and not handed on yet (of
    // record-splitting clients: unfinished lines, and records kept waiting
    // while the client does not read its replies). A connection past a
    // connection bound is told why in one line and closed at once, while
    // accepting goes on; a line that takes input past a bound is dropped and
    // its client told, the connection goes on. A bound in all that is
    // reached makes room at the expense of a host holding the most, when
    // that is more than the newcomer's host would hold with what it asks
    // for (HostToGiveWay): its oldest connection is told and closed, or its
    // longest unfinished line dropped and told; otherwise the newcomer is
    // refused. A line unfinished for kLineTimeoutMs is dropped and told.
    struct ClientBounds {
        size_t connections = 0;
        size_t connections_per_address = 0;
        size_t input = 0;
        size_t input_per_address = 0;
        // The loopback, one host, is held to the bounds in all only (and
        // gives way like any host), unless this is set.
        bool loopback_per_address = false;
    };
    void SetClientBounds(const ClientBounds& bounds) { bounds_ = bounds; }
    const ClientBounds& GetClientBounds() const { return bounds_; }
    // The host a peer counts for: its PeerAddress key, or, with
    // loopback_per_address, each loopback address on its own.
    std::string HostOf(const PeerAddress& peer) const
    {
        return bounds_.loopback_per_address && peer.IsLoopback() ? peer.Address() : peer.Key();
    }
    // Whether connections from the peer are held to the bounds per address.
    bool CountsPerAddress(const PeerAddress& peer) const
    {
        return bounds_.loopback_per_address || !peer.IsLoopback();
    }
    // Makes the line a client is told from the reason of a refusal; by
    // default the reason itself.
    void SetRefusalFormat(std::function<std::string(const std::string& why)> format)
    {
        refusal_format_ = std::move(format);
    }
    std::string Refusal(const std::string& why) const;

    // Every client in the order it was made; closed ones stay until the next
    // accept.
    const std::list<SocketClient*>& GetClients() const { return clients_; }
    int GetPort() const { return port_; }

    // Listener notification, in list order over the current list; a listener
    // removed during the walk is not called.
    template <typename Call> void ForEachListener(Call call);

    // A client gave back a large block: the allocator returns its free memory
    // to the system at the next turn of the loop, or a second after it last
    // did (once, however many asked).
    void ReleasedMemory();
    // Work done for the record being handed on that sent nothing (a reply
    // built and thrown away), in bytes built: it counts against the loop's
    // turn as the bytes the record makes any client send do.
    void CountBuilt(size_t bytes) { built_ += bytes; }

    // One place decides whose records a turn of the loop hands on
    // (TurnScheduler): clients with records waiting in turn, each within a
    // share of bytes built per round, all within the turn's budget. A turn
    // of 64 KiB is well under a millisecond of building replies; a share of
    // a quarter of the largest reply keeps a round of 200 busy clients, all
    // a new one waits, to a few milliseconds.
    static constexpr size_t kTurnBudget = 65536;
    static constexpr size_t kClientShare = 4096;
    // A line unfinished for this long since it began is dropped, however
    // its bytes trickle in.
    static constexpr int kLineTimeoutMs = 60000;
    void SetLineTimeout(int ms) { line_timeout_ms_ = ms; }
    // How long accepting pauses after running out of descriptors or memory.
    static constexpr int kAcceptPauseMs = 100;
    // Freed memory goes back to the system at most this often.
    static constexpr int kTrimIntervalMs = 1000;

private:
    class AcceptPause : public PollTimer {
    public:
        explicit AcceptPause(SocketServer* server) : PollTimer(-1, true), server_(server) {}
        void HandleTimeout() override;

    private:
        SocketServer* server_;
    };

    class MemoryTrim : public PollTimer {
    public:
        MemoryTrim() : PollTimer(-1, true) {}
        void HandleTimeout() override;
        // Milliseconds until a trim is due again.
        int Wait() const;

    private:
        bool trimmed_ = false;
        int last_ = 0;   // loop clock of the last trim
    };

    // Records waiting are handed on at the start of the next turn of the loop.
    class TurnTimer : public PollTimer {
    public:
        explicit TurnTimer(SocketServer* server) : PollTimer(-1, true), server_(server) {}
        void HandleTimeout() override;

    private:
        SocketServer* server_;
    };

    // Unfinished lines are looked at once a second while there are any.
    class LineTimer : public PollTimer {
    public:
        explicit LineTimer(SocketServer* server) : PollTimer(-1, true), server_(server) {}
        void HandleTimeout() override;

    private:
        SocketServer* server_;
    };

    friend class SocketClient;
    friend class SocketClientParseData;
    // Why a connection from the peer would pass a bound; empty when it would
    // not. At the bound in all, the oldest connection of a host that holds
    // at least two more than the peer's is closed instead.
    std::string ConnectionOverBound(const PeerAddress& peer);
    // Drops the longest unfinished line of a host that holds more input than
    // the client's, its line counted; false when none does.
    bool DropLineOfHostHoldingMost(SocketClient* client);
    // A client has a line unfinished: the line timer runs.
    void WatchLines();
    void DropStaleLines();
    void Refuse(int fd, const PeerAddress& peer, const std::string& why);
    // An accepted client enters the bounds' counts, or leaves them.
    void Count(SocketClient* client, const PeerAddress& peer);
    void Uncount(SocketClient* client);
    void ScheduleTurn(SocketClient* client);
    void TakeTurn();

    void Init();
    void DeleteClosedClients();
    void AddClient(SocketClient* client);
    SocketClient* MakeClient(int accepted_fd, const PeerAddress& peer);
    void AcceptFailed(int error);
    SocketClient* MakeClient(const SocketAddress& address, int seconds);

    std::string delimiter_;
    bool http_;
    int http_type_;
    std::vector<SocketServerListener*> listeners_;
    std::list<SocketClient*> clients_;
    Socket socket_;
    int port_;
    int family_;
    AcceptPause pause_;
    MemoryTrim trim_;
    TurnScheduler scheduler_;
    TurnTimer turn_;
    uint64_t built_ = 0;    // bytes sent by any client, and counted as built
    int walking_;           // clients are not deleted while they are walked
    size_t read_limit_;
    bool accept_failing_;   // reported once until an accept succeeds again
    bool no_delay_;
    ClientBounds bounds_;
    std::function<std::string(const std::string&)> refusal_format_;
    // What the accepted connections hold, in all and per address.
    size_t connections_ = 0;
    size_t input_ = 0;
    std::map<std::string, AddressShare> shares_;
    int send_buffer_ = 0;
    int line_timeout_ms_ = kLineTimeoutMs;
    LineTimer lines_;
    RepeatedMessage refused_;
    RepeatedMessage dropped_;
    RepeatedMessage evicted_;
};

template <typename Call>
void SocketServer::ForEachListener(Call call)
{
    std::vector<SocketServerListener*> walk = listeners_;
    for (SocketServerListener* listener : walk) {
        bool present = false;
        for (SocketServerListener* current : listeners_)
            present = present || current == listener;
        if (present)
            call(listener);
    }
}

#endif
