// The DNS-SD client's event layer on the poll loop: 100 reference slots, each
// a poll item that is registered while it holds a reference, and the
// client's timer.
#include <poll.h>

#include <iostream>

#include "bonjourclient_private.h"
#include "pollprocessor.h"

namespace {

bool Readable(int fd)
{
    struct pollfd item = {fd, POLLIN, 0};
    return fd >= 0 && poll(&item, 1, 0) > 0;
}

class BonjourServiceRef : public PollItem, public BonjourClientEventProcessor {
public:
    explicit BonjourServiceRef(BonjourClient::Private* owner)
        : PollItem(POLLIN, false), BonjourClientEventProcessor(owner)
    {
    }
    ~BonjourServiceRef() override { Release(); }

    int GetFd() override { return ref_ ? DNSServiceRefSockFD(ref_) : -1; }
    void HandleRead() override
    {
        // Readiness seen before this turn's handlers ran may belong to a
        // reference they released, whose descriptor a new one now has: the
        // library must be asked only when its socket has something.
        if (ref_ && Readable(DNSServiceRefSockFD(ref_)))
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
        DNSServiceRefDeallocate(ref);
    }

    DNSServiceRef ref_ = nullptr;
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
    explicit BonjourEventLayer(BonjourClient::Private* owner) : wake_up(owner)
    {
        for (auto& entry : entries)
            entry = std::make_unique<BonjourServiceRef>(owner);
    }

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
