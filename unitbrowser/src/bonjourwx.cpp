#include "bonjourwx.h"

#include <poll.h>

#include <iostream>

namespace {

wxDEFINE_EVENT(EVT_BONJOUR_SLOT, wxCommandEvent);
wxDEFINE_EVENT(EVT_BONJOUR_REPLIES, wxCommandEvent);

// Whether the socket has something to read (or has closed) right now, so
// that processing never blocks the GUI thread on a stale event.
bool Readable(int fd)
{
    struct pollfd item = {fd, POLLIN, 0};
    return fd >= 0 && poll(&item, 1, 0) > 0;
}

}  // namespace

// The toolkit's watch of one slot's socket. Readiness removes the watch and
// queues the slot's event; the event's handling watches again, as a socket
// notification is re-armed by reading.
class BonjourClientCallbackWindow::SlotWatch : public wxEventLoopSourceHandler {
public:
    SlotWatch(BonjourClientCallbackWindow* window, int index) : window_(window), index_(index) {}
    ~SlotWatch() override { Stop(); }

    bool Start(int fd)
    {
        Stop();
        source_.reset(wxEventLoopBase::AddSourceForFD(fd, this, wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
        return source_ != nullptr;
    }
    void Stop() { source_.reset(); }
    bool Watching() const { return source_ != nullptr; }

    void OnReadWaiting() override { Ready(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { Ready(); }

private:
    void Ready()
    {
        // Both read and error may be reported in one callback: queue once.
        if (!source_)
            return;
        Stop();
        window_->SocketReady(index_);
    }

    BonjourClientCallbackWindow* window_;
    int index_;
    std::unique_ptr<wxEventLoopSource> source_;
};

BonjourClientCallbackWindow::BonjourClientCallbackWindow(BonjourClient::Private* owner)
    : owner_(owner), wake_up_(this)
{
    // Queuing an event is safe from the worker thread.
    calls_ = std::make_unique<DnsSdCalls>([this] { QueueEvent(new wxCommandEvent(EVT_BONJOUR_REPLIES)); });
    for (int i = 0; i < kSlots; ++i)
        watches_[i] = std::make_unique<SlotWatch>(this, i);
    Bind(EVT_BONJOUR_SLOT, &BonjourClientCallbackWindow::OnSlotEvent, this);
    Bind(EVT_BONJOUR_REPLIES, &BonjourClientCallbackWindow::OnReplies, this);
    Bind(wxEVT_TIMER, &BonjourClientCallbackWindow::OnWakeUp, this, wake_up_.GetId());
}

BonjourClientCallbackWindow::~BonjourClientCallbackWindow()
{
    wake_up_.Stop();
    for (int i = 0; i < kSlots; ++i)
        ReleaseSlot(i);
    // No event is queued from the worker thread from here on; those queued
    // already are dropped with this object.
    calls_.reset();
    DeletePendingEvents();
}

int BonjourClientCallbackWindow::AllocateSlot() const
{
    for (int i = 0; i < kSlots; ++i) {
        if (!slots_[i])
            return i;
    }
    return -1;
}

DNSServiceRef& BonjourClientCallbackWindow::GetSlot(int index)
{
    if (index < 0 || index >= kSlots)
        return spare_;
    return slots_[index];
}

bool BonjourClientCallbackWindow::WatchSlot(int index)
{
    if (index < 0 || index >= kSlots || !slots_[index])
        return false;
    // On the worker the replies come by event, with no socket to watch.
    if (!calls_->InPlace())
        return true;
    return watches_[index]->Start(calls_->SockFD(slots_[index]));
}

void BonjourClientCallbackWindow::ReleaseSlot(int index)
{
    if (index < 0 || index >= kSlots || !slots_[index])
        return;
    watches_[index]->Stop();
    DNSServiceRef ref = slots_[index];
    slots_[index] = nullptr;
    calls_->Deallocate(ref);
}

void BonjourClientCallbackWindow::FreeDNSServiceRef(DNSServiceRef ref)
{
    ReleaseSlot(FindSlot(ref));
}

int BonjourClientCallbackWindow::FindSlot(DNSServiceRef ref) const
{
    if (!ref)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] == ref)
            return i;
    }
    return -1;
}

void BonjourClientCallbackWindow::SocketReady(int index)
{
    wxCommandEvent event(EVT_BONJOUR_SLOT, kFirstSlotEvent + index);
    wxQueueEvent(this, event.Clone());
}

bool BonjourClientCallbackWindow::HandleMessage(int event_id)
{
    int index = event_id - kFirstSlotEvent;
    if (index < 0 || index >= kSlots || !slots_[index])
        return false;
    DNSServiceRef ref = slots_[index];
    if (Readable(calls_->SockFD(ref))) {
        try {
            owner_->ProcessResult(ref);
        } catch (const std::exception& error) {
            std::cout << "BonjourClientCallbackWindow::HandleMessage(): Got exception " << error.what() << std::endl;
        }
    }
    // The slot may have been released, or released and taken again (and
    // then watched) while the reply was processed.
    if (slots_[index] && calls_->InPlace() && !watches_[index]->Watching())
        WatchSlot(index);
    return true;
}

void BonjourClientCallbackWindow::OnSlotEvent(wxCommandEvent& event)
{
    if (!HandleMessage(event.GetId()))
        event.Skip();
}

void BonjourClientCallbackWindow::OnReplies(wxCommandEvent&)
{
    calls_->Run([this](DNSServiceRef ref) {
        try {
            owner_->ProcessResult(ref);
        } catch (const std::exception& error) {
            std::cout << "BonjourClientCallbackWindow::OnReplies(): Got exception " << error.what() << std::endl;
        }
    });
}

void BonjourClientCallbackWindow::SetWakeUp(int delay_ms)
{
    if (delay_ms < 0)
        wake_up_.Stop();
    else
        wake_up_.StartOnce(delay_ms);
}

void BonjourClientCallbackWindow::OnWakeUp(wxTimerEvent&)
{
    try {
        owner_->WakeUp();
    } catch (const std::exception& error) {
        std::cout << "BonjourClientCallbackWindow::OnWakeUp(): Got exception " << error.what() << std::endl;
    }
}

uint32_t InterfaceScopeId(uint32_t interface_index)
{
    if (interface_index > 9999999)
        return interface_index - 10000000;
    // Here an IPv6 scope id is the interface index itself.
    return interface_index;
}

// ---- The client's event seam ----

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
    return layer_->AllocateSlot();
}

DNSServiceRef* BonjourClient::Private::GetRefSlot(int index)
{
    return &layer_->GetSlot(index);
}

bool BonjourClient::Private::WatchRef(int index)
{
    return layer_->WatchSlot(index);
}

void BonjourClient::Private::ReleaseRef(int index)
{
    layer_->ReleaseSlot(index);
}

int BonjourClient::Private::FindRef(DNSServiceRef ref)
{
    return layer_->FindSlot(ref);
}

uint32_t BonjourClient::Private::InterfaceScopeId(uint32_t interface_index)
{
    return ::InterfaceScopeId(interface_index);
}

DnsSdCalls& BonjourClient::Private::Calls()
{
    return layer_->Calls();
}

void BonjourClient::Private::SetWakeUp(int delay_ms)
{
    layer_->SetWakeUp(delay_ms);
}
