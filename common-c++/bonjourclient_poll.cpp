// The DNS-SD client's event layer on the poll loop: 100 reference slots, the
// client's timer, and the poll item that wakes the loop when the library's
// worker thread has replies for it. (With the library called in place, each
// slot is a poll item on its reference's socket instead.)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <iostream>

#include "bonjourclient_private.h"
#include "dnssd_calls.h"
#include "errors.h"
#include "pollprocessor.h"

namespace {

bool Readable(int fd)
{
    struct pollfd item = {fd, POLLIN, 0};
    return fd >= 0 && poll(&item, 1, 0) > 0;
}

class BonjourServiceRef : public PollItem, public BonjourClientEventProcessor {
public:
    BonjourServiceRef(BonjourClient::Private* owner, DnsSdCalls& calls)
        : PollItem(POLLIN, false), BonjourClientEventProcessor(owner), calls_(calls)
    {
    }
    ~BonjourServiceRef() override { Release(); }

    int GetFd() override { return calls_.SockFD(ref_); }
    void HandleRead() override
    {
        // Readiness seen before this turn's handlers ran may belong to a
        // reference they released, whose descriptor a new one now has: the
        // library must be asked only when its socket has something.
        if (ref_ && Readable(calls_.SockFD(ref_)))
            ProcessResult(ref_);
    }
    void HandleWrite() override {}
    void HandleError() override {}
    void HandleInvalid() override {}
    void HandleHangUp() override {}

    bool Watch()
    {
        if (!ref_)
            return false;
        if (calls_.InPlace())
            Register();
        return true;
    }

    void Release()
    {
        if (!ref_)
            return;
        Unregister();
        DNSServiceRef ref = ref_;
        ref_ = nullptr;
        calls_.Deallocate(ref);
    }

    DNSServiceRef ref_ = nullptr;

private:
    DnsSdCalls& calls_;
};

// Woken by the library's worker thread: the replies it handed back are
// handled here, on the loop.
class BonjourReplies : public PollItem {
public:
    explicit BonjourReplies(BonjourClient::Private* owner) : PollItem(POLLIN, false), owner_(owner)
    {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0)
            throw ErrnoError("BonjourClient: unable to make an eventfd");
    }
    ~BonjourReplies() override
    {
        Unregister();
        close(fd_);
    }

    // From the worker thread.
    void Wake()
    {
        const uint64_t one = 1;
        if (write(fd_, &one, sizeof one) < 0)
            return;   // the count is at its limit: the loop wakes anyway
    }
    void Start(DnsSdCalls& calls)
    {
        calls_ = &calls;
        if (!calls.InPlace())
            Register();
    }

    int GetFd() override { return fd_; }
    void HandleRead() override
    {
        uint64_t count;
        if (read(fd_, &count, sizeof count) < 0 && errno != EAGAIN)
            return;
        // A listener's error leaves the loop as a reply read from its socket
        // would; the rest wait for the next turn.
        calls_->Run([this](DNSServiceRef ref) { owner_->ProcessResult(ref); });
    }
    const char* GetName() override { return "BonjourReplies"; }

private:
    BonjourClient::Private* owner_;
    DnsSdCalls* calls_ = nullptr;
    int fd_ = -1;
};

class BonjourWakeUp : public PollTimer {
public:
    explicit BonjourWakeUp(BonjourClient::Private* owner) : PollTimer(-1, true), owner_(owner) {}

    void HandleTimeout() override
    {
        // Only the listener's own errors come this far; the loop goes on.
        try {
            owner_->WakeUp();
        } catch (const std::exception& e) {
            std::cout << "BonjourClient::WakeUp(): Got exception " << e.what() << std::endl;
        }
    }

private:
    BonjourClient::Private* owner_;
};

}  // namespace

class BonjourEventLayer {
public:
    explicit BonjourEventLayer(BonjourClient::Private* owner)
        : replies(owner), calls([this] { replies.Wake(); }), wake_up(owner)
    {
        for (auto& entry : entries)
            entry = std::make_unique<BonjourServiceRef>(owner, calls);
        replies.Start(calls);
    }

    // Torn down in reverse: the references end before the calls that made
    // them, and the calls stop waking before the item they wake goes.
    BonjourReplies replies;
    DnsSdCalls calls;
    std::unique_ptr<BonjourServiceRef> entries[BonjourClient::Private::kRefSlots];
    BonjourWakeUp wake_up;
};

BonjourClient::Private::Private(BonjourClientListener* listener)
    : listener_(listener), layer_(new BonjourEventLayer(this))
{
}

BonjourClient::Private::~Private()
{
    // Every reference goes before the contexts its replies would use.
    delete layer_;
}

int BonjourClient::Private::AllocateRef()
{
    for (int i = 0; i < kRefSlots; ++i) {
        if (!layer_->entries[i]->ref_)
            return i;
    }
    return -1;
}

DNSServiceRef* BonjourClient::Private::GetRefSlot(int index)
{
    return &layer_->entries[index]->ref_;
}

bool BonjourClient::Private::WatchRef(int index)
{
    if (index < 0 || index >= kRefSlots)
        return false;
    return layer_->entries[index]->Watch();
}

void BonjourClient::Private::ReleaseRef(int index)
{
    if (index < 0 || index >= kRefSlots)
        return;
    layer_->entries[index]->Release();
}

int BonjourClient::Private::FindRef(DNSServiceRef ref)
{
    if (!ref)
        return -1;
    for (int i = 0; i < kRefSlots; ++i) {
        if (layer_->entries[i]->ref_ == ref)
            return i;
    }
    return -1;
}

DnsSdCalls& BonjourClient::Private::Calls()
{
    return layer_->calls;
}

uint32_t BonjourClient::Private::InterfaceScopeId(uint32_t interface_index)
{
    // Linux scope ids are interface indexes; no interface means no scope.
    return interface_index;
}

void BonjourClient::Private::SetWakeUp(int delay_ms)
{
    if (delay_ms < 0)
        layer_->wake_up.StartAt(nullptr);
    else
        layer_->wake_up.Start(delay_ms);
}
