#include "dbusevent.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "pollprocessor.h"
#include "recovery.h"
#include "superuser.h"

namespace {

// A libdbus error record freed however the scope is left.
class ErrorRecord {
public:
    ErrorRecord() { dbus_error_init(&error_); }
    ~ErrorRecord() { dbus_error_free(&error_); }
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    DBusError* get() { return &error_; }

    _DBusBase::Error ToError() const
    {
        return _DBusBase::Error(std::string("DBus Error: ") + Text(error_.name) + ": " + Text(error_.message));
    }

private:
    static const char* Text(const char* text) { return text != nullptr ? text : "unknown error"; }
    DBusError error_;
};

// libdbus ends the process on a name or string it finds malformed, so
// whatever we hand it is checked first and refused with an error.
void Check(dbus_bool_t (*validate)(const char*, DBusError*), const std::string& text)
{
    ErrorRecord error;
    if (text.find('\0') != std::string::npos) {
        dbus_set_error_const(error.get(), DBUS_ERROR_INVALID_ARGS, "Text holds a NUL byte");
        throw error.ToError();
    }
    if (!validate(text.c_str(), error.get()))
        throw error.ToError();
}

DBusBusType BusType(int bus)
{
    switch (bus) {
    case 0:
        return DBUS_BUS_SESSION;
    case 2:
        return DBUS_BUS_STARTER;
    default:
        return DBUS_BUS_SYSTEM;
    }
}

DBusConnection* ConnectToBus(int bus)
{
    ErrorRecord first;
    DBusConnection* connection = dbus_bus_get(BusType(bus), first.get());
    if (connection != nullptr)
        return connection;
    if (getuid() == geteuid())
        throw first.ToError();
    // A program that lowered its effective user may still need root to
    // reach the bus: one more try as root.
    SuperUser root;
    ErrorRecord second;
    connection = dbus_bus_get(BusType(bus), second.get());
    if (connection == nullptr)
        throw second.ToError();
    return connection;
}

// Where dbus_bus_get finds the bus, by the same rules: the environment only
// while the process runs as the user it was started as; the system bus's
// well-known address otherwise.
std::string BusAddress(int bus)
{
    const bool own_user = getuid() == geteuid() && getgid() == getegid();
    const char* name = nullptr;
    switch (BusType(bus)) {
    case DBUS_BUS_SESSION:
        name = "DBUS_SESSION_BUS_ADDRESS";
        break;
    case DBUS_BUS_STARTER:
        name = "DBUS_STARTER_ADDRESS";
        break;
    default:
        name = "DBUS_SYSTEM_BUS_ADDRESS";
        break;
    }
    const char* address = own_user ? std::getenv(name) : nullptr;
    if (address != nullptr && *address != '\0')
        return address;
    return BusType(bus) == DBUS_BUS_SYSTEM ? "unix:path=/var/run/dbus/system_bus_socket" : "";
}

// The socket file of the first of the address's entries, when it is one.
std::string SocketPathOf(const std::string& address)
{
    DBusAddressEntry** entries = nullptr;
    int count = 0;
    ErrorRecord error;
    if (!dbus_parse_address(address.c_str(), &entries, &count, error.get()))
        return "";
    std::string path;
    if (count > 0 && std::strcmp(dbus_address_entry_get_method(entries[0]), "unix") == 0) {
        const char* value = dbus_address_entry_get_value(entries[0], "path");
        if (value != nullptr)
            path = value;
    }
    dbus_address_entries_free(entries);
    return path;
}

// Which socket file is at a path: a bus that starts again makes a new one.
struct SocketFile {
    bool there = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed = {0, 0};

    bool operator==(const SocketFile& other) const
    {
        return there == other.there && device == other.device && inode == other.inode &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
    bool operator!=(const SocketFile& other) const { return !(*this == other); }

    static SocketFile At(const std::string& path)
    {
        SocketFile file;
        struct stat info;
        if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
            return file;
        file.there = true;
        file.device = info.st_dev;
        file.inode = info.st_ino;
        file.changed = info.st_ctim;
        return file;
    }
};

// A call of the bus's own interface, with a string argument unless it is
// null.
DBusMessage* BusCall(const char* method, const char* argument)
{
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (call != nullptr && argument != nullptr &&
        !dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    if (call == nullptr)
        throw _DBusBase::Error("DBusEventWatcher: out of memory");
    return call;
}

// Set when the object holding it is destroyed, so that a handler can tell
// whether the libdbus call it made deleted its own object.
class DeletionFlag {
public:
    ~DeletionFlag()
    {
        if (target_ != nullptr)
            *target_ = true;
    }
    void Watch(bool* target) { target_ = target; }

private:
    bool* target_ = nullptr;
};

std::vector<boost::any> ReadArguments(DBusMessage* message)
{
    std::vector<boost::any> arguments;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter))
        return arguments;
    do {
        switch (dbus_message_iter_get_arg_type(&iter)) {
        case DBUS_TYPE_INT32: {
            dbus_int32_t value;
            dbus_message_iter_get_basic(&iter, &value);
            arguments.push_back(static_cast<int>(value));
            break;
        }
        case DBUS_TYPE_STRING: {
            const char* value;
            dbus_message_iter_get_basic(&iter, &value);
            arguments.push_back(std::string(value));
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            dbus_bool_t value;
            dbus_message_iter_get_basic(&iter, &value);
            arguments.push_back(value != 0);
            break;
        }
        default:
            break;
        }
    } while (dbus_message_iter_next(&iter));
    return arguments;
}

// Root for the calling thread alone, for a connection that the bus takes
// only from root. glibc's seteuid changes every thread of the process, so the
// loop would run as root meanwhile (files made, rights checked); the system
// call itself changes only the caller's credentials, which the kernel and
// libdbus's greeting take when the connection is opened.
class ThreadRoot {
public:
    explicit ThreadRoot(bool wanted) : saved_euid_(geteuid()), raised_(false)
    {
        if (!wanted)
            return;
        if (SetEffectiveUser(0) != 0) {
            const int error_number = errno;
            throw std::runtime_error(std::string("Unable to gain super user priviledges: ") +
                                     std::strerror(error_number));
        }
        raised_ = true;
    }
    ~ThreadRoot()
    {
        if (!raised_ || SetEffectiveUser(saved_euid_) == 0)
            return;
        std::fprintf(stderr, "DBusEventWatcher: Unable to restore effective user %u: %s\n",
                     static_cast<unsigned>(saved_euid_), std::strerror(errno));
        std::abort();
    }
    ThreadRoot(const ThreadRoot&) = delete;
    ThreadRoot& operator=(const ThreadRoot&) = delete;

private:
    static long SetEffectiveUser(uid_t user)
    {
        const uid_t unchanged = static_cast<uid_t>(-1);
#ifdef SYS_setresuid32
        return syscall(SYS_setresuid32, unchanged, user, unchanged);
#else
        return syscall(SYS_setresuid, unchanged, user, unchanged);
#endif
    }

