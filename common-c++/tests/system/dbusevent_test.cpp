// D-Bus signals through the event loop, on the sandbox's private system bus.
// The cases share the bus and this process's one connection to it; each case
// builds its own watcher on that connection.
#include "dbusevent.h"
#include "pollprocessor.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <utility>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_util.h"
#include "../support/coutcapture.h"
#include "../support/helddbuspeer.h"
#include "../support/systembus.h"
#include "program.h"

// Every poll() of the loop passes here, so a case can see whether a turn
// blocked with the caller's time-out or did not wait at all.
namespace {
std::vector<int> g_poll_timeouts;
}
extern "C" int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    g_poll_timeouts.push_back(timeout);
    return __real_poll(fds, count, timeout);
}

namespace {

const int kSystemBus = 1;
const std::string kInterface = "com.nivar.event";
const std::string kDiskPath = "/com/nivar/event/Disk";
const std::string kMountPath = "/com/nivar/event/Mount";
const std::string kPeer = DBUS_PEER;

std::string Show(const boost::any& value)
{
    if (const auto* text = boost::any_cast<std::string>(&value))
        return "s:" + *text;
    if (const auto* number = boost::any_cast<int>(&value))
        return "i:" + std::to_string(*number);
    if (const auto* flag = boost::any_cast<bool>(&value))
        return *flag ? "b:true" : "b:false";
    return std::string("other:") + value.type().name();
}

struct Received {
    std::string path;
    std::vector<std::string> arguments;   // as Show() writes them
};

class Recorder : public DBusEventWatcher::SignalListener {
public:
    void GotSignal(const std::string& path, const std::vector<boost::any>& arguments) override
    {
        Received entry{path, {}};
        for (const boost::any& argument : arguments)
            entry.arguments.push_back(Show(argument));
        received.push_back(entry);
        if (on_signal)
            on_signal();
    }
    void ConnectedAgain() override { ++connected_again; }

    std::vector<Received> received;
    std::function<void()> on_signal;
    size_t connected_again = 0;
};

// Takes what arrives on a descriptor, counting the reads.
class PipeReader : public PollItem {
public:
    explicit PipeReader(int fd) : PollItem(POLLIN, true), fd_(fd) {}
    int GetFd() override { return fd_; }
    void HandleRead() override
    {
        char byte;
        if (read(fd_, &byte, 1) == 1)
            ++reads;
    }
    int reads = 0;

private:
    int fd_;
};

// Turns the loop until `done` holds or a generous limit passes.
bool TurnLoopUntil(const std::function<bool()>& done)
{
    harness::Deadline deadline(harness::kDefaultTimeout);
    while (!done() && !deadline.Expired())
        PollProcessor::Instance()->Poll(50);
    return done();
}

// One turn; answers the time-outs it handed to poll().
std::vector<int> Turn(int timeout_ms)
{
    g_poll_timeouts.clear();
    PollProcessor::Instance()->Poll(timeout_ms);
    return g_poll_timeouts;
}

// Turns the loop until a turn waits with the full time-out: nothing pending.
::testing::AssertionResult Settle()
{
    std::vector<int> timeouts;
    const harness::Deadline deadline(std::chrono::seconds(60));
    while (!deadline.Expired()) {
        timeouts = Turn(20);
        if (timeouts == std::vector<int>{20})
            return ::testing::AssertionSuccess();
    }
    std::string seen;
    for (int timeout : timeouts)
        seen += " " + std::to_string(timeout);
    return ::testing::AssertionFailure() << "the last turn's poll() time-outs:" << seen;
}

// This process's connection, for what the library does not offer: signals to
// one destination, method calls, the received-size limit.
class RawConnection {
public:
    RawConnection() : connection_(dbus_bus_get(DBUS_BUS_SYSTEM, nullptr)) {}
    ~RawConnection()
    {
        if (connection_ != nullptr)
            dbus_connection_unref(connection_);
    }
    DBusConnection* get() const { return connection_; }

    void Send(int type, const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& member, const std::string& argument)
    {
        DBusMessage* message = dbus_message_new(type);
        ASSERT_NE(message, nullptr);
        dbus_message_set_destination(message, destination.c_str());
        dbus_message_set_path(message, path.c_str());
        dbus_message_set_interface(message, interface.c_str());
        dbus_message_set_member(message, member.c_str());
        dbus_message_set_no_reply(message, TRUE);
        const char* text = argument.c_str();
        dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, message, nullptr);
        dbus_message_unref(message);
    }

private:
    DBusConnection* connection_;
};

// A watcher whose connection a case can reach, for what the library does
// not offer (the received-size limit).
class ReachableWatcher : public DBusEventWatcher {
public:
    ReachableWatcher() : DBusEventWatcher(1) {}
    DBusConnection* Connection() const { return impl_->GetConnection(); }
};

