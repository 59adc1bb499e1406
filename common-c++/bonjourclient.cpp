/*
 * Wraps the DNS-SD library so services can be registered, browsed and followed to their addresses.
 * BonjourClient forwards each call to its Private object. Private keeps every library operation in
 * a numbered slot beside a context record, and handles the library's callbacks there. A browse's
 * "add" reply starts a resolve for the instance; the resolve's answer starts an A query and an
 * AAAA query, and their replies reach the listener as added or removed addresses. Lookups that
 * find no free slot wait in a queue, failed browses and registrations are retried on a doubling
 * back-off, and Reschedule turns the nearest deadline or retry time into one wake-up.
 * BonjourResolver is a listener that keeps host details per instance, and ReplaceAddress and
 * WithdrawAddress keep an address set keyed by interface and address family.
 */
#include "bonjourclient_private.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include "dnssd_calls.h"
#include "dnssd_library.h"
#include "str_util.h"

namespace {

// Pairs a library error code with the text BonjourErrorName returns for it; the table is searched
// linearly.
struct ErrorName {
    DNSServiceErrorType code;
    const char* name;
};

// Constant data: there from the start and never torn down.
const ErrorName kErrorNames[] = {
    {0, "Success"},
    {-65537, "Unknown Error"},
    {-65538, "No Such Name"},
    {-65539, "Out Of Memory"},
    {-65540, "Bad Parameter"},
    {-65541, "Bad Reference"},
    {-65542, "Bad State"},
    {-65543, "Bad Flags"},
    {-65544, "Unsupported"},
    {-65545, "Not Initialized"},
    {-65547, "Already Registered"},
    {-65548, "Name Conflict"},
    {-65549, "Invalid"},
    {-65550, "Firewall"},
    {-65551, "Incompatible"},
    {-65552, "Bad Interface Index"},
    {-65553, "Refused"},
    {-65554, "No Such Record"},
    {-65555, "No Authorization"},
    {-65556, "No Such Key"},
    {-65557, "NAT Traversal"},
    {-65558, "Double NAT"},
    {-65559, "Bad Time"},
};

// An entry's length is written as a single byte, so 255 is the most one entry can hold. The whole
// record's length goes to the library as a uint16_t, so the record is capped at 65535.
constexpr size_t kMaxTxtEntry = 255;
constexpr size_t kMaxTxtRecord = 65535;
// The DNS record type numbers for IPv4 (A) and IPv6 (AAAA) addresses, used both by address queries
// and by Reconfirm.
constexpr uint16_t kRecordTypeA = 1;
constexpr uint16_t kRecordTypeAAAA = 28;
// Appended to a failure text when no slot can be found for an operation.
const char kOutOfResources[] = ": Out of resources";

// Registrations are named by their instance name and everything else by its type. Only browses and
// registrations reach this, from Ask, LaunchFailed and Retry.
std::string FailureText(const BonjourServiceContext& context)
{
    if (context.kind == BonjourServiceContext::kRegistration)
        return "Unable to register service: " + context.name;
    return "Unable to browse for service: " + context.type;
}

// The same service instance, whichever interface it was found on.
bool SameService(const BonjourInstance& a, const BonjourInstance& b)
{
    // Elements 0 to 2 are the name, type and domain; element 3, the interface index, is
    // deliberately left out.
    return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b);
}

// The library hands names as C strings; a missing one reads as empty.
std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Ports travel in network order; these stay free of platform headers.
uint16_t ToNetworkOrder(uint16_t port)
{
    uint16_t wire;
    // Writes the high byte first whatever the host's byte order: port 8080 (0x1F90) becomes the
    // bytes 0x1F, 0x90 in memory.
    unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
    std::memcpy(&wire, bytes, sizeof(wire));
    return wire;
}

uint16_t FromNetworkOrder(uint16_t wire)
{
    unsigned char bytes[2];
    std::memcpy(bytes, &wire, sizeof(bytes));
    // The reverse of ToNetworkOrder: the first byte in memory is the high one, so the bytes 0x1F,
    // 0x90 read back as 8080.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Library callbacks: a context whose operation is over is ignored, and a
// listener's exception never unwinds through the library's C frames.
template <typename Call>
void Deliver(void* context, Call call)
{
    // The context pointer is the BonjourServiceContext handed to the library at launch. Retire
    // clears its client, so a callback that arrives after the operation ended does nothing.
    auto* record = static_cast<BonjourServiceContext*>(context);
    if (!record || !record->client)
        return;
    BonjourClient::Private* client = record->client;
    try {
        call(client, *record);
    } catch (...) {
        // Only the first held exception survives; ProcessResult rethrows it once the library call
        // has returned.
        client->HoldException(std::current_exception());
    }
}

// Each trampoline has the library's callback signature and forwards to the matching Private reply
// through Deliver.
void DNSSD_API OnRegister(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                          const char* type, const char* domain, void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, const BonjourServiceContext&) {
        client->RegisterReply(ref, error, name, type, domain);
    });
}

void DNSSD_API OnBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                        DNSServiceErrorType error, const char* name, const char* type, const char* domain,
                        void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, const BonjourServiceContext&) {
        client->BrowseReply(ref, flags, interface_index, error, name, type, domain);
    });
}

// The full name goes unused; the context record is passed on so the resolve can store its answer
// in it.
void DNSSD_API OnResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                         DNSServiceErrorType error, const char*, const char* host, uint16_t port,
                         uint16_t txt_length, const unsigned char* txt, void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, BonjourServiceContext& record) {
        client->ResolveReply(ref, flags, interface_index, error, host, port, txt_length, txt, record);
    });
}

// The full name, the record class and the TTL go unused; the record type decides how the data is
// read.
void DNSSD_API OnQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                       DNSServiceErrorType error, const char*, uint16_t record_type, uint16_t,
                       uint16_t data_length, const void* data, uint32_t, void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, BonjourServiceContext& record) {
        client->QueryReply(ref, flags, interface_index, error, record_type, data_length, data, record);
    });
}

}  // namespace

