// The DNS-SD client against a stand-in for the DNS-SD library (linked in
// with --wrap): each reference is a pipe the test makes readable, and its
// replies run inside DNSServiceProcessResult as the real library's do.
#include "bonjourclient.h"
#include "bonjourclient_private.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnssd_calls.h"
#include "pollprocessor.h"
#include "test_support.h"

struct _DNSServiceRef_t {
    std::string call;   // the DNS-SD function that made it
    std::string name, type, domain, host;
    uint32_t interface_index = 0;
    uint16_t record_type = 0;
    uint16_t port = 0;   // network order, as passed
    std::string txt;
    DNSServiceRegisterReply on_register = nullptr;
    DNSServiceBrowseReply on_browse = nullptr;
    DNSServiceResolveReply on_resolve = nullptr;
    DNSServiceQueryRecordReply on_query = nullptr;
    void* context = nullptr;
    int pipe_fds[2] = {-1, -1};
    std::vector<std::function<void(DNSServiceRef)>> pending;
    DNSServiceErrorType process_error = kDNSServiceErr_NoError;
    bool deallocated = false;
};

namespace {

// The stand-in is called on the loop's thread, step by step as a test asks.
const bool kCalledInPlace = (DnsSdCalls::CallInPlace(), true);

// The stand-in library. References stay allocated until the test ends so
// that a use after deallocation is caught by the flag, not by chance.
struct FakeLibrary {
    std::vector<DNSServiceRef> refs;
    DNSServiceErrorType next_error = kDNSServiceErr_NoError;
    int processing = 0;
    struct Reconfirmed {
        DNSServiceFlags flags;
        uint32_t interface_index;
        std::string name;
        uint16_t type, record_class;
        std::string data;
    };
    std::vector<Reconfirmed> reconfirmed;

    DNSServiceErrorType Make(DNSServiceRef* slot, const std::string& call, DNSServiceRef* made)
    {
        if (next_error != kDNSServiceErr_NoError) {
            DNSServiceErrorType error = next_error;
            next_error = kDNSServiceErr_NoError;
            return error;
        }
        auto* ref = new _DNSServiceRef_t;
        ref->call = call;
        if (pipe2(ref->pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0)
            throw std::runtime_error("pipe2");
        refs.push_back(ref);
        *slot = ref;
        *made = ref;
        return kDNSServiceErr_NoError;
    }

    std::vector<DNSServiceRef> Live(const std::string& call = "") const
    {
        std::vector<DNSServiceRef> live;
        for (DNSServiceRef ref : refs) {
            if (!ref->deallocated && (call.empty() || ref->call == call))
                live.push_back(ref);
        }
        return live;
    }

    void Clear()
    {
        for (DNSServiceRef ref : refs) {
            if (!ref->deallocated) {
                close(ref->pipe_fds[0]);
                close(ref->pipe_fds[1]);
            }
            delete ref;
        }
        refs.clear();
        reconfirmed.clear();
        next_error = kDNSServiceErr_NoError;
    }
};

FakeLibrary fake;

// Queues a reply on a reference and makes its socket readable.
void Reply(DNSServiceRef ref, std::function<void(DNSServiceRef)> reply)
{
    ASSERT_FALSE(ref->deallocated);
    ref->pending.push_back(std::move(reply));
    char byte = 1;
    ASSERT_EQ(1, write(ref->pipe_fds[1], &byte, 1));
}

// Turns the loop until nothing is readable.
void TurnLoop()
{
    for (int i = 0; i < 10; ++i)
        PollProcessor::Instance()->Poll(0);
}

// Turns the loop, timers included, until the condition holds; false after
// the time-out.
bool TurnUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        PollProcessor::Instance()->Poll(10);
    }
    return true;
}

std::string Bytes(const void* data, size_t length)
{
    return std::string(static_cast<const char*>(data), length);
}

}  // namespace

extern "C" {

DNSServiceErrorType __wrap_DNSServiceRegister(DNSServiceRef* slot, DNSServiceFlags flags, uint32_t interface_index,
                                              const char* name, const char* type, const char* domain,
                                              const char* host, uint16_t port, uint16_t txt_length,
                                              const void* txt, DNSServiceRegisterReply reply, void* context)
{
    DNSServiceRef ref;
    DNSServiceErrorType error = fake.Make(slot, "register", &ref);
    if (error)
        return error;
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0u, interface_index);
    EXPECT_EQ(nullptr, host);
    ref->name = name;
    ref->type = type;
    ref->domain = domain;
    ref->port = port;
    ref->txt = txt ? Bytes(txt, txt_length) : std::string();
    EXPECT_EQ(ref->txt.size(), txt_length);
    ref->on_register = reply;
    ref->context = context;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceBrowse(DNSServiceRef* slot, DNSServiceFlags flags, uint32_t interface_index,
                                            const char* type, const char* domain, DNSServiceBrowseReply reply,
                                            void* context)
{
    DNSServiceRef ref;
    DNSServiceErrorType error = fake.Make(slot, "browse", &ref);
    if (error)
        return error;
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0u, interface_index);
    EXPECT_EQ(nullptr, domain);
    ref->type = type;
    ref->on_browse = reply;
    ref->context = context;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceResolve(DNSServiceRef* slot, DNSServiceFlags flags, uint32_t interface_index,
                                             const char* name, const char* type, const char* domain,
                                             DNSServiceResolveReply reply, void* context)
{
    DNSServiceRef ref;
    DNSServiceErrorType error = fake.Make(slot, "resolve", &ref);
    if (error)
        return error;
    EXPECT_EQ(0u, flags);
    ref->interface_index = interface_index;
    ref->name = name;
    ref->type = type;
    ref->domain = domain;
    ref->on_resolve = reply;
    ref->context = context;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceQueryRecord(DNSServiceRef* slot, DNSServiceFlags flags,
                                                 uint32_t interface_index, const char* name, uint16_t record_type,
                                                 uint16_t record_class, DNSServiceQueryRecordReply reply,
                                                 void* context)
{
    DNSServiceRef ref;
    DNSServiceErrorType error = fake.Make(slot, "query", &ref);
    if (error)
        return error;
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(1u, record_class);
    ref->interface_index = interface_index;
    ref->host = name;
    ref->record_type = record_type;
    ref->on_query = reply;
    ref->context = context;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType __wrap_DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interface_index,
                                                     const char* name, uint16_t record_type,
                                                     uint16_t record_class, uint16_t length, const void* data)
{
    fake.reconfirmed.push_back({flags, interface_index, name, record_type, record_class, Bytes(data, length)});
    DNSServiceErrorType error = fake.next_error;
    fake.next_error = kDNSServiceErr_NoError;
    return error;
}

int __wrap_DNSServiceRefSockFD(DNSServiceRef ref)
{
    EXPECT_FALSE(ref->deallocated);
    return ref->pipe_fds[0];
}

DNSServiceErrorType __wrap_DNSServiceProcessResult(DNSServiceRef ref)
{
    EXPECT_FALSE(ref->deallocated);
    char byte;
    while (read(ref->pipe_fds[0], &byte, 1) == 1) {
    }
    if (ref->process_error)
        return ref->process_error;
    // Like the real library, replies still queued run even when an earlier
    // one deallocated the reference.
    ++fake.processing;
    auto pending = std::move(ref->pending);
    ref->pending.clear();
    for (auto& reply : pending)
        reply(ref);
    --fake.processing;
    return kDNSServiceErr_NoError;
}

void __wrap_DNSServiceRefDeallocate(DNSServiceRef ref)
{
    EXPECT_FALSE(ref->deallocated);
    ref->deallocated = true;
    close(ref->pipe_fds[0]);
    close(ref->pipe_fds[1]);
}

}  // extern "C"

namespace {

// Replies as the library delivers them, through the stored callbacks.
void RegisterReply(DNSServiceRef ref, DNSServiceErrorType error, const char* name, const char* type,
                   const char* domain)
{
    Reply(ref, [=](DNSServiceRef r) { r->on_register(r, 0, error, name, type, domain, r->context); });
}

void BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                 const char* name, const char* type = "_nivar-nv5630._tcp.", const char* domain = "local.")
{
    Reply(ref, [=](DNSServiceRef r) { r->on_browse(r, flags, interface_index, error, name, type, domain, r->context); });
}

void ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error, const std::string& host,
                  uint16_t port, const std::string& txt)
{
    Reply(ref, [=](DNSServiceRef r) {
        r->on_resolve(r, flags, r->interface_index, error, "full", host.c_str(), htons(port),
                      static_cast<uint16_t>(txt.size()), reinterpret_cast<const unsigned char*>(txt.data()),
                      r->context);
    });
}