// A new watcher is on the bus once the loop has turned: its connection is
// opened on a thread and greeted from the loop.
std::unique_ptr<DBusEventWatcher> Watcher()
{
    auto watcher = std::make_unique<ReachableWatcher>();
    watcher->AddMatch("type='signal',interface='com.nivar.event',member='Disk'");
    watcher->AddMatch("type='signal',interface='com.nivar.event',member='Mount'");
    return watcher;
}

bool OnTheBus(DBusEventWatcher& watcher)
{
    return TurnLoopUntil([&] { return !watcher.GetUniqueName().empty(); });
}

harness::ProgramOptions WithoutShim()
{
    harness::ProgramOptions options;
    options.shim = harness::Shim::kOff;
    return options;
}

class HeldPeer : public HeldDBusPeer {
public:
    HeldPeer(std::vector<std::string> launcher, const std::string& member, const std::string& action)
        : HeldDBusPeer(kPeer, std::move(launcher), member, action)
    {
    }
};

class DBusEvent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::InSandbox()) << "run this test through sandbox/station-sandbox";
        watcher_ = Watcher();
        ASSERT_TRUE(OnTheBus(*watcher_));
    }

    std::unique_ptr<DBusEventWatcher> watcher_;
};

TEST_F(DBusEvent, SignalsReachTheListenerWithTheirArgumentsThroughTheLoop)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    watcher_->AddSignalListener(&recorder, kMountPath, kInterface);

    DBusEventSignaller signaller(kSystemBus);
    signaller.Send(kDiskPath, kInterface, "Disk", {"add", "sda"});
    signaller.Send(kMountPath, kInterface, "Mount", {"mount", "sda"});
    signaller.Send(kDiskPath, kInterface, "Disk", {});
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 3; }));
    EXPECT_EQ(recorder.received[0].path, kDiskPath);
    EXPECT_EQ(recorder.received[0].arguments, (std::vector<std::string>{"s:add", "s:sda"}));
    EXPECT_EQ(recorder.received[1].path, kMountPath);
    EXPECT_EQ(recorder.received[1].arguments, (std::vector<std::string>{"s:mount", "s:sda"}));
    EXPECT_TRUE(recorder.received[2].arguments.empty());

    // Only int, string and bool arguments are kept, in their order.
    std::string output;
    harness::ExitStatus status = harness::Run(
        "dbus-send", {"--system", "--type=signal", kDiskPath, kInterface + ".Disk", "string:add", "uint32:7",
                      "boolean:true", "int32:-5", "array:string:a,b", "double:1.5", "string:sda"},
        &output);
    ASSERT_TRUE(status.Success()) << status.ToString() << output;
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 4; }));
    EXPECT_EQ(recorder.received[3].path, kDiskPath);
    EXPECT_EQ(recorder.received[3].arguments, (std::vector<std::string>{"s:add", "b:true", "i:-5", "s:sda"}));
}

// Who may send the board's events is for the bus's policy to say, as the bus
// checks a sender when the signal is sent. Senders that leave at once, as
// hot-plug scripts do, are all heard and in their order; another user's
// signals never arrive. The watcher asks the bus nothing about senders and
// notes nothing.
TEST_F(DBusEvent, OneShotSendersAreAllHeardAndTheBusKeepsOtherUsersOut)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    CoutCapture printed;
    auto send = [](std::vector<std::string> launcher, const std::string& action) {
        launcher.insert(launcher.end(), {"dbus-send", "--system", "--type=signal", kDiskPath, kInterface + ".Disk",
                                         "string:" + action, "string:sda"});
        std::string output;
        const harness::ExitStatus status = harness::Run(
            launcher.front(), std::vector<std::string>(launcher.begin() + 1, launcher.end()), &output, WithoutShim());
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
    };
    for (int i = 0; i < 10; ++i)
        send({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "nobody " + std::to_string(i));
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back("s:root " + std::to_string(i));
        send({}, "root " + std::to_string(i));
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() >= sent.size(); }))
        << recorder.received.size() << " heard\n" << printed.str();
    ASSERT_TRUE(Settle());
    std::vector<std::string> heard;
    for (const Received& r : recorder.received)
        heard.push_back(r.arguments.empty() ? "" : r.arguments[0]);
    EXPECT_EQ(sent, heard);
    EXPECT_EQ("", printed.str());
}

