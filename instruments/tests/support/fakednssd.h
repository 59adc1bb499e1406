// A stand-in for the DNS-SD library, linked in with --wrap (see
// instruments/CMakeLists.txt), so that unit tests never reach a real mDNS
// daemon: each reference is a pipe the stand-in makes readable, and its
// replies run inside DNSServiceProcessResult as the real library's do.
// Published instances are answered to browses, resolves and address queries,
// and the queries still open hear of addresses that change; registrations
// are recorded. Include it in one file of a test program.
#ifndef INSTRUMENTS_TESTS_FAKEDNSSD_H
#define INSTRUMENTS_TESTS_FAKEDNSSD_H

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dnssd_calls.h"
#include "socketaddress.h"

// One reference per DNS-SD call. Queue writes a byte to pipe_fds[1] for each reply it pushes onto
// pending, and DNSServiceProcessResult reads one byte and runs the front reply, so the read end
// stays readable exactly while replies wait.
struct _DNSServiceRef_t {
    // One of "register", "browse", "resolve" or "query", set by Make; Publish, Withdraw and
    // Readdress choose the references to answer by it.
    std::string call;
    // A browse's service type as the client passed it, compared with Instance::type unchanged.
    std::string type;
    std::string host;   // query
    uint16_t record_type = 0;
    uint32_t interface_index = 0;
    // Only the reply that matches call is set; the others stay null.
    DNSServiceRegisterReply on_register = nullptr;
    DNSServiceBrowseReply on_browse = nullptr;
    DNSServiceResolveReply on_resolve = nullptr;
    DNSServiceQueryRecordReply on_query = nullptr;
    void* context = nullptr;
    int pipe_fds[2] = {-1, -1};
    // Each entry calls the stored reply with the reference it runs on.
    std::deque<std::function<void(DNSServiceRef)>> pending;
};

namespace fakednssd {

// The stand-in is called on the loop's thread, step by step as a test asks.
inline const bool kCalledInPlace = (DnsSdCalls::CallInPlace(), true);

// An announced service instance; browses, resolves and queries are answered from the list of
// these.
struct Instance {
    std::string name;
    std::string type;   // as browsed, without the final dot
    uint16_t port = 0;
    // The addresses of its host, which queries name as the instance name plus ".local."; only
    // those of a query's family are answered.
    std::vector<SocketAddress> addresses;
    uint32_t interface_index = 1;
};

// What a client passed to DNSServiceRegister.
struct Registration {
    std::string name, type, domain;
    uint16_t port = 0;   // host order
    std::string txt;     // the wire form
    DNSServiceRef ref = nullptr;
};

class Library {
public:
    std::vector<Instance> instances;
    std::vector<Registration> registrations;   // ref null once ended
    // Every reference made and not yet released; Publish, Withdraw and Readdress answer only
    // these.
    std::vector<DNSServiceRef> live;
    // The next registration or browse is refused with this, when not 0.
    DNSServiceErrorType refuse = kDNSServiceErr_NoError;

    // Works once: it returns the error set in refuse and clears it, so only the next register or
    // browse fails; resolves and queries never call it.
    DNSServiceErrorType Refusal()
    {
        DNSServiceErrorType error = refuse;
        refuse = kDNSServiceErr_NoError;
        return error;
    }