// A record answered, as the library marks it: added.
void QueryReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                const std::string& data)
{
    Reply(ref, [=](DNSServiceRef r) {
        r->on_query(r, flags | kDNSServiceFlagsAdd, interface_index, error, r->host.c_str(), r->record_type, 1,
                    static_cast<uint16_t>(data.size()), data.data(), 120, r->context);
    });
}

// A record withdrawn (its goodbye, or gone from the cache).
void QueryRemoval(DNSServiceRef ref, uint32_t interface_index, const std::string& data)
{
    Reply(ref, [=](DNSServiceRef r) {
        r->on_query(r, 0, interface_index, 0, r->host.c_str(), r->record_type, 1,
                    static_cast<uint16_t>(data.size()), data.data(), 0, r->context);
    });
}

std::string IPv4(const char* text)
{
    struct in_addr address;
    inet_pton(AF_INET, text, &address);
    return Bytes(&address, 4);
}

std::string IPv6(const char* text)
{
    struct in6_addr address;
    inet_pton(AF_INET6, text, &address);
    return Bytes(&address, 16);
}

struct Found {
    std::string name, type, domain;
    int interface_index;
    std::string host;
    SocketAddress address;
    BonjourTxtMap txt;
};

class RecordingListener : public BonjourClientListener {
public:
    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override
    {
        added.push_back({name, type, domain, interface_index, host, address, txt});
        events.push_back("add " + Event(name, interface_index, host, address));
        if (on_add)
            on_add();
    }
    void RemoveAddress(const std::string& name, const std::string&, const std::string&, int interface_index,
                       const std::string& host, const SocketAddress& address) override
    {
        events.push_back("withdraw " + Event(name, interface_index, host, address));
    }
    static std::string Event(const std::string& name, int interface_index, const std::string& host,
                             const SocketAddress& address)
    {
        return name + " " + host + " " + address.ToString() + "%" + std::to_string(address.GetScopeId()) + ":" +
               std::to_string(address.GetPort()) + " on " + std::to_string(interface_index);
    }
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain) override
    {
        removed.push_back(name + "|" + type + "|" + domain);
    }
    void ServiceRegistered(const std::string& name, const std::string& type, const std::string& domain) override
    {
        registered.push_back(name + "|" + type + "|" + domain);
    }
    bool GotError(const std::string& text) override
    {
        errors.push_back(text);
        return throw_errors;
    }

    std::vector<Found> added;
    // Addresses added and withdrawn, in order.
    std::vector<std::string> events;
    std::vector<std::string> removed, registered, errors;
    bool throw_errors = false;
    std::function<void()> on_add;
};

class BonjourClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        client.reset();
        EXPECT_TRUE(fake.Live().empty()) << "references left held";
        fake.Clear();
    }

    // Browses, and has the browse find one instance; returns its resolve.
    DNSServiceRef FindInstance(const char* name, uint32_t interface_index = 3)
    {
        client->Browse("_nivar-nv5630._tcp");
        DNSServiceRef browse = fake.Live("browse").back();
        BrowseReply(browse, kDNSServiceFlagsAdd, interface_index, 0, name);
        TurnLoop();
        auto resolves = fake.Live("resolve");
        return resolves.empty() ? nullptr : resolves.back();
    }

    // Has the browse find an instance, and answers its resolve (host: the
    // name and ".local.") and each of its address queries once (the second
    // may wait for the first to end).
    void Answer(DNSServiceRef browse, const std::string& name)
    {
        BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, name.c_str());
        TurnLoop();
        ResolveReply(fake.Live("resolve").back(), 0, 0, name + ".local.", 5630, "");
        TurnLoop();
        AnswerQueries();
    }
    // Answers every address query still waiting with the same address.
    void AnswerQueries()
    {
        for (DNSServiceRef query = Unanswered(); query; query = Unanswered()) {
            answered_.insert(query);
            QueryReply(query, 0, 3, 0, IPv4("192.0.2.9"));
            TurnLoop();
        }
    }
    DNSServiceRef Unanswered() const
    {
        for (DNSServiceRef query : fake.Live("query")) {
            if (!answered_.count(query))
                return query;
        }
        return nullptr;
    }
    // The address queries held for a host.
    static std::vector<DNSServiceRef> QueriesOf(const std::string& host)
    {
        std::vector<DNSServiceRef> queries;
        for (DNSServiceRef query : fake.Live("query")) {
            if (query->host == host)
                queries.push_back(query);
        }
        return queries;
    }

    RecordingListener listener;
    std::unique_ptr<BonjourClient> client = std::make_unique<BonjourClient>(&listener);
    std::set<DNSServiceRef> answered_;
};

// ---- TXT records ----

TEST(BonjourTxtRecord, BuildsEntriesInKeyOrderAndLeavesOutTheEmptyPair)
{
    struct Case {
        BonjourTxtMap txt;
        std::string record;
    } cases[] = {
        {{}, ""},
        {{{"", ""}}, ""},
        {{{"k", ""}}, std::string("\x02k=", 3)},
        {{{"", "x"}}, std::string("\x02=x", 3)},
        {{{"ver", "1.0.0"}, {"company", "NIVAR Instruments"}, {"", ""}},
         std::string("\x19" "company=NIVAR Instruments" "\x09" "ver=1.0.0")},
    };
    for (const Case& c : cases) {
        std::string record = "stale";
        EXPECT_TRUE(BuildTxtRecord(c.txt, record));
        EXPECT_EQ(c.record, record);
    }
}

TEST(BonjourTxtRecord, RefusesEntriesPastTheLengthByte)
{
    std::string record;
    EXPECT_TRUE(BuildTxtRecord({{"k", std::string(253, 'v')}}, record));
    EXPECT_EQ(256u, record.size());
    EXPECT_EQ('\xff', record[0]);
    EXPECT_FALSE(BuildTxtRecord({{"k", std::string(254, 'v')}}, record));
    EXPECT_EQ("", record);

    BonjourTxtMap large;
    for (int i = 0; i < 300; ++i)
        large["key" + std::to_string(i)] = std::string(240, 'v');
    EXPECT_FALSE(BuildTxtRecord(large, record));
}

TEST(BonjourTxtRecord, ParsesUntrustedRecordsWithinTheirLength)
{
    struct Case {
        std::string record;
        BonjourTxtMap txt;
    } cases[] = {
        {"", {}},
        {std::string("\x03" "a=1" "\x01" "b" "\x03" "a=2"), {{"a", "2"}}},
        {std::string("\x02" "=x"), {{"", "x"}}},
        {std::string("\x05" "k=v=w"), {{"k", "v=w"}}},
        {std::string("\x00\x03" "a=1", 5), {{"a", "1"}}},
        // An entry that claims more bytes than are left ends the record.
        {std::string("\x03" "a=1" "\x05" "b=2"), {{"a", "1"}}},
        {std::string("\x03" "a=1" "\x09" "b=2"), {{"a", "1"}}},
        {std::string("\x03" "a=1" "\xff"), {{"a", "1"}}},
        {std::string("\x04" "a=\x00z", 5), {{"a", std::string("\0z", 2)}}},
    };
    for (const Case& c : cases) {
        // Exactly the record's bytes, so that a read past them is caught.
        std::vector<char> bytes(c.record.begin(), c.record.end());
        EXPECT_EQ(c.txt, ParseTxtRecord(bytes.data(), bytes.size())) << testing::PrintToString(c.record);
    }
    EXPECT_TRUE(ParseTxtRecord(nullptr, 12).empty());
}

TEST(BonjourTxtRecord, ReadsBackWhatItWrites)
{
    BonjourTxtMap txt = {{"company", "NIVAR Instruments"}, {"macaddress", "02:4e:56:00:00:01"},
                         {"model", "FieldRec"}, {"sn", ""}, {"type", "GPS Data Logger"}, {"ver", "1.0.0"}};
    std::string record;
    ASSERT_TRUE(BuildTxtRecord(txt, record));
    EXPECT_EQ(txt, ParseTxtRecord(record.data(), record.size()));
}

// ---- Registration ----

TEST_F(BonjourClientTest, RegisterAnnouncesTheTxtRecordAndPortAndReportsEveryConfirmation)
{
    client->Register("stn", "_nivar-fieldrec._tcp", "local", 50111,
                     {{"model", "FieldRec"}, {"", ""}, {"sn", ""}});
    auto registrations = fake.Live("register");
    ASSERT_EQ(1u, registrations.size());
    DNSServiceRef ref = registrations[0];
    EXPECT_EQ("stn", ref->name);
    EXPECT_EQ("_nivar-fieldrec._tcp", ref->type);
    EXPECT_EQ("local", ref->domain);
    EXPECT_EQ(htons(50111), ref->port);
    EXPECT_EQ(std::string("\x0e" "model=FieldRec" "\x03" "sn="), ref->txt);

    // The registration's context stays with it: a later rename arrives too.
    RegisterReply(ref, 0, "stn", "_nivar-fieldrec._tcp.", "local.");
    TurnLoop();
    RegisterReply(ref, 0, "stn #2", "_nivar-fieldrec._tcp.", "local.");
    TurnLoop();
    EXPECT_EQ((std::vector<std::string>{"stn|_nivar-fieldrec._tcp.|local.", "stn #2|_nivar-fieldrec._tcp.|local."}),
              listener.registered);
    EXPECT_EQ(1u, fake.Live("register").size());
}