TEST_F(DBusEvent, OtherInterfacesAndMethodCallsStayOut)
{
    RawConnection raw;
    ASSERT_NE(raw.get(), nullptr);
    const std::string self = watcher_->GetUniqueName();
    ASSERT_FALSE(self.empty());

    // Broadcasts: only the match rules decide, even for a listener that
    // takes any interface. One sender keeps its messages in order, so the
    // last one marks the end.
    {
        Recorder any_interface;
        watcher_->AddSignalListener(&any_interface, kDiskPath);
        DBusEventSignaller signaller(kSystemBus);
        signaller.Send(kDiskPath, "com.other.event", "Disk", {"other"});
        signaller.Send(kDiskPath, kInterface, "Probe", {"unmatched member"});
        signaller.Send(kDiskPath, kInterface, "Disk", {"end"});
        ASSERT_TRUE(TurnLoopUntil([&] { return !any_interface.received.empty(); }));
        ASSERT_TRUE(Settle());
        ASSERT_EQ(any_interface.received.size(), 1u);
        EXPECT_EQ(any_interface.received[0].arguments, std::vector<std::string>{"s:end"});
    }

    // Addressed to this connection, no match rule stands in the way: the
    // listener's interface does, and method calls are never signals.
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    raw.Send(DBUS_MESSAGE_TYPE_SIGNAL, self, kDiskPath, "com.other.event", "Disk", "other interface");
    raw.Send(DBUS_MESSAGE_TYPE_METHOD_CALL, self, kDiskPath, kInterface, "Disk", "method call");
    raw.Send(DBUS_MESSAGE_TYPE_SIGNAL, self, kDiskPath, kInterface, "Disk", "end");
    ASSERT_TRUE(TurnLoopUntil([&] { return !recorder.received.empty(); }));
    ASSERT_TRUE(Settle());
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0].arguments, std::vector<std::string>{"s:end"});
}

TEST_F(DBusEvent, ListenersComeAndGoInAnyOrder)
{
    DBusEventSignaller signaller(kSystemBus);

    // A destroyed listener leaves its paths free for the next one.
    auto first = std::make_unique<Recorder>();
    watcher_->AddSignalListener(first.get(), kDiskPath, kInterface);
    watcher_->AddSignalListener(first.get(), kMountPath, kInterface);
    try {
        Recorder second;
        watcher_->AddSignalListener(&second, kDiskPath, kInterface);
        ADD_FAILURE() << "a path took two listeners";
    } catch (const _DBusBase::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DBus Error: org.freedesktop.DBus.Error.ObjectPathInUse: ", 0), 0u)
            << e.what();
    }
    first.reset();
    Recorder second;
    watcher_->AddSignalListener(&second, kDiskPath, kInterface);
    watcher_->AddSignalListener(&second, kMountPath, kInterface);

    // A listener that removes itself while it is called gets nothing more;
    // one that throws sees its error leave the loop, and the loop goes on.
    second.on_signal = [&] { watcher_->RemoveSignalListener(&second); };
    signaller.Send(kDiskPath, kInterface, "Disk", {"one"});
    signaller.Send(kMountPath, kInterface, "Mount", {"two"});
    signaller.Send(kDiskPath, kInterface, "Disk", {"three"});
    ASSERT_TRUE(TurnLoopUntil([&] { return !second.received.empty(); }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(second.received.size(), 1u);

    Recorder thrower;
    thrower.on_signal = [] { throw std::runtime_error("listener failed"); };
    watcher_->AddSignalListener(&thrower, kDiskPath, kInterface);
    signaller.Send(kDiskPath, kInterface, "Disk", {"fails"});
    signaller.Send(kDiskPath, kInterface, "Disk", {"after"});
    std::vector<std::string> errors;
    harness::Deadline deadline(harness::kDefaultTimeout);
    while (errors.size() < 2 && !deadline.Expired()) {
        try {
            PollProcessor::Instance()->Poll(50);
        } catch (const std::runtime_error& e) {
            errors.push_back(e.what());
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"listener failed", "listener failed"}));
    EXPECT_EQ(thrower.received.size(), 2u);

    // The watcher may go first; its listeners are then detached, and their
    // destruction touches nothing.
    auto last = std::make_unique<Recorder>();
    watcher_->AddSignalListener(last.get(), kMountPath, kInterface);
    watcher_.reset();
    last.reset();

    // A new watcher works as the first did.
    watcher_ = Watcher();
    Recorder again;
    watcher_->AddSignalListener(&again, kMountPath, kInterface);
    ASSERT_TRUE(OnTheBus(*watcher_));
    signaller.Send(kMountPath, kInterface, "Mount", {"again"});
    ASSERT_TRUE(TurnLoopUntil([&] { return !again.received.empty(); }));
}

// Runs an action once from inside the loop, as a timer handler.
class OneShot : public PollTimer {
public:
    explicit OneShot(std::function<void()> action) : PollTimer(0, true), action_(std::move(action)) {}
    void HandleTimeout() override { action_(); }

private:
    std::function<void()> action_;
};

TEST_F(DBusEvent, WatchesComeAndGoWhileTheLoopRuns)
{
    DBusEventSignaller signaller(kSystemBus);
    Recorder recorder;

    // Destroyed and built again from a timer: libdbus removes the socket's
    // watches and adds them to the new watcher in the middle of a turn.
    bool replaced = false;
    OneShot replace([&] {
        watcher_.reset();
        watcher_ = Watcher();
        watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
        replaced = true;
    });
    ASSERT_TRUE(TurnLoopUntil([&] { return replaced; }));
    ASSERT_TRUE(OnTheBus(*watcher_));
    signaller.Send(kDiskPath, kInterface, "Disk", {"after replacing"});
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 1; }));

    // Destroyed by its own listener while it dispatches.
    recorder.on_signal = [&] { watcher_.reset(); };
    signaller.Send(kDiskPath, kInterface, "Disk", {"last"});
    ASSERT_TRUE(TurnLoopUntil([&] { return watcher_ == nullptr; }));
    ASSERT_TRUE(Settle());

    recorder.on_signal = nullptr;
    watcher_ = Watcher();
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    ASSERT_TRUE(OnTheBus(*watcher_));
    signaller.Send(kDiskPath, kInterface, "Disk", {"new watcher"});
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 3; }));
    EXPECT_EQ(recorder.received[2].arguments, std::vector<std::string>{"s:new watcher"});
}

