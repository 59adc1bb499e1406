// Inside of the DNS-SD client, shared by its portable core (bonjourclient.cpp)
// and the platform's event layer, which owns the 100 reference slots and
// watches each held reference's socket (bonjourclient_poll.cpp here).
#ifndef COMMON_BONJOURCLIENT_PRIVATE_H
#define COMMON_BONJOURCLIENT_PRIVATE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <dns_sd.h>

#include "bonjourclient.h"

// One instance as a browse reported it: name, type, domain, interface index.
typedef std::tuple<std::string, std::string, std::string, uint32_t> BonjourInstance;

// The record each operation hands the DNS-SD library as its reply context;
// it holds what it takes to make the operation again.
struct BonjourServiceContext {
    enum Kind { kRegistration, kBrowse, kResolve, kQuery };

    BonjourClient::Private* client = nullptr;   // null: the operation is over
    Kind kind = kBrowse;
    std::string name;
    std::string type;
    std::string domain;
    std::string host;
    int port = 0;   // host order
    BonjourTxtMap txt;
    uint32_t interface_index = 0;   // resolve, query: where the instance was found
    uint16_t record_type = 0;       // query
    // A resolve or query still unanswered then is ended.
    std::chrono::steady_clock::time_point deadline;
    // Browse: the instances it reported and not yet withdrawn, with the
    // number of times each was added.
    std::map<BonjourInstance, int> found;
    // Resolve, query: stays open after its answer, and passes on what
    // changes.
    bool follow = false;
    // Resolve, query: answered. A resolve's host, port and TXT hold its last
    // answer, the first of which came as the client's answered-th (its
    // queries carry the same count).
    bool answered = false;
    unsigned long answered_as = 0;
    // Query: the addresses it passed on that stand, oldest first, each as
    // often as the library announced it (once for each IP protocol).
    std::vector<SocketAddress> present;
    // Browse, registration: the failure last reported for it.
    DNSServiceErrorType error = kDNSServiceErr_NoError;

    BonjourInstance Instance() const { return BonjourInstance(name, type, domain, interface_index); }
    bool IsLookup() const { return kind == kResolve || kind == kQuery; }
    // A lookup waiting for its answer; an answered lookup that follows its
    // instance has no deadline and gives up its slot when one is needed.
    bool Expires() const { return IsLookup() && !IsFollowing(); }
    bool IsFollowing() const { return IsLookup() && follow && answered; }
};

// The name of a DNS-SD error code; null for a code without one.
const char* BonjourErrorName(DNSServiceErrorType code);

// The wire form of a TXT map: "key=value" entries in key order, each behind
// its length byte; an entry of an empty key and value is left out. False
// when an entry exceeds 255 bytes or the record 65535.
bool BuildTxtRecord(const BonjourTxtMap& txt, std::string& record);
// The pairs of a TXT record from the network, read within its length.
BonjourTxtMap ParseTxtRecord(const void* record, std::size_t length);

// The platform's owner of the reference slots.
class BonjourEventLayer;
class DnsSdCalls;

class BonjourClient::Private {
public:
    typedef std::chrono::steady_clock Clock;
    static constexpr int kRefSlots = 100;
    // Found instances and their address queries that wait for a free slot.
    static constexpr size_t kMaxWaiting = 1000;
    // Slots held by the lookups that follow their instances, a resolve and
    // two address queries for each; the rest of the pool stays for lookups,
    // browses and registrations. An instance found beyond them is not
    // followed.
    static constexpr int kMaxFollowing = 64;
    static constexpr int kSlotsPerFollowed = 3;
    // A failed browse or registration (the mDNS daemon away, or refusing)
    // is asked for again after this long, doubling up to the last.
    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLastRetry{30000};

    // Defined by the event layer, which builds and tears down its slots.
    explicit Private(BonjourClientListener* listener);
    ~Private();

    // The event seam, defined by the event layer.
    int AllocateRef();                      // a free slot, -1 when all are held
    DNSServiceRef* GetRefSlot(int index);   // where a DNS-SD call stores the new reference
    bool WatchRef(int index);               // start watching a stored reference
    void ReleaseRef(int index);             // stop watching, deallocate, free the slot
    int FindRef(DNSServiceRef ref);         // the slot holding it, -1 when none
    // The scope id a link-local IPv6 answer on that interface gets; 0 drops it.
    static uint32_t InterfaceScopeId(uint32_t interface_index);
    // Calls WakeUp() once, delay_ms from now; -1 cancels.
    void SetWakeUp(int delay_ms);
    // Where this client's calls into the library are made.
    DnsSdCalls& Calls();
    // The event layer that holds this client's slots.
    BonjourEventLayer* EventLayer() const { return layer_; }

    // The reference's socket is readable: handle its pending replies.
    void ProcessResult(DNSServiceRef ref);
    // The event layer's timer: ends lookups past their deadline, starts those
    // waiting for a slot, and asks again for what the mDNS daemon lost.
    void WakeUp();
    void SetDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
    void SetFollow(bool follow) { follow_ = follow; }
    void SetFollowName(const std::string& name) { follow_name_ = name; }
    // Releases the slot that holds the reference (nothing when none does) and
    // ends the operation's context.
    void ReleaseRef(DNSServiceRef ref);