TEST_F(BonjourClientTest, AnEmptyTxtMapRegistersAnEmptyRecord)
{
    client->Register("stn", "_x._tcp", "local", 1, {{"", ""}});
    client->Register("stn", "_y._tcp", "local", 2, {});
    for (DNSServiceRef ref : fake.Live("register"))
        EXPECT_EQ("", ref->txt);
}

TEST_F(BonjourClientTest, RegistrationErrorsCarryTheErrorName)
{
    // Refused at once: may throw.
    fake.next_error = kDNSServiceErr_NameConflict;
    client->Register("stn", "_x._tcp", "local", 1, {});
    fake.next_error = -65546;
    client->Register("stn", "_x._tcp", "local", 1, {});
    listener.throw_errors = true;
    fake.next_error = kDNSServiceErr_Unsupported;
    ExpectError<BonjourClient::Error>("Unable to register service: stn: Unsupported",
                                      [&] { client->Register("stn", "_x._tcp", "local", 1, {}); });
    EXPECT_TRUE(fake.Live().empty());

    // Refused later: ends the registration, never throws.
    client->Register("stn", "_x._tcp", "local", 1, {});
    client->Register("stn", "_y._tcp", "local", 1, {});
    auto refs = fake.Live("register");
    ASSERT_EQ(2u, refs.size());
    RegisterReply(refs[0], kDNSServiceErr_NameConflict, "stn", "_x._tcp.", "local.");
    RegisterReply(refs[1], -65546, "stn", "_y._tcp.", "local.");
    TurnLoop();
    EXPECT_TRUE(fake.Live().empty());
    EXPECT_EQ((std::vector<std::string>{"Unable to register service: stn: Name Conflict",
                                        "Unable to register service: stn",
                                        "Unable to register service: stn: Unsupported", "Error registering: Name Conflict",
                                        "Error registering"}),
              listener.errors);
    EXPECT_TRUE(listener.registered.empty());
}

TEST_F(BonjourClientTest, RegisterRefusesWhatItCannotAnnounce)
{
    listener.throw_errors = true;
    ExpectError<BonjourClient::Error>("Unable to register service: stn: TXT record too long", [&] {
        client->Register("stn", "_x._tcp", "local", 1, {{"k", std::string(300, 'v')}});
    });
    ExpectError<BonjourClient::Error>("Unable to register service: stn: Invalid port 65536",
                                      [&] { client->Register("stn", "_x._tcp", "local", 65536, {}); });
    EXPECT_TRUE(fake.refs.empty());
}

// ---- The reference pool ----

TEST_F(BonjourClientTest, TheHundredAndFirstOperationIsOutOfResources)
{
    for (int i = 0; i < 100; ++i)
        client->Browse("_t" + std::to_string(i) + "._tcp");
    EXPECT_EQ(100u, fake.Live("browse").size());
    EXPECT_TRUE(listener.errors.empty());

    client->Browse("_full._tcp");   // GotError answers false: no throw
    client->Register("stn", "_x._tcp", "local", 1, {});
    listener.throw_errors = true;
    ExpectError<BonjourClient::Error>("Unable to browse for service: _full._tcp: Out of resources",
                                      [&] { client->Browse("_full._tcp"); });
    ExpectError<BonjourClient::Error>("Unable to register service: stn: Out of resources",
                                      [&] { client->Register("stn", "_x._tcp", "local", 1, {}); });

    // Found while the pool is full: the instance waits for a slot; one
    // found beyond what may wait is dropped, reported, never thrown.
    std::vector<std::string> names;
    for (size_t i = 0; i <= BonjourClient::Private::kMaxWaiting; ++i)
        names.push_back("head " + std::to_string(i));
    for (const std::string& name : names)
        BrowseReply(fake.Live("browse")[0], kDNSServiceFlagsAdd, 3, 0, name.c_str());
    EXPECT_NO_THROW(TurnLoop());
    EXPECT_EQ((std::vector<std::string>{"Unable to browse for service: _full._tcp: Out of resources",
                                        "Unable to register service: stn: Out of resources",
                                        "Unable to browse for service: _full._tcp: Out of resources",
                                        "Unable to register service: stn: Out of resources",
                                        "Error browsing: Out of resources"}),
              listener.errors);
    EXPECT_EQ(100u, fake.Live().size());

    // Reset frees every slot.
    client->Reset();
    EXPECT_TRUE(fake.Live().empty());
    client->Browse("_again._tcp");
    EXPECT_EQ(1u, fake.Live().size());
}

TEST_F(BonjourClientTest, BrowseFailuresThrowOnlyWhenAsked)
{
    fake.next_error = kDNSServiceErr_Unsupported;
    client->Browse("bad");
    listener.throw_errors = true;
    fake.next_error = kDNSServiceErr_BadParam;
    ExpectError<BonjourClient::Error>("Unable to browse for service: bad: Bad Parameter",
                                      [&] { client->Browse("bad"); });
    EXPECT_EQ("Unable to browse for service: bad: Unsupported", listener.errors.at(0));
    EXPECT_TRUE(fake.Live().empty());
}