    // Throws before writing slot when no pipe can be made; the read end is non-blocking, so
    // DNSServiceProcessResult never waits on it.
    DNSServiceRef Make(DNSServiceRef* slot, const std::string& call)
    {
        auto* ref = new _DNSServiceRef_t;
        ref->call = call;
        if (pipe2(ref->pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0)
            throw std::runtime_error("pipe2");
        live.push_back(ref);
        *slot = ref;
        return ref;
    }

    // The reply runs only when the client calls DNSServiceProcessResult on the reference, never
    // inside Queue.
    void Queue(DNSServiceRef ref, std::function<void(DNSServiceRef)> reply)
    {
        ref->pending.push_back(std::move(reply));
        char byte = 1;
        if (write(ref->pipe_fds[1], &byte, 1) != 1)
            throw std::runtime_error("fake DNS-SD pipe");
    }

    // The registrations still held by their client.
    std::vector<Registration> Registered() const
    {
        std::vector<Registration> held;
        for (const Registration& r : registrations)
            if (r.ref)
                held.push_back(r);
        return held;
    }

    // Only browses already open hear of it, while open resolves and queries get nothing; it stays
    // listed for browses, resolves and queries made later.
    void Publish(const Instance& instance)
    {
        instances.push_back(instance);
        for (DNSServiceRef ref : live)
            if (ref->call == "browse" && ref->type == instance.type)
                AnswerBrowse(ref, instance, true);
    }

    // The first announcement of that name (on that interface, when given).
    void Withdraw(const std::string& name, uint32_t interface_index = 0)
    {
        // Interface index 0 matches any interface; only the first match is withdrawn.
        for (auto it = instances.begin(); it != instances.end(); ++it) {
            if (it->name != name || (interface_index && it->interface_index != interface_index))
                continue;
            for (DNSServiceRef ref : live)
                if (ref->call == "browse" && ref->type == it->type)
                    AnswerBrowse(ref, *it, false);
            instances.erase(it);
            return;
        }
    }

    // The instance's host now answers at these addresses: the queries still
    // open for it hear the old ones go and the new ones come.
    void Readdress(const std::string& name, const std::vector<SocketAddress>& addresses)
    {
        // Every instance of that name is readdressed, not just the first.
        for (Instance& instance : instances) {
            if (instance.name != name)
                continue;
            for (DNSServiceRef ref : live) {
                if (ref->call != "query" || ref->host != instance.name + ".local.")
                    continue;
                // Adds for the new addresses are queued before removals of the old ones;
                // AnswerQuery skips addresses of the other family.
                for (const SocketAddress& address : addresses)
                    AnswerQuery(ref, address, kDNSServiceFlagsAdd);
                for (const SocketAddress& address : instance.addresses)
                    AnswerQuery(ref, address, 0);
            }
            instance.addresses = addresses;
        }
    }

    // An address record of the query's family, with these flags.
    void AnswerQuery(DNSServiceRef ref, const SocketAddress& address, DNSServiceFlags flags)
    {
        std::string data = RecordData(address, ref->record_type);
        if (data.empty())
            return;
        // data and flags are captured by value; the answer carries class IN and a TTL of 120.
        Queue(ref, [data, flags](DNSServiceRef r) {
            r->on_query(r, flags, r->interface_index, kDNSServiceErr_NoError, r->host.c_str(), r->record_type,
                        kDNSServiceClass_IN, static_cast<uint16_t>(data.size()), data.data(), 120, r->context);
        });
    }

    // The record data of an address of the record type's family; empty for
    // another family.
    static std::string RecordData(const SocketAddress& address, uint16_t record_type)
    {
        const struct sockaddr* raw = address.GetSockAddr();
        // The bytes are the address as stored in the sockaddr: 4 for IPv4, 16 for IPv6.
        if (record_type == kDNSServiceType_A && address.GetFamily() == AF_INET)
            return std::string(
                reinterpret_cast<const char*>(&reinterpret_cast<const struct sockaddr_in*>(raw)->sin_addr), 4);
        if (record_type == kDNSServiceType_AAAA && address.GetFamily() == AF_INET6)
            return std::string(
                reinterpret_cast<const char*>(&reinterpret_cast<const struct sockaddr_in6*>(raw)->sin6_addr), 16);
        return std::string();
    }

    void AnswerBrowse(DNSServiceRef ref, const Instance& instance, bool add)
    {
        // The type gets its final dot back and the domain is always "local."; the temporary string
        // lives until the call returns.
        Queue(ref, [instance, add](DNSServiceRef r) {
            r->on_browse(r, add ? kDNSServiceFlagsAdd : 0, instance.interface_index, kDNSServiceErr_NoError,
                         instance.name.c_str(), (instance.type + ".").c_str(), "local.", r->context);
        });
    }

    const Instance* Find(const std::string& name, const std::string& type) const
    {
        for (const Instance& instance : instances)
            if (instance.name == name && instance.type + "." == type)
                return &instance;
        return nullptr;
    }

    void Release(DNSServiceRef ref)
    {
        // An ended registration keeps its record with ref cleared, which is how Registered leaves
        // it out.
        for (Registration& r : registrations)
            if (r.ref == ref)
                r.ref = nullptr;
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (*it == ref) {
                live.erase(it);
                break;
            }
        }
        // Any replies still pending are dropped with the reference.
        close(ref->pipe_fds[0]);
        close(ref->pipe_fds[1]);
        delete ref;
    }

    // Back to a library that knows nothing; the references still held stay
    // valid for their clients to release.
    void Forget()
    {
        // live is left alone, so each reference can still be released.
        instances.clear();
        registrations.clear();
    }
};

inline Library& Fake()
{
    static Library* library = new Library;   // outlives every client's release
    return *library;
}

}  // namespace fakednssd