    void Register(const std::string& name, const std::string& type, const std::string& domain, int port,
                  const BonjourTxtMap& txt);
    void Browse(const std::string& type);
    void Reconfirm(const std::string& full_name, const SocketAddress& address);
    void ResolveAgain(const std::string& name);

    // Replies, reached through the library's callbacks, which run only
    // inside ProcessResult: contexts retired meanwhile are still there.
    void RegisterReply(DNSServiceRef ref, DNSServiceErrorType error, const char* name, const char* type,
                       const char* domain);
    void BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                     const char* name, const char* type, const char* domain);
    void ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                      const char* host, uint16_t network_port, uint16_t txt_length, const unsigned char* txt,
                      BonjourServiceContext& context);
    void QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                    uint16_t record_type, uint16_t data_length, const void* data, BonjourServiceContext& context);

    // A listener's exception is held across the library's C frames and
    // raised again once the library has returned.
    void HoldException(std::exception_ptr error);

    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

private:
    void ReportError(const std::string& text, DNSServiceErrorType code, bool may_throw);
    void NotifyError(const std::string& text, bool may_throw);
    std::unique_ptr<BonjourServiceContext> NewContext(BonjourServiceContext::Kind kind);
    // Makes the context's operation in a free slot and watches it; on
    // failure the context stays with the caller.
    DNSServiceErrorType Launch(int index, std::unique_ptr<BonjourServiceContext>& context);
    // Launches a browse or registration asked for by the caller.
    void Ask(std::unique_ptr<BonjourServiceContext> context);
    // A free slot for a browse or registration, made by ending a resolve
    // that follows its instance if need be; -1 when none.
    int SlotForRequest();
    // A free slot for a lookup; a following resolve gives up its slot only
    // when no other lookup will free one. -1 when none.
    int SlotForLookup();
    // Stops following the instance followed longest (one named to be
    // followed last of all); the slot then free, -1 when none.
    int EndOneFollower();
    // The slots that followed instances hold, or will once answered.
    int Following() const;
    bool Named(const std::string& name) const;
    // A resolve for an instance a browse found.
    std::unique_ptr<BonjourServiceContext> NewResolve(const BonjourInstance& instance);
    // A resolve or an address query: at once when a slot is free, else
    // once one is.
    void StartLookup(std::unique_ptr<BonjourServiceContext> context);
    void LookupFailed(const BonjourServiceContext& context, DNSServiceErrorType error);
    // The library could not start the slot's operation, as it said later.
    void LaunchFailed(int index, DNSServiceErrorType error);
    void StartWaiting();
    // Whether a resolve of the instance is held or waiting; with `unanswered`
    // only one that has not answered yet.
    bool HasResolve(const BonjourInstance& instance, bool unanswered) const;
    // Ends the resolves and queries of an instance that is gone (with
    // `queries_only`, its address queries: an answer they carry is stale).
    void EndLookups(const BonjourInstance& instance, bool queries_only = false);
    // An address a query passed on that stands.
    struct Standing {
        uint32_t interface_index;
        std::string host;
        SocketAddress address;
    };
    // Those of the instance's queries, each once; to be told withdrawn when
    // the instance leaves their host or interface.
    std::vector<Standing> StandingAddresses(const BonjourInstance& instance) const;
    void TellWithdrawn(const BonjourInstance& instance, const std::vector<Standing>& standing);
    // A followed query's answer: an address the host gained or gave up.
    void PassOnAddress(BonjourServiceContext& context, bool added, int interface_index,
                       const SocketAddress& address);
    // The slot's operation failed: a browse or registration is made again on
    // the back-off, and a browse's instances are gone.
    void Lost(int index, const char* text, DNSServiceErrorType error);
    // Keeps a browse or registration to make again; `again` when its last
    // attempt failed too.
    void Keep(std::unique_ptr<BonjourServiceContext> context, DNSServiceErrorType error, bool again = false);
    void Retry();
    void Reschedule();
    void End(int index);
    // Gives a watched slot its context; the slot's earlier one is retired.
    void Attach(int index, std::unique_ptr<BonjourServiceContext> context);
    void Retire(int index);
    void FreeRetired();

    BonjourClientListener* listener_;
    BonjourEventLayer* layer_;
    // The context of the operation in each slot. A context ended while the
    // library may still hold it waits in retired_ until processing returns.
    std::unique_ptr<BonjourServiceContext> contexts_[kRefSlots];
    std::vector<std::unique_ptr<BonjourServiceContext>> retired_;
    int processing_ = 0;
    std::exception_ptr held_;
    std::chrono::milliseconds deadline_ = BonjourClient::kDefaultDeadline;
    bool follow_ = true;
    std::string follow_name_;
    unsigned long answers_ = 0;
    std::deque<std::unique_ptr<BonjourServiceContext>> waiting_;
    // Browses and registrations to make again on the back-off.
    std::vector<std::unique_ptr<BonjourServiceContext>> lost_;
    Clock::time_point retry_at_;
    std::chrono::milliseconds retry_delay_ = kFirstRetry;
};

// What an event layer's slot knows of its client: whom to hand a ready
// reference to.
class BonjourClientEventProcessor {
public:
    explicit BonjourClientEventProcessor(BonjourClient::Private* owner) : owner_(owner) {}

protected:
    void ProcessResult(DNSServiceRef ref) { owner_->ProcessResult(ref); }

    BonjourClient::Private* owner_;
};

#endif
