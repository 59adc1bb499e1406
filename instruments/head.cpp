#include "head.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

#include "bonjourclient.h"
#include "delimparser.h"
#include "errors.h"
#include "pollprocessor.h"
#include "repeatedmessage.h"
#include "socket.h"
#include "str_util.h"

namespace {
constexpr int kRetryMs = 2000;
constexpr int kFirstWatchMs = 5000;
constexpr int kWatchMs = 15000;
constexpr int kSettleMs = 1000;
constexpr unsigned kToldConnected = 1;
constexpr unsigned kClosing = 2;

// The table of heads found, which tells when one is resolved or its
// addresses change. What is known of a head looked up afresh is replaced by
// the first answer.
class HeadFinder : public BonjourResolver {
public:
    explicit HeadFinder(std::function<void(const std::string&)> found) : found_(std::move(found)) {}

    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override
    {
        if (stale_.erase(name))
            RemoveService(name, type, domain);
        BonjourResolver::AddService(name, type, domain, interface_index, host, address, txt);
        found_(name);
    }
    void RemoveAddress(const std::string& name, const std::string& type, const std::string& domain,
                       int interface_index, const std::string& host, const SocketAddress& address) override
    {
        BonjourResolver::RemoveAddress(name, type, domain, interface_index, host, address);
        found_(name);
    }

    // What is known of the name (in any letter case) stays in use until
    // the fresh answer comes.
    void MarkStale(const std::string& name)
    {
        if (std::shared_ptr<HostInfo> host = FindHost(name))
            stale_.insert(host->name);
    }

private:
    std::function<void(const std::string&)> found_;
    std::set<std::string> stale_;
};
}  // namespace

class Head::Private : public PollItem, public PollTimer {
public:
    enum State { kIdle = 0, kRetryWait = 1, kWatched = 2 };

    Private(Listener* listener, bool verbose);
    ~Private() override;

    void Connect(const std::string& name);
    void Close();
    void Send(const std::string& text);
    std::string GetHost() const { return name_; }
    bool IsConnected() const { return (flags_ & kToldConnected) != 0; }

    int GetFd() override { return socket_.GetFd(); }
    void HandleRead() override;
    void HandleWrite() override;
    void HandleError() override { Fail("Head::Private::HandleError()"); }
    void HandleInvalid() override { Fail("Head::Private::HandleInvalid()"); }
    void HandleHangUp() override { Fail("Head::Private::HandleHangUp()"); }
    const char* GetName() override { return "Head"; }
    void HandleTimeout() override;

private:
    void Attempt();
    // The address to reach the head at: its link-local IPv6 address, else
    // its IPv4 one; null when it has neither.
    const SocketAddress* Usable(const BonjourResolver::HostInfo& host) const;
    // The head connected to, or being connected to, is no longer at that
    // address and is announced at another.
    bool Moved() const;
    void CloseConnection();
    // The connection failed or ended: what was known of the head may be
    // stale (it restarted at another port or address), so it is looked up
    // afresh; the fresh answer, which comes long before the 2 s retry,
    // replaces it.
    void Lost();
    void LookUpAgain();
    void ConnectFailed(const std::string& why);
    void Found(const std::string& name);
    void Retry();
    // The first readiness of a connection: tells the listener once, unless
    // the connect itself failed. False when the connection is gone.
    bool FirstReadiness();
    void Fail(const char* what);
    void Deliver(const std::string& bytes);
    void SetEvent(short event, bool on);

    Listener* listener_;
    std::string name_;
    Socket socket_;
    std::string output_;
    SocketAddress target_;   // where the socket connects to
    unsigned flags_;
    DelimParser lines_;
    bool data_seen_;
    bool verbose_;
    // The resolver outlives the client that reports to it.
    HeadFinder resolver_;
    BonjourClient bonjour_;
    State state_;
    // The last attempt found no usable address: a head announced meanwhile
    // is tried at once.
    bool awaiting_host_;
    bool settling_;   // waiting a moment for the IPv6 answer of a head found
    RepeatedMessage connect_failure_;
};

Head::Private::Private(Listener* listener, bool verbose)
    : PollItem(POLLIN, false),
      PollTimer(-1, true),
      listener_(listener),
      flags_(0),
      lines_("\n"),
      data_seen_(false),
      verbose_(verbose),
      resolver_([this](const std::string& name) { Found(name); }),
      bonjour_(&resolver_),
      state_(kIdle),
      awaiting_host_(false),
      settling_(false),
      connect_failure_(std::cout)
{
    if (!listener_)
        throw std::runtime_error("Invalid listener in Head::Private::Private");
    lines_.SetMaxRecord(kMaxLine);
    // The named head is followed, so that a new address is taken as soon as
    // it is announced, and looked up afresh when a connection fails;
    // following every instance of the type would hold lookups for each head
    // on the LAN.
    bonjour_.FollowChanges(false);
    bonjour_.Browse(kServiceType);
}