// Codes that are not in the table give nullptr, and ReportError then uses its text alone.
const char* BonjourErrorName(DNSServiceErrorType code)
{
    for (const ErrorName& entry : kErrorNames) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}

// Builds a TXT record from key=value entries, each preceded by one length byte, in the map's
// iteration order: {"v": "1"} becomes the byte 3 followed by "v=1", 4 bytes in all. On overflow
// the record is emptied and false is returned.
bool BuildTxtRecord(const BonjourTxtMap& txt, std::string& record)
{
    record.clear();
    for (const auto& pair : txt) {
        std::string entry = pair.first + "=" + pair.second;
        // Only an empty key with an empty value gives the one-character entry "=", which is
        // dropped.
        if (entry.size() < 2)
            continue;
        // The + 1 counts the length byte: a 65530-byte record plus a 5-byte entry needs 65536
        // bytes and is refused.
        if (entry.size() > kMaxTxtEntry || record.size() + 1 + entry.size() > kMaxTxtRecord) {
            record.clear();
            return false;
        }
        record += static_cast<char>(entry.size());
        record += entry;
    }
    return true;
}

// Reads length-prefixed entries until the length is used up. Entries without '=' are skipped, and
// a repeated key keeps its last value. A null pointer gives an empty map.
BonjourTxtMap ParseTxtRecord(const void* record, std::size_t length)
{
    BonjourTxtMap txt;
    const auto* bytes = static_cast<const unsigned char*>(record);
    if (!bytes)
        return txt;
    std::size_t at = 0;
    while (at < length) {
        std::size_t entry_length = bytes[at++];
        // Comparing against length - at cannot overflow, because at was below length before the
        // increment and so is at most length now.
        if (entry_length > length - at)
            break;   // runs past the record: the rest is not trusted
        std::string entry(reinterpret_cast<const char*>(bytes + at), entry_length);
        at += entry_length;
        std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        // The split is at the first '=', so "a=b=c" gives the key "a" and the value "b=c".
        txt[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return txt;
}

// ---- BonjourClientListener ----

void BonjourClientListener::AddService(const std::string&, const std::string&, const std::string&, int,
                                       const std::string&, const SocketAddress&, const BonjourTxtMap&)
{
}

// The default handlers ignore every event, so a listener overrides only what it needs.
void BonjourClientListener::RemoveService(const std::string&, const std::string&, const std::string&)
{
}

void BonjourClientListener::RemoveAddress(const std::string&, const std::string&, const std::string&, int,
                                          const std::string&, const SocketAddress&)
{
}

void BonjourClientListener::ServiceRegistered(const std::string&, const std::string&, const std::string&)
{
}

// Returning false means NotifyError never throws for a listener that keeps this default.
bool BonjourClientListener::GotError(const std::string&)
{
    return false;
}

// ---- BonjourClient ----

BonjourClient::BonjourClient(BonjourClientListener* listener)
    : listener_(listener), private_(nullptr)
{
    // Prepared once per client, before any Private object exists.
    PrepareDnsSdLibrary();
    private_ = new Private(listener);
}

BonjourClient::~BonjourClient()
{
    delete private_;
}

// Discards every operation, context, queue and retry along with the old Private, then reapplies
// the stored settings. The setters below keep copies of those settings for this purpose.
void BonjourClient::Reset()
{
    delete private_;
    // Cleared first, so if the constructor throws, private_ is null rather than pointing at the
    // deleted object.
    private_ = nullptr;
    private_ = new Private(listener_);
    private_->SetDeadline(deadline_);
    private_->SetFollow(follow_);
    private_->SetFollowName(follow_name_);
}

void BonjourClient::SetDeadline(std::chrono::milliseconds deadline)
{
    // Kept here as well so that Reset can hand it to the new Private.
    deadline_ = deadline;
    private_->SetDeadline(deadline);
}

void BonjourClient::FollowChanges(bool follow)
{
    follow_ = follow;
    private_->SetFollow(follow);
}

void BonjourClient::FollowName(const std::string& name)
{
    // The comparison ignores case, so the same name in another case changes nothing. An empty name
    // stops following by name without re-resolving anything.
    if (CaseInsensitiveStringCompare(name, follow_name_) == 0)
        return;
    follow_name_ = name;
    private_->SetFollowName(name);
    // Re-resolving makes instances already found under this name start being followed, because
    // NewResolve sets follow for the named instance.
    if (!name.empty())
        private_->ResolveAgain(name);
}

void BonjourClient::ResolveAgain(const std::string& name)
{
    private_->ResolveAgain(name);
}

void BonjourClient::Register(const std::string& name, const std::string& type, const std::string& domain,
                             int port, const BonjourTxtMap& txt)
{
    private_->Register(name, type, domain, port, txt);
}

void BonjourClient::Browse(const std::string& type)
{
    private_->Browse(type);
}

void BonjourClient::Reconfirm(const std::string& full_name, const SocketAddress& address)
{
    private_->Reconfirm(full_name, address);
}

// ---- BonjourClient::Private: operations ----

std::unique_ptr<BonjourServiceContext> BonjourClient::Private::NewContext(BonjourServiceContext::Kind kind)
{
    // Binding the context to this client is what lets Deliver route the library's callbacks back
    // here.
    auto context = std::make_unique<BonjourServiceContext>();
    context->client = this;
    context->kind = kind;
    return context;
}

// Starts the library call that matches the context's kind into slot index. On success it stamps
// the deadline, hands the context to the slot and watches its ref. On failure the slot is cleared
// and the context stays with the caller, which can then keep it for a retry or report it.
DNSServiceErrorType BonjourClient::Private::Launch(int index, std::unique_ptr<BonjourServiceContext>& context)
{
    BonjourServiceContext& c = *context;
    DNSServiceRef* slot = GetRefSlot(index);
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    DnsSdCalls& calls = Calls();
    switch (c.kind) {
    case BonjourServiceContext::kRegistration: {
        std::string record;
        BuildTxtRecord(c.txt, record);   // checked when it was asked for
        // The port goes out in network order. An empty TXT record is passed as nullptr with length
        // 0.
        error = calls.Register(slot, c.name.c_str(), c.type.c_str(), c.domain.c_str(),
                               ToNetworkOrder(static_cast<uint16_t>(c.port)), static_cast<uint16_t>(record.size()),
                               record.empty() ? nullptr : record.data(), OnRegister, context.get());
        break;
    }
    case BonjourServiceContext::kBrowse:
        error = calls.Browse(slot, c.type.c_str(), OnBrowse, context.get());
        break;
    case BonjourServiceContext::kResolve:
        error = calls.Resolve(slot, c.interface_index, c.name.c_str(), c.type.c_str(), c.domain.c_str(), OnResolve,
                              context.get());
        break;
    case BonjourServiceContext::kQuery:
        error = calls.QueryRecord(slot, c.interface_index, c.host.c_str(), c.record_type, OnQuery, context.get());
        break;
    }
    if (error != kDNSServiceErr_NoError) {
        *slot = nullptr;
        return error;
    }
    // WakeUp ends a context whose Expires() is true once this deadline has passed.
    c.deadline = Clock::now() + deadline_;
    // The context is attached before the ref is watched, so any reply for the ref finds its
    // context in the slot.
    Attach(index, std::move(context));
    WatchRef(index);
    return kDNSServiceErr_NoError;
}

void BonjourClient::Private::Register(const std::string& name, const std::string& type, const std::string& domain,
                                      int port, const BonjourTxtMap& txt)
{
    // A bad port or an oversized TXT record is refused here with an error that may throw, and is
    // never retried. For example, port 70000 gives "Unable to register service: name: Invalid port
    // 70000".
    const std::string failure = "Unable to register service: " + name;
    if (port < 0 || port > 65535) {
        NotifyError(failure + ": Invalid port " + std::to_string(port), true);
        return;
    }
    std::string record;
    if (!BuildTxtRecord(txt, record)) {
        // A cut entry would announce a wrong value; refuse it whole.
        NotifyError(failure + ": TXT record too long", true);
        return;
    }
    auto context = NewContext(BonjourServiceContext::kRegistration);
    context->name = name;
    context->type = type;
    context->domain = domain;
    context->port = port;
    context->txt = txt;
    Ask(std::move(context));
}

void BonjourClient::Private::Browse(const std::string& type)
{
    auto context = NewContext(BonjourServiceContext::kBrowse);
    context->type = type;
    Ask(std::move(context));
}

// Requests may end a followed instance to get a slot. If none is found, or the library refuses at
// once, the request is kept for a retry and the error is told, possibly by throwing.
void BonjourClient::Private::Ask(std::unique_ptr<BonjourServiceContext> context)
{
    // Built before the context is moved away.
    const std::string failure = FailureText(*context);
    int index = SlotForRequest();
    if (index < 0) {
        // Keep comes before Reschedule so that the new retry time is counted.
        Keep(std::move(context), kDNSServiceErr_NoMemory);
        Reschedule();
        NotifyError(failure + kOutOfResources, true);
        return;
    }
    DNSServiceErrorType error = Launch(index, context);
    if (error == kDNSServiceErr_NoError)
        return;
    // However the library words it (the mDNS daemon not running yet, a name
    // taken for now), asked for again on the back-off.
    Keep(std::move(context), error);
    Reschedule();
    ReportError(failure, error, true);
}

void BonjourClient::Private::ResolveAgain(const std::string& name)
{
    // A std::set holds each matching instance once, with its interface, across every browse's
    // found map.
    std::set<BonjourInstance> instances;
    for (const auto& context : contexts_) {
        if (!context || context->kind != BonjourServiceContext::kBrowse)
            continue;
        for (const auto& entry : context->found) {
            if (CaseInsensitiveStringCompare(std::get<0>(entry.first), name) == 0)
                instances.insert(entry.first);
        }
    }
    for (const BonjourInstance& instance : instances) {
        // A resolve still waiting for its answer is as fresh as a new one.
        if (HasResolve(instance, true))
            continue;
        // Ends the old resolve and its address queries before starting anew.
        EndLookups(instance);
        StartLookup(NewResolve(instance));
    }
    Reschedule();
}

void BonjourClient::Private::Reconfirm(const std::string& full_name, const SocketAddress& address)
{
    const std::string failure = "Unable to confirm: " + full_name;
    // Picks an A or an AAAA record by address family and passes the raw 4 or 16 address bytes to
    // the library.
    const struct sockaddr* raw = address.GetSockAddr();
    const void* data = nullptr;
    uint16_t length = 0;
    uint16_t record_type = 0;
    if (address.GetFamily() == AF_INET) {
        data = &reinterpret_cast<const struct sockaddr_in*>(raw)->sin_addr;
        length = 4;
        record_type = kRecordTypeA;
    } else if (address.GetFamily() == AF_INET6) {
        data = &reinterpret_cast<const struct sockaddr_in6*>(raw)->sin6_addr;
        length = 16;
        record_type = kRecordTypeAAAA;
    } else {
        NotifyError(failure + ": Invalid IP address: " + address.ToString(), true);
        return;
    }
    DNSServiceErrorType error =
        Calls().ReconfirmRecord(full_name.c_str(), record_type, length, data,
                                [this, failure](DNSServiceErrorType later) { ReportError(failure, later, false); });
    ReportError(failure, error, true);
}

// ---- BonjourClient::Private: replies ----

void BonjourClient::Private::ProcessResult(DNSServiceRef ref)
{
    // processing_ counts nested library calls. Contexts retired by callbacks stay alive until the
    // outermost call returns, because Deliver still holds a reference to its record.
    ++processing_;
    DNSServiceErrorType error = Calls().ProcessResult(ref);
    --processing_;
    if (error != kDNSServiceErr_NoError) {
        int index = FindRef(ref);
        // StartFailed tells a launch that failed after the fact apart from an error on a running
        // operation. The first is handled like a refused launch; the second loses the operation.
        if (index >= 0 && Calls().StartFailed(ref))
            LaunchFailed(index, error);
        else if (index >= 0)
            Lost(index, "Unable to process result", error);
    }
    // Only the outermost call frees retired contexts, gives freed slots to waiting lookups and
    // sets the next wake-up.
    if (processing_ == 0) {
        FreeRetired();
        StartWaiting();
        Reschedule();
    }
    // Rethrown last, so the cleanup above has already run.
    if (held_) {
        std::exception_ptr error_held = held_;
        held_ = nullptr;
        std::rethrow_exception(error_held);
    }
}

void BonjourClient::Private::RegisterReply(DNSServiceRef ref, DNSServiceErrorType error, const char* name,
                                           const char* type, const char* domain)
{
    // An error on a known slot goes through Lost, which keeps the registration for a retry. An
    // error on an unknown ref is only reported.
    if (error != kDNSServiceErr_NoError) {
        int index = FindRef(ref);
        if (index >= 0) {
            Lost(index, "Error registering", error);
            return;
        }
        ReportError("Error registering", error, false);
        return;
    }
    // The listener gets the name, type and domain as the library reports them in the reply.
    if (listener_)
        listener_->ServiceRegistered(Text(name), Text(type), Text(domain));
}

void BonjourClient::Private::BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                         DNSServiceErrorType error, const char* name, const char* type,
                                         const char* domain)
{
    int index = FindRef(ref);
    if (error != kDNSServiceErr_NoError) {
        if (index >= 0) {
            Lost(index, "Error browsing", error);
            return;
        }
        ReportError("Error browsing", error, false);
        return;
    }
    // found counts announcements for each instance on this interface.
    BonjourServiceContext* browse = index >= 0 ? contexts_[index].get() : nullptr;
    const BonjourInstance instance(Text(name), Text(type), Text(domain), interface_index);
    if (!(flags & kDNSServiceFlagsAdd)) {
        // An instance is added once for each announcement (over IPv4 and
        // IPv6, on each interface): gone from an interface with the last
        // removal there, and gone with the last removal of all.
        bool standing = false;
        if (browse) {
            auto found = browse->found.find(instance);
            // A count that reaches zero removes the instance from this browse.
            if (found != browse->found.end() && --found->second <= 0)
                browse->found.erase(found);
            for (const auto& entry : browse->found)
                standing = standing || SameService(entry.first, instance);
            // Another announcement still stands on this interface, so nothing changes yet.
            // Example: found over IPv4 and IPv6 gives a count of 2; the first removal leaves 1 and
            // returns here.
            if (browse->found.count(instance))
                return;
        }
        // Still announced on another interface: what this one gave goes.
        std::vector<Standing> left;
        // StandingAddresses has to run before EndLookups, which ends the queries holding the
        // present addresses.
        if (standing)
            left = StandingAddresses(instance);
        EndLookups(instance);
        TellWithdrawn(instance, left);
        // When no other interface still announces the service, the listener gets one RemoveService
        // rather than a removal for each address.
        if (!standing && listener_)
            listener_->RemoveService(Text(name), Text(type), Text(domain));
        return;
    }
    if (browse)
        ++browse->found[instance];
    // Announced again (on the other protocol): the one resolve serves both.
    if (!HasResolve(instance, false))
        StartLookup(NewResolve(instance));
}

void BonjourClient::Private::ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                          DNSServiceErrorType error, const char* host, uint16_t network_port,
                                          uint16_t txt_length, const unsigned char* txt,
                                          BonjourServiceContext& context)
{
    if (error != kDNSServiceErr_NoError) {
        // Frees the slot at once, whatever kind of error arrived.
        ReleaseRef(ref);
        // A resolve that answered and followed its instance ends quietly: the
        // answer stands, and a lost mDNS daemon is told by the browse.
        if (!context.answered)
            ReportError("Error resolving", error, false);
        return;
    }
    const std::string new_host = Text(host);
    const int port = FromNetworkOrder(network_port);
    BonjourTxtMap new_txt = ParseTxtRecord(txt, txt_length);
    // A first answer always counts as changed. After that, only a new host, port or TXT record
    // starts fresh address queries.
    const bool changed =
        !context.answered || new_host != context.host || port != context.port || new_txt != context.txt;
    if (changed) {
        // The addresses of a host the instance left are no longer its.
        std::vector<Standing> left;
        // Collected before the old queries end, because those queries hold the addresses.
        if (context.answered && new_host != context.host)
            left = StandingAddresses(context.Instance());
        // What the queries of an earlier answer would report is stale.
        if (context.answered) {
            EndLookups(context.Instance(), true);
        } else {
            // answers_ numbers first answers in order; EndOneFollower pushes out the smallest
            // number first.
            context.answered_as = ++answers_;
            // The named instance (the unit a person is looking at) takes
            // the place of the one followed longest; others go unfollowed.
            if (context.follow && Following() + kSlotsPerFollowed > kMaxFollowing &&
                !(Named(context.name) && EndOneFollower() >= 0))
                context.follow = false;
        }
        context.answered = true;
        context.host = new_host;
        context.port = port;
        context.txt = std::move(new_txt);
        for (uint16_t record_type : {kRecordTypeA, kRecordTypeAAAA}) {
            // The copy carries the name, type, domain, host, port, TXT record and follow flag. The
            // kind, interface and record type are set, and answered is reset so the query waits
            // for its own answer.
            auto query = std::make_unique<BonjourServiceContext>(context);
            query->client = this;
            query->kind = BonjourServiceContext::kQuery;
            query->interface_index = interface_index;
            query->record_type = record_type;
            query->answered = false;
            StartLookup(std::move(query));
        }
        // Told only after the new queries are asked for.
        TellWithdrawn(context.Instance(), left);
    }
    // A resolve that is not followed ends once the library has no more replies queued for it.
    if (!context.follow && !(flags & kDNSServiceFlagsMoreComing))
        ReleaseRef(ref);
}

