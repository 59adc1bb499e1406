// Whether a bus answers at all, asked of stand-in buses: sockets that answer
// a greeting, or take connections and answer none.
#include "dbusevent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passed as the bus kind in every call below; each case sets DBUS_SYSTEM_BUS_ADDRESS to the
// address that call should use.
const int kSystemBus = 1;

// A listening Unix socket in a fresh temporary directory stands in for a bus. Connections are
// accepted only while AnswerOne runs, so otherwise they sit unanswered in the listen queue.
class StandInBus {
public:
    explicit StandInBus(int backlog)
    {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable. The resulting
        // socket path has 25 characters, well within sun_path.
        char dir[] = "/tmp/dbusstall-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        path_ = dir_ + "/bus";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<const struct sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, listen(fd_, backlog));
    }
    // Clients close before the listener, and the socket file is unlinked before rmdir, because
    // rmdir only removes an empty directory.
    ~StandInBus()
    {
        for (int fd : clients_)
            close(fd);
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string Address() const { return "unix:path=" + path_; }

    // Answers the next connection's greeting as a bus does.
    std::thread AnswerOne()
    {
        // The thread uses this object, so it must be joined before the bus goes away. One read of
        // up to 16 bytes is enough before the 19-byte reply, and then the connection closes.
        return std::thread([this] {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            char greeting[16];
            if (read(client, greeting, sizeof greeting) > 0)
                (void)!write(client, "REJECTED EXTERNAL\r\n", 19);
            close(client);
        });
    }

    // Connections nobody takes, until the queue is full.
    void FillQueue()
    {
        // With a backlog of 0, few connections fit; once the queue is full a nonblocking connect
        // fails instead of waiting, which ends the loop. Queued clients stay open in clients_, so
        // the queue stays full until the destructor.
        for (int i = 0; i < 1000; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path_.c_str());
            if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                return;
            }
            clients_.push_back(fd);
        }
        ADD_FAILURE() << "the queue never filled";
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<int> clients_;
};

class BusAddress {
public:
    explicit BusAddress(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    ~BusAddress() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST(DBusBusIsStalled, OnlyABusThatTakesConnectionsAndAnswersNoneIs)
{
    {
        SCOPED_TRACE("answers");
        StandInBus bus(4);
        BusAddress address(bus.Address());
        std::thread answer = bus.AnswerOne();
        EXPECT_FALSE(DBusBusIsStalled(kSystemBus, 5000));
        answer.join();
    }
    {
        SCOPED_TRACE("takes connections and answers none");
        StandInBus bus(4);
        BusAddress address(bus.Address());
        // Backlog 4 lets the connection complete in the kernel queue, but nothing ever reads or
        // replies.
        EXPECT_TRUE(DBusBusIsStalled(kSystemBus, 100));
    }
    {
        SCOPED_TRACE("its queue full");
        StandInBus bus(0);
        bus.FillQueue();
        BusAddress address(bus.Address());
        EXPECT_TRUE(DBusBusIsStalled(kSystemBus, 100));
    }
    // Calls to a bus that cannot be reached fail at once.
    {
        SCOPED_TRACE("no socket");
        BusAddress address("unix:path=/tmp/dbusstall-none/bus");
        EXPECT_FALSE(DBusBusIsStalled(kSystemBus, 100));
    }
    {
        SCOPED_TRACE("no socket file");
        // A TCP address names no socket file at all, unlike the missing path above.
        BusAddress address("tcp:host=127.0.0.1,port=9");
        EXPECT_FALSE(DBusBusIsStalled(kSystemBus, 100));
    }
}

}  // namespace