TEST_F(DBusEvent, MisuseIsRefusedWithAnError)
{
    Recorder recorder;
    DBusEventSignaller signaller(kSystemBus);
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* error_start;
    } cases[] = {
        {"path", [&] { watcher_->AddSignalListener(&recorder, "no/slash"); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"interface", [&] { watcher_->AddSignalListener(&recorder, kDiskPath, "nodots"); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"signal path", [&] { signaller.Send("bad path", kInterface, "Disk", {}); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"signal member", [&] { signaller.Send(kDiskPath, kInterface, "Disk.Sub", {}); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"argument not UTF-8", [&] { signaller.Send(kDiskPath, kInterface, "Disk", {"\xff\xfe"}); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"argument with NUL", [&] { signaller.Send(kDiskPath, kInterface, "Disk", {std::string("a\0b", 3)}); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: Text holds a NUL byte"},
        {"bus name", [&] { signaller.RequestName("not a name"); },
         "DBus Error: org.freedesktop.DBus.Error.InvalidArgs: "},
        {"second watcher", [&] { DBusEventWatcher second(kSystemBus); },
         "DBusEventWatcher: this bus already has a watcher"},
    };
    for (const Case& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const _DBusBase::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << c.what << ": " << e.what();
        }
    }

    // A match rule is the bus's to judge, and the watcher does not wait for
    // its answer: one the bus refuses is told and dropped.
    {
        CoutCapture printed;
        watcher_->AddMatch("type='nonsense'");
        ASSERT_TRUE(TurnLoopUntil([&] { return !printed.str().empty(); }));
        EXPECT_EQ(0u, printed.str().find("DBusEventWatcher: system bus: DBus Error: "
                                         "org.freedesktop.DBus.Error.MatchRuleInvalid: "))
            << printed.str();
    }

    // The two operations no program calls.
    EXPECT_EQ(signaller.GetUniqueName().rfind(":", 0), 0u) << signaller.GetUniqueName();
    signaller.RequestName("com.nivar.test");
}

TEST_F(DBusEvent, ADisabledWatchIsNotPolledUntilItIsEnabledAgain)
{
    // With a tiny limit libdbus disables its read watch as soon as one message
    // waits for dispatch, and enables it once the queue is drained. Polling
    // the disabled watch would find the socket readable on every turn, and
    // the loop would never get idle enough to dispatch.
    DBusConnection* own = static_cast<ReachableWatcher&>(*watcher_).Connection();
    ASSERT_NE(own, nullptr);
    dbus_connection_set_max_received_size(own, 1);

    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    DBusEventSignaller signaller(kSystemBus);
    const std::string filler(2000, 'x');
    const size_t count = 60;
    for (size_t i = 0; i < count; ++i)
        signaller.Send(kDiskPath, kInterface, "Disk", {std::to_string(i), filler});
    // What the socket did not take waits in the sender's queue, which no
    // loop writes out.
    RawConnection sender;
    dbus_connection_flush(sender.get());
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == count; })) << recorder.received.size() << " of " << count;
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(recorder.received[i].arguments[0], "s:" + std::to_string(i));
}

TEST_F(DBusEvent, TheIdleDispatchWaitsWhenNothingIsPending)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    DBusEventSignaller signaller(kSystemBus);
    signaller.Send(kDiskPath, kInterface, "Disk", {"one"});
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 1; }));

    // Once dispatched, every turn blocks with the caller's time-out.
    ASSERT_TRUE(Settle());
    for (int turn = 0; turn < 3; ++turn)
        EXPECT_EQ(Turn(20), std::vector<int>{20});

    // Nor does an event elsewhere make the next turn poll without waiting:
    // the watcher has nothing to dispatch, so it does not ask for an idle turn.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    PipeReader reader(ends[0]);
    for (int event = 0; event < 3; ++event) {
        ASSERT_EQ(write(ends[1], "x", 1), 1);
        EXPECT_EQ(Turn(20), std::vector<int>{20});
        EXPECT_EQ(reader.reads, event + 1);
        EXPECT_EQ(Turn(20), std::vector<int>{20});
    }
    reader.Unregister();
    close(ends[0]);
    close(ends[1]);

    // A blocking call made between turns (the offered RequestName) can read
    // a signal into the queue while the loop is idle; the next turn must
    // dispatch it without waiting.
    signaller.Send(kDiskPath, kInterface, "Disk", {"queued"});
    watcher_->RequestName("com.nivar.test");
    EXPECT_EQ(Turn(10000), std::vector<int>{0});
    ASSERT_EQ(recorder.received.size(), 2u);
    EXPECT_EQ(recorder.received[1].arguments, std::vector<std::string>{"s:queued"});
    ASSERT_TRUE(Settle());
}