void BonjourClient::Private::QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                        DNSServiceErrorType error, uint16_t record_type, uint16_t data_length,
                                        const void* data, BonjourServiceContext& context)
{
    // As with the resolve, the slot is freed on any error.
    if (error != kDNSServiceErr_NoError) {
        ReleaseRef(ref);
        // One that answered and followed its instance ends quietly, as its
        // resolve does.
        if (!context.answered)
            ReportError("Error querying", error, false);
        return;
    }
    context.answered = true;
    // Ended before the listener hears of it, so that a listener's error
    // cannot strand the slot; the context lives on until processing returns.
    if (!context.follow && !(flags & kDNSServiceFlagsMoreComing))
        ReleaseRef(ref);
    if (!listener_ || !data)
        return;
    SocketAddress address;
    // An A record needs 4 bytes and an AAAA record 16; any other type, or a shorter record, is
    // ignored.
    if (record_type == kRecordTypeA && data_length >= 4) {
        struct in_addr ipv4;
        std::memcpy(&ipv4, data, 4);
        address = SocketAddress(ipv4);
    } else if (record_type == kRecordTypeAAAA && data_length >= 16) {
        // An IPv6 address whose interface gives no scope id is dropped. Only link-local addresses
        // get the scope id set.
        uint32_t scope_id = InterfaceScopeId(interface_index);
        if (scope_id == 0)
            return;
        struct in6_addr ipv6;
        std::memcpy(&ipv6, data, 16);
        address = SocketAddress(ipv6);
        if (address.IsLinkLocal())
            address.SetScopeId(scope_id);
    } else {
        return;
    }
    // The port comes from the resolve's answer, which the query context copied.
    address.SetPort(static_cast<uint16_t>(context.port));
    PassOnAddress(context, (flags & kDNSServiceFlagsAdd) != 0, static_cast<int>(interface_index), address);
}