    uid_t saved_euid_;
    bool raised_;
};

// A connection of the watcher's own, opened on a thread of its own: connect()
// to a hung bus whose queue of connections is full waits in the kernel for as
// long as the bus hangs. The thread signals `ready` when it is done; a
// watcher gone meanwhile leaves it to close what it opened.
class Opening {
public:
    explicit Opening(bool as_root) : as_root(as_root), ready(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (ready < 0)
            throw _DBusBase::Error(std::string("DBusEventWatcher: eventfd: ") + std::strerror(errno));
    }
    ~Opening()
    {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        close(ready);
    }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    // The thread takes no signal, so that each reaches the loop's poll(),
    // and has a small stack: a real-time daemon locks all its memory, a
    // thread's stack with it.
    static void Start(const std::shared_ptr<Opening>& opening, const std::string& address)
    {
        PrepareDBusForThreads();
        auto task = std::make_unique<Task>(Task{opening, address});
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kStackBytes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, Main, task.get());
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
        if (error != 0)
            throw _DBusBase::Error(std::string("DBusEventWatcher: unable to start a thread: ") + std::strerror(error));
        task.release();
    }

    // The result once `ready` was signalled: the connection (the caller's
    // now), or none and the error.
    DBusConnection* Take(std::string& error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DBusConnection* taken = connection_;
        connection_ = nullptr;
        error = error_;
        return taken;
    }

    // The watcher is gone: nobody takes the result.
    void Abandon()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }

    const bool as_root;
    const int ready;

private:
    static constexpr size_t kStackBytes = 256 * 1024;

    struct Task {
        std::shared_ptr<Opening> opening;
        std::string address;
    };

    static void* Main(void* data)
    {
        const std::unique_ptr<Task> task(static_cast<Task*>(data));
        task->opening->Run(task->address);
        return nullptr;
    }

    void Run(const std::string& address)
    {
        DBusConnection* opened = nullptr;
        std::string error;
        try {
            ThreadRoot root(as_root);
            ErrorRecord record;
            opened = dbus_connection_open_private(address.c_str(), record.get());
            if (opened == nullptr)
                error = record.ToError().what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (opened != nullptr)
            dbus_connection_set_exit_on_disconnect(opened, FALSE);
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = opened;
        error_ = error;
        if (!abandoned_) {
            const uint64_t one = 1;
            if (write(ready, &one, sizeof one) < 0) {
                // Only a counter at its limit refuses, and this is its one write.
            }
        }
    }

    std::mutex mutex_;
    bool abandoned_ = false;
    DBusConnection* connection_ = nullptr;
    std::string error_;
};

// What an AddMatch asked outside a try waits for.
struct MatchCall {
    _DBusEventWatcherImpl* watcher;
    std::string rule;
};

} // namespace

// ---------------------------------------------------------------------------

_DBusBase::_DBusBase(int bus) : bus_(bus), connection_(nullptr), private_(false)
{
    Connect();
    address_ = BusAddress(bus);
}

_DBusBase::_DBusBase(int bus, Later) : bus_(bus), address_(BusAddress(bus)), connection_(nullptr), private_(false)
{
}

_DBusBase::~_DBusBase()
{
    if (connection_ == nullptr)
        return;
    FlushBriefly();
    Release();
}

// A bus that has not let the connection in yet takes nothing, and one that
// does not read may never take the rest: neither holds up the program's end.
void _DBusBase::FlushBriefly()
{
    if (!dbus_connection_get_is_connected(connection_) || !dbus_connection_get_is_authenticated(connection_))
        return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLastFlushMs);
    while (dbus_connection_has_messages_to_send(connection_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !dbus_connection_read_write(connection_, static_cast<int>(left)))
            return;
    }
}

std::string _DBusBase::BusName() const
{
    switch (BusType(bus_)) {
    case DBUS_BUS_SESSION:
        return "session bus";
    case DBUS_BUS_STARTER:
        return "starter bus";
    default:
        return "system bus";
    }
}

void _DBusBase::Connect()
{
    DBusConnection* connection = ConnectToBus(bus_);
    // libdbus hands out its shared connection until it has seen that one's
    // end; a closed one is no connection.
    if (!dbus_connection_get_is_connected(connection)) {
        dbus_connection_unref(connection);
        throw Error("DBus Error: the " + BusName() + " connection is still closing");
    }
    connection_ = connection;
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
}

void _DBusBase::Adopt(DBusConnection* connection)
{
    connection_ = connection;
    private_ = true;
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
}

std::string _DBusBase::SocketPath() const
{
    return SocketPathOf(address_);
}