extern "C" {

DNSServiceErrorType __wrap_DNSServiceRegister(DNSServiceRef* slot, DNSServiceFlags, uint32_t, const char* name,
                                                     const char* type, const char* domain, const char*, uint16_t port,
                                                     uint16_t txt_length, const void* txt,
                                                     DNSServiceRegisterReply reply, void* context)
{
    // Flags, interface and host arguments are ignored; no reply is queued, so on_register is
    // stored but never called here.
    if (DNSServiceErrorType error = fakednssd::Fake().Refusal())
        return error;
    DNSServiceRef ref = fakednssd::Fake().Make(slot, "register");
    ref->on_register = reply;
    ref->context = context;
    fakednssd::Registration registration;
    registration.name = name;
    registration.type = type;
    registration.domain = domain ? domain : "";
    // The port arrives in network order and is kept in host order.
    registration.port = ntohs(port);
    registration.txt.assign(static_cast<const char*>(txt), txt_length);
    registration.ref = ref;
    fakednssd::Fake().registrations.push_back(registration);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceBrowse(DNSServiceRef* slot, DNSServiceFlags, uint32_t, const char* type,
                                                   const char*, DNSServiceBrowseReply reply, void* context)
{
    fakednssd::Library& fake = fakednssd::Fake();
    if (DNSServiceErrorType error = fake.Refusal())
        return error;
    DNSServiceRef ref = fake.Make(slot, "browse");
    ref->type = type;
    ref->on_browse = reply;
    ref->context = context;
    // Instances already published are announced to the new browse at once.
    for (const fakednssd::Instance& instance : fake.instances)
        if (instance.type == ref->type)
            fake.AnswerBrowse(ref, instance, true);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceResolve(DNSServiceRef* slot, DNSServiceFlags, uint32_t interface_index,
                                                    const char* name, const char* type, const char*,
                                                    DNSServiceResolveReply reply, void* context)
{
    fakednssd::Library& fake = fakednssd::Fake();
    // Resolve is never refused; without a matching instance the reference simply gets no reply.
    DNSServiceRef ref = fake.Make(slot, "resolve");
    ref->on_resolve = reply;
    ref->context = context;
    if (const fakednssd::Instance* instance = fake.Find(name, type)) {
        const std::string host = instance->name + ".local.";
        const uint16_t port = htons(instance->port);
        fake.Queue(ref, [host, port, interface_index](DNSServiceRef r) {
            // The full name and the host target are both the instance name plus ".local."; the
            // port goes back to network order and no TXT record is given.
            r->on_resolve(r, 0, interface_index, kDNSServiceErr_NoError, host.c_str(), host.c_str(), port, 0,
                          nullptr, r->context);
        });
    }
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceQueryRecord(DNSServiceRef* slot, DNSServiceFlags,
                                                        uint32_t interface_index, const char* name,
                                                        uint16_t record_type, uint16_t, DNSServiceQueryRecordReply reply,
                                                        void* context)
{
    fakednssd::Library& fake = fakednssd::Fake();
    DNSServiceRef ref = fake.Make(slot, "query");
    ref->on_query = reply;
    ref->context = context;
    ref->host = name;
    ref->record_type = record_type;
    ref->interface_index = interface_index;
    std::vector<SocketAddress> answers;
    // Addresses are gathered first so the last one is known: with two IPv4 addresses and an A
    // query, the first answer has Add and MoreComing, the second only Add.
    for (const fakednssd::Instance& instance : fake.instances) {
        if (instance.name + ".local." != name)
            continue;
        for (const SocketAddress& address : instance.addresses) {
            if (!fakednssd::Library::RecordData(address, record_type).empty())
                answers.push_back(address);
        }
    }
    for (size_t i = 0; i < answers.size(); ++i)
        fake.AnswerQuery(ref, answers[i], kDNSServiceFlagsAdd | (i + 1 < answers.size() ? kDNSServiceFlagsMoreComing : 0));
    return kDNSServiceErr_NoError;
}

int __wrap_DNSServiceRefSockFD(DNSServiceRef ref)
{
    // A null reference gives -1.
    return ref ? ref->pipe_fds[0] : -1;
}

DNSServiceErrorType __wrap_DNSServiceProcessResult(DNSServiceRef ref)
{
    char byte;
    // With no byte to read or no reply waiting, it returns without calling back.
    if (read(ref->pipe_fds[0], &byte, 1) != 1 || ref->pending.empty())
        return kDNSServiceErr_NoError;
    auto reply = std::move(ref->pending.front());
    // The reply is taken off the queue before it runs, so a reply that queues another or releases
    // its own reference leaves nothing to touch afterwards.
    ref->pending.pop_front();
    reply(ref);
    return kDNSServiceErr_NoError;
}

void __wrap_DNSServiceRefDeallocate(DNSServiceRef ref)
{
    // Closes both pipe ends and frees the reference, dropping it from live and from its
    // registration.
    fakednssd::Fake().Release(ref);
}

}  // extern "C"

#endif