void BonjourClient::Private::PassOnAddress(BonjourServiceContext& context, bool added, int interface_index,
                                           const SocketAddress& address)
{
    // present may hold the same address more than once, once for each protocol it was learnt over;
    // the listener hears only of the first addition and the last removal.
    std::vector<SocketAddress>& present = context.present;
    if (added) {
        present.push_back(address);
        listener_->AddService(context.name, context.type, context.domain, interface_index, context.host, address,
                              context.txt);
        return;
    }
    // The same record learnt over the other IP protocol still stands.
    auto last = std::find(present.rbegin(), present.rend(), address);
    // A removal of an address that was never added is ignored.
    if (last == present.rend())
        return;
    const bool newest = last == present.rbegin();
    // std::next(last).base() is the forward iterator to the element last refers to, so it is the
    // newest copy of the address that is erased.
    present.erase(std::next(last).base());
    if (std::find(present.begin(), present.end(), address) != present.end())
        return;
    listener_->RemoveAddress(context.name, context.type, context.domain, interface_index, context.host, address);
    // A listener that keeps only the newest address of a family takes back
    // an older one that stands.
    if (newest && !present.empty())
        listener_->AddService(context.name, context.type, context.domain, interface_index, context.host,
                              present.back(), context.txt);
}

// Gathers every address held by query contexts of this instance, each once per interface, together
// with the host of the query that gave it. Only contexts in slots are searched.
std::vector<BonjourClient::Private::Standing> BonjourClient::Private::StandingAddresses(
    const BonjourInstance& instance) const
{
    std::vector<Standing> standing;
    for (const auto& context : contexts_) {
        if (!context || context->kind != BonjourServiceContext::kQuery || context->Instance() != instance)
            continue;
        for (const SocketAddress& address : context->present) {
            auto same = [&](const Standing& s) {
                return s.interface_index == context->interface_index && s.address == address;
            };
            if (std::none_of(standing.begin(), standing.end(), same))
                standing.push_back({context->interface_index, context->host, address});
        }
    }
    return standing;
}

