#include "bonjourclient_private.h"

#include <cstring>
#include <utility>

#include "str_util.h"

namespace {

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

constexpr size_t kMaxTxtEntry = 255;
constexpr size_t kMaxTxtRecord = 65535;
constexpr uint16_t kRecordTypeA = 1;
constexpr uint16_t kRecordTypeAAAA = 28;
constexpr uint16_t kRecordClassIN = 1;
const char kOutOfResources[] = ": Out of resources";

// The library hands names as C strings; a missing one reads as empty.
std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Ports travel in network order; these stay free of platform headers.
uint16_t ToNetworkOrder(uint16_t port)
{
    uint16_t wire;
    unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
    std::memcpy(&wire, bytes, sizeof(wire));
    return wire;
}

uint16_t FromNetworkOrder(uint16_t wire)
{
    unsigned char bytes[2];
    std::memcpy(bytes, &wire, sizeof(bytes));
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Library callbacks: a context whose operation is over is ignored, and a
// listener's exception never unwinds through the library's C frames.
template <typename Call>
void Deliver(void* context, Call call)
{
    auto* record = static_cast<BonjourServiceContext*>(context);
    if (!record || !record->client)
        return;
    BonjourClient::Private* client = record->client;
    try {
        call(client, *record);
    } catch (...) {
        client->HoldException(std::current_exception());
    }
}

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

void DNSSD_API OnResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                         DNSServiceErrorType error, const char*, const char* host, uint16_t port,
                         uint16_t txt_length, const unsigned char* txt, void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, const BonjourServiceContext& record) {
        client->ResolveReply(ref, flags, interface_index, error, host, port, txt_length, txt, record);
    });
}

void DNSSD_API OnQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                       DNSServiceErrorType error, const char*, uint16_t record_type, uint16_t,
                       uint16_t data_length, const void* data, uint32_t, void* context)
{
    Deliver(context, [&](BonjourClient::Private* client, const BonjourServiceContext& record) {
        client->QueryReply(ref, flags, interface_index, error, record_type, data_length, data, record);
    });
}

}  // namespace

const char* BonjourErrorName(DNSServiceErrorType code)
{
    for (const ErrorName& entry : kErrorNames) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}

bool BuildTxtRecord(const BonjourTxtMap& txt, std::string& record)
{
    record.clear();
    for (const auto& pair : txt) {
        std::string entry = pair.first + "=" + pair.second;
        if (entry.size() < 2)
            continue;
        if (entry.size() > kMaxTxtEntry || record.size() + 1 + entry.size() > kMaxTxtRecord) {
            record.clear();
            return false;
        }
        record += static_cast<char>(entry.size());
        record += entry;
    }
    return true;
}