TEST_F(DBusEvent, ALoweredUserThatTheBusRefusesConnectsOnceAsRoot)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);

    // In a mount namespace of its own the bus socket sits in a directory that
    // only root may enter.
    const std::vector<std::string> guarded = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "set -e; guard=$(mktemp -d); "
        "mount -t tmpfs -o mode=0700 dbus-guard \"$guard\"; "
        "touch \"$guard/system_bus_socket\"; "
        "mount --bind /run/dbus/system_bus_socket \"$guard/system_bus_socket\"; "
        "mount --rbind \"$guard\" /run/dbus; "
        "exec \"$@\"",
        "sh", "setpriv"};
    auto as = [&](std::vector<std::string> user) {
        std::vector<std::string> launcher = guarded;
        launcher.insert(launcher.end(), user.begin(), user.end());
        return launcher;
    };

    // Real user root, effective user nobody: the retry as root connects, the
    // effective user comes back, and the bus knows the connection as root's.
    {
        HeldPeer peer(as({"--euid=65534"}), "Disk", "retried");
        ASSERT_TRUE(TurnLoopUntil([&] { return !recorder.received.empty(); })) << peer.Output();
        EXPECT_EQ(recorder.received.back().arguments, (std::vector<std::string>{"s:retried", "s:sda"}));
        EXPECT_NE(peer.Output().find("connected; effective user 65534"), std::string::npos) << peer.Output();
    }

    // Without root as the real user there is no retry: the bus's refusal.
    std::vector<std::string> launcher = as({"--reuid=65534", "--regid=65534", "--clear-groups"});
    launcher.insert(launcher.end(), {kPeer, kDiskPath, kInterface, "Disk", "refused", "sda"});
    std::string output;
    harness::ExitStatus status =
        harness::Run(launcher.front(), std::vector<std::string>(launcher.begin() + 1, launcher.end()), &output,
                     WithoutShim());
    EXPECT_TRUE(status.exited && status.code == 1) << status.ToString() << output;
    EXPECT_NE(output.find("error: DBus Error: org.freedesktop.DBus.Error.AccessDenied: "), std::string::npos)
        << output;
}

// The bus restarts under the watcher (an update, a crash): it says once that
// the bus is gone, connects again on the back-off of a lost device, puts its
// match rules and object paths back and says so once; a hot-plug script's
// one-shot signals are heard again, through the match rules, also by a
// listener that came while the bus was away.
TEST_F(DBusEvent, AfterTheBusRestartsTheWatcherConnectsAgain)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    auto send = [](const std::string& path, const std::string& member, const std::string& action) {
        std::string output;
        const harness::ExitStatus status =
            harness::Run("dbus-send", {"--system", "--type=signal", path, kInterface + "." + member,
                                       "string:" + action, "string:sda"},
                         &output, WithoutShim());
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
    };
    send(kDiskPath, "Disk", "before");
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 1; }));

    CoutCapture printed;
    const std::string lost = "DBusEventWatcher: system bus: disconnected; connecting again in 1 s\n";
    const std::string back = "DBusEventWatcher: system bus: connected again\n";
    ASSERT_TRUE(systembus::Stop());
    ASSERT_TRUE(TurnLoopUntil([&] { return printed.str() == lost; })) << printed.str();
    Recorder latecomer;
    watcher_->AddSignalListener(&latecomer, kMountPath, kInterface);
    ASSERT_TRUE(systembus::Start());
    ASSERT_TRUE(TurnLoopUntil([&] { return printed.str().find(back) != std::string::npos; })) << printed.str();

    send(kDiskPath, "Disk", "after");
    send(kMountPath, "Mount", "mount");
    ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == 2 && latecomer.received.size() == 1; }))
        << printed.str();
    EXPECT_EQ(recorder.received[1].path, kDiskPath);
    EXPECT_EQ(recorder.received[1].arguments, (std::vector<std::string>{"s:after", "s:sda"}));
    EXPECT_EQ(latecomer.received[0].path, kMountPath);
    EXPECT_EQ(latecomer.received[0].arguments, (std::vector<std::string>{"s:mount", "s:sda"}));
    ASSERT_TRUE(Settle());
    // A try made before the bus listened again is told in a line between.
    const std::string text = printed.str();
    EXPECT_EQ(0u, text.find(lost)) << text;
    EXPECT_EQ(text.size() - back.size(), text.find(back)) << text;
    const std::string between = text.substr(lost.size(), text.size() - lost.size() - back.size());
    EXPECT_TRUE(between.empty() || between.rfind("DBusEventWatcher: system bus: DBus Error: ", 0) == 0) << text;
}