Head::Private::~Private()
{
    PollItem::Unregister();
    socket_.Close();
}

void Head::Private::SetEvent(short event, bool on)
{
    uint16_t events = GetEvents();
    SetEvents(on ? (events | event) : (events & ~event));
}

void Head::Private::Connect(const std::string& name)
{
    CloseConnection();
    name_ = name;
    bonjour_.FollowName(name_);
    Attempt();
}

void Head::Private::Close()
{
    CloseConnection();
    StartAt(nullptr);
    state_ = kIdle;
}

void Head::Private::Retry()
{
    Start(kRetryMs);
    state_ = kRetryWait;
}

void Head::Private::Found(const std::string& name)
{
    if (CaseInsensitiveStringCompare(name, name_) != 0)
        return;
    if (socket_.IsOpen()) {
        // Its old address may be another unit's by now. The new one is
        // tried on a later turn of the loop, as below.
        if (Moved()) {
            if (verbose_)
                std::cout << "Head moved" << std::endl;
            CloseConnection();
            Start(0);
        }
        return;
    }
    if (!awaiting_host_ || state_ != kRetryWait)
        return;
    // Called while the DNS-SD reply is handled: the attempt follows on a
    // later turn of the loop. A link-local IPv6 address is taken before an
    // IPv4 one: when only the IPv4 address is in, the IPv6 answer, asked
    // for at the same time, is given a moment.
    bool link_local = false;
    if (std::shared_ptr<BonjourResolver::HostInfo> host = resolver_.FindHost(name_)) {
        for (const SocketAddress& address : host->addresses)
            link_local = link_local || (address.GetFamily() == AF_INET6 && address.IsLinkLocal());
    }
    if (link_local) {
        Start(0);
    } else if (!settling_) {
        settling_ = true;
        Start(kSettleMs);
    }
}

void Head::Private::LookUpAgain()
{
    resolver_.MarkStale(name_);
    bonjour_.ResolveAgain(name_);
}

void Head::Private::Lost()
{
    CloseConnection();
    LookUpAgain();
}

void Head::Private::ConnectFailed(const std::string& why)
{
    // A head that is away would otherwise be reported every 2 s.
    connect_failure_.Report("Head: unable to connect to " + name_ + ": " + why);
}

void Head::Private::Attempt()
{
    StartAt(nullptr);
    state_ = kIdle;
    awaiting_host_ = false;
    settling_ = false;
    if (socket_.IsOpen() || name_.empty())
        return;
    if (verbose_)
        std::cout << "Attempting to connect to: " << name_ << std::endl;
    std::shared_ptr<BonjourResolver::HostInfo> host = resolver_.FindHost(name_);
    if (!host) {
        if (verbose_)
            std::cout << "No host info" << std::endl;
        // Its lookup may have ended unanswered (a head that announced itself
        // before its addresses answered).
        LookUpAgain();
        awaiting_host_ = true;
        Retry();
        return;
    }
    if (verbose_) {
        for (const SocketAddress& address : host->addresses)
            std::cout << "Got address: " << address.ToString() << std::endl;
    }
    const SocketAddress* usable = Usable(*host);
    if (!usable) {
        if (verbose_)
            std::cout << "No IP address" << std::endl;
        LookUpAgain();
        awaiting_host_ = true;
        Retry();
        return;
    }
    target_ = *usable;
    try {
        if (verbose_)
            std::cout << "Connecting to: " << target_.ToString() << std::endl;
        socket_.Create(target_.GetFamily(), SOCK_STREAM);
        socket_.SetNonBlocking();
        socket_.Connect(target_);
        SetEvents(POLLIN | POLLOUT);
        PollItem::Register();
        if (!socket_.IsOpen()) {
            if (verbose_)
                std::cout << "Client isn't open" << std::endl;
            PollItem::Unregister();
            Retry();
            return;
        }
        listener_->GotConnecting();
        // What an earlier connection sent does not count for this one.
        data_seen_ = false;
        Start(kFirstWatchMs);
        state_ = kWatched;
    } catch (const ErrnoError& e) {
        if (verbose_)
            std::cout << "Unable to connect" << std::endl;
        ConnectFailed(e.what());
        PollItem::Unregister();
        socket_.Close();
        LookUpAgain();
        Retry();
    }
}