void BonjourClient::Private::TellWithdrawn(const BonjourInstance& instance, const std::vector<Standing>& standing)
{
    // Each standing address is withdrawn one by one under the instance's name, type and domain.
    if (!listener_)
        return;
    for (const Standing& gone : standing)
        listener_->RemoveAddress(std::get<0>(instance), std::get<1>(instance), std::get<2>(instance),
                                 static_cast<int>(gone.interface_index), gone.host, gone.address);
}

// ---- BonjourClient::Private: lookups, losses and the timer ----

std::unique_ptr<BonjourServiceContext> BonjourClient::Private::NewResolve(const BonjourInstance& instance)
{
    auto context = NewContext(BonjourServiceContext::kResolve);
    context->name = std::get<0>(instance);
    context->type = std::get<1>(instance);
    context->domain = std::get<2>(instance);
    context->interface_index = std::get<3>(instance);
    // Followed when the client follows everything, or when this is the named instance.
    context->follow = follow_ || Named(context->name);
    return context;
}

bool BonjourClient::Private::Named(const std::string& name) const
{
    // An empty follow name names nothing.
    return !follow_name_.empty() && CaseInsensitiveStringCompare(name, follow_name_) == 0;
}

// A request may push out a followed instance when no slot is free.
int BonjourClient::Private::SlotForRequest()
{
    int index = AllocateRef();
    return index >= 0 ? index : EndOneFollower();
}

