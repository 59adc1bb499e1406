/*
 * Runs DNS-SD library calls on one detached worker thread and hands their results to the caller's
 * event loop, unless CallInPlace has switched the process to calling the library directly.
 * Register, Browse, Resolve and QueryRecord each build an Operation whose address is the reference
 * the client sees. Start queues a job that makes the real library call on the worker. The worker
 * then polls that operation's socket and posts copied replies into the operation's queue. Posting
 * lists the operation in the Channel's ready list and calls the wake function once per Run. Run
 * feeds each ready operation to the caller's process function, and ProcessResult runs one client
 * callback per call.
 */
#include "dnssd_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnssd_library.h"

namespace {

// Read by the constructor: once set, a DnsSdCalls made afterwards gets no channel.
std::atomic<bool> in_place{false};
// Calls asked of the worker, and those it has made.
std::atomic<unsigned long> asked{0};
// made is counted only after a job returns, so AllMade treats a running job as not yet made.
std::atomic<unsigned long> made{0};

// One reply handed back to the loop: the client's callback with copies of
// what the library said, or (without one) a failure of the operation.
struct Reply {
    // An empty call marks a failure reply, and only then do error and start matter. start is true
    // when the library call that began the operation failed, and false when a later result
    // processing failed.
    std::function<void(DNSServiceRef)> call;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    bool start = false;
};

// The zero timeout asks only whether data waits now. A negative descriptor is never polled and
// counts as not readable.
bool Readable(int fd)
{
    struct pollfd item = {fd, POLLIN, 0};
    return fd >= 0 && poll(&item, 1, 0) > 0;
}

// A null pointer from the library becomes an empty string, so the client's callback is given ""
// rather than null.
std::string Copy(const char* text)
{
    return text ? std::string(text) : std::string();
}

}  // namespace

// Shared through shared_ptr by a DnsSdCalls and the worker's jobs and operations, so it can
// outlive the DnsSdCalls. Every field is guarded by mutex.
struct DnsSdCalls::Channel {
    explicit Channel(std::function<void()> wake_up) : wake(std::move(wake_up)) {}

    // Under the mutex: called by the worker; cleared when the caller is gone.
    void Wake()
    {
        // woken stays set until Run clears it, so a burst of posts calls wake once per turn of the
        // loop. An empty wake means the DnsSdCalls is gone.
        if (!woken && wake) {
            woken = true;
            wake();
        }
    }

    std::mutex mutex;
    std::function<void()> wake;
    bool woken = false;
    // ready lists operations holding replies, each once (see Operation::queued). notices holds
    // ReconfirmRecord failures to report.
    std::vector<std::shared_ptr<Operation>> ready;
    std::vector<std::function<void()>> notices;
};

// One asynchronous library operation. Its address doubles as the DNSServiceRef given to the
// client, and the DnsSdCalls map, the worker's live list and queued jobs each keep it alive with a
// shared_ptr.
struct DnsSdCalls::Operation : std::enable_shared_from_this<Operation> {
    std::shared_ptr<Channel> channel;
    // Made on the loop, run on the worker: the library call with the
    // worker's callbacks.
    std::function<DNSServiceErrorType(DNSServiceRef*, Operation*)> start;
    // The client's callback and context, used on the loop only.
    void* reply = nullptr;
    // reply holds the client's callback as void*, and Client casts it back to the type the
    // matching On* callback expects.
    void* context = nullptr;
    // The worker's.
    DNSServiceRef real = nullptr;
    // Set after DNSServiceProcessResult fails. Loop then stops polling the socket, but the
    // operation stays in live_ until Deallocate's job forgets it.
    bool broken = false;
    // Under the channel's mutex.
    std::deque<Reply> replies;
    // True while the operation sits in channel->ready, so further posts add replies without
    // listing it twice.
    bool queued = false;
    // The loop's.
    bool ended = false;
    // ended is set by Deallocate so that Run stops calling process for it. start_failed is set by
    // ProcessResult from the failure reply it hands out.
    bool start_failed = false;