TEST_F(BonjourClientTest, WithoutAListenerNothingIsReportedOrThrown)
{
    BonjourClient quiet(nullptr);
    fake.next_error = kDNSServiceErr_NameConflict;
    EXPECT_NO_THROW(quiet.Register("stn", "_x._tcp", "local", 1, {}));
    quiet.Browse("_x._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "head");
    TurnLoop();
    DNSServiceRef resolve = fake.Live("resolve").at(0);
    ResolveReply(resolve, 0, 0, "head.local.", 5630, "");
    TurnLoop();
    for (DNSServiceRef query : fake.Live("query")) {
        QueryReply(query, 0, 3, 0, query->record_type == 1 ? IPv4("192.0.2.7") : IPv6("fe80::1"));
        QueryRemoval(query, 3, query->record_type == 1 ? IPv4("192.0.2.7") : IPv6("fe80::1"));
    }
    EXPECT_NO_THROW(TurnLoop());
    // They follow the instance all the same.
    EXPECT_EQ(2u, fake.Live("query").size());
}

// ---- Browse, resolve and address queries ----

TEST_F(BonjourClientTest, AFoundInstanceIsResolvedAndEachAddressReportedWithPortAndTxt)
{
    DNSServiceRef resolve = FindInstance("Head 7", 3);
    ASSERT_NE(nullptr, resolve);
    EXPECT_EQ("Head 7", resolve->name);
    EXPECT_EQ("_nivar-nv5630._tcp.", resolve->type);
    EXPECT_EQ("local.", resolve->domain);
    EXPECT_EQ(3u, resolve->interface_index);

    ResolveReply(resolve, 0, 0, "head7.local.", 5630, std::string("\x0a" "model=NV-1" "\x07" "ver=2.1"));
    TurnLoop();
    // It stays to pass on what changes.
    EXPECT_FALSE(resolve->deallocated);
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    EXPECT_EQ(1, queries[0]->record_type);
    EXPECT_EQ(28, queries[1]->record_type);
    for (DNSServiceRef query : queries) {
        EXPECT_EQ("head7.local.", query->host);
        EXPECT_EQ(3u, query->interface_index);
    }

    QueryReply(queries[0], 0, 3, 0, IPv4("192.0.2.7"));
    QueryReply(queries[1], 0, 3, 0, IPv6("fe80::4e:56ff:fe00:7"));
    TurnLoop();
    // They stay as well, to pass on the addresses the host gains or loses.
    EXPECT_EQ(queries, fake.Live("query"));
    ASSERT_EQ(2u, listener.added.size());
    BonjourTxtMap txt = {{"model", "NV-1"}, {"ver", "2.1"}};
    for (const Found& found : listener.added) {
        EXPECT_EQ("Head 7", found.name);
        EXPECT_EQ("_nivar-nv5630._tcp.", found.type);
        EXPECT_EQ("local.", found.domain);
        EXPECT_EQ(3, found.interface_index);
        EXPECT_EQ("head7.local.", found.host);
        EXPECT_EQ(5630, found.address.GetPort());
        EXPECT_EQ(txt, found.txt);
    }
    EXPECT_EQ("192.0.2.7", listener.added[0].address.ToString());
    EXPECT_EQ("fe80::4e:56ff:fe00:7", listener.added[1].address.ToString());
    EXPECT_EQ(3u, listener.added[1].address.GetScopeId());
}

TEST_F(BonjourClientTest, AddressAnswersAreCheckedBeforeUse)
{
    struct Case {
        uint32_t interface_index;
        uint16_t record_type;
        std::string data;
        const char* address;   // null: no AddService
        uint32_t scope_id;
    } cases[] = {
        {4, 1, IPv4("192.0.2.9"), "192.0.2.9", 0},
        {4, 1, IPv4("192.0.2.9") + "xx", "192.0.2.9", 0},
        {4, 1, IPv4("192.0.2.9").substr(0, 3), nullptr, 0},
        {4, 28, IPv6("fe80::9"), "fe80::9", 4},
        {4, 28, IPv6("2001:db8::9"), "2001:db8::9", 0},
        {0, 28, IPv6("fe80::9"), nullptr, 0},
        {4, 28, IPv6("fe80::9").substr(0, 15), nullptr, 0},
        {4, 16, "text", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "ignored");
        listener.added.clear();
        // (Each query ends at its answer.)
        client->FollowChanges(false);
        DNSServiceRef resolve = FindInstance("head");
        ASSERT_NE(nullptr, resolve);
        ResolveReply(resolve, 0, 0, "head.local.", 80, "");
        TurnLoop();
        DNSServiceRef query = fake.Live("query").at(0);
        Reply(query, [&](DNSServiceRef r) {
            r->on_query(r, kDNSServiceFlagsAdd, c.interface_index, 0, "head.local.", c.record_type, 1,
                        static_cast<uint16_t>(c.data.size()), c.data.data(), 120, r->context);
        });
        TurnLoop();
        EXPECT_TRUE(query->deallocated);
        if (c.address) {
            ASSERT_EQ(1u, listener.added.size());
            EXPECT_EQ(c.address, listener.added[0].address.ToString());
            EXPECT_EQ(c.scope_id, listener.added[0].address.GetScopeId());
            EXPECT_EQ(80, listener.added[0].address.GetPort());
        } else {
            EXPECT_TRUE(listener.added.empty());
        }
        client->Reset();
    }
}

TEST_F(BonjourClientTest, OperationsHoldTheirSlotsWhileMoreRepliesAreComing)
{
    client->FollowChanges(false);
    DNSServiceRef resolve = FindInstance("head");
    ResolveReply(resolve, kDNSServiceFlagsMoreComing, 0, "head.local.", 80, "");
    TurnLoop();
    EXPECT_FALSE(resolve->deallocated);
    // The second answer moves the instance: the queries of the first go.
    auto first = fake.Live("query");
    ResolveReply(resolve, 0, 0, "head.local.", 81, "");
    TurnLoop();
    EXPECT_TRUE(resolve->deallocated);
    EXPECT_TRUE(first[0]->deallocated);
    EXPECT_TRUE(first[1]->deallocated);
    EXPECT_EQ(2u, fake.Live("query").size());

    DNSServiceRef query = fake.Live("query")[0];
    QueryReply(query, kDNSServiceFlagsMoreComing, 3, 0, IPv4("192.0.2.1"));
    TurnLoop();
    EXPECT_FALSE(query->deallocated);
    QueryReply(query, 0, 3, 0, IPv4("192.0.2.2"));
    TurnLoop();
    EXPECT_TRUE(query->deallocated);
    EXPECT_EQ(2u, listener.added.size());
}

TEST_F(BonjourClientTest, LookupsLeftUnansweredEndAtTheirDeadline)
{
    // The mDNS daemon never answers for a record that does not exist, such
    // as the IPv6 address of a host that has only IPv4.
    client->SetDeadline(std::chrono::milliseconds(200));
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "silent");
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "ipv4 only");
    TurnLoop();
    const auto started = std::chrono::steady_clock::now();
    DNSServiceRef silent = fake.Live("resolve").at(0);
    ResolveReply(fake.Live("resolve").at(1), 0, 0, "ipv4.local.", 5630, "");
    TurnLoop();
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    QueryReply(queries[0], 0, 3, 0, IPv4("192.0.2.4"));
    TurnLoop();
    EXPECT_FALSE(silent->deallocated);
    EXPECT_FALSE(queries[1]->deallocated);

    ASSERT_TRUE(TurnUntil([&] { return silent->deallocated && queries[1]->deallocated; }));
    EXPECT_LE(std::chrono::milliseconds(200), std::chrono::steady_clock::now() - started);
    EXPECT_EQ(1u, listener.added.size());
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_FALSE(browse->deallocated);
}

TEST_F(BonjourClientTest, AnInstanceThatLeavesEndsItsLookups)
{
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    // Found twice, as over IPv4 and IPv6: one resolve, gone with the second
    // removal.
    for (const char* name : {"leaving", "staying", "twice", "twice"})
        BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, name);
    TurnLoop();
    auto resolves = fake.Live("resolve");
    ASSERT_EQ(3u, resolves.size());

    BrowseReply(browse, 0, 3, 0, "leaving");
    BrowseReply(browse, 0, 3, 0, "twice");
    TurnLoop();
    EXPECT_TRUE(resolves[0]->deallocated);
    EXPECT_FALSE(resolves[1]->deallocated);
    EXPECT_FALSE(resolves[2]->deallocated);
    BrowseReply(browse, 0, 3, 0, "twice");
    TurnLoop();
    EXPECT_TRUE(resolves[2]->deallocated);

    // Resolved, then gone before its addresses came: they never come.
    ResolveReply(resolves[1], 0, 0, "staying.local.", 5630, "");
    TurnLoop();
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    BrowseReply(browse, 0, 3, 0, "staying");
    TurnLoop();
    EXPECT_TRUE(queries[0]->deallocated);
    EXPECT_TRUE(queries[1]->deallocated);
    EXPECT_TRUE(listener.added.empty());
    EXPECT_EQ((std::vector<std::string>{"leaving|_nivar-nv5630._tcp.|local.", "twice|_nivar-nv5630._tcp.|local.",
                                        "staying|_nivar-nv5630._tcp.|local."}),
              listener.removed);
    EXPECT_EQ(std::vector<DNSServiceRef>{browse}, fake.Live());
}

// Announced over IPv4 and IPv6 on one interface and once more on another:
// the instance stays while any announcement of it stands.
TEST_F(BonjourClientTest, AnInstanceIsRemovedWithItsLastAnnouncement)
{
    BonjourResolver resolver;
    client = std::make_unique<BonjourClient>(&resolver);
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "Head");
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "Head");
    BrowseReply(browse, kDNSServiceFlagsAdd, 4, 0, "Head");
    TurnLoop();
    auto resolves = fake.Live("resolve");
    ASSERT_EQ(2u, resolves.size());
    for (DNSServiceRef resolve : resolves)
        ResolveReply(resolve, 0, 0, "head.local.", 5630, "");
    TurnLoop();
    for (DNSServiceRef query : fake.Live("query"))
        QueryReply(query, 0, query->interface_index, 0, query->record_type == 1 ? IPv4("192.0.2.5") : IPv6("fe80::5"));
    TurnLoop();
    ASSERT_NE(nullptr, resolver.FindHost("Head"));

    ASSERT_EQ(3u, resolver.FindHost("Head")->addresses.size());

    // Gone from interface 4, and once from interface 3: still there, with
    // what interface 3 gave.
    BrowseReply(browse, 0, 4, 0, "Head");
    BrowseReply(browse, 0, 3, 0, "Head");
    TurnLoop();
    ASSERT_NE(nullptr, resolver.FindHost("Head"));
    std::set<std::string> left;
    for (const SocketAddress& address : resolver.FindHost("Head")->addresses)
        left.insert(address.ToString() + "%" + std::to_string(address.GetScopeId()));
    EXPECT_EQ((std::set<std::string>{"192.0.2.5%0", "fe80::5%3"}), left);
    EXPECT_TRUE(resolves[1]->deallocated);
    EXPECT_FALSE(resolves[0]->deallocated);

    // The last one: gone.
    BrowseReply(browse, 0, 3, 0, "Head");
    TurnLoop();
    EXPECT_EQ(nullptr, resolver.FindHost("Head"));
    EXPECT_TRUE(resolves[0]->deallocated);

    // The plain listener hears of it once.
    client = std::make_unique<BonjourClient>(&listener);
    client->Browse("_nivar-nv5630._tcp");
    browse = fake.Live("browse").at(0);
    for (uint32_t interface_index : {3u, 3u, 4u})
        BrowseReply(browse, kDNSServiceFlagsAdd, interface_index, 0, "Head");
    for (uint32_t interface_index : {3u, 4u, 3u})
        BrowseReply(browse, 0, interface_index, 0, "Head");
    TurnLoop();
    EXPECT_EQ(std::vector<std::string>{"Head|_nivar-nv5630._tcp.|local."}, listener.removed);
}