// A lookup waits rather than ending a follower while some context that expires is live, since its
// answer or deadline will free a slot. A return of -1 sends the lookup to the queue.
int BonjourClient::Private::SlotForLookup()
{
    int index = AllocateRef();
    if (index >= 0)
        return index;
    for (const auto& context : contexts_) {
        if (context && context->Expires())
            return -1;   // its answer or deadline frees a slot
    }
    return EndOneFollower();
}

// Counts following lookups both in slots and in the queue. A resolve counts only once answered,
// while a query counts from the start.
int BonjourClient::Private::Following() const
{
    // Address queries count from the start: they follow once answered.
    auto follows = [](const std::unique_ptr<BonjourServiceContext>& context) {
        return context && context->IsLookup() && context->follow &&
               (context->answered || context->kind == BonjourServiceContext::kQuery);
    };
    return static_cast<int>(std::count_if(std::begin(contexts_), std::end(contexts_), follows) +
                            std::count_if(waiting_.begin(), waiting_.end(), follows));
}

// Picks a following context, an unnamed instance before the named one, and otherwise the lowest
// answered_as. Every following context of that instance is ended, and follow is cleared on all its
// lookups in slots and in the queue. Returns the slot AllocateRef then gives, which may still be
// -1.
int BonjourClient::Private::EndOneFollower()
{
    // The one followed longest: a new instance is not pushed out by the
    // lookups of its own answer.
    int oldest = -1;
    auto before = [&](const BonjourServiceContext& context) {
        // Only reached once oldest >= 0, because of the short-circuit in the loop's condition.
        const BonjourServiceContext& other = *contexts_[oldest];
        if (Named(context.name) != Named(other.name))
            return !Named(context.name);
        return context.answered_as < other.answered_as;
    };
    for (int i = 0; i < kRefSlots; ++i) {
        if (contexts_[i] && contexts_[i]->IsFollowing() && (oldest < 0 || before(*contexts_[i])))
            oldest = i;
    }
    if (oldest < 0)
        return -1;
    // All of the instance goes; an address query still waiting for its
    // first answer ends at it.
    const BonjourInstance instance = contexts_[oldest]->Instance();
    auto unfollow = [&](BonjourServiceContext& context) {
        if (context.IsLookup() && context.Instance() == instance)
            context.follow = false;
    };
    for (int i = 0; i < kRefSlots; ++i) {
        if (!contexts_[i])
            continue;
        // Checked before unfollow clears the flag.
        const bool following = contexts_[i]->IsFollowing() && contexts_[i]->Instance() == instance;
        unfollow(*contexts_[i]);
        if (following)
            End(i);
    }
    for (auto& context : waiting_)
        unfollow(*context);
    return AllocateRef();
}

void BonjourClient::Private::StartLookup(std::unique_ptr<BonjourServiceContext> context)
{
    int index = SlotForLookup();
    if (index < 0) {
        // The queue is capped at kMaxWaiting; a lookup past that is dropped with an error that
        // does not throw.
        if (waiting_.size() >= kMaxWaiting) {
            NotifyError(std::string("Error browsing") + kOutOfResources, false);
            return;
        }
        waiting_.push_back(std::move(context));
        return;
    }
    DNSServiceErrorType error = Launch(index, context);
    // context is still owned here, because Launch moves it only on success.
    if (error != kDNSServiceErr_NoError)
        LookupFailed(*context, error);
}

void BonjourClient::Private::LookupFailed(const BonjourServiceContext& context, DNSServiceErrorType error)
{
    // A resolve that cannot be asked for is dropped quietly.
    if (context.kind == BonjourServiceContext::kQuery)
        ReportError("Error resolving", error, false);
}

void BonjourClient::Private::LaunchFailed(int index, DNSServiceErrorType error)
{
    // Copied before End retires the original.
    auto context = std::make_unique<BonjourServiceContext>(*contexts_[index]);
    End(index);
    if (context->IsLookup()) {
        LookupFailed(*context, error);
        return;
    }
    // As when the library refused it at once: told unless it is the failure
    // told before, and asked for again, the back-off growing for a browse or
    // registration that keeps failing.
    if (error != context->error)
        ReportError(FailureText(*context), error, false);
    const bool again = context->error != kDNSServiceErr_NoError;
    Keep(std::move(context), error, again);
}

void BonjourClient::Private::StartWaiting()
{
    int index;
    // Waiting lookups start in FIFO order until the queue is empty or no slot can be had. One
    // whose launch fails is dropped.
    while (!waiting_.empty() && (index = SlotForLookup()) >= 0) {
        std::unique_ptr<BonjourServiceContext> context = std::move(waiting_.front());
        waiting_.pop_front();
        DNSServiceErrorType error = Launch(index, context);
        if (error != kDNSServiceErr_NoError)
            LookupFailed(*context, error);
    }
}

bool BonjourClient::Private::HasResolve(const BonjourInstance& instance, bool unanswered) const
{
    // With unanswered set, only resolves still waiting for their first answer match.
    auto matches = [&](const std::unique_ptr<BonjourServiceContext>& context) {
        return context && context->kind == BonjourServiceContext::kResolve && context->Instance() == instance &&
               !(unanswered && context->answered);
    };
    return std::any_of(std::begin(contexts_), std::end(contexts_), matches) ||
           std::any_of(waiting_.begin(), waiting_.end(), matches);
}

void BonjourClient::Private::EndLookups(const BonjourInstance& instance, bool queries_only)
{
    auto matches = [&](const BonjourServiceContext& context) {
        // queries_only spares the resolve, as ResolveReply needs when the host, port or TXT record
        // changes.
        return context.IsLookup() && context.Instance() == instance &&
               (!queries_only || context.kind == BonjourServiceContext::kQuery);
    };
    for (int i = 0; i < kRefSlots; ++i) {
        if (contexts_[i] && matches(*contexts_[i]))
            End(i);
    }
    // erase returns the next element, so the loop skips nothing.
    for (auto it = waiting_.begin(); it != waiting_.end();)
        it = matches(**it) ? waiting_.erase(it) : it + 1;
}