void _DBusBase::Release()
{
    if (connection_ != nullptr) {
        // libdbus keeps a shared connection for others; one of our own must
        // be closed, or its socket would stay open and unread.
        if (private_)
            dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    connection_ = nullptr;
    private_ = false;
}

DBusBase::~DBusBase()
{
    delete impl_;
}

std::string DBusBase::GetUniqueName()
{
    if (impl_->GetConnection() == nullptr)
        return "";
    const char* name = dbus_bus_get_unique_name(impl_->GetConnection());
    return name != nullptr ? name : "";
}

void DBusBase::RequestName(const std::string& name)
{
    Check(dbus_validate_bus_name, name);
    if (impl_->GetConnection() == nullptr)
        throw _DBusBase::Error("DBus Error: not connected to the " + impl_->BusName());
    ErrorRecord error;
    int result = dbus_bus_request_name(impl_->GetConnection(), name.c_str(),
                                       DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    if (result == -1)
        throw error.ToError();
}

// ---------------------------------------------------------------------------

class _DBusEventWatcherImpl : public _DBusBase, public PollIdleHandler {
public:
    struct _DBusSignalListener {
        DBusEventWatcher::SignalListener* listener;
        std::string path;
        std::string interface;
        _DBusEventWatcherImpl* watcher;
    };

    explicit _DBusEventWatcherImpl(int bus);
    ~_DBusEventWatcherImpl() override;

    bool HandleIdle() override;

    void AddMatch(const std::string& rule);
    void AddSignalListener(DBusEventWatcher::SignalListener* listener, const std::string& path,
                           const std::string& interface);
    void RemoveSignalListener(DBusEventWatcher::SignalListener* listener);

private:
    class _DBusWatcherItem;
    class _DBusTimeoutItem;
    class _DBusTimer;
    class _DBusReadyItem;

    // Joined to the bus with paths and rules, not waiting for answers.
    bool IsConnected() const { return GetConnection() != nullptr && !connecting_; }
    void Attach();
    void Detach();
    void Match(const std::string& rule);
    void RegisterPath(_DBusSignalListener& record);
    void UnregisterPaths(size_t records);
    void Lose();
    void TryToConnect();
    void Reconnect(bool as_root);
    void StartOpening(bool as_root);
    void TakeOpened();
    void BeginTry(DBusConnection* connection);
    void FailTry(const std::string& why);
    void Ask(const char* method, const char* argument);
    void EndTry();
    void LookForBus();
    void TellConnectedAgain();
    void DropCalls();
    void DropMatches();
    void Abandon();
    void WakeIdle();
    DBusHandlerResult Deliver(DBusMessage* message, const _DBusSignalListener& record);

    static dbus_bool_t AddWatch(DBusWatch* watch, void* data);
    static void RemoveWatch(DBusWatch* watch, void* data);
    static void ToggleWatch(DBusWatch* watch, void* data);
    static dbus_bool_t AddTimeout(DBusTimeout* timeout, void* data);
    static void RemoveTimeout(DBusTimeout* timeout, void* data);
    static void ToggleTimeout(DBusTimeout* timeout, void* data);
    static void DispatchStatusChanged(DBusConnection* connection, DBusDispatchStatus status, void* data);
    static void Answered(DBusPendingCall* call, void* data);
    static void MatchAnswered(DBusPendingCall* call, void* data);
    static DBusHandlerResult HandleMessage(DBusConnection* connection, DBusMessage* message, void* data);
    static void Unregistered(DBusConnection* connection, void* data);

    std::list<boost::shared_ptr<_DBusSignalListener>> listeners_;
    bool dispatch_pending_;

    // libdbus keeps a read and a write watch on one socket; the loop gives a
    // descriptor's readiness to one item only, so each socket has one item.
    std::vector<std::unique_ptr<_DBusWatcherItem>> watch_items_;
    bool in_dispatch_;
    std::exception_ptr listener_error_;
    DeletionFlag deletion_;

    std::vector<std::string> rules_;
    Recovery recovery_;

    // A try to connect again: the calls whose answers it waits for (the
    // first the Hello), the first error answered, and the time it is given;
    // whether it is the one made as root.
    bool connecting_;
    std::vector<DBusPendingCall*> calls_;
    size_t answered_;
    std::string try_error_;
    // Ends the try outside libdbus's callbacks, which must not close their
    // own connection: once every answer is in, at the first error, or when
    // the time given is up.
    std::unique_ptr<_DBusTimer> try_timer_;
    bool try_as_root_;
    std::string hello_name_;   // the name the bus gave the try's connection

    // A connection being opened, the item that waits for it, and one opened
    // after its try had been given up on, for the next try.
    std::shared_ptr<Opening> opening_;
    std::unique_ptr<_DBusReadyItem> ready_item_;
    DBusConnection* opened_;

    // AddMatch calls made while connected, whose answers are not waited for.
    std::vector<DBusPendingCall*> match_calls_;

    // While the bus is away: its socket file, and the one it had when it was
    // last connected to, or tried.
    std::string socket_path_;
    SocketFile tried_socket_;
    std::unique_ptr<_DBusTimer> look_timer_;

    static dbus_int32_t data_slot_;
    // The bus types that have a watcher (session, system, starter).
    static bool watched_[3];
};

dbus_int32_t _DBusEventWatcherImpl::data_slot_ = -1;
bool _DBusEventWatcherImpl::watched_[3] = {false, false, false};

// The watches of one socket: polled for what the enabled ones want, and not
// polled at all while every one of them is disabled.
class _DBusEventWatcherImpl::_DBusWatcherItem : public PollItem {
public:
    explicit _DBusWatcherItem(int fd) : PollItem(0, true), fd_(fd) {}

    int GetFd() override { return GetEvents() != 0 ? fd_ : -1; }
    int Socket() const { return fd_; }
    // Each handler returns right after libdbus ran: it may have removed the
    // watches and so deleted this item.
    void HandleRead() override { Handle(DBUS_WATCH_READABLE, DBUS_WATCH_READABLE); }
    void HandleWrite() override { Handle(DBUS_WATCH_WRITABLE, DBUS_WATCH_WRITABLE); }
    void HandleError() override { Handle(0, DBUS_WATCH_ERROR); }
    void HandleHangUp() override { Handle(0, DBUS_WATCH_HANGUP); }
    const char* GetName() override { return "DBusWatcherItem"; }

    void Attach(DBusWatch* watch)
    {
        watches_.push_back(watch);
        dbus_watch_set_data(watch, this, nullptr);
        Update();
    }
    // Answers whether watches remain.
    bool Detach(DBusWatch* watch)
    {
        watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
        dbus_watch_set_data(watch, nullptr, nullptr);
        Update();
        return !watches_.empty();
    }
    void Update()
    {
        uint16_t events = 0;
        for (DBusWatch* watch : watches_) {
            if (!dbus_watch_get_enabled(watch))
                continue;
            unsigned int flags = dbus_watch_get_flags(watch);
            if (flags & DBUS_WATCH_READABLE)
                events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE)
                events |= POLLOUT;
        }
        SetEvents(events);
    }

private:
    void Handle(unsigned int wanted, unsigned int condition)
    {
        for (DBusWatch* watch : watches_) {
            if (dbus_watch_get_enabled(watch) && (dbus_watch_get_flags(watch) & wanted) == wanted) {
                dbus_watch_handle(watch, condition);
                return;
            }
        }
    }

    int fd_;
    std::vector<DBusWatch*> watches_;
};

class _DBusEventWatcherImpl::_DBusTimeoutItem : public PollTimer {
public:
    explicit _DBusTimeoutItem(DBusTimeout* timeout) : PollTimer(-1, true), timeout_(timeout) { Update(); }

    void Update() { Start(dbus_timeout_get_enabled(timeout_) ? dbus_timeout_get_interval(timeout_) : -1); }

    void HandleTimeout() override
    {
        bool deleted = false;
        deletion_.Watch(&deleted);
        dbus_timeout_handle(timeout_);
        if (deleted)
            return;
        deletion_.Watch(nullptr);
        // The period runs from the previous expiry, unless libdbus re-armed it.
        if (!IsArmed() && dbus_timeout_get_enabled(timeout_))
            Continue(dbus_timeout_get_interval(timeout_));
    }

private:
    DBusTimeout* timeout_;
    DeletionFlag deletion_;
};

// Waits for the connection being opened.
class _DBusEventWatcherImpl::_DBusReadyItem : public PollItem {
public:
    _DBusReadyItem(_DBusEventWatcherImpl& watcher, int fd) : PollItem(POLLIN, true), watcher_(watcher), fd_(fd) {}
    int GetFd() override { return fd_; }
    // Deletes this item.
    void HandleRead() override { watcher_.TakeOpened(); }
    const char* GetName() override { return "DBusReadyItem"; }

private:
    _DBusEventWatcherImpl& watcher_;
    int fd_;
};

// Runs one of the watcher's operations from the loop.
class _DBusEventWatcherImpl::_DBusTimer : public PollTimer {
public:
    _DBusTimer(_DBusEventWatcherImpl& watcher, void (_DBusEventWatcherImpl::*operation)())
        : PollTimer(-1, true), watcher_(watcher), operation_(operation)
    {
    }
    void HandleTimeout() override { (watcher_.*operation_)(); }

private:
    _DBusEventWatcherImpl& watcher_;
    void (_DBusEventWatcherImpl::*operation_)();
};

_DBusEventWatcherImpl::_DBusEventWatcherImpl(int bus)
    : _DBusBase(bus, Later()),
      PollIdleHandler(false),
      dispatch_pending_(false),
      in_dispatch_(false),
      recovery_("DBusEventWatcher: " + BusName(), [this] { TryToConnect(); }, "connecting again in",
                "connected again"),
      connecting_(false),
      answered_(0),
      try_timer_(std::make_unique<_DBusTimer>(*this, &_DBusEventWatcherImpl::EndTry)),
      try_as_root_(false),
      opened_(nullptr),
      socket_path_(SocketPath()),
      tried_socket_(SocketFile::At(socket_path_)),
      look_timer_(std::make_unique<_DBusTimer>(*this, &_DBusEventWatcherImpl::LookForBus))
{
    // Two watchers would each hear the bus for the one program.
    if (watched_[BusType(bus)])
        throw Error("DBusEventWatcher: this bus already has a watcher");
    if (Address().empty())
        throw Error("DBus Error: no address of the " + BusName());
    // The first try is made from the loop: a program's start-up may take
    // longer than the bus waits for a connection's greeting, which only the
    // loop answers.
    recovery_.Start(0);
    watched_[BusType(bus)] = true;
}

// Joins the connection to the loop.
void _DBusEventWatcherImpl::Attach()
{
    DBusConnection* connection = GetConnection();
    if (data_slot_ == -1 && !dbus_connection_allocate_data_slot(&data_slot_))
        throw Error("DBusEventWatcher: out of memory");
    if (!dbus_connection_set_data(connection, data_slot_, this, nullptr))
        throw Error("DBusEventWatcher: out of memory");
    if (!dbus_connection_set_watch_functions(connection, AddWatch, RemoveWatch, ToggleWatch, this, nullptr)
        || !dbus_connection_set_timeout_functions(connection, AddTimeout, RemoveTimeout, ToggleTimeout, this,
                                                  nullptr)) {
        Detach();
        throw Error("DBusEventWatcher: out of memory");
    }
    dbus_connection_set_dispatch_status_function(connection, DispatchStatusChanged, this, nullptr);
    dispatch_pending_ = dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS;
    if (dispatch_pending_)
        WakeIdle();
}

_DBusEventWatcherImpl::~_DBusEventWatcherImpl()
{
    watched_[BusType(BusIndex())] = false;
    // A connection still being opened is the thread's to close: the end
    // never waits for a bus.
    if (opening_)
        opening_->Abandon();
    ready_item_.reset();
    opening_.reset();
    if (opened_ != nullptr) {
        dbus_connection_close(opened_);
        dbus_connection_unref(opened_);
    }
    DropCalls();
    DropMatches();
    if (IsConnected())
        UnregisterPaths(listeners_.size());
    if (GetConnection() != nullptr)
        Detach();
    for (const auto& record : listeners_)
        record->listener->watcher_ = nullptr;
    listeners_.clear();
}

// libdbus may hold the connection beyond us (while it dispatches): take
// every function and item of ours off it, so it never calls into a deleted
// watcher.
void _DBusEventWatcherImpl::Detach()
{
    DBusConnection* connection = GetConnection();
    dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    watch_items_.clear();
    if (dbus_connection_get_data(connection, data_slot_) == this)
        dbus_connection_set_data(connection, data_slot_, nullptr, nullptr);
}

// The watcher is an idle handler only while messages wait for dispatch: a
// registered idle handler makes every turn after an event poll once more
// without waiting, which a loop serving many requests pays for each one.
bool _DBusEventWatcherImpl::HandleIdle()
{
    if (!dispatch_pending_) {
        PollIdleHandler::Unregister();
        return false;
    }
    bool deleted = false;
    deletion_.Watch(&deleted);
    in_dispatch_ = true;
    dbus_connection_dispatch(GetConnection());
    if (deleted)   // a listener deleted the watcher
        return false;
    deletion_.Watch(nullptr);
    in_dispatch_ = false;
    dispatch_pending_ = dbus_connection_get_dispatch_status(GetConnection()) == DBUS_DISPATCH_DATA_REMAINS;
    if (!dispatch_pending_) {
        PollIdleHandler::Unregister();
        // Its last message, that it was closed, has been dispatched.
        if (!dbus_connection_get_is_connected(GetConnection())) {
            if (connecting_)
                try_timer_->Start(0);
            else
                Lose();
        }
    }
    if (listener_error_) {
        // Raised here rather than through libdbus, which cannot unwind.
        std::exception_ptr error = listener_error_;
        listener_error_ = nullptr;
        if (dispatch_pending_)
            WakeIdle();
        std::rethrow_exception(error);
    }
    return dispatch_pending_;
}

// Messages can be queued outside the loop's handlers, by a blocking call made
// between two turns (RequestName), or by a read in a watch's handler; the loop would then
// block with the messages undelivered. A freshly registered idle handler is
// called at the next turn without waiting.
void _DBusEventWatcherImpl::WakeIdle()
{
    PollIdleHandler::Unregister();
    PollIdleHandler::Register();
}

void _DBusEventWatcherImpl::AddMatch(const std::string& rule)
{
    Check(dbus_validate_utf8, rule);
    // Without a bus, the rule is added when the watcher connects; while a
    // try waits for the bus's answers, it waits for this one too.
    if (IsConnected())
        Match(rule);
    else if (connecting_ && GetConnection() != nullptr)
        Ask("AddMatch", rule.c_str());
    rules_.push_back(rule);
}

// The bus's answer comes to MatchAnswered; a bus that does not answer holds
// nothing up.
void _DBusEventWatcherImpl::Match(const std::string& rule)
{
    DBusMessage* call = BusCall("AddMatch", rule.c_str());
    DBusPendingCall* pending = nullptr;
    const bool sent = dbus_connection_send_with_reply(GetConnection(), call, &pending, DBUS_TIMEOUT_INFINITE);
    dbus_message_unref(call);
    if (!sent)
        throw Error("DBusEventWatcher: out of memory");
    if (pending == nullptr)   // closed: the rule is added when it connects again
        return;
    auto* data = new MatchCall{this, rule};
    if (!dbus_pending_call_set_notify(pending, MatchAnswered, data,
                                      [](void* match) { delete static_cast<MatchCall*>(match); })) {
        delete data;
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        throw Error("DBusEventWatcher: out of memory");
    }
    match_calls_.push_back(pending);
}

// A rule the bus refused is told and dropped, so that it does not fail every
// try to connect again.
void _DBusEventWatcherImpl::MatchAnswered(DBusPendingCall* call, void* data)
{
    auto* match = static_cast<MatchCall*>(data);
    _DBusEventWatcherImpl* self = match->watcher;
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    // Closed meanwhile: libdbus answers for the bus, and the rule is added
    // when the watcher connects again.
    if (reply != nullptr && dbus_connection_get_is_connected(self->GetConnection())) {
        ErrorRecord error;
        if (dbus_set_error_from_message(error.get(), reply)) {
            std::cout << "DBusEventWatcher: " << self->BusName() << ": " << error.ToError().what() << std::endl;
            auto rule = std::find(self->rules_.begin(), self->rules_.end(), match->rule);
            if (rule != self->rules_.end())
                self->rules_.erase(rule);
        }
    }
    if (reply != nullptr)
        dbus_message_unref(reply);
    auto& calls = self->match_calls_;
    calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
    dbus_pending_call_unref(call);
}

void _DBusEventWatcherImpl::DropMatches()
{
    for (DBusPendingCall* call : match_calls_) {
        dbus_pending_call_cancel(call);
        dbus_pending_call_unref(call);
    }
    match_calls_.clear();
}

void _DBusEventWatcherImpl::AddSignalListener(DBusEventWatcher::SignalListener* listener, const std::string& path,
                                              const std::string& interface)
{
    Check(dbus_validate_path, path);
    if (!interface.empty())
        Check(dbus_validate_interface, interface);
    auto record = boost::make_shared<_DBusSignalListener>(_DBusSignalListener{listener, path, interface, this});
    // Without a bus, its path is registered when the watcher connects again.
    if (IsConnected())
        RegisterPath(*record);
    listeners_.push_back(record);
}

void _DBusEventWatcherImpl::RegisterPath(_DBusSignalListener& record)
{
    DBusObjectPathVTable vtable{};
    vtable.unregister_function = Unregistered;
    vtable.message_function = HandleMessage;
    ErrorRecord error;
    if (!dbus_connection_try_register_object_path(GetConnection(), record.path.c_str(), &vtable,
                                                  &record, error.get()))
        throw error.ToError();
}

// The paths of the first `records` listeners.
void _DBusEventWatcherImpl::UnregisterPaths(size_t records)
{
    for (auto it = listeners_.begin(); records > 0 && it != listeners_.end(); ++it, --records)
        dbus_connection_unregister_object_path(GetConnection(), (*it)->path.c_str());
}

void _DBusEventWatcherImpl::RemoveSignalListener(DBusEventWatcher::SignalListener* listener)
{
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if ((*it)->listener == listener) {
            if (IsConnected())
                dbus_connection_unregister_object_path(GetConnection(), (*it)->path.c_str());
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

// The bus closed the connection (it stopped or restarted): it never comes
// back, and libdbus makes a new one only once this one is let go.
void _DBusEventWatcherImpl::Lose()
{
    DropMatches();
    UnregisterPaths(listeners_.size());
    Detach();
    Release();
    dispatch_pending_ = false;
    PollIdleHandler::Unregister();
    recovery_.Lost("disconnected");
    if (!socket_path_.empty())
        look_timer_->Start(DBusEventWatcher::kBusLookMs);
}

// A socket file other than the one last tried is a bus started again: a try
// due later is made now. One stat() a second while the bus is away.
void _DBusEventWatcherImpl::LookForBus()
{
    if (IsConnected())
        return;
    if (!connecting_ && SocketFile::At(socket_path_) != tried_socket_)
        recovery_.TryNow();
    look_timer_->Continue(DBusEventWatcher::kBusLookMs);
}

// A try refused in a process whose effective user was lowered is made once
// more as root (EndTry).
void _DBusEventWatcherImpl::TryToConnect()
{
    Reconnect(false);
}

// A try: a new connection of our own, opened on a thread, then asked to
// register with the bus and to add every rule; the try ends in EndTry, once
// the bus has answered or the time given is up. A connection opened earlier
// and not yet taken is the one the try waits for.
void _DBusEventWatcherImpl::Reconnect(bool as_root)
{
    tried_socket_ = SocketFile::At(socket_path_);
    try_as_root_ = as_root;
    connecting_ = true;
    answered_ = 0;
    try_error_.clear();
    hello_name_.clear();
    try_timer_->Start(DBusEventWatcher::kAnswerTimeoutMs);
    recovery_.Pending();
    if (opened_ != nullptr) {
        DBusConnection* connection = opened_;
        opened_ = nullptr;
        BeginTry(connection);
    } else if (!opening_) {
        StartOpening(as_root);
    }
}

// A connection made as root stays root's with the bus: the kernel and
// libdbus's greeting take the user as it is when the connection is opened.
// The try fails when no thread can be started.
void _DBusEventWatcherImpl::StartOpening(bool as_root)
{
    try {
        auto opening = std::make_shared<Opening>(as_root);
        auto item = std::make_unique<_DBusReadyItem>(*this, opening->ready);
        Opening::Start(opening, Address());
        opening_ = std::move(opening);
        ready_item_ = std::move(item);
    } catch (const std::exception& e) {
        FailTry(e.what());
    }
}

void _DBusEventWatcherImpl::TakeOpened()
{
    std::shared_ptr<Opening> opening = std::move(opening_);
    ready_item_.reset();
    std::string error;
    DBusConnection* connection = opening->Take(error);
    const bool as_root = opening->as_root;
    opening.reset();
    if (!connecting_) {
        // Its try was given up on: the bus let it in late, so it runs again,
        // and the next try is made at once on it.
        if (connection != nullptr) {
            opened_ = connection;
            recovery_.TryNow();
        }
        return;
    }
    if (try_as_root_ && !as_root) {
        // Opened before the try as root was asked for.
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        StartOpening(true);
        return;
    }
    if (connection == nullptr) {
        FailTry(error);
        return;
    }
    BeginTry(connection);
}

// Ends the try from the loop, as EndTry closes what it opened.
void _DBusEventWatcherImpl::FailTry(const std::string& why)
{
    try_error_ = why;
    try_timer_->Start(0);
}

// The answers are waited for from a time of their own.
void _DBusEventWatcherImpl::BeginTry(DBusConnection* connection)
{
    Adopt(connection);
    try {
        Attach();
        Ask("Hello", nullptr);
        for (const std::string& rule : rules_)
            Ask("AddMatch", rule.c_str());
    } catch (const std::exception& e) {
        FailTry(e.what());
        return;
    }
    try_timer_->Start(DBusEventWatcher::kAnswerTimeoutMs);
}

void _DBusEventWatcherImpl::Ask(const char* method, const char* argument)
{
    DBusMessage* call = BusCall(method, argument);
    DBusPendingCall* pending = nullptr;
    // The try's own timer is the one deadline of all its calls.
    const bool sent = dbus_connection_send_with_reply(GetConnection(), call, &pending, DBUS_TIMEOUT_INFINITE);
    dbus_message_unref(call);
    if (!sent)
        throw Error("DBusEventWatcher: out of memory");
    if (pending == nullptr)
        throw Error("DBus Error: the " + BusName() + " closed the connection");
    calls_.push_back(pending);
    if (!dbus_pending_call_set_notify(pending, Answered, this, nullptr))
        throw Error("DBusEventWatcher: out of memory");
}

// Called by libdbus, while it dispatches or when a call's time is up.
void _DBusEventWatcherImpl::Answered(DBusPendingCall* call, void* data)
{
    auto* self = static_cast<_DBusEventWatcherImpl*>(data);
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    if (reply == nullptr)
        return;
    ErrorRecord error;
    if (dbus_set_error_from_message(error.get(), reply)) {
        if (self->try_error_.empty())
            self->try_error_ = error.ToError().what();
    } else if (call == self->calls_.front()) {
        // Hello answers with the name the bus gave the connection.
        const char* name = nullptr;
        if (dbus_message_get_args(reply, error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
            self->hello_name_ = name;
    }
    dbus_message_unref(reply);
    if (++self->answered_ == self->calls_.size() || !self->try_error_.empty())
        self->try_timer_->Start(0);
}

void _DBusEventWatcherImpl::EndTry()
{
    if (!connecting_)
        return;
    std::string error = try_error_;
    if (error.empty() && GetConnection() != nullptr && !dbus_connection_get_is_connected(GetConnection()))
        error = "DBus Error: the " + BusName() + " closed the connection";
    if (error.empty() && (GetConnection() == nullptr || answered_ < calls_.size()))
        error = "DBus Error: the " + BusName() + " did not answer within " +
                std::to_string(DBusEventWatcher::kAnswerTimeoutMs / 1000) + " s";
    DropCalls();
    connecting_ = false;
    size_t registered = 0;
    if (error.empty()) {
        // Known as on the bus only once it is.
        if (!dbus_bus_set_unique_name(GetConnection(), hello_name_.c_str()))
            error = "DBusEventWatcher: out of memory";
    }
    if (error.empty()) {
        try {
            for (const auto& record : listeners_) {
                RegisterPath(*record);
                ++registered;
            }
        } catch (const std::exception& e) {
            UnregisterPaths(registered);
            error = e.what();
        }
    }
    if (!error.empty()) {
        Abandon();
        if (!try_as_root_ && getuid() != geteuid()) {
            try {
                Reconnect(true);
                return;
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        recovery_.Failed(error);
        if (!socket_path_.empty() && !look_timer_->IsArmed())
            look_timer_->Start(DBusEventWatcher::kBusLookMs);
        return;
    }
    look_timer_->Start(-1);
    // The first connection, made at the first try, is no return.
    if (recovery_.Delay() == 0)
        return;
    recovery_.Back();
    TellConnectedAgain();
}

// Each listener once, also one that several paths registered; a listener may
// remove itself or others, or delete the watcher, while it is told.
void _DBusEventWatcherImpl::TellConnectedAgain()
{
    std::vector<DBusEventWatcher::SignalListener*> told;
    for (const auto& record : listeners_) {
        if (std::find(told.begin(), told.end(), record->listener) == told.end())
            told.push_back(record->listener);
    }
    auto registered = [this](DBusEventWatcher::SignalListener* listener) {
        return std::any_of(listeners_.begin(), listeners_.end(),
                           [listener](const boost::shared_ptr<_DBusSignalListener>& r) { return r->listener == listener; });
    };
    bool deleted = false;
    deletion_.Watch(&deleted);
    std::exception_ptr error;
    for (DBusEventWatcher::SignalListener* listener : told) {
        if (!registered(listener))
            continue;
        try {
            listener->ConnectedAgain();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
        if (deleted)
            break;
    }
    if (!deleted)
        deletion_.Watch(nullptr);
    if (error)
        std::rethrow_exception(error);
}

void _DBusEventWatcherImpl::DropCalls()
{
    for (DBusPendingCall* call : calls_) {
        dbus_pending_call_cancel(call);
        dbus_pending_call_unref(call);
    }
    calls_.clear();
    answered_ = 0;
    try_timer_->Start(-1);
}

// Nothing of a failed try stays: no call, no item in the loop, no socket.
void _DBusEventWatcherImpl::Abandon()
{
    DropCalls();
    connecting_ = false;
    if (GetConnection() == nullptr)
        return;
    Detach();
    Release();
    dispatch_pending_ = false;
    PollIdleHandler::Unregister();
}

DBusHandlerResult _DBusEventWatcherImpl::Deliver(DBusMessage* message, const _DBusSignalListener& record)
{
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (!record.interface.empty() && !dbus_message_has_interface(message, record.interface.c_str()))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Copied: the listener may remove itself, and so the record, in the call.
    const std::string path = record.path;
    DBusEventWatcher::SignalListener* listener = record.listener;
    try {
        listener->GotSignal(path, ReadArguments(message));
    } catch (...) {
        if (!listener_error_)
            listener_error_ = std::current_exception();
    }
    // Other handlers of the connection may want the message as well.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

dbus_bool_t _DBusEventWatcherImpl::AddWatch(DBusWatch* watch, void* data)
{
    auto* self = static_cast<_DBusEventWatcherImpl*>(data);
    int fd = dbus_watch_get_unix_fd(watch);
    try {
        auto found = std::find_if(self->watch_items_.begin(), self->watch_items_.end(),
                                  [fd](const std::unique_ptr<_DBusWatcherItem>& item) { return item->Socket() == fd; });
        _DBusWatcherItem* item;
        if (found != self->watch_items_.end()) {
            item = found->get();
        } else {
            self->watch_items_.push_back(std::make_unique<_DBusWatcherItem>(fd));
            item = self->watch_items_.back().get();
        }
        item->Attach(watch);
    } catch (const std::exception&) {
        return FALSE;   // libdbus treats it as out of memory
    }
    return TRUE;
}

void _DBusEventWatcherImpl::RemoveWatch(DBusWatch* watch, void* data)
{
    auto* self = static_cast<_DBusEventWatcherImpl*>(data);
    auto* item = static_cast<_DBusWatcherItem*>(dbus_watch_get_data(watch));
    if (item == nullptr || item->Detach(watch))
        return;
    auto& items = self->watch_items_;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [item](const std::unique_ptr<_DBusWatcherItem>& entry) { return entry.get() == item; }),
                items.end());
}

void _DBusEventWatcherImpl::ToggleWatch(DBusWatch* watch, void*)
{
    auto* item = static_cast<_DBusWatcherItem*>(dbus_watch_get_data(watch));
    if (item != nullptr)
        item->Update();
}

dbus_bool_t _DBusEventWatcherImpl::AddTimeout(DBusTimeout* timeout, void*)
{
    try {
        dbus_timeout_set_data(timeout, new _DBusTimeoutItem(timeout), nullptr);
    } catch (const std::exception&) {
        return FALSE;
    }
    return TRUE;
}

void _DBusEventWatcherImpl::RemoveTimeout(DBusTimeout* timeout, void*)
{
    delete static_cast<_DBusTimeoutItem*>(dbus_timeout_get_data(timeout));
    dbus_timeout_set_data(timeout, nullptr, nullptr);
}

void _DBusEventWatcherImpl::ToggleTimeout(DBusTimeout* timeout, void*)
{
    auto* item = static_cast<_DBusTimeoutItem*>(dbus_timeout_get_data(timeout));
    if (item != nullptr)
        item->Update();
}

void _DBusEventWatcherImpl::DispatchStatusChanged(DBusConnection* connection, DBusDispatchStatus status, void*)
{
    auto* self = static_cast<_DBusEventWatcherImpl*>(dbus_connection_get_data(connection, data_slot_));
    if (self == nullptr)
        return;
    bool pending = status == DBUS_DISPATCH_DATA_REMAINS;
    if (pending && !self->dispatch_pending_ && !self->in_dispatch_)
        self->WakeIdle();
    self->dispatch_pending_ = pending;
}

DBusHandlerResult _DBusEventWatcherImpl::HandleMessage(DBusConnection*, DBusMessage* message, void* data)
{
    auto* record = static_cast<_DBusSignalListener*>(data);
    return record->watcher->Deliver(message, *record);
}

void _DBusEventWatcherImpl::Unregistered(DBusConnection*, void*)
{
    // The records belong to the listener list, which drops them itself.
}

// ---------------------------------------------------------------------------

DBusEventWatcher::SignalListener::~SignalListener()
{
    if (watcher_ != nullptr)
        watcher_->RemoveSignalListener(this);
}

DBusEventWatcher::DBusEventWatcher(int bus) : DBusBase(new _DBusEventWatcherImpl(bus))
{
}

DBusEventWatcher::~DBusEventWatcher()
{
    delete impl_;
    impl_ = nullptr;
}

_DBusEventWatcherImpl* DBusEventWatcher::Impl() const
{
    return static_cast<_DBusEventWatcherImpl*>(impl_);
}

void DBusEventWatcher::AddMatch(const std::string& rule)
{
    Impl()->AddMatch(rule);
}

void DBusEventWatcher::AddSignalListener(SignalListener* listener, const std::string& path,
                                         const std::string& interface)
{
    if (listener == nullptr)
        return;
    // Its destructor detaches it from one watcher only.
    if (listener->watcher_ != nullptr && listener->watcher_ != this)
        throw _DBusBase::Error("DBusEventWatcher: the listener belongs to another watcher");
    listener->watcher_ = this;
    Impl()->AddSignalListener(listener, path, interface);
}

void DBusEventWatcher::RemoveSignalListener(SignalListener* listener)
{
    if (listener == nullptr)
        return;
    Impl()->RemoveSignalListener(listener);
    if (listener->watcher_ == this)
        listener->watcher_ = nullptr;
}

// ---------------------------------------------------------------------------

void PrepareDBusForThreads()
{
    dbus_threads_init_default();
}

bool DBusBusIsStalled(int bus, int timeout_ms)
{
    const std::string path = SocketPathOf(BusAddress(bus));
    struct sockaddr_un address = {};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool stalled = false;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) {
        // A bus answers an empty AUTH with the mechanisms it offers.
        static const char kGreeting[] = {'\0', 'A', 'U', 'T', 'H', '\r', '\n'};
        if (send(fd, kGreeting, sizeof kGreeting, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kGreeting)) {
            struct pollfd answer = {fd, POLLIN, 0};
            // A signal (a stop asked for) ends the wait as if no answer came.
            stalled = poll(&answer, 1, timeout_ms) <= 0;
        }
    } else {
        // Its queue of connections not taken is full.
        stalled = errno == EAGAIN;
    }
    close(fd);
    return stalled;
}

// ---------------------------------------------------------------------------

class _DBusEventSignallerImpl : public _DBusBase {
public:
    explicit _DBusEventSignallerImpl(int bus) : _DBusBase(bus) {}
};

DBusEventSignaller::DBusEventSignaller(int bus) : DBusBase(new _DBusEventSignallerImpl(bus))
{
}

DBusEventSignaller::~DBusEventSignaller()
{
    delete impl_;
    impl_ = nullptr;
}

void DBusEventSignaller::Send(const std::string& path, const std::string& interface, const std::string& member,
                              const std::vector<std::string>& arguments)
{
    Check(dbus_validate_path, path);
    Check(dbus_validate_interface, interface);
    Check(dbus_validate_member, member);
    for (const std::string& argument : arguments)
        Check(dbus_validate_utf8, argument);
    DBusMessage* message = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    if (message == nullptr)
        throw std::runtime_error("Couldn't allocate D-Bus message");
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const std::string& argument : arguments) {
        const char* text = argument.c_str();
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text);
    }
    dbus_connection_send(impl_->GetConnection(), message, nullptr);
    dbus_message_unref(message);
}