// One turn of the loop, and how long it took.
std::chrono::duration<double> TimedTurn()
{
    const auto start = std::chrono::steady_clock::now();
    PollProcessor::Instance()->Poll(50);
    return std::chrono::steady_clock::now() - start;
}

// The bus restarts several times in a row (an update that restarts it
// twice, a crash loop), each time before the watcher had been back long
// enough for its wait to start afresh: however long that wait grew, the
// watcher is back within about a second of the bus's return, so that a
// hot-plug script's one-shot signal sent 3 s after the return is heard. Its
// listener is told once each time that it is back, also one that two paths
// registered, so that it can look up what it missed.
TEST_F(DBusEvent, AfterRestartsInARowTheWatcherIsBackWithinASecondOfTheBus)
{
    Recorder recorder;
    watcher_->AddSignalListener(&recorder, kDiskPath, kInterface);
    watcher_->AddSignalListener(&recorder, kMountPath, kInterface);
    CoutCapture printed;
    for (size_t restart = 1; restart <= 5; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        ASSERT_TRUE(systembus::Stop());
        ASSERT_TRUE(systembus::Start());
        // Back on the bus well before a back-off that kept doubling would
        // end (16 s at the fifth restart): a one-shot signal is then heard.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(TurnLoopUntil([&] { return recorder.connected_again == restart; })) << printed.str();
        const std::chrono::duration<double> back = std::chrono::steady_clock::now() - started;
        EXPECT_LT(back.count(), 10.0);
        std::string output;
        const harness::ExitStatus status = harness::Run(
            "dbus-send", {"--system", "--type=signal", kDiskPath, kInterface + ".Disk",
                          "string:restart " + std::to_string(restart), "string:sda"},
            &output, WithoutShim());
        ASSERT_TRUE(status.Success()) << status.ToString() << output;
        ASSERT_TRUE(TurnLoopUntil([&] { return recorder.received.size() == restart; })) << printed.str();
        EXPECT_EQ(recorder.received.back().arguments,
                  (std::vector<std::string>{"s:restart " + std::to_string(restart), "s:sda"}));
        EXPECT_EQ(restart, recorder.connected_again);
    }
}

namespace {

const std::string kLost = "DBusEventWatcher: system bus: disconnected; connecting again in 1 s\n";
const std::string kBack = "DBusEventWatcher: system bus: connected again\n";
const std::string kFailed = "DBusEventWatcher: system bus: DBus Error: ";

// A beat of the loop's own: a timer that is due every 100 ms.
class Beat : public PollTimer {
public:
    Beat() : PollTimer(100, true) {}
    void HandleTimeout() override
    {
        ++beats;
        Start(100);
    }
    int beats = 0;
};

// Lets a stopped bus go on after a while, should a turn of the loop wait for
// it, so that a case ends with the long turn measured.
class BusWaker {
public:
    explicit BusWaker(pid_t bus)
        : thread_([this, bus] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }))
                  kill(bus, SIGCONT);
          })
    {
    }
    ~BusWaker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

// A bus that comes back badly, met by a watcher that lost it: each case
// stops the bus, has it come back as it says, and then as it should be.
class DBusEventBusComesBack : public DBusEvent {
protected:
    void SetUp() override
    {
        DBusEvent::SetUp();
        watcher_->AddSignalListener(&recorder_, kDiskPath, kInterface);
        connected_ = harness::OpenDescriptors();
        ASSERT_TRUE(systembus::Stop());
        ASSERT_TRUE(TurnLoopUntil([&] { return printed_.str() == kLost; })) << printed_.str();
        lost_ = harness::OpenDescriptors();
        ASSERT_EQ(connected_ - 1, lost_);
    }