void BonjourClient::Private::Lost(int index, const char* text, DNSServiceErrorType error)
{
    std::map<BonjourInstance, int> found;
    if (contexts_[index]) {
        const BonjourServiceContext& context = *contexts_[index];
        // A browse or registration is kept for a retry as a copy without its found map; that map
        // moves here to be withdrawn below.
        if (!context.IsLookup()) {
            auto again = std::make_unique<BonjourServiceContext>(context);
            again->found.clear();
            found.swap(contexts_[index]->found);
            Keep(std::move(again), error);
        }
    }
    End(index);
    ReportError(text, error, false);
    // What the browse found may have left meanwhile: it is found afresh.
    std::set<BonjourInstance> services;
    // Lookups for each found instance end. The interface index is zeroed so the listener gets one
    // RemoveService per name, type and domain: an instance found on interfaces 2 and 5 is removed
    // once.
    for (const auto& entry : found) {
        EndLookups(entry.first);
        BonjourInstance service = entry.first;
        std::get<3>(service) = 0;
        services.insert(service);
    }
    for (const BonjourInstance& service : services) {
        if (listener_)
            listener_->RemoveService(std::get<0>(service), std::get<1>(service), std::get<2>(service));
    }
}

void BonjourClient::Private::Keep(std::unique_ptr<BonjourServiceContext> context, DNSServiceErrorType error,
                                  bool again)
{
    if (lost_.empty()) {
        // The retry time is set only when nothing is waiting yet, so later losses join the
        // existing schedule. With again set, a delay d becomes 2d, capped at kLastRetry; otherwise
        // it restarts at kFirstRetry.
        retry_delay_ = again ? std::min(retry_delay_ * 2, std::chrono::milliseconds(kLastRetry)) : kFirstRetry;
        retry_at_ = Clock::now() + retry_delay_;
    }
    context->error = error;
    lost_.push_back(std::move(context));
}

void BonjourClient::Private::Retry()
{
    std::vector<std::unique_ptr<BonjourServiceContext>> lost;
    // Swapped out so the loop can push contexts straight back into a fresh lost_.
    lost.swap(lost_);
    bool failed = false;
    for (auto& context : lost) {
        int index = SlotForRequest();
        // No slot is not a failure: the context goes back without doubling the delay.
        if (index < 0) {
            lost_.push_back(std::move(context));
            continue;
        }
        DNSServiceErrorType error = Launch(index, context);
        if (error == kDNSServiceErr_NoError)
            continue;
        failed = true;
        // The same failure again is not told again.
        if (error != context->error)
            ReportError(FailureText(*context), error, false);
        context->error = error;
        lost_.push_back(std::move(context));
    }
    if (lost_.empty())
        return;
    // Doubled only if a launch failed. Otherwise the same delay is kept for contexts that only
    // lacked a slot.
    if (failed)
        retry_delay_ = std::min(retry_delay_ * 2, std::chrono::milliseconds(kLastRetry));
    retry_at_ = Clock::now() + retry_delay_;
}

void BonjourClient::Private::WakeUp()
{
    const Clock::time_point now = Clock::now();
    // Expired contexts end first, so the slots they free go to waiting lookups and retries.
    for (int i = 0; i < kRefSlots; ++i) {
        const BonjourServiceContext* context = contexts_[i].get();
        if (context && context->Expires() && context->deadline <= now)
            End(i);
    }
    StartWaiting();
    if (!lost_.empty() && retry_at_ <= now)
        Retry();
    Reschedule();
}

void BonjourClient::Private::Reschedule()
{
    bool due = false;
    Clock::time_point next;
    // Keeps the earliest time that is offered.
    auto consider = [&](Clock::time_point at) {
        if (!due || at < next)
            next = at;
        due = true;
    };
    for (int i = 0; i < kRefSlots; ++i) {
        const BonjourServiceContext* context = contexts_[i].get();
        if (context && context->Expires())
            consider(context->deadline);
    }
    if (!lost_.empty())
        consider(retry_at_);
    if (!due) {
        SetWakeUp(-1);
        return;
    }
    // Rounded up so the wake-up never comes early: 1.2 ms ahead gives 2. A past time gives 0, the
    // cap is one day in milliseconds, and -1 means nothing is due.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    SetWakeUp(wait < 0 ? 0 : static_cast<int>(std::min<decltype(wait)>(wait, 24 * 3600 * 1000)));
}

// ---- BonjourClient::Private: slots, contexts and errors ----

void BonjourClient::Private::ReleaseRef(DNSServiceRef ref)
{
    // A ref that is in no slot is ignored.
    int index = FindRef(ref);
    if (index >= 0)
        End(index);
}

void BonjourClient::Private::End(int index)
{
    ReleaseRef(index);
    // The context is retired only once the slot's ref has been cleared.
    if (*GetRefSlot(index) == nullptr)
        Retire(index);
}

void BonjourClient::Private::Attach(int index, std::unique_ptr<BonjourServiceContext> context)
{
    // Any earlier context in the slot is retired first.
    Retire(index);
    contexts_[index] = std::move(context);
}

void BonjourClient::Private::Retire(int index)
{
    if (!contexts_[index])
        return;
    // Clearing client makes Deliver ignore callbacks that still arrive for this context.
    contexts_[index]->client = nullptr;
    retired_.push_back(std::move(contexts_[index]));
    // Freed at once outside processing; inside it, the context lives until ProcessResult returns.
    if (processing_ == 0)
        FreeRetired();
}

void BonjourClient::Private::FreeRetired()
{
    retired_.clear();
}

void BonjourClient::Private::HoldException(std::exception_ptr error)
{
    if (!held_)
        held_ = error;
}

