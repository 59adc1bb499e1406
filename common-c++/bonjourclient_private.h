// Inside of the DNS-SD client, shared by its portable core (bonjourclient.cpp)
// and the platform's event layer, which owns the 100 reference slots and
// watches each held reference's socket (bonjourclient_poll.cpp here).
#ifndef COMMON_BONJOURCLIENT_PRIVATE_H
#define COMMON_BONJOURCLIENT_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <dns_sd.h>

#include "bonjourclient.h"

// The record each operation hands the DNS-SD library as its reply context.
struct BonjourServiceContext {
    BonjourClient::Private* client = nullptr;   // null: the operation is over
    std::string name;
    std::string type;
    std::string domain;
    std::string host;
    int port = 0;   // host order
    BonjourTxtMap txt;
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

class BonjourClient::Private {
public:
    static constexpr int kRefSlots = 100;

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
    // The event layer that holds this client's slots.
    BonjourEventLayer* EventLayer() const { return layer_; }

    // The reference's socket is readable: handle its pending replies.
    void ProcessResult(DNSServiceRef ref);
    // Releases the slot that holds the reference (nothing when none does) and
    // ends the operation's context.
    void ReleaseRef(DNSServiceRef ref);

    void Register(const std::string& name, const std::string& type, const std::string& domain, int port,
                  const BonjourTxtMap& txt);
    void Browse(const std::string& type);
    void Reconfirm(const std::string& full_name, const SocketAddress& address);

    // Replies, reached through the library's callbacks, which it makes only
    // inside ProcessResult: contexts retired meanwhile are still there.
    void RegisterReply(DNSServiceRef ref, DNSServiceErrorType error, const char* name, const char* type,
                       const char* domain);
    void BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                     const char* name, const char* type, const char* domain);
    void ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                      const char* host, uint16_t network_port, uint16_t txt_length, const unsigned char* txt,
                      const BonjourServiceContext& context);
    void QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                    uint16_t record_type, uint16_t data_length, const void* data,
                    const BonjourServiceContext& context);

    // A listener's exception is held across the library's C frames and
    // raised again once the library has returned.
    void HoldException(std::exception_ptr error);

    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

private:
    void ReportError(const std::string& text, DNSServiceErrorType code, bool may_throw);
    void NotifyError(const std::string& text, bool may_throw);
    std::unique_ptr<BonjourServiceContext> NewContext();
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