    // The watcher is back: a hot-plug script's one-shot signal is heard,
    // and what the watcher holds is what it held before the bus went away.
    void HeardAgain()
    {
        ASSERT_TRUE(TurnLoopUntil([&] { return printed_.str().find(kBack) != std::string::npos; }))
            << printed_.str();
        Send(kDiskPath, "Disk", "remove");
        ASSERT_TRUE(TurnLoopUntil([&] { return recorder_.received.size() == 1; })) << printed_.str();
        EXPECT_EQ(recorder_.received[0].arguments, (std::vector<std::string>{"s:remove", "s:sda"}));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(connected_, harness::OpenDescriptors());
    }

    static void Send(const std::string& path, const std::string& member, const std::string& action)
    {
        std::string output;
        const harness::ExitStatus status = harness::Run(
            "dbus-send", {"--system", "--type=signal", path, kInterface + "." + member, "string:" + action, "string:sda"},
            &output, WithoutShim());
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
    }

    // The printed line that tells of the failed try, once the watcher made
    // one: its error and the next wait.
    std::string FailedTry()
    {
        const std::string text = printed_.str();
        if (text.rfind(kLost, 0) != 0 || text.find('\n', kLost.size()) == std::string::npos)
            return "";
        return text.substr(kLost.size(), text.find('\n', kLost.size()) + 1 - kLost.size());
    }

    Recorder recorder_;
    CoutCapture printed_;
    size_t connected_ = 0;
    size_t lost_ = 0;
};

}  // namespace

// A bus that accepts the connection and does not answer (stopped, or too
// busy) is given a few seconds: the watcher waits for it without stopping
// the loop, which goes on with its timers, and a try that got no answer
// leaves no descriptor behind. The next try finds the bus answering again;
// a listener and a match rule added while it waits are part of it.
TEST_F(DBusEventBusComesBack, ABusThatDoesNotAnswerNeverStallsTheLoop)
{
    ASSERT_TRUE(systembus::Start());
    const pid_t bus = systembus::Daemon();
    ASSERT_GT(bus, 0);
    ASSERT_EQ(0, kill(bus, SIGSTOP));

    Beat beat;
    std::chrono::duration<double> longest_turn{0};
    {
        BusWaker waker(bus);
        const harness::Deadline deadline(std::chrono::seconds(60));
        while (FailedTry().empty() && !deadline.Expired())
            longest_turn = std::max(longest_turn, TimedTurn());
    }
    const std::string failed = FailedTry();
    EXPECT_EQ(kFailed + "the system bus did not answer within 5 s; next try in 2 s\n", failed) << printed_.str();
    // Generous bounds: the loop's own turns take milliseconds, a blocking
    // call to the bus seconds.
    EXPECT_LT(longest_turn.count(), 4.0);
    EXPECT_GT(beat.beats, 20);
    EXPECT_EQ(lost_, harness::OpenDescriptors());

    // The next try, its socket open, waits for the bus.
    ASSERT_TRUE(TurnLoopUntil([&] { return harness::OpenDescriptors() == lost_ + 1; })) << printed_.str();
    Recorder latecomer;
    watcher_->AddSignalListener(&latecomer, kMountPath, kInterface);
    watcher_->AddMatch("type='signal',interface='com.nivar.event',member='Probe'");
    ASSERT_EQ(0, kill(bus, SIGCONT));
    HeardAgain();
    Send(kMountPath, "Probe", "probe");
    ASSERT_TRUE(TurnLoopUntil([&] { return latecomer.received.size() == 1; })) << printed_.str();
    EXPECT_EQ(latecomer.received[0].arguments, (std::vector<std::string>{"s:probe", "s:sda"}));
    EXPECT_EQ(kLost + failed + kBack, printed_.str());
}

// The bus restarts and hangs before the watcher is back, its queue of
// connections full (the board's programs filled it): a try's connect() waits
// in the kernel for room. The loop turns on meanwhile, and the watcher is
// back on the bus within about a second of the bus's going on, with its
// paths and rules.
TEST_F(DBusEventBusComesBack, ABusThatHangsWithItsQueueFullNeverStallsTheLoop)
{
    // The bus is back with its usual queue however the case ends.
    struct Restore {
        ~Restore()
        {
            systembus::Stop();
            EXPECT_TRUE(systembus::Start());
        }
    } restore;
    systembus::HungBus hung;
    ASSERT_EQ("", hung.Hang());
    Beat beat;
    std::chrono::duration<double> longest_turn{0};
    {
        BusWaker waker(hung.pid());
        // Until a try waits for room, or a turn waited with it.
        const harness::Deadline deadline(std::chrono::seconds(60));
        while (!systembus::WaitsForRoomInAQueue(getpid()) && longest_turn.count() < 4.0 && !deadline.Expired())
            longest_turn = std::max(longest_turn, TimedTurn());
        ASSERT_FALSE(deadline.Expired()) << "no try met the full queue\n" << printed_.str();
        // Past the try's time and the next try's.
        const harness::Deadline hanging(std::chrono::seconds(10));
        while (!hanging.Expired())
            longest_turn = std::max(longest_turn, TimedTurn());
    }
    // Standard error: the case reads what the watcher prints.
    std::cerr << "bus hanging with its queue full: longest turn " << longest_turn.count() << " s" << std::endl;
    // Generous: a turn takes milliseconds, a wait for the bus as long as it
    // hangs.
    EXPECT_LT(longest_turn.count(), 4.0);
    EXPECT_GT(beat.beats, 40);

    const size_t said = printed_.str().size();
    const auto resumed = std::chrono::steady_clock::now();
    hung.Go();
    ASSERT_TRUE(TurnLoopUntil([&] { return printed_.str().find(kBack, said) != std::string::npos; }))
        << printed_.str();
    const std::chrono::duration<double> returned = std::chrono::steady_clock::now() - resumed;
    std::cerr << "back on the bus " << returned.count() << " s after it went on" << std::endl;
    EXPECT_LT(returned.count(), 10.0);
    HeardAgain();
}