void BonjourClient::Private::ReportError(const std::string& text, DNSServiceErrorType code, bool may_throw)
{
    // NoError is never reported. A code listed in the table adds ": " and its name to the text.
    if (code == kDNSServiceErr_NoError)
        return;
    const char* name = BonjourErrorName(code);
    NotifyError(name ? text + ": " + name : text, may_throw);
}

void BonjourClient::Private::NotifyError(const std::string& text, bool may_throw)
{
    if (!listener_)
        return;
    // Throws only when the listener asks for it by returning true and the caller allows it; the
    // reply handlers pass false.
    if (listener_->GotError(text) && may_throw)
        throw BonjourClient::Error(text);
}

// ---- Present addresses ----

namespace {

// The same address and port: a record's first address may lack the scope id
// its withdrawal carries.
bool SameAddress(const SocketAddress& a, const SocketAddress& b)
{
    return a.GetFamily() == b.GetFamily() && a.GetPort() == b.GetPort() && a.ToString() == b.ToString();
}

// Drops an address from the set unless another interface still gives it.
void Forget(std::set<SocketAddress>& addresses, const AddressOrigins& origins, const SocketAddress& address)
{
    // Keeps the address while any origin still gives it.
    for (const auto& origin : origins) {
        if (origin.second == address)
            return;
    }
    addresses.erase(address);
}

}  // namespace

// Each interface and family pair gives one address. A new address for a pair replaces the old one,
// which leaves the set unless another pair gives it. Returns true when the set gained the address
// or a pair changed: interface 3 giving IPv4 address X, then Y, drops X and returns true.
bool ReplaceAddress(std::set<SocketAddress>& addresses, AddressOrigins& origins, int interface_index,
                    const SocketAddress& address)
{
    const auto key = std::make_pair(interface_index, static_cast<int>(address.GetFamily()));
    auto origin = origins.find(key);
    bool changed = false;
    if (origin == origins.end()) {
        origins.emplace(key, address);
    } else if (!(origin->second == address)) {
        const SocketAddress replaced = origin->second;
        origin->second = address;
        // Run after the pair is updated, so the replaced address is not found as still given by
        // it.
        Forget(addresses, origins, replaced);
        changed = true;
    }
    // The insert always runs, since it is evaluated before changed.
    return addresses.insert(address).second || changed;
}

bool WithdrawAddress(std::set<SocketAddress>& addresses, AddressOrigins& origins, int interface_index,
                     const SocketAddress& address)
{
    // Only a withdrawal that matches the address this pair gives counts; anything else returns
    // false with no change.
    auto origin = origins.find(std::make_pair(interface_index, static_cast<int>(address.GetFamily())));
    if (origin == origins.end() || !SameAddress(origin->second, address))
        return false;
    const SocketAddress withdrawn = origin->second;
    origins.erase(origin);
    Forget(addresses, origins, withdrawn);
    return true;
}

// ---- BonjourResolver ----

namespace {

// Every address given stays until the interface that gave it withdraws it:
// a host may have several of a family (link-local and global IPv6).
void Keep(BonjourResolver::HostInfo& info, int interface_index, const SocketAddress& address)
{
    // Adds the address for this interface to the sources and to the address set.
    info.sources.emplace(interface_index, address);
    info.addresses.insert(address);
}

void Withdraw(BonjourResolver::HostInfo& info, int interface_index, const SocketAddress& address)
{
    // Removes the first matching source only. The address leaves the set unless another source
    // still gives it.
    for (auto source = info.sources.begin(); source != info.sources.end(); ++source) {
        if (source->first != interface_index || !SameAddress(source->second, address))
            continue;
        const SocketAddress withdrawn = source->second;
        info.sources.erase(source);
        for (const auto& other : info.sources) {
            if (other.second == withdrawn)
                return;   // another interface still gives it
        }
        info.addresses.erase(withdrawn);
        return;
    }
}

}  // namespace

BonjourResolver::~BonjourResolver() = default;

// Matches instances by exact name. Type, domain, interface index and TXT record are stored only
// when the entry is first made.
void BonjourResolver::AddService(const std::string& name, const std::string& type, const std::string& domain,
                                 int interface_index, const std::string& host, const SocketAddress& address,
                                 const BonjourTxtMap& txt)
{
    for (const auto& info : hosts_) {
        if (info->name == name) {
            // Moved to another host: the old host's addresses are not the
            // instance's any more.
            if (info->host != host) {
                info->host = host;
                info->addresses.clear();
                info->sources.clear();
            }
            Keep(*info, interface_index, address);
            return;
        }
    }
    auto info = std::make_shared<HostInfo>();
    info->name = name;
    info->type = type;
    info->domain = domain;
    info->interface_index = interface_index;
    info->host = host;
    info->txt = txt;
    Keep(*info, interface_index, address);
    hosts_.push_back(info);
}

// Removes the first entry with this name; the type and domain are not compared.
void BonjourResolver::RemoveService(const std::string& name, const std::string&, const std::string&)
{
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
        if ((*it)->name == name) {
            hosts_.erase(it);
            return;
        }
    }
}

void BonjourResolver::RemoveAddress(const std::string& name, const std::string&, const std::string&,
                                    int interface_index, const std::string&, const SocketAddress& address)
{
    // An address for an unknown name is ignored.
    for (const auto& info : hosts_) {
        if (info->name == name) {
            Withdraw(*info, interface_index, address);
            return;
        }
    }
}

// Matches the name ignoring case and returns nullptr when none matches. The shared_ptr keeps the
// caller's entry alive even after RemoveService erases it.
std::shared_ptr<BonjourResolver::HostInfo> BonjourResolver::FindHost(const std::string& name) const
{
    for (const auto& info : hosts_) {
        if (CaseInsensitiveStringCompare(info->name, name) == 0)
            return info;
    }
    return nullptr;
}