    // On the worker: for the loop to run.
    void Post(Reply answer)
    {
        // Replies posted after the destructor has cleared wake are dropped here.
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (!channel->wake)
            return;
        replies.push_back(std::move(answer));
        if (!queued) {
            queued = true;
            channel->ready.push_back(shared_from_this());
        }
        channel->Wake();
    }

    template <typename Callback>
    Callback Client() const
    {
        return reinterpret_cast<Callback>(reply);
    }
};

namespace {

using Operation = DnsSdCalls::Operation;

// The one thread of the process that calls the library. It is never joined:
// a call stalled on the mDNS daemon must not hold the program's exit.
class Worker {
public:
    static Worker& Instance()
    {
        // Allocated and never deleted, so the detached thread never sees a destroyed Worker at
        // process exit.
        static Worker* worker = new Worker;   // lives until the process ends
        return *worker;
    }

    void Submit(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted under the mutex before the job becomes visible, so made cannot pass asked.
        ++asked;
        jobs_.push_back(std::move(job));
        char byte = 1;
        // A full pipe already wakes the worker.
        if (write(wake_[1], &byte, 1) < 0 && errno != EAGAIN)
            return;
    }

    // Track and Forget run only inside jobs on the worker thread, the one thread touching live_,
    // so live_ takes no lock.
    void Track(const std::shared_ptr<Operation>& operation) { live_.push_back(operation); }
    void Forget(Operation* operation)
    {
        // Removes by address. The job's own shared_ptr keeps the Operation alive until Forget
        // returns.
        live_.erase(std::remove_if(live_.begin(), live_.end(),
                                   [&](const std::shared_ptr<Operation>& o) { return o.get() == operation; }),
                    live_.end());
    }

private:
    Worker()
    {
        // Non-blocking, so Submit never stalls on a full pipe and RunJobs can read until the pipe
        // is empty.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0)
            throw std::runtime_error("DnsSdCalls: unable to make the worker's pipe");
        // Signals are the loop's to take, not this thread's.
        sigset_t all, saved;
        sigfillset(&all);
        // A new thread inherits its creator's signal mask, so every signal is blocked only around
        // the spawn and the caller's mask is then restored.
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        std::thread([this] { Loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }

    void Loop()
    {
        for (;;) {
            // Slot 0 is the wake pipe, and slot i + 1 belongs to polled[i]. Rebuilt on each pass
            // because jobs change live_.
            std::vector<struct pollfd> fds{{wake_[0], POLLIN, 0}};
            // Holding shared_ptrs keeps an operation forgotten by a job during this pass alive
            // until the pass ends.
            std::vector<std::shared_ptr<Operation>> polled;
            for (const auto& operation : live_) {
                if (operation->real && !operation->broken) {
                    fds.push_back({DNSServiceRefSockFD(operation->real), POLLIN, 0});
                    polled.push_back(operation);
                }
            }
            // An interrupted or failed poll just starts a new pass.
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            // Jobs run before results are processed, so a Deallocate queued before the wait
            // releases the reference before its socket is read.
            if (fds[0].revents)
                RunJobs();
            for (size_t i = 0; i < polled.size(); ++i) {
                Operation& operation = *polled[i];
                // A job may have ended it, and its descriptor may be another's
                // now: the library is asked only when its socket has something.
                if (!fds[i + 1].revents || !operation.real || !Readable(DNSServiceRefSockFD(operation.real)))
                    continue;
                DNSServiceErrorType error = DNSServiceProcessResult(operation.real);
                if (error != kDNSServiceErr_NoError) {
                    // A broken operation's failure reaches the client through ProcessResult as an
                    // error that is not a start failure.
                    operation.broken = true;
                    operation.Post(Reply{nullptr, error, false});
                }
            }
        }
    }

    void RunJobs()
    {
        char bytes[64];
        // The non-blocking read ends this loop once every wake byte is drained.
        while (read(wake_[0], bytes, sizeof bytes) > 0) {
        }
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapped out so the jobs run without the mutex. Jobs submitted meanwhile wait for the
            // next pass.
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) {
            job();
            ++made;
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    int wake_[2] = {-1, -1};
    std::vector<std::shared_ptr<Operation>> live_;   // the worker's own
};

// The library's callbacks on the worker: what they are told is copied and
// handed to the loop, where the client's own callback runs.
void DNSSD_API OnRegister(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error, const char* name,
                          const char* type, const char* domain, void* context)
{
    // context is the Operation the start function passed as self. This runs on the worker, inside
    // DNSServiceProcessResult.
    auto* operation = static_cast<Operation*>(context);
    auto reply = operation->Client<DNSServiceRegisterReply>();
    void* client = operation->context;
    // The library's strings are copied because they are only borrowed for this call. The lambda
    // later runs on the loop with the client's reference, not the library's.
    operation->Post(Reply{[=, n = Copy(name), t = Copy(type), d = Copy(domain)](DNSServiceRef ref) {
                              reply(ref, flags, error, n.c_str(), t.c_str(), d.c_str(), client);
                          },
                          kDNSServiceErr_NoError, false});
}

void DNSSD_API OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                        const char* name, const char* type, const char* domain, void* context)
{
    auto* operation = static_cast<Operation*>(context);
    auto reply = operation->Client<DNSServiceBrowseReply>();
    void* client = operation->context;
    operation->Post(Reply{[=, n = Copy(name), t = Copy(type), d = Copy(domain)](DNSServiceRef ref) {
                              reply(ref, flags, interface_index, error, n.c_str(), t.c_str(), d.c_str(), client);
                          },
                          kDNSServiceErr_NoError, false});
}

void DNSSD_API OnResolve(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                         const char* full_name, const char* host, uint16_t port, uint16_t txt_length,
                         const unsigned char* txt, void* context)
{
    auto* operation = static_cast<Operation*>(context);
    auto reply = operation->Client<DNSServiceResolveReply>();
    void* client = operation->context;
    // A null TXT pointer stays null for the client, distinct from an empty record. txt_length is
    // passed on as given.
    std::string record = txt ? std::string(reinterpret_cast<const char*>(txt), txt_length) : std::string();
    const bool has_txt = txt != nullptr;
    operation->Post(Reply{[=, f = Copy(full_name), h = Copy(host)](DNSServiceRef ref) {
                              reply(ref, flags, interface_index, error, f.c_str(), h.c_str(), port, txt_length,
                                    has_txt ? reinterpret_cast<const unsigned char*>(record.data()) : nullptr,
                                    client);
                          },
                          kDNSServiceErr_NoError, false});
}

void DNSSD_API OnQuery(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                       const char* full_name, uint16_t record_type, uint16_t record_class, uint16_t data_length,
                       const void* data, uint32_t ttl, void* context)
{
    auto* operation = static_cast<Operation*>(context);
    auto reply = operation->Client<DNSServiceQueryRecordReply>();
    void* client = operation->context;
    // The record data is copied with its length, and a null pointer is passed on as null.
    std::string bytes = data ? std::string(static_cast<const char*>(data), data_length) : std::string();
    const bool has_data = data != nullptr;
    operation->Post(Reply{[=, f = Copy(full_name)](DNSServiceRef ref) {
                              reply(ref, flags, interface_index, error, f.c_str(), record_type, record_class,
                                    data_length, has_data ? bytes.data() : nullptr, ttl, client);
                          },
                          kDNSServiceErr_NoError, false});
}

// The caller fills in start before Start, and Start sets channel.
std::shared_ptr<Operation> NewOperation(void* reply, void* context)
{
    auto operation = std::make_shared<Operation>();
    operation->reply = reply;
    operation->context = context;
    return operation;
}

}  // namespace

bool DnsSdCalls::AllMade()
{
    // The two counters are read one after the other, so the answer can be stale when returned.
    return made == asked;
}

void DnsSdCalls::CallInPlace()
{
    in_place = true;
}

DnsSdCalls::DnsSdCalls(std::function<void()> wake)
{
    // Without a channel, no reply can be posted to this object.
    if (!in_place)
        channel_ = std::make_shared<Channel>(std::move(wake));
}

DnsSdCalls::~DnsSdCalls()
{
    // Deallocate erases each entry, so this loop ends. Each release is queued on the worker.
    while (!operations_.empty())
        Deallocate(operations_.begin()->first);
    if (!channel_)
        return;
    std::lock_guard<std::mutex> lock(channel_->mutex);
    // Clearing wake under the mutex makes the worker's later posts and notices drop their results.
    // The Channel may live on through their shared_ptrs.
    channel_->wake = nullptr;
    channel_->ready.clear();
    channel_->notices.clear();
}

DNSServiceRef DnsSdCalls::Start(std::shared_ptr<Operation> operation, DNSServiceRef* ref)
{
    operation->channel = channel_;
    // The client sees the operation itself as its reference.
    DNSServiceRef handle = reinterpret_cast<DNSServiceRef>(operation.get());
    operations_[handle] = operation;
    *ref = handle;
    Worker& worker = Worker::Instance();
    // The job holds its own shared_ptr. Jobs run in submission order, so a Deallocate made before
    // the worker gets here queues its release after this start.
    worker.Submit([&worker, operation] {
        // A bus that takes connections and answers none would hold even this
        // thread for good: such a start fails as with no mDNS daemon.
        DNSServiceErrorType error = kDNSServiceErr_Unknown;
        // When DnsSdLibraryWouldWait reports true, the library is not called and error stays
        // kDNSServiceErr_Unknown.
        if (!DnsSdLibraryWouldWait())
            error = operation->start(&operation->real, operation.get());
        if (error != kDNSServiceErr_NoError) {
            operation->real = nullptr;
            // start set to true lets StartFailed tell the client that the operation never began.
            operation->Post(Reply{nullptr, error, true});
            return;
        }
        // Only from here on does Loop poll its socket.
        worker.Track(operation);
    });
    return handle;
}

DNSServiceErrorType DnsSdCalls::Register(DNSServiceRef* ref, const char* name, const char* type, const char* domain,
                                         uint16_t network_port, uint16_t txt_length, const void* txt,
                                         DNSServiceRegisterReply reply, void* context)
{
    // Synchronous path: the client's reference, callback and context go straight to the library,
    // and a failure returns at once.
    if (InPlace()) {
        if (DnsSdLibraryWouldWait())
            return kDNSServiceErr_Unknown;
        return DNSServiceRegister(ref, 0, kDNSServiceInterfaceIndexAny, name, type, domain, nullptr, network_port,
                                  txt_length, txt, reply, context);
    }
    // Asynchronous path: what the pointers refer to is copied into the start function, which runs
    // later on the worker. NoError is returned at once, and a start failure arrives through
    // ProcessResult with StartFailed true.
    auto operation = NewOperation(reinterpret_cast<void*>(reply), context);
    std::string record = txt ? std::string(static_cast<const char*>(txt), txt_length) : std::string();
    operation->start = [n = Copy(name), t = Copy(type), d = Copy(domain), network_port, record,
                        has_txt = txt != nullptr](DNSServiceRef* real, Operation* self) {
        // The worker's OnRegister, with the Operation as context, stands in for the client's
        // callback, which runs later on the loop.
        return DNSServiceRegister(real, 0, kDNSServiceInterfaceIndexAny, n.c_str(), t.c_str(), d.c_str(), nullptr,
                                  network_port, static_cast<uint16_t>(record.size()),
                                  has_txt ? record.data() : nullptr, OnRegister, self);
    };
    Start(operation, ref);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DnsSdCalls::Browse(DNSServiceRef* ref, const char* type, DNSServiceBrowseReply reply,
                                       void* context)
{
    if (InPlace()) {
        if (DnsSdLibraryWouldWait())
            return kDNSServiceErr_Unknown;
        return DNSServiceBrowse(ref, 0, kDNSServiceInterfaceIndexAny, type, nullptr, reply, context);
    }
    auto operation = NewOperation(reinterpret_cast<void*>(reply), context);
    operation->start = [t = Copy(type)](DNSServiceRef* real, Operation* self) {
        return DNSServiceBrowse(real, 0, kDNSServiceInterfaceIndexAny, t.c_str(), nullptr, OnBrowse, self);
    };
    Start(operation, ref);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DnsSdCalls::Resolve(DNSServiceRef* ref, uint32_t interface_index, const char* name,
                                        const char* type, const char* domain, DNSServiceResolveReply reply,
                                        void* context)
{
    if (InPlace()) {
        if (DnsSdLibraryWouldWait())
            return kDNSServiceErr_Unknown;
        return DNSServiceResolve(ref, 0, interface_index, name, type, domain, reply, context);
    }
    auto operation = NewOperation(reinterpret_cast<void*>(reply), context);
    operation->start = [interface_index, n = Copy(name), t = Copy(type), d = Copy(domain)](DNSServiceRef* real,
                                                                                         Operation* self) {
        return DNSServiceResolve(real, 0, interface_index, n.c_str(), t.c_str(), d.c_str(), OnResolve, self);
    };
    Start(operation, ref);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DnsSdCalls::QueryRecord(DNSServiceRef* ref, uint32_t interface_index, const char* name,
                                            uint16_t record_type, DNSServiceQueryRecordReply reply, void* context)
{
    constexpr uint16_t kClassIN = 1;
    if (InPlace()) {
        if (DnsSdLibraryWouldWait())
            return kDNSServiceErr_Unknown;
        return DNSServiceQueryRecord(ref, 0, interface_index, name, record_type, kClassIN, reply, context);
    }
    auto operation = NewOperation(reinterpret_cast<void*>(reply), context);
    operation->start = [interface_index, n = Copy(name), record_type](DNSServiceRef* real, Operation* self) {
        return DNSServiceQueryRecord(real, 0, interface_index, n.c_str(), record_type, kClassIN, OnQuery, self);
    };
    Start(operation, ref);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DnsSdCalls::ReconfirmRecord(const char* full_name, uint16_t record_type, uint16_t length,
                                                const void* data, std::function<void(DNSServiceErrorType)> failed)
{
    constexpr uint16_t kClassIN = 1;
    if (InPlace())
        return DNSServiceReconfirmRecord(0, kDNSServiceInterfaceIndexAny, full_name, record_type, kClassIN, length,
                                         data);
    // The channel is captured by shared_ptr, so the job may outlive this object. Success posts
    // nothing, and a failure becomes a notice that Run delivers by calling failed on the loop.
    Worker::Instance().Submit([channel = channel_, n = Copy(full_name), record_type,
                               bytes = std::string(static_cast<const char*>(data), length), failed] {
        DNSServiceErrorType error = DNSServiceReconfirmRecord(0, kDNSServiceInterfaceIndexAny, n.c_str(),
                                                              record_type, kClassIN,
                                                              static_cast<uint16_t>(bytes.size()), bytes.data());
        if (error == kDNSServiceErr_NoError)
            return;
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (!channel->wake)
            return;
        channel->notices.push_back([failed, error] { failed(error); });
        channel->Wake();
    });
    return kDNSServiceErr_NoError;
}

int DnsSdCalls::SockFD(DNSServiceRef ref) const
{
    // Without in-place calls the loop has no library socket to watch: -1 tells it to rely on the
    // wake function.
    return InPlace() && ref ? DNSServiceRefSockFD(ref) : -1;
}

DNSServiceErrorType DnsSdCalls::ProcessResult(DNSServiceRef ref)
{
    if (InPlace())
        return DNSServiceProcessResult(ref);
    auto found = operations_.find(ref);
    if (found == operations_.end())
        return kDNSServiceErr_BadReference;
    // Kept while its callback runs, which may end it.
    std::shared_ptr<Operation> operation = found->second;
    // One reply is handed out per call, and Run calls process again while replies remain.
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(channel_->mutex);
        if (operation->replies.empty())
            return kDNSServiceErr_NoError;
        reply = std::move(operation->replies.front());
        operation->replies.pop_front();
    }
    // The callback runs outside the mutex because it may call Deallocate, which takes that mutex.
    if (reply.call) {
        reply.call(ref);
        return kDNSServiceErr_NoError;
    }
    // A failure reply: start_failed records whether it came from the start, and its error goes
    // back to the caller.
    operation->start_failed = reply.start;
    return reply.error;
}

bool DnsSdCalls::StartFailed(DNSServiceRef ref) const
{
    auto found = operations_.find(ref);
    return found != operations_.end() && found->second->start_failed;
}

void DnsSdCalls::Deallocate(DNSServiceRef ref)
{
    if (InPlace()) {
        DNSServiceRefDeallocate(ref);
        return;
    }
    auto found = operations_.find(ref);
    if (found == operations_.end())
        return;
    std::shared_ptr<Operation> operation = found->second;
    // Erased first, so ProcessResult refuses the handle from now on. ended stops a running Run
    // from processing it, and cleared replies are never delivered.
    operations_.erase(found);
    operation->ended = true;
    {
        std::lock_guard<std::mutex> lock(channel_->mutex);
        operation->replies.clear();
    }
    Worker& worker = Worker::Instance();
    // Released on the worker after any queued start job for it. Forget then drops the worker's
    // reference.
    worker.Submit([&worker, operation] {
        if (operation->real) {
            DNSServiceRefDeallocate(operation->real);
            operation->real = nullptr;
        }
        worker.Forget(operation.get());
    });
}

void DnsSdCalls::Run(const std::function<void(DNSServiceRef)>& process)
{
    if (InPlace())
        return;
    // Taken under the mutex in one step. woken is reset so the next Post wakes the loop again, and
    // queued is reset so new replies list the operation anew.
    std::vector<std::shared_ptr<Operation>> ready;
    std::vector<std::function<void()>> notices;
    {
        std::lock_guard<std::mutex> lock(channel_->mutex);
        ready.swap(channel_->ready);
        notices.swap(channel_->notices);
        channel_->woken = false;
        for (const auto& operation : ready)
            operation->queued = false;
    }
    // Notices run before any reply, outside the mutex.
    for (const auto& notice : notices)
        notice();
    auto waiting = [&](Operation& operation) {
        std::lock_guard<std::mutex> lock(channel_->mutex);
        // Checked under the mutex because the worker may add replies while the loop consumes them.
        return !operation.replies.empty();
    };
    // Declared outside the try so the catch knows which operations were left unfinished.
    size_t i = 0;
    try {
        for (; i < ready.size(); ++i) {
            Operation& operation = *ready[i];
            while (!operation.ended && waiting(operation))
                process(reinterpret_cast<DNSServiceRef>(&operation));
        }
    } catch (...) {
        // What is left is handed back, for the next turn of the loop.
        std::lock_guard<std::mutex> lock(channel_->mutex);
        for (; i < ready.size(); ++i) {
            // Starts at the operation whose processing threw, since its remaining replies still
            // wait. One already relisted by a new Post is skipped.
            if (!ready[i]->queued && !ready[i]->replies.empty()) {
                ready[i]->queued = true;
                channel_->ready.push_back(ready[i]);
            }
        }
        // Waking makes the loop turn again to finish them, before the exception goes on to the
        // caller.
        if (!channel_->ready.empty())
            channel_->Wake();
        throw;
    }
}