// A unit upgraded in place announces a new TXT record, or its service moves
// to another port, without a goodbye: the resolve that stays open passes it
// on, each address again with the new record; an unchanged answer is not.
TEST_F(BonjourClientTest, AFollowedInstancePassesOnItsNewRecord)
{
    DNSServiceRef resolve = FindInstance("Unit 7");
    ResolveReply(resolve, 0, 0, "unit7.local.", 5630, std::string("\x07" "ver=1.0"));
    TurnLoop();
    for (DNSServiceRef query : fake.Live("query"))
        QueryReply(query, 0, 3, 0, query->record_type == 1 ? IPv4("192.0.2.7") : IPv6("fe80::7"));
    TurnLoop();
    ASSERT_EQ(2u, listener.added.size());

    auto first = fake.Live("query");
    ResolveReply(resolve, 0, 0, "unit7.local.", 5630, std::string("\x07" "ver=1.0"));
    TurnLoop();
    EXPECT_EQ(first, fake.Live("query"));

    ResolveReply(resolve, 0, 0, "unit7.local.", 5630, std::string("\x07" "ver=2.0"));
    TurnLoop();
    EXPECT_TRUE(first[0]->deallocated);
    EXPECT_TRUE(first[1]->deallocated);
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    for (DNSServiceRef query : queries)
        QueryReply(query, 0, 3, 0, query->record_type == 1 ? IPv4("192.0.2.7") : IPv6("fe80::7"));
    TurnLoop();
    ASSERT_EQ(4u, listener.added.size());
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ("Unit 7", listener.added[i].name);
        EXPECT_EQ((BonjourTxtMap{{"ver", "2.0"}}), listener.added[i].txt);
        EXPECT_EQ(5630, listener.added[i].address.GetPort());
    }

    // Moved while the addresses of its last answer are still asked for:
    // those answers would carry the old port and are not taken.
    ResolveReply(resolve, 0, 0, "unit7.local.", 5631, std::string("\x07" "ver=2.0"));
    TurnLoop();
    auto stale = fake.Live("query");
    ResolveReply(resolve, 0, 0, "unit7.local.", 5632, std::string("\x07" "ver=2.0"));
    TurnLoop();
    EXPECT_TRUE(stale[0]->deallocated);
    EXPECT_TRUE(stale[1]->deallocated);
    QueryReply(fake.Live("query").at(0), 0, 3, 0, IPv4("192.0.2.7"));
    TurnLoop();
    ASSERT_EQ(5u, listener.added.size());
    EXPECT_EQ(5632, listener.added[4].address.GetPort());
    EXPECT_FALSE(resolve->deallocated);
    EXPECT_TRUE(listener.errors.empty());

    // Without following, the resolve ends at its answer.
    client->FollowChanges(false);
    resolve = FindInstance("Unit 8");
    ResolveReply(resolve, 0, 0, "unit8.local.", 5630, "");
    TurnLoop();
    EXPECT_TRUE(resolve->deallocated);
}

// A unit's host moves while its service stays announced: a new responder
// answers for the host at another address and the old one's record goes, or
// the host gains and loses addresses. The followed instance's address
// queries stay open and pass on each change; an address that still stands
// takes the place of a newer one withdrawn. Then the service is published by
// another host without a goodbye: the old host's addresses are withdrawn and
// the new host's asked for.
TEST_F(BonjourClientTest, AFollowedInstancePassesOnEachAddressItsHostGainsOrLoses)
{
    DNSServiceRef resolve = FindInstance("Unit A");
    ResolveReply(resolve, 0, 0, "unit-a.local.", 5630, "");
    TurnLoop();
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    DNSServiceRef a = queries[0], aaaa = queries[1];
    ASSERT_EQ(1, a->record_type);
    auto answer = [](DNSServiceRef query, const std::string& data) {
        QueryReply(query, 0, 3, 0, data);
        TurnLoop();
    };
    auto withdraw = [](DNSServiceRef query, const std::string& data) {
        QueryRemoval(query, 3, data);
        TurnLoop();
    };
    // Each record comes once for each IP protocol.
    for (int i = 0; i < 2; ++i) {
        answer(a, IPv4("192.0.2.30"));
        answer(aaaa, IPv6("fe80::30"));
    }
    EXPECT_FALSE(a->deallocated);
    EXPECT_FALSE(aaaa->deallocated);

    answer(a, IPv4("192.0.2.40"));
    answer(a, IPv4("192.0.2.40"));
    withdraw(a, IPv4("192.0.2.30"));
    withdraw(a, IPv4("192.0.2.30"));
    answer(a, IPv4("192.0.2.41"));
    withdraw(a, IPv4("192.0.2.41"));
    withdraw(aaaa, IPv6("fe80::30"));
    withdraw(aaaa, IPv6("fe80::30"));
    // Withdrawn again, or never there: nothing to tell.
    withdraw(aaaa, IPv6("fe80::30"));
    withdraw(a, IPv4("192.0.2.50"));
    EXPECT_EQ((std::vector<std::string>{
                  "add Unit A unit-a.local. 192.0.2.30%0:5630 on 3",
                  "add Unit A unit-a.local. fe80::30%3:5630 on 3",
                  "add Unit A unit-a.local. 192.0.2.30%0:5630 on 3",
                  "add Unit A unit-a.local. fe80::30%3:5630 on 3",
                  "add Unit A unit-a.local. 192.0.2.40%0:5630 on 3",
                  "add Unit A unit-a.local. 192.0.2.40%0:5630 on 3",
                  "withdraw Unit A unit-a.local. 192.0.2.30%0:5630 on 3",
                  "add Unit A unit-a.local. 192.0.2.41%0:5630 on 3",
                  "withdraw Unit A unit-a.local. 192.0.2.41%0:5630 on 3",
                  "add Unit A unit-a.local. 192.0.2.40%0:5630 on 3",
                  "withdraw Unit A unit-a.local. fe80::30%3:5630 on 3",
              }),
              listener.events);
    EXPECT_FALSE(a->deallocated);
    EXPECT_FALSE(aaaa->deallocated);

    listener.events.clear();
    ResolveReply(resolve, 0, 0, "unit-b2.local.", 5630, "");
    TurnLoop();
    EXPECT_TRUE(a->deallocated);
    EXPECT_TRUE(aaaa->deallocated);
    auto moved = fake.Live("query");
    ASSERT_EQ(2u, moved.size());
    for (DNSServiceRef query : moved)
        EXPECT_EQ("unit-b2.local.", query->host);
    answer(moved[0], IPv4("192.0.2.42"));
    EXPECT_EQ((std::vector<std::string>{"withdraw Unit A unit-a.local. 192.0.2.40%0:5630 on 3",
                                        "add Unit A unit-b2.local. 192.0.2.42%0:5630 on 3"}),
              listener.events);
    EXPECT_FALSE(resolve->deallocated);
    EXPECT_FALSE(moved[0]->deallocated);
    EXPECT_TRUE(listener.errors.empty());
}

// The daemon follows only the head it talks to: named, its lookups stay
// open, also when it was found and resolved before it was named; the other
// instances' end at their answers. The resolver keeps the present
// addresses.
TEST_F(BonjourClientTest, ANamedInstanceIsFollowedAlone)
{
    BonjourResolver resolver;
    client = std::make_unique<BonjourClient>(&resolver);
    client->FollowChanges(false);
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    for (const char* name : {"Head A", "Head B"})
        Answer(browse, name);
    EXPECT_EQ(std::vector<DNSServiceRef>{browse}, fake.Live());

    client->FollowName("head a");
    auto resolves = fake.Live("resolve");
    ASSERT_EQ(1u, resolves.size());
    EXPECT_EQ("Head A", resolves[0]->name);
    ResolveReply(resolves[0], 0, 0, "a.local.", 5630, "");
    TurnLoop();
    for (DNSServiceRef query : fake.Live("query"))
        QueryReply(query, 0, 3, 0, query->record_type == 1 ? IPv4("192.0.2.30") : IPv6("fe80::30"));
    TurnLoop();
    auto queries = fake.Live("query");
    ASSERT_EQ(2u, queries.size());
    EXPECT_FALSE(resolves[0]->deallocated);
    SocketAddress moved("192.0.2.40"), link_local("fe80::30");
    moved.SetPort(5630);
    link_local.SetPort(5630);
    link_local.SetScopeId(3);
    QueryReply(queries[0], 0, 3, 0, IPv4("192.0.2.40"));
    QueryRemoval(queries[0], 3, IPv4("192.0.2.30"));
    TurnLoop();
    ASSERT_NE(nullptr, resolver.FindHost("Head A"));
    EXPECT_EQ((std::set<SocketAddress>{moved, link_local}), resolver.FindHost("Head A")->addresses);
    QueryRemoval(queries[1], 3, IPv6("fe80::30"));
    TurnLoop();
    EXPECT_EQ((std::set<SocketAddress>{moved}), resolver.FindHost("Head A")->addresses);
    EXPECT_EQ(1u, resolver.FindHost("Head B")->addresses.size());

    // Named again, even in other letters: nothing is asked afresh.
    const size_t made = fake.refs.size();
    client->FollowName("HEAD A");
    EXPECT_EQ(made, fake.refs.size());
}

