// The DNS-SD client's event layer inside the GUI toolkit's loop: 100
// reference slots and the client's toolkit timer. The library's calls are
// made on its worker thread, which hands their replies back with an event
// queued to this object; they are processed by the client on the GUI thread.
// (With the library called in place, the toolkit watches each slot's socket
// instead, and a ready socket becomes one queued event for its slot.)
#ifndef UNITBROWSER_BONJOURWX_H
#define UNITBROWSER_BONJOURWX_H

#include <cstdint>
#include <memory>

#include <wx/event.h>
#include <wx/evtloopsrc.h>
#include <wx/timer.h>

#include "bonjourclient_private.h"
#include "dnssd_calls.h"
#include "reversecompare.h"

class BonjourClientCallbackWindow : public wxEvtHandler {
public:
    static constexpr int kSlots = BonjourClient::Private::kRefSlots;
    // The event id of slot i is kFirstSlotEvent + i.
    static constexpr int kFirstSlotEvent = 0x500;

    explicit BonjourClientCallbackWindow(BonjourClient::Private* owner);
    ~BonjourClientCallbackWindow() override;

    // The lowest empty slot; -1 when all hold a reference.
    int AllocateSlot() const;
    // Where a DNS-SD call stores the reference it creates; for an index
    // outside the slots, a spare cell.
    DNSServiceRef& GetSlot(int index);
    // Starts watching the slot's socket; false for an empty or unknown slot.
    bool WatchSlot(int index);
    // Stops watching, deallocates the reference and empties the slot.
    void ReleaseSlot(int index);
    // Releases the lowest slot that holds the reference.
    void FreeDNSServiceRef(DNSServiceRef ref);
    int FindSlot(DNSServiceRef ref) const;
    // The queued readiness of one slot: the owner processes the slot's
    // reference when the slot still holds one. False when the event found
    // nothing to do, as a message for an empty slot.
    bool HandleMessage(int event_id);
    // The client's wake-up, delay_ms from now; -1 cancels.
    void SetWakeUp(int delay_ms);
    DnsSdCalls& Calls() { return *calls_; }

    BonjourClientCallbackWindow(const BonjourClientCallbackWindow&) = delete;
    BonjourClientCallbackWindow& operator=(const BonjourClientCallbackWindow&) = delete;

private:
    class SlotWatch;
    void SocketReady(int index);
    void OnSlotEvent(wxCommandEvent& event);
    void OnReplies(wxCommandEvent& event);
    void OnWakeUp(wxTimerEvent& event);

    BonjourClient::Private* owner_;
    std::unique_ptr<DnsSdCalls> calls_;
    DNSServiceRef slots_[kSlots] = {};
    DNSServiceRef spare_ = nullptr;
    std::unique_ptr<SlotWatch> watches_[kSlots];
    wxTimer wake_up_;
};

// What the client's private object holds: one callback window.
class BonjourEventLayer : public BonjourClientCallbackWindow {
public:
    using BonjourClientCallbackWindow::BonjourClientCallbackWindow;
};

// The scope id of a link-local IPv6 answer on that interface index; indexes
// above 9999999 carry the scope id plus 10000000.
uint32_t InterfaceScopeId(uint32_t interface_index);

#endif
