// The DNS-SD client's event layer on the poll loop: 100 reference slots, each
// a poll item that is registered while it holds a reference.
#include <poll.h>

#include "bonjourclient_private.h"
#include "pollprocessor.h"

namespace {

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
        if (ref_)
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

}  // namespace

class BonjourEventLayer {
public:
    explicit BonjourEventLayer(BonjourClient::Private* owner)
    {
        for (auto& entry : entries)
            entry = std::make_unique<BonjourServiceRef>(owner);
    }

    std::unique_ptr<BonjourServiceRef> entries[BonjourClient::Private::kRefSlots];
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