// A bus that refuses what the watcher asks of it once it is back (here a
// match rule more than its limit) fails the try: the connection is closed and
// nothing of it stays behind, and the next try starts afresh.
TEST_F(DBusEventBusComesBack, ATryTheBusRefusesLeavesNothingBehind)
{
    char dir[] = "/tmp/dbus-limited-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string limited = systembus::LimitedConfiguration(dir, "max_match_rules_per_connection", "1");
    ASSERT_TRUE(systembus::Start(limited));
    const bool failed_try = TurnLoopUntil([&] { return !FailedTry().empty(); });
    const size_t after_try = harness::OpenDescriptors();
    ASSERT_TRUE(systembus::Stop(limited));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(failed_try) << printed_.str();
    const std::string failed = FailedTry();
    EXPECT_EQ(0u, failed.find(kFailed + "org.freedesktop.DBus.Error.LimitsExceeded: ")) << printed_.str();
    EXPECT_EQ(failed.size() - 18, failed.find("; next try in 2 s\n")) << printed_.str();
    EXPECT_EQ(lost_, after_try);

    ASSERT_TRUE(systembus::Start());
    HeardAgain();
    EXPECT_EQ(kLost + failed + kBack, printed_.str());
}

// A watcher whose effective user the bus refuses (its policy lets no
// connection of that user in), in a process whose real user is root: its
// first connection is made once more as root, and so is every connection it
// makes again after the bus restarts; its effective user is its own again
// afterwards.
TEST(DBusEventLoweredUser, AWatcherThatTheBusRefusesConnectsAgainAsRoot)
{
    ASSERT_TRUE(harness::InSandbox()) << "run this test through sandbox/station-sandbox";
    char dir[] = "/tmp/dbus-refusing-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string refusing = systembus::RefusingConfiguration(dir, "nobody");
    ASSERT_TRUE(systembus::Stop());
    // The sandbox's bus is back however the case ends.
    struct Restore {
        std::string file;
        ~Restore()
        {
            systembus::Stop(file);
            EXPECT_TRUE(systembus::Start());
        }
    } restore{refusing};
    ASSERT_TRUE(systembus::Start(refusing));

    harness::ProgramOptions options = WithoutShim();
    options.pipe_input = true;
    harness::Program peer("setpriv", {"--euid=65534", kPeer, "--watch", kDiskPath, kInterface, "Disk"}, options);
    auto heard = [&](const std::string& action) {
        std::string output;
        const harness::ExitStatus status =
            harness::Run("dbus-send", {"--system", "--type=signal", kDiskPath, kInterface + ".Disk",
                                       "string:" + action, "string:sda"},
                         &output, WithoutShim());
        EXPECT_TRUE(status.Success()) << status.ToString() << output;
        return peer.WaitForOutput("signal " + action + " sda; effective user 65534\n");
    };
    ASSERT_TRUE(peer.WaitForOutput("connected; effective user 65534\n")) << peer.Output();
    ASSERT_TRUE(heard("before")) << peer.Output();

    ASSERT_TRUE(systembus::Stop(refusing));
    ASSERT_TRUE(systembus::Start(refusing));
    ASSERT_TRUE(peer.WaitForOutput("DBusEventWatcher: system bus: connected again\n")) << peer.Output();
    ASSERT_TRUE(heard("after")) << peer.Output();
    // A try made before the bus listened again is told in a line between.
    std::string said;
    std::istringstream lines(peer.Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kFailed, 0) != 0)
            said += line + "\n";
    }
    EXPECT_EQ("connected; effective user 65534\n"
              "signal before sda; effective user 65534\n" +
                  kLost + kBack + "signal after sda; effective user 65534\n",
              said);

    peer.CloseInput();
    const std::optional<harness::ExitStatus> status = peer.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->ToString() << peer.Output() << peer.Errors();
    std::filesystem::remove_all(dir);
}

} // namespace