BonjourTxtMap ParseTxtRecord(const void* record, std::size_t length)
{
    BonjourTxtMap txt;
    const auto* bytes = static_cast<const unsigned char*>(record);
    if (!bytes)
        return txt;
    std::size_t at = 0;
    while (at < length) {
        std::size_t entry_length = bytes[at++];
        if (entry_length > length - at)
            break;   // runs past the record: the rest is not trusted
        std::string entry(reinterpret_cast<const char*>(bytes + at), entry_length);
        at += entry_length;
        std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        txt[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return txt;
}

// ---- BonjourClientListener ----

void BonjourClientListener::AddService(const std::string&, const std::string&, const std::string&, int,
                                       const std::string&, const SocketAddress&, const BonjourTxtMap&)
{
}

void BonjourClientListener::RemoveService(const std::string&, const std::string&, const std::string&)
{
}

void BonjourClientListener::ServiceRegistered(const std::string&, const std::string&, const std::string&)
{
}

bool BonjourClientListener::GotError(const std::string&)
{
    return false;
}

// ---- BonjourClient ----

BonjourClient::BonjourClient(BonjourClientListener* listener)
    : listener_(listener), private_(new Private(listener))
{
}

BonjourClient::~BonjourClient()
{
    delete private_;
}

void BonjourClient::Reset()
{
    delete private_;
    private_ = nullptr;
    private_ = new Private(listener_);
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

std::unique_ptr<BonjourServiceContext> BonjourClient::Private::NewContext()
{
    auto context = std::make_unique<BonjourServiceContext>();
    context->client = this;
    return context;
}

void BonjourClient::Private::Register(const std::string& name, const std::string& type, const std::string& domain,
                                      int port, const BonjourTxtMap& txt)
{
    const std::string failure = "Unable to register service: " + name;
    int index = AllocateRef();
    if (index < 0) {
        NotifyError(failure + kOutOfResources, true);
        return;
    }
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
    auto context = NewContext();
    DNSServiceRef* slot = GetRefSlot(index);
    DNSServiceErrorType error = DNSServiceRegister(
        slot, 0, kDNSServiceInterfaceIndexAny, name.c_str(), type.c_str(), domain.c_str(), nullptr,
        ToNetworkOrder(static_cast<uint16_t>(port)), static_cast<uint16_t>(record.size()),
        record.empty() ? nullptr : record.data(), OnRegister, context.get());
    if (error != kDNSServiceErr_NoError) {
        *slot = nullptr;
        ReportError(failure, error, true);
        return;
    }
    Attach(index, std::move(context));
    WatchRef(index);
}

void BonjourClient::Private::Browse(const std::string& type)
{
    const std::string failure = "Unable to browse for service: " + type;
    int index = AllocateRef();
    if (index < 0) {
        NotifyError(failure + kOutOfResources, true);
        return;
    }
    auto context = NewContext();
    DNSServiceRef* slot = GetRefSlot(index);
    DNSServiceErrorType error = DNSServiceBrowse(slot, 0, kDNSServiceInterfaceIndexAny, type.c_str(), nullptr,
                                                 OnBrowse, context.get());
    if (error != kDNSServiceErr_NoError) {
        *slot = nullptr;
        ReportError(failure, error, true);
        return;
    }
    Attach(index, std::move(context));
    WatchRef(index);
}

void BonjourClient::Private::Reconfirm(const std::string& full_name, const SocketAddress& address)
{
    const std::string failure = "Unable to confirm: " + full_name;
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
    DNSServiceErrorType error = DNSServiceReconfirmRecord(0, kDNSServiceInterfaceIndexAny, full_name.c_str(),
                                                          record_type, kRecordClassIN, length, data);
    ReportError(failure, error, true);
}

// ---- BonjourClient::Private: replies ----

void BonjourClient::Private::ProcessResult(DNSServiceRef ref)
{
    ++processing_;
    DNSServiceErrorType error = DNSServiceProcessResult(ref);
    --processing_;
    if (error != kDNSServiceErr_NoError) {
        ReleaseRef(ref);
        ReportError("Unable to process result", error, false);
    }
    if (processing_ == 0)
        FreeRetired();
    if (held_) {
        std::exception_ptr error_held = held_;
        held_ = nullptr;
        std::rethrow_exception(error_held);
    }
}

void BonjourClient::Private::RegisterReply(DNSServiceRef ref, DNSServiceErrorType error, const char* name,
                                           const char* type, const char* domain)
{
    if (error != kDNSServiceErr_NoError) {
        ReleaseRef(ref);
        ReportError("Error registering", error, false);
        return;
    }
    if (listener_)
        listener_->ServiceRegistered(Text(name), Text(type), Text(domain));
}

void BonjourClient::Private::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                         DNSServiceErrorType error, const char* name, const char* type,
                                         const char* domain)
{
    if (error != kDNSServiceErr_NoError) {
        ReportError("Error browsing", error, false);
        return;
    }
    if (!(flags & kDNSServiceFlagsAdd)) {
        if (listener_)
            listener_->RemoveService(Text(name), Text(type), Text(domain));
        return;
    }
    int index = AllocateRef();
    if (index < 0) {
        NotifyError(std::string("Error browsing") + kOutOfResources, false);
        return;
    }
    auto context = NewContext();
    context->name = Text(name);
    context->type = Text(type);
    context->domain = Text(domain);
    DNSServiceRef* slot = GetRefSlot(index);
    DNSServiceErrorType resolve_error =
        DNSServiceResolve(slot, 0, interface_index, context->name.c_str(), context->type.c_str(),
                          context->domain.c_str(), OnResolve, context.get());
    if (resolve_error != kDNSServiceErr_NoError) {
        *slot = nullptr;
        return;
    }
    Attach(index, std::move(context));
    WatchRef(index);
}

void BonjourClient::Private::ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                          DNSServiceErrorType error, const char* host, uint16_t network_port,
                                          uint16_t txt_length, const unsigned char* txt,
                                          const BonjourServiceContext& context)
{
    if (error != kDNSServiceErr_NoError) {
        ReleaseRef(ref);
        ReportError("Error resolving", error, false);
        return;
    }
    BonjourServiceContext found = context;
    found.host = Text(host);
    found.port = FromNetworkOrder(network_port);
    found.txt = ParseTxtRecord(txt, txt_length);
    for (uint16_t record_type : {kRecordTypeA, kRecordTypeAAAA}) {
        int index = AllocateRef();
        if (index < 0)
            continue;
        auto query = std::make_unique<BonjourServiceContext>(found);
        DNSServiceRef* slot = GetRefSlot(index);
        DNSServiceErrorType query_error =
            DNSServiceQueryRecord(slot, 0, interface_index, query->host.c_str(), record_type, kRecordClassIN,
                                  OnQuery, query.get());
        if (query_error != kDNSServiceErr_NoError) {
            *slot = nullptr;
            ReportError("Error resolving", query_error, false);
            continue;
        }
        Attach(index, std::move(query));
        WatchRef(index);
    }
    if (!(flags & kDNSServiceFlagsMoreComing))
        ReleaseRef(ref);
}

void BonjourClient::Private::QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                        DNSServiceErrorType error, uint16_t record_type, uint16_t data_length,
                                        const void* data, const BonjourServiceContext& context)
{
    if (error != kDNSServiceErr_NoError) {
        ReleaseRef(ref);
        ReportError("Error querying", error, false);
        return;
    }
    // Ended before the listener hears of it, so that a listener's error
    // cannot strand the slot; the context lives on until processing returns.
    if (!(flags & kDNSServiceFlagsMoreComing))
        ReleaseRef(ref);
    if (!listener_ || !data)
        return;
    SocketAddress address;
    if (record_type == kRecordTypeA && data_length >= 4) {
        struct in_addr ipv4;
        std::memcpy(&ipv4, data, 4);
        address = SocketAddress(ipv4);
    } else if (record_type == kRecordTypeAAAA && data_length >= 16) {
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
    address.SetPort(static_cast<uint16_t>(context.port));
    listener_->AddService(context.name, context.type, context.domain, static_cast<int>(interface_index),
                          context.host, address, context.txt);
}

// ---- BonjourClient::Private: slots, contexts and errors ----

void BonjourClient::Private::ReleaseRef(DNSServiceRef ref)
{
    int index = FindRef(ref);
    if (index < 0)
        return;
    ReleaseRef(index);
    if (*GetRefSlot(index) == nullptr)
        Retire(index);
}

void BonjourClient::Private::Attach(int index, std::unique_ptr<BonjourServiceContext> context)
{
    Retire(index);
    contexts_[index] = std::move(context);
}

void BonjourClient::Private::Retire(int index)
{
    if (!contexts_[index])
        return;
    contexts_[index]->client = nullptr;
    retired_.push_back(std::move(contexts_[index]));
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
    if (code == kDNSServiceErr_NoError)
        return;
    const char* name = BonjourErrorName(code);
    NotifyError(name ? text + ": " + name : text, may_throw);
}

void BonjourClient::Private::NotifyError(const std::string& text, bool may_throw)
{
    if (!listener_)
        return;
    if (listener_->GotError(text) && may_throw)
        throw BonjourClient::Error(text);
}

// ---- BonjourResolver ----

BonjourResolver::~BonjourResolver() = default;

void BonjourResolver::AddService(const std::string& name, const std::string& type, const std::string& domain,
                                 int interface_index, const std::string& host, const SocketAddress& address,
                                 const BonjourTxtMap& txt)
{
    for (const auto& info : hosts_) {
        if (info->name == name) {
            info->addresses.insert(address);
            return;
        }
    }
    auto info = std::make_shared<HostInfo>();
    info->name = name;
    info->type = type;
    info->domain = domain;
    info->interface_index = interface_index;
    info->host = host;
    info->addresses.insert(address);
    info->txt = txt;
    hosts_.push_back(info);
}

void BonjourResolver::RemoveService(const std::string& name, const std::string&, const std::string&)
{
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
        if ((*it)->name == name) {
            hosts_.erase(it);
            return;
        }
    }
}

std::shared_ptr<BonjourResolver::HostInfo> BonjourResolver::FindHost(const std::string& name) const
{
    for (const auto& info : hosts_) {
        if (CaseInsensitiveStringCompare(info->name, name) == 0)
            return info;
    }
    return nullptr;
}
