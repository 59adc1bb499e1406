// D-Bus signals inside the poll loop: a watcher that delivers signals sent to
// registered object paths, and a signaller that sends signals of its own.
// libdbus stays behind the implementation classes; this header needs none of
// its headers.
#ifndef COMMON_DBUSEVENT_H
#define COMMON_DBUSEVENT_H

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/any.hpp>

struct DBusConnection;

// One connection to a bus: 0 the session bus, 1 the system bus, 2 the starter
// bus, any other index the system bus. libdbus hands out one shared
// connection per bus and process; the watcher opens one of its own.
class _DBusBase {
public:
    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& text) : std::runtime_error(text) {}
    };

    // Throws Error, or std::runtime_error when a lowered effective user
    // cannot be raised for the one retry as root.
    explicit _DBusBase(int bus);
    // Without a connection yet: the owner opens one later (Adopt).
    struct Later {};
    _DBusBase(int bus, Later);
    virtual ~_DBusBase();

    // None while the bus is lost.
    DBusConnection* GetConnection() const { return connection_; }
    // "system bus", "session bus" or "starter bus", for reports.
    std::string BusName() const;

    // At the end, what is queued is given this long to go out: a bus that
    // does not read (stopped) must not hold up the program's end.
    static constexpr int kLastFlushMs = 200;

    _DBusBase(const _DBusBase&) = delete;
    _DBusBase& operator=(const _DBusBase&) = delete;

protected:
    int BusIndex() const { return bus_; }
    // Where the bus was found at the start: the address to open a
    // connection of this object's own to.
    const std::string& Address() const { return address_; }
    // After Release: takes a connection of this object's own, opened on the
    // address and not yet registered with the bus (no Hello sent).
    void Adopt(DBusConnection* connection);
    // Lets go of the connection; one of its own is closed.
    void Release();
    // The socket file of the bus's address, when it has one; else empty.
    std::string SocketPath() const;

private:
    void Connect();
    void FlushBriefly();

    int bus_;
    std::string address_;   // where the bus was at the first connection
    DBusConnection* connection_;
    bool private_;
};

// The public handle; it owns its implementation.
class DBusBase {
public:
    virtual ~DBusBase();

    std::string GetUniqueName();
    // Replaces an existing owner and never queues; only a failed call throws.
    // Waits for the bus's answer, so no loop calls it.
    void RequestName(const std::string& name);

    DBusBase(const DBusBase&) = delete;
    DBusBase& operator=(const DBusBase&) = delete;

protected:
    explicit DBusBase(_DBusBase* impl) : impl_(impl) {}
    _DBusBase* impl_;
};

class _DBusEventWatcherImpl;

// Joins a bus connection to the process's PollProcessor. Keep one watcher per
// bus, built after the loop exists. Nothing the loop does waits on the bus: a
// connection of the watcher's own is opened on a thread of its own (connect()
// waits in the kernel while a hung bus's queue of connections is full), and
// the loop waits for the bus's answers to its greeting and match rules. So
// the watcher is on the bus only some time after it is built, once the loop
// ran (GetUniqueName is empty until then); rules and listeners added before
// are put in place then. When the first try fails, or the bus goes away (it
// restarts), the watcher says so, connects again on the back-off of a lost
// device (class Recovery), puts back its match rules and object paths and
// says so; a try that fails leaves nothing behind. A bus that listens on a
// socket file is looked for every second while it is away, so that it is
// taken back within about a second of its return, however long the back-off
// grew; a connection that a hung bus lets in late is taken at once. A try
// that the bus refuses in a process whose effective user was lowered is made
// once more as root.
class DBusEventWatcher : public DBusBase {
public:
    // How long the bus may take to let a try's connection in and answer it:
    // a try that has not been answered by then has failed.
    static constexpr int kAnswerTimeoutMs = 5000;
    // How often the bus's socket is looked at while the bus is away.
    static constexpr int kBusLookMs = 1000;

    class SignalListener {
    public:
        SignalListener() : watcher_(nullptr) {}
        // A copy is a new listener, registered nowhere.
        SignalListener(const SignalListener&) : watcher_(nullptr) {}
        SignalListener& operator=(const SignalListener&) { return *this; }
        // Detaches from the watcher, so a listener may go before its watcher.
        virtual ~SignalListener();

        // The path given at registration; the message's arguments of the
        // types int ('i'), std::string ('s') and bool ('b') in their order,
        // arguments of other types left out.
        virtual void GotSignal(const std::string& path, const std::vector<boost::any>& arguments) = 0;
        // The watcher is on the bus again after it lost it, or at last after
        // its first tries failed: signals sent meanwhile reached nobody, so
        // what they would have told is to be looked up afresh. Once per
        // listener and return, after the watcher's paths and rules are back.
        virtual void ConnectedAgain() {}

    private:
        friend class DBusEventWatcher;
        friend class _DBusEventWatcherImpl;
        DBusEventWatcher* watcher_;
    };

    explicit DBusEventWatcher(int bus);
    ~DBusEventWatcher() override;

    // Kept, and added again whenever the watcher connects again. The bus's
    // answer is not waited for: a rule it refuses is reported on standard
    // output and dropped.
    void AddMatch(const std::string& rule);

    // Delivers signals (never method calls) sent to `path`: only those on
    // `interface` unless it is empty, since match rules do not stop a signal
    // addressed to this connection. Who may send them is for the bus's
    // policy to say: the bus checks a sender as it sends, while a question
    // asked afterwards finds a one-shot sender gone. A listener belongs to
    // one watcher at a time.
    void AddSignalListener(SignalListener* listener, const std::string& path,
                           const std::string& interface = std::string());
    // Removes every registration of the listener.
    void RemoveSignalListener(SignalListener* listener);

private:
    _DBusEventWatcherImpl* Impl() const;
};

// Sends signals with string arguments.
class DBusEventSignaller : public DBusBase {
public:
    explicit DBusEventSignaller(int bus);
    ~DBusEventSignaller() override;

    // Names and arguments that D-Bus would refuse throw _DBusBase::Error;
    // queuing failures are not reported.
    void Send(const std::string& path, const std::string& interface, const std::string& member,
              const std::vector<std::string>& arguments);
};

// libdbus locks its shared state only once it is told that threads use it,
// and that telling must itself be over before a second thread reaches
// libdbus. A program whose threads use the bus, directly or through a
// library (the DNS-SD library reaches its daemon over the bus), calls this
// first thing, before any thread starts; later calls do nothing.
void PrepareDBusForThreads();

// True when the bus takes a connection but does not answer a greeting within
// timeout_ms (stopped, or hung): every blocking libdbus call made on it then
// waits without end, also one made by a library that reaches its daemon
// over the bus. A bus that cannot be reached is not stalled: calls to it fail
// at once. Only a bus on a socket file is looked at.
bool DBusBusIsStalled(int bus, int timeout_ms);

#endif