// A lookup that got no answer in time (a head announcing itself before its
// addresses answer), or whose answer is stale (a head that moved): asked
// afresh for every announcement of the name, answered or not before.
TEST_F(BonjourClientTest, ResolveAgainLooksUpEveryAnnouncementOfTheName)
{
    client->SetDeadline(std::chrono::milliseconds(100));
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "Head A");
    BrowseReply(browse, kDNSServiceFlagsAdd, 4, 0, "Head A");
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "Head B");
    TurnLoop();
    ASSERT_TRUE(TurnUntil([] { return fake.Live("resolve").empty(); }));
    client->SetDeadline(BonjourClient::kDefaultDeadline);

    client->ResolveAgain("head a");
    auto resolves = fake.Live("resolve");
    ASSERT_EQ(2u, resolves.size());
    std::set<uint32_t> interfaces;
    for (DNSServiceRef resolve : resolves) {
        EXPECT_EQ("Head A", resolve->name);
        interfaces.insert(resolve->interface_index);
    }
    EXPECT_EQ((std::set<uint32_t>{3, 4}), interfaces);
    // Asked again while unanswered: the lookups in flight are as fresh.
    client->ResolveAgain("Head A");
    EXPECT_EQ(resolves, fake.Live("resolve"));

    ResolveReply(resolves[0], 0, 0, "heada.local.", 5631, "");
    TurnLoop();
    QueryReply(fake.Live("query").at(0), 0, resolves[0]->interface_index, 0, IPv4("192.0.2.8"));
    TurnLoop();
    ASSERT_EQ(1u, listener.added.size());
    EXPECT_EQ(5631, listener.added[0].address.GetPort());

    // Answered before: a fresh resolve, whose answer is passed on even
    // when it is the same.
    client->ResolveAgain("Head A");
    EXPECT_TRUE(resolves[0]->deallocated);
    DNSServiceRef fresh = fake.Live("resolve").back();
    EXPECT_EQ(resolves[0]->interface_index, fresh->interface_index);
    ResolveReply(fresh, 0, 0, "heada.local.", 5631, "");
    TurnLoop();
    QueryReply(fake.Live("query").at(0), 0, fresh->interface_index, 0, IPv4("192.0.2.8"));
    TurnLoop();
    EXPECT_EQ(2u, listener.added.size());

    // Withdrawn, or never found: nothing to ask.
    BrowseReply(browse, 0, 3, 0, "Head B");
    TurnLoop();
    const size_t made = fake.refs.size();
    client->ResolveAgain("Head B");
    client->ResolveAgain("Head C");
    EXPECT_EQ(made, fake.refs.size());
}

// Each followed instance holds three slots, its resolve and two address
// queries: a browse or registration takes those of one, and so does a lookup
// when no other lookup would free one.
TEST_F(BonjourClientTest, FollowedInstancesGiveUpTheirSlotsWhenOneIsNeeded)
{
    for (int i = 0; i < 89; ++i)
        client->Browse("_t" + std::to_string(i) + "._tcp");
    DNSServiceRef browse = fake.Live("browse").back();
    for (const char* name : {"one", "two", "three"})
        Answer(browse, name);
    auto followers = fake.Live("resolve");
    ASSERT_EQ(3u, followers.size());
    EXPECT_EQ(6u, fake.Live("query").size());
    EXPECT_EQ(98u, fake.Live().size());

    client->Browse("_more._tcp");
    client->Browse("_more._tcp");
    EXPECT_FALSE(followers[0]->deallocated);
    EXPECT_EQ(100u, fake.Live().size());
    client->Browse("_more._tcp");
    EXPECT_TRUE(followers[0]->deallocated);
    EXPECT_TRUE(QueriesOf("one.local.").empty());
    EXPECT_EQ(98u, fake.Live().size());

    // A new instance: its resolve and its first address query take the free
    // slots; the second waits for the first to answer, then takes the slots
    // of the instance followed longest.
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "four");
    TurnLoop();
    DNSServiceRef four = fake.Live("resolve").back();
    ResolveReply(four, 0, 0, "four.local.", 5630, "");
    TurnLoop();
    EXPECT_FALSE(followers[1]->deallocated);
    auto queries = QueriesOf("four.local.");
    ASSERT_EQ(1u, queries.size());
    QueryReply(queries[0], 0, 3, 0, IPv4("192.0.2.4"));
    TurnLoop();
    EXPECT_TRUE(followers[1]->deallocated);
    EXPECT_TRUE(QueriesOf("two.local.").empty());
    EXPECT_FALSE(followers[2]->deallocated);
    auto both = QueriesOf("four.local.");
    ASSERT_EQ(2u, both.size());
    EXPECT_NE(both[0]->record_type, both[1]->record_type);
    EXPECT_FALSE(four->deallocated);
    EXPECT_TRUE(listener.errors.empty());
}

// Following is bounded, so that a LAN of many instances leaves the pool to
// the lookups: the instances found beyond it end their lookups at their
// answers.
TEST_F(BonjourClientTest, NoMoreInstancesAreFollowedThanTheBound)
{
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    const size_t followed = BonjourClient::Private::kMaxFollowing / BonjourClient::Private::kSlotsPerFollowed;
    const size_t instances = followed + 6;
    for (size_t i = 0; i < instances; ++i)
        Answer(browse, "unit " + std::to_string(i));
    EXPECT_EQ(followed, fake.Live("resolve").size());
    EXPECT_EQ(2 * followed, fake.Live("query").size());
    EXPECT_EQ(instances, listener.added.size());

    // One of them leaves: the next one found is followed.
    BrowseReply(browse, 0, 3, 0, "unit 0");
    Answer(browse, "late");
    EXPECT_EQ(followed, fake.Live("resolve").size());
    EXPECT_EQ("late", fake.Live("resolve").back()->name);
    EXPECT_EQ(2u, QueriesOf("late.local.").size());

    // The unit a person selected is followed all the same, in place of the
    // one followed longest, so that its details keep up with it.
    const std::string selected = "unit " + std::to_string(instances - 1);
    client->FollowName(selected);
    TurnLoop();
    ASSERT_EQ(selected, fake.Live("resolve").back()->name);
    ResolveReply(fake.Live("resolve").back(), 0, 0, selected + ".local.", 5630, "");
    TurnLoop();
    AnswerQueries();
    EXPECT_EQ(followed, fake.Live("resolve").size());
    EXPECT_EQ(selected, fake.Live("resolve").back()->name);
    EXPECT_EQ(2u, QueriesOf(selected + ".local.").size());
    EXPECT_EQ(0u, QueriesOf("unit 1.local.").size());
}

