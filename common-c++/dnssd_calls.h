// Where the DNS-SD client's calls into the dns_sd library are made. The
// library waits on the mDNS daemon inside its calls (starting an operation,
// processing a reply, ending one), for as long as the bus lets a call wait,
// so they are all made on one worker thread of the process and never on the
// caller's loop. What they answer comes back to the loop: the caller is woken
// and runs the replies there, so the client's state and its listener stay on
// the loop's thread. A stand-in library in tests may be called in place
// instead, to keep them deterministic.
#ifndef COMMON_DNSSD_CALLS_H
#define COMMON_DNSSD_CALLS_H

#include <functional>
#include <map>
#include <memory>

#include <dns_sd.h>

class DnsSdCalls {
public:
    // For the whole process, before any client is made: calls go straight
    // to the library on the caller's thread.
    static void CallInPlace();

    // `wake` is called from the worker thread when replies wait for Run(); it
    // must only post a wake-up to the loop. It is never called once this
    // object is gone.
    explicit DnsSdCalls(std::function<void()> wake);
    // Never waits: the references still held are ended by the worker.
    ~DnsSdCalls();

    // As the library's own calls, with the same arguments. On the worker a
    // start that fails is told later: ProcessResult() of the reference then
    // returns the error, and StartFailed() says so.
    DNSServiceErrorType Register(DNSServiceRef* ref, const char* name, const char* type, const char* domain,
                                 uint16_t network_port, uint16_t txt_length, const void* txt,
                                 DNSServiceRegisterReply reply, void* context);
    DNSServiceErrorType Browse(DNSServiceRef* ref, const char* type, DNSServiceBrowseReply reply, void* context);
    DNSServiceErrorType Resolve(DNSServiceRef* ref, uint32_t interface_index, const char* name, const char* type,
                                const char* domain, DNSServiceResolveReply reply, void* context);
    DNSServiceErrorType QueryRecord(DNSServiceRef* ref, uint32_t interface_index, const char* name,
                                    uint16_t record_type, DNSServiceQueryRecordReply reply, void* context);
    // On the worker the answer comes later, to `failed` on the loop (only a
    // failure).
    DNSServiceErrorType ReconfirmRecord(const char* full_name, uint16_t record_type, uint16_t length,
                                        const void* data, std::function<void(DNSServiceErrorType)> failed);
    // The socket to watch for a reference made in place; -1 on the worker,
    // whose replies come through Run().
    int SockFD(DNSServiceRef ref) const;
    // Handles one reply of the reference, calling its callback.
    DNSServiceErrorType ProcessResult(DNSServiceRef ref);
    bool StartFailed(DNSServiceRef ref) const;
    void Deallocate(DNSServiceRef ref);

    // On the loop, once woken: calls `process` once for each reply waiting
    // for a reference still held, and runs what else came back. A throw from
    // `process` leaves the rest waiting, with the loop woken again.
    void Run(const std::function<void(DNSServiceRef)>& process);

    bool InPlace() const { return !channel_; }
    // Whether the worker has made every call asked of it so far (the
    // replies it hands back aside).
    static bool AllMade();

    DnsSdCalls(const DnsSdCalls&) = delete;
    DnsSdCalls& operator=(const DnsSdCalls&) = delete;

    struct Channel;
    struct Operation;

private:
    DNSServiceRef Start(std::shared_ptr<Operation> operation, DNSServiceRef* ref);

    std::shared_ptr<Channel> channel_;   // null: in place
    std::map<DNSServiceRef, std::shared_ptr<Operation>> operations_;
};

#endif
