// DNS-SD client front end: registers services, browses a service type and
// resolves every instance found down to its addresses, reporting to one
// listener. An instance is removed with the last of its announcements (over
// IPv4 and IPv6, on each interface). A lookup ends at its deadline or with
// its instance; an answered resolve stays open to pass on a new host, port
// or TXT record. A browse or registration that fails, as when the mDNS
// daemon goes away, is made again on a back-off, a browse's instances
// reported removed meanwhile. The core is
// portable; the event layer that watches the references and keeps the
// client's timer (the poll loop here) lives in a file of its own.
#ifndef COMMON_BONJOURCLIENT_H
#define COMMON_BONJOURCLIENT_H

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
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
    // already reported comes again this way, for each of its addresses.
    virtual void AddService(const std::string& name, const std::string& type, const std::string& domain,
                            int interface_index, const std::string& host, const SocketAddress& address,
                            const BonjourTxtMap& txt);
    virtual void RemoveService(const std::string& name, const std::string& type, const std::string& domain);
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
    // Whether an answered resolve stays open while its instance is
    // announced, to pass on changes (the default); each one holds a slot,
    // given up when a slot is needed. For the lookups made from then on,
    // also after Reset.
    void FollowChanges(bool follow);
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
};

// A listener that keeps a table of the resolved instances, in the order they
// were first seen.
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
    };

    ~BonjourResolver() override;

    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override;
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain) override;

    // The first instance of that name, ignoring letter case; null when none.
    std::shared_ptr<HostInfo> FindHost(const std::string& name) const;

private:
    std::list<std::shared_ptr<HostInfo>> hosts_;
};

#endif