TEST_F(BonjourClientTest, InstancesFoundWhileThePoolIsFullWaitForASlot)
{
    client->SetDeadline(std::chrono::milliseconds(50));
    for (int i = 0; i < 98; ++i)
        client->Browse("_t" + std::to_string(i) + "._tcp");
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").back();
    for (const char* name : {"first", "second", "third"})
        BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, name);
    TurnLoop();
    ASSERT_EQ(1u, fake.Live("resolve").size());

    // Each unanswered lookup makes room for the next one waiting; none is lost.
    auto resolved = [] {
        std::set<std::string> names;
        for (DNSServiceRef ref : fake.refs)
            if (ref->call == "resolve")
                names.insert(ref->name);
        return names;
    };
    ASSERT_TRUE(TurnUntil([&] { return resolved().size() == 3; }));
    EXPECT_EQ((std::set<std::string>{"first", "second", "third"}), resolved());
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(BonjourClientTest, WhatTheMdnsDaemonLostIsAskedForAgainOnceItIsBack)
{
    client->Register("stn", "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "7"}});
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef registration = fake.Live("register").at(0);
    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "head");
    TurnLoop();
    ResolveReply(fake.Live("resolve").at(0), 0, 0, "head.local.", 5630, "");
    TurnLoop();
    QueryReply(fake.Live("query").at(0), 0, 3, 0, IPv4("192.0.2.7"));
    TurnLoop();
    ASSERT_EQ(1u, listener.added.size());

    // The daemon goes away: every operation hears of it. What the browse
    // found is gone with it.
    RegisterReply(registration, kDNSServiceErr_Unknown, "", "", "");
    BrowseReply(browse, 0, 0, kDNSServiceErr_Unknown, "");
    TurnLoop();
    EXPECT_TRUE(fake.Live().empty());
    EXPECT_EQ((std::vector<std::string>{"head|_nivar-nv5630._tcp.|local."}), listener.removed);
    std::vector<std::string> errors = listener.errors;
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ((std::vector<std::string>{"Error browsing: Unknown Error", "Error registering: Unknown Error"}), errors);

    // Asked for while the daemon is away: kept with the rest.
    listener.errors.clear();
    fake.next_error = kDNSServiceErr_Unknown;
    client->Browse("_nivar-other._tcp");
    EXPECT_EQ((std::vector<std::string>{"Unable to browse for service: _nivar-other._tcp: Unknown Error"}),
              listener.errors);

    // Still away at the first try: the next comes later. Nothing more is
    // reported meanwhile.
    fake.next_error = kDNSServiceErr_Unknown;
    ASSERT_TRUE(TurnUntil([] { return fake.Live().size() == 2; }));
    ASSERT_TRUE(TurnUntil([] { return fake.Live().size() == 3; }));
    EXPECT_EQ(1u, listener.errors.size());
    ASSERT_EQ(1u, fake.Live("register").size());
    DNSServiceRef again = fake.Live("register")[0];
    EXPECT_EQ("stn", again->name);
    EXPECT_EQ("_nivar-fieldrec._tcp", again->type);
    EXPECT_EQ("local", again->domain);
    EXPECT_EQ(htons(50111), again->port);
    EXPECT_EQ(std::string("\x04" "sn=7"), again->txt);
    std::set<std::string> types;
    for (DNSServiceRef ref : fake.Live("browse"))
        types.insert(ref->type);
    EXPECT_EQ((std::set<std::string>{"_nivar-nv5630._tcp", "_nivar-other._tcp"}), types);

    // The browse finds the instance again; a browse whose results cannot be
    // read any more is made afresh as well.
    BrowseReply(fake.Live("browse")[0], kDNSServiceFlagsAdd, 3, 0, "head");
    TurnLoop();
    EXPECT_EQ(1u, fake.Live("resolve").size());
    DNSServiceRef broken = fake.Live("browse")[1];
    broken->process_error = kDNSServiceErr_Unknown;
    Reply(broken, [](DNSServiceRef) {});
    TurnLoop();
    EXPECT_TRUE(broken->deallocated);
    ASSERT_TRUE(TurnUntil([] { return fake.Live("browse").size() == 2; }));
}

// A library that tells a daemon that is not running with a code of its own
// (-65563), or a refusal that may pass (a name taken for now): whatever the
// failure, the registration and the browse are asked for again on the
// back-off, each failure told once.
TEST_F(BonjourClientTest, AnyFailedRegistrationOrBrowseIsAskedForAgain)
{
    struct Case {
        DNSServiceErrorType error;
        const char* text;   // what follows the operation's words
    } cases[] = {
        {-65563, ""},
        {kDNSServiceErr_NameConflict, ": Name Conflict"},
        {kDNSServiceErr_BadParam, ": Bad Parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        client = std::make_unique<BonjourClient>(&listener);
        listener.errors.clear();
        // The registration refused at once, the browse by its reply.
        fake.next_error = c.error;
        client->Register("stn", "_nivar-fieldrec._tcp", "local", 50111, {{"sn", "7"}});
        client->Browse("_nivar-nv5630._tcp");
        ASSERT_EQ(1u, fake.Live("browse").size());
        BrowseReply(fake.Live("browse")[0], 0, 0, c.error, "");
        TurnLoop();
        EXPECT_TRUE(fake.Live().empty());

        // The registration refused again at the first try: not told again,
        // and made at the next.
        fake.next_error = c.error;
        ASSERT_TRUE(TurnUntil([] { return fake.Live("browse").size() == 1; }));
        EXPECT_TRUE(fake.Live("register").empty());
        ASSERT_TRUE(TurnUntil([] { return fake.Live("register").size() == 1; }));
        EXPECT_EQ((std::vector<std::string>{std::string("Unable to register service: stn") + c.text,
                                            std::string("Error browsing") + c.text}),
                  listener.errors);

        // Refused later by a reply: made again as well.
        RegisterReply(fake.Live("register")[0], c.error, "stn", "_nivar-fieldrec._tcp.", "local.");
        TurnLoop();
        EXPECT_TRUE(fake.Live("register").empty());
        ASSERT_TRUE(TurnUntil([] { return fake.Live("register").size() == 1; }));
        EXPECT_EQ(std::string("\x04" "sn=7"), fake.Live("register")[0]->txt);
    }
}

TEST_F(BonjourClientTest, RepliesAfterTheOperationEndedAreIgnored)
{
    client->FollowChanges(false);
    DNSServiceRef resolve = FindInstance("head");
    ResolveReply(resolve, 0, 0, "head.local.", 80, "");
    TurnLoop();
    DNSServiceRef query = fake.Live("query")[0];
    // Two answers in one batch: the first ends the query; the library may
    // still call with the second, whose context is no longer in use.
    QueryReply(query, 0, 3, 0, IPv4("192.0.2.1"));
    query->pending.push_back([](DNSServiceRef r) {
        std::string data = IPv4("192.0.2.2");
        r->on_query(r, kDNSServiceFlagsAdd, 3, 0, "head.local.", 1, 1, 4, data.data(), 120, r->context);
    });
    TurnLoop();
    ASSERT_EQ(1u, listener.added.size());
    EXPECT_EQ("192.0.2.1", listener.added[0].address.ToString());
}

TEST_F(BonjourClientTest, ReplyErrorsEndTheirLookup)
{
    DNSServiceRef resolve = FindInstance("head");
    ResolveReply(resolve, 0, 0, "head.local.", 80, "");
    TurnLoop();
    auto queries = fake.Live("query");
    QueryReply(queries[0], 0, 3, kDNSServiceErr_NoSuchRecord, "");
    QueryReply(queries[1], 0, 3, kDNSServiceErr_Unknown, "");
    TurnLoop();
    EXPECT_TRUE(fake.Live("query").empty());

    DNSServiceRef browse = fake.Live("browse").at(0);
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "second");
    TurnLoop();
    resolve = fake.Live("resolve").back();
    ResolveReply(resolve, 0, kDNSServiceErr_Firewall, "", 0, "");
    TurnLoop();
    EXPECT_TRUE(resolve->deallocated);

    // A failing query request is reported; the other address is still asked.
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "third");
    TurnLoop();
    fake.next_error = kDNSServiceErr_NoMemory;
    ResolveReply(fake.Live("resolve").back(), 0, 0, "third.local.", 80, "");
    TurnLoop();
    EXPECT_EQ(1u, fake.Live("query").size());

    // A failing resolve request is dropped silently.
    const size_t resolves = fake.Live("resolve").size();
    fake.next_error = kDNSServiceErr_NoMemory;
    BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, "fourth");
    TurnLoop();
    EXPECT_EQ(resolves, fake.Live("resolve").size());

    EXPECT_EQ((std::vector<std::string>{"Error querying: No Such Record", "Error querying: Unknown Error",
                                        "Error resolving: Firewall", "Error resolving: Out Of Memory"}),
              listener.errors);
    EXPECT_FALSE(browse->deallocated);
}