const SocketAddress* Head::Private::Usable(const BonjourResolver::HostInfo& host) const
{
    const SocketAddress* ipv4 = nullptr;
    const SocketAddress* link_local = nullptr;
    for (const SocketAddress& address : host.addresses) {
        if (address.GetFamily() == AF_INET)
            ipv4 = &address;
        else if (address.GetFamily() == AF_INET6 && address.IsLinkLocal())
            link_local = &address;
    }
    return link_local ? link_local : ipv4;
}

bool Head::Private::Moved() const
{
    std::shared_ptr<BonjourResolver::HostInfo> host = resolver_.FindHost(name_);
    // Not announced, or at no usable address: the connection may still work.
    if (!host || !Usable(*host))
        return false;
    return host->addresses.count(target_) == 0;
}

void Head::Private::CloseConnection()
{
    if (socket_.IsOpen()) {
        listener_->GotDisconnected();
        socket_.Close();
    }
    // A line cut off with its connection is never joined to another's bytes.
    lines_.Clear();
    flags_ = 0;
    PollItem::Unregister();
    Retry();
}

void Head::Private::Send(const std::string& text)
{
    if (!socket_.IsOpen() || (flags_ & kClosing))
        return;
    if (output_.size() + text.size() > kMaxOutput) {
        // A head that takes nothing must not make the queue grow without end.
        std::cout << "Head: output queue full, " << text.size() << " bytes dropped" << std::endl;
        return;
    }
    output_ += text;
    if (!(GetEvents() & POLLOUT))
        SetEvent(POLLOUT, true);
}

bool Head::Private::FirstReadiness()
{
    if (flags_ & kToldConnected)
        return true;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_.GetFd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        // A refused or unreachable connect is no connection to announce.
        ConnectFailed(std::strerror(error));
        Lost();
        return false;
    }
    connect_failure_.Clear();
    flags_ |= kToldConnected;
    listener_->GotConnected(name_);
    return socket_.IsOpen();
}

void Head::Private::HandleWrite()
{
    if (!socket_.IsOpen())
        return;
    try {
        if (!FirstReadiness())
            return;
        if (!output_.empty()) {
            int written = socket_.Write(output_);
            output_.erase(0, static_cast<size_t>(written));
            if (!output_.empty())
                return;
        }
        if (!(flags_ & kClosing)) {
            SetEvent(POLLOUT, false);
        } else {
            Lost();
            if (verbose_)
                std::cout << "Head::Private::HandleWrite(): socket closed." << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "Head::Private::HandleWrite(): Got exception " << e.what() << std::endl;
        Lost();
    }
}

void Head::Private::HandleRead()
{
    if (!socket_.IsOpen())
        return;
    try {
        if (!FirstReadiness())
            return;
        std::string bytes;
        if (socket_.Read(bytes) > 0) {
            data_seen_ = true;
            Deliver(bytes);
        } else if (!output_.empty()) {
            flags_ |= kClosing;
            SetEvent(POLLIN, false);
            if (verbose_)
                std::cout << "Head::Private::HandleRead(): socket closing..." << std::endl;
        } else {
            Lost();
            if (verbose_)
                std::cout << "Head::Private::HandleRead(): socket closed." << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "Head::Private::HandleRead(): Got exception " << e.what() << std::endl;
        Lost();
    }
}

void Head::Private::Deliver(const std::string& bytes)
{
    try {
        lines_.Append(bytes);
    } catch (const DelimParser::Overflow&) {
        std::cout << "Head: " << name_ << ": line longer than " << kMaxLine << " bytes dropped" << std::endl;
    }
    std::string line;
    // A listener may close the connection; what is left waits for the next.
    while (socket_.IsOpen() && lines_.NextRecord(line))
        listener_->GotLine(line);
}

void Head::Private::Fail(const char* what)
{
    std::cout << what << std::endl;
    Lost();
}

void Head::Private::HandleTimeout()
{
    switch (state_) {
    case kRetryWait:
        if (!socket_.IsOpen())
            Attempt();
        break;
    case kWatched:
        if (data_seen_) {
            data_seen_ = false;
            Continue(kWatchMs);
        } else {
            if (verbose_)
                std::cout << "Trying to re-connect" << std::endl;
            if (!(flags_ & kToldConnected))
                ConnectFailed(std::strerror(ETIMEDOUT));
            Lost();
            Attempt();
        }
        break;
    case kIdle:
        break;
    }
}

Head::Head(Listener* listener, bool verbose) : private_(new Private(listener, verbose)) {}

Head::~Head()
{
    delete private_;
}

void Head::Connect(const std::string& name)
{
    private_->Connect(name);
}

void Head::Close()
{
    private_->Close();
}

void Head::Send(const std::string& text)
{
    private_->Send(text);
}

std::string Head::GetHost() const
{
    return private_->GetHost();
}

bool Head::IsConnected() const
{
    return private_->IsConnected();
}
