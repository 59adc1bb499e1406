// DNS-SD client front end: registers services, browses a service type and
// resolves every instance found down to its addresses, reporting to one
// listener. An instance is removed with the last of its announcements (over
// IPv4 and IPv6, on each interface). A lookup ends at its deadline or with
// its instance; the answered lookups of a followed instance stay open to pass
// on a new host, port or TXT record, and each address its host gains or
// loses. A browse or registration that fails, as when the mDNS
// daemon goes away, is made again on a back-off, a browse's instances
// reported removed meanwhile. The core is
// portable; the event layer that holds the references and keeps the
// client's timer (the poll loop here) lives in a file of its own. The
// library's calls, which may wait on the mDNS daemon, are made on a worker
// thread (dnssd_calls.h); the client and its listener stay on the loop's.
#ifndef COMMON_BONJOURCLIENT_H
#define COMMON_BONJOURCLIENT_H

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <stdexcept>
#include <string>

#include "socketaddress.h"

// TXT record contents: key to value, in byte order of the keys.
typedef std::map<std::string, std::string> BonjourTxtMap;

class BonjourClientListener {
public:
    virtual ~BonjourClientListener() {}

    // One resolved address of a service instance; the address carries the
    // service's port. A changed host, port or TXT record of an instance
    // already reported comes again this way, for each of its addresses, and
    // so does an address its host gained (on that interface, for that
    // family, the one the instance has now).
    virtual void AddService(const std::string& name, const std::string& type, const std::string& domain,
                            int interface_index, const std::string& host, const SocketAddress& address,
                            const BonjourTxtMap& txt);
    virtual void RemoveService(const std::string& name, const std::string& type, const std::string& domain);
    // An address reported for a followed instance is no longer its: its host
    // gave it up, or the instance moved to another host. When its host still
    // has another address of that family there, it comes next by AddService.
    virtual void RemoveAddress(const std::string& name, const std::string& type, const std::string& domain,
                               int interface_index, const std::string& host, const SocketAddress& address);
    // The names as the DNS-SD service confirmed them (it may have renamed).
    virtual void ServiceRegistered(const std::string& name, const std::string& type, const std::string& domain);
    // True asks the client to throw the error, where the call allows it.
    virtual bool GotError(const std::string& text);
};

class BonjourClient {
public:
    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& text) : std::runtime_error(text) {}
    };
    class Private;

    // How long a resolve or an address query may wait for its answer: the
    // mDNS daemon never answers for a record that does not exist.
    static constexpr std::chrono::milliseconds kDefaultDeadline{30000};

    // The listener is not owned and may be null.
    explicit BonjourClient(BonjourClientListener* listener);
    // Ends every outstanding registration, browse, resolve and query.
    ~BonjourClient();

    // Ends every outstanding operation and starts afresh. Not from inside a
    // listener call: the replies being handled belong to what it ends.
    void Reset();
    void Register(const std::string& name, const std::string& type, const std::string& domain, int port,
                  const BonjourTxtMap& txt);
    void Browse(const std::string& type);
    // Asks the DNS-SD service to recheck the address record of a host name.
    void Reconfirm(const std::string& full_name, const SocketAddress& address);
    // For the lookups made from then on, also after Reset.
    void SetDeadline(std::chrono::milliseconds deadline);
    // Whether the answered lookups of an instance (its resolve and address
    // queries) stay open while it is announced, to pass on changes (the
    // default); each holds a slot, given up when a slot is needed. For the
    // lookups made from then on, also after Reset.
    void FollowChanges(bool follow);
    // Follows the instances of that name (letter case ignored) whatever
    // FollowChanges says, as a program does for the one unit it talks to;
    // one already found is looked up afresh to be followed. Empty: none.
    // Kept across Reset.
    void FollowName(const std::string& name);
    // Looks up afresh every instance of that name (letter case ignored) that
    // a browse found and that is still announced, as when it was first
    // found: a cached answer may be stale.
    void ResolveAgain(const std::string& name);

    BonjourClient(const BonjourClient&) = delete;
    BonjourClient& operator=(const BonjourClient&) = delete;

private:
    BonjourClientListener* listener_;
    Private* private_;
    std::chrono::milliseconds deadline_ = kDefaultDeadline;
    bool follow_ = true;
    std::string follow_name_;
};

// Where each address of an instance came from: the interface and address
// family that gave it.
typedef std::map<std::pair<int, int>, SocketAddress> AddressOrigins;

// Keeps an instance's addresses its present ones: the address an interface
// gives for a family replaces the one it gave before. False when nothing
// changed.
bool ReplaceAddress(std::set<SocketAddress>& addresses, AddressOrigins& origins, int interface_index,
                    const SocketAddress& address);
// The address that interface gave is withdrawn; false when it gave another.
bool WithdrawAddress(std::set<SocketAddress>& addresses, AddressOrigins& origins, int interface_index,
                     const SocketAddress& address);

// A listener that keeps a table of the resolved instances, in the order they
// were first seen, each with its present host and every address it has
// there that was not withdrawn.
class BonjourResolver : public BonjourClientListener {
public:
    struct HostInfo {
        std::string name;
        std::string type;
        std::string domain;
        int interface_index = 0;
        std::string host;
        std::set<SocketAddress> addresses;
        BonjourTxtMap txt;
        // Each address with the interface that gave it.
        std::set<std::pair<int, SocketAddress>> sources;
    };

    ~BonjourResolver() override;

    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override;
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain) override;
    void RemoveAddress(const std::string& name, const std::string& type, const std::string& domain,
                       int interface_index, const std::string& host, const SocketAddress& address) override;

    // The first instance of that name, ignoring letter case; null when none.
    std::shared_ptr<HostInfo> FindHost(const std::string& name) const;

private:
    std::list<std::shared_ptr<HostInfo>> hosts_;
};

#endif