TEST_F(BonjourClientTest, AFailedProcessResultReleasesTheReference)
{
    client->Browse("_x._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    browse->process_error = kDNSServiceErr_Unknown;
    Reply(browse, [](DNSServiceRef) {});
    TurnLoop();
    EXPECT_TRUE(browse->deallocated);
    EXPECT_EQ(std::vector<std::string>{"Unable to process result: Unknown Error"}, listener.errors);
}

TEST_F(BonjourClientTest, ARemovedInstanceLeavesTheResolverTable)
{
    BonjourResolver resolver;
    client = std::make_unique<BonjourClient>(&resolver);
    client->Browse("_nivar-nv5630._tcp");
    DNSServiceRef browse = fake.Live("browse").at(0);
    for (const char* name : {"Head A", "Head B"}) {
        BrowseReply(browse, kDNSServiceFlagsAdd, 3, 0, name);
        TurnLoop();
        ResolveReply(fake.Live("resolve").back(), 0, 0, "h.local.", 5630, "");
        TurnLoop();
        for (DNSServiceRef query : fake.Live("query"))
            QueryReply(query, 0, 3, 0, query->record_type == 1 ? IPv4("192.0.2.3") : IPv6("fe80::3"));
        TurnLoop();
    }
    auto head = resolver.FindHost("head a");
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(2u, head->addresses.size());

    BrowseReply(browse, 0, 3, 0, "Head A");
    TurnLoop();
    EXPECT_EQ(nullptr, resolver.FindHost("Head A"));
    EXPECT_NE(nullptr, resolver.FindHost("Head B"));

    // The plain listener hears the removal with the instance's names.
    client = std::make_unique<BonjourClient>(&listener);
    client->Browse("_nivar-nv5630._tcp");
    BrowseReply(fake.Live("browse").at(0), 0, 3, 0, "Head B");
    TurnLoop();
    EXPECT_EQ(std::vector<std::string>{"Head B|_nivar-nv5630._tcp.|local."}, listener.removed);
}

TEST_F(BonjourClientTest, ResetEndsAnOutstandingResolve)
{
    DNSServiceRef resolve = FindInstance("head");
    ASSERT_NE(nullptr, resolve);
    client->Reset();
    EXPECT_TRUE(resolve->deallocated);
    EXPECT_TRUE(fake.Live().empty());
    TurnLoop();
    EXPECT_TRUE(listener.added.empty());
}

TEST_F(BonjourClientTest, AListenerErrorLeavesTheLoopAfterTheLibraryReturned)
{
    // (The query ends at its answer.)
    client->FollowChanges(false);
    DNSServiceRef resolve = FindInstance("head");
    ResolveReply(resolve, 0, 0, "head.local.", 80, "");
    TurnLoop();
    listener.on_add = [] {
        EXPECT_EQ(1, fake.processing);
        throw std::runtime_error("listener failed");
    };
    DNSServiceRef query = fake.Live("query").at(0);
    QueryReply(query, 0, 3, 0, IPv4("192.0.2.1"));
    ExpectError<std::runtime_error>("listener failed", [] { TurnLoop(); });
    EXPECT_EQ(0, fake.processing);
    EXPECT_TRUE(query->deallocated);
}

// ---- Reconfirm ----

TEST_F(BonjourClientTest, ReconfirmAsksForTheAddressRecordOfTheFamily)
{
    client->Reconfirm("head.local.", SocketAddress("192.0.2.7"));
    client->Reconfirm("head.local.", SocketAddress("fe80::7"));
    ASSERT_EQ(2u, fake.reconfirmed.size());
    const auto& a = fake.reconfirmed[0];
    EXPECT_EQ(0u, a.flags);
    EXPECT_EQ(0u, a.interface_index);
    EXPECT_EQ("head.local.", a.name);
    EXPECT_EQ(1, a.type);
    EXPECT_EQ(1, a.record_class);
    EXPECT_EQ(IPv4("192.0.2.7"), a.data);
    EXPECT_EQ(28, fake.reconfirmed[1].type);
    EXPECT_EQ(IPv6("fe80::7"), fake.reconfirmed[1].data);
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_TRUE(fake.refs.empty());
}

TEST_F(BonjourClientTest, ReconfirmFailuresAreReported)
{
    fake.next_error = kDNSServiceErr_Unsupported;
    client->Reconfirm("head.local.", SocketAddress("192.0.2.7"));
    client->Reconfirm("head.local.", SocketAddress("/run/head.sock"));
    listener.throw_errors = true;
    fake.next_error = kDNSServiceErr_Unsupported;
    ExpectError<BonjourClient::Error>("Unable to confirm: head.local.: Unsupported", [&] {
        client->Reconfirm("head.local.", SocketAddress("192.0.2.7"));
    });
    ExpectError<BonjourClient::Error>("Unable to confirm: head.local.: Invalid IP address: /run/head.sock", [&] {
        client->Reconfirm("head.local.", SocketAddress("/run/head.sock"));
    });
    EXPECT_EQ("Unable to confirm: head.local.: Unsupported", listener.errors.at(0));
    EXPECT_EQ("Unable to confirm: head.local.: Invalid IP address: /run/head.sock", listener.errors.at(1));
    EXPECT_EQ(2u, fake.reconfirmed.size());
}

// ---- BonjourResolver ----

TEST(BonjourResolver, KeepsOneEntryPerExactNameAndFindsItInAnyCase)
{
    BonjourResolver resolver;
    SocketAddress v4("192.0.2.1");
    v4.SetPort(5630);
    SocketAddress v6("fe80::1");
    v6.SetPort(5630);
    v6.SetScopeId(3);
    resolver.AddService("Head", "_a._tcp.", "local.", 3, "head.local.", v4, {{"ver", "1"}});
    resolver.AddService("Head", "_b._tcp.", "other.", 4, "head.local.", v6, {{"ver", "2"}});
    resolver.AddService("Head", "_a._tcp.", "local.", 3, "head.local.", v4, {});
    resolver.AddService("HEAD", "_a._tcp.", "local.", 3, "head.local.", v4, {});

    auto head = resolver.FindHost("hEaD");
    ASSERT_NE(nullptr, head);
    EXPECT_EQ("Head", head->name);
    EXPECT_EQ("_a._tcp.", head->type);
    EXPECT_EQ("local.", head->domain);
    EXPECT_EQ(3, head->interface_index);
    EXPECT_EQ("head.local.", head->host);
    EXPECT_EQ((std::set<SocketAddress>{v4, v6}), head->addresses);
    EXPECT_EQ((BonjourTxtMap{{"ver", "1"}}), head->txt);

    // The second spelling is an entry of its own, found once the first goes.
    resolver.RemoveService("head", "", "");
    EXPECT_EQ(head, resolver.FindHost("HEAD"));
    resolver.RemoveService("Head", "_other._tcp.", "x.");
    auto upper = resolver.FindHost("head");
    ASSERT_NE(nullptr, upper);
    EXPECT_EQ("HEAD", upper->name);
    resolver.RemoveService("HEAD", "", "");
    EXPECT_EQ(nullptr, resolver.FindHost("head"));
}

// What the resolver holds of an instance is its present resolution: every
// address added and not withdrawn, several of a family too, and a new host's
// addresses replace the old host's.
TEST(BonjourResolver, KeepsThePresentAddressesOfEachInstance)
{
    auto at = [](const char* text, uint32_t scope = 0) {
        SocketAddress address(text);
        address.SetPort(5630);
        if (scope)
            address.SetScopeId(scope);
        return address;
    };
    auto texts = [](const std::set<SocketAddress>& addresses) {
        std::set<std::string> shown;
        for (const SocketAddress& address : addresses)
            shown.insert(address.ToString() + "%" + std::to_string(address.GetScopeId()));
        return shown;
    };
    struct Answer {
        int interface_index;
        const char* host;
        SocketAddress address;
    };
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::set<std::string> addresses;
        const char* host;
    } cases[] = {
        {"two of a family", {{3, "a.local.", at("192.0.2.30")}, {3, "a.local.", at("192.0.2.40")}},
         {"192.0.2.30%0", "192.0.2.40%0"}, "a.local."},
        {"the same again",
         {{3, "a.local.", at("192.0.2.30")}, {3, "a.local.", at("192.0.2.40")}, {3, "a.local.", at("192.0.2.30")}},
         {"192.0.2.30%0", "192.0.2.40%0"}, "a.local."},
        {"link-local and global IPv6 beside IPv4",
         {{3, "a.local.", at("192.0.2.30")}, {3, "a.local.", at("fe80::1", 3)}, {3, "a.local.", at("2001:db8::5")}},
         {"192.0.2.30%0", "fe80::1%3", "2001:db8::5%0"}, "a.local."},
        {"IPv6 only",
         {{3, "a.local.", at("fe80::1", 3)}, {3, "a.local.", at("2001:db8::5")}},
         {"fe80::1%3", "2001:db8::5%0"}, "a.local."},
        {"each interface", {{3, "a.local.", at("192.0.2.30")}, {4, "a.local.", at("10.0.0.30")}},
         {"192.0.2.30%0", "10.0.0.30%0"}, "a.local."},
        {"another host",
         {{3, "a.local.", at("192.0.2.32")}, {3, "a.local.", at("fe80::32", 3)}, {3, "b2.local.", at("192.0.2.42")}},
         {"192.0.2.42%0"}, "b2.local."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BonjourResolver resolver;
        for (const Answer& answer : c.answers)
            resolver.AddService("Head", "_a._tcp.", "local.", answer.interface_index, answer.host, answer.address, {});
        auto head = resolver.FindHost("Head");
        ASSERT_NE(nullptr, head);
        EXPECT_EQ(c.addresses, texts(head->addresses));
        EXPECT_EQ(c.host, head->host);
    }

    // A withdrawal takes only that address, as the interface that gave it
    // withdraws it (a withdrawal may lack the scope id the answer had).
    BonjourResolver resolver;
    for (SocketAddress address : {at("192.0.2.30"), at("fe80::1", 3), at("2001:db8::5")})
        resolver.AddService("Head", "_a._tcp.", "local.", 3, "a.local.", address, {});
    resolver.RemoveAddress("Head", "_a._tcp.", "local.", 3, "a.local.", at("fe80::1"));
    EXPECT_EQ((std::set<std::string>{"192.0.2.30%0", "2001:db8::5%0"}), texts(resolver.FindHost("Head")->addresses));
    resolver.RemoveAddress("Head", "_a._tcp.", "local.", 4, "a.local.", at("2001:db8::5"));
    EXPECT_EQ((std::set<std::string>{"192.0.2.30%0", "2001:db8::5%0"}), texts(resolver.FindHost("Head")->addresses));
}

}  // namespace
