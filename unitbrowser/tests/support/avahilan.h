// What the DNS-SD client front end cannot do, straight through the
// sandbox's avahi-daemon: a TXT record replaced without a goodbye (a unit
// upgraded in place), and a browse of what the daemon itself reports, for
// the tests to wait on.
#ifndef UNITBROWSER_TESTS_AVAHILAN_H
#define UNITBROWSER_TESTS_AVAHILAN_H

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness_util.h"

namespace avahilan {

class Lan {
public:
    Lan()
    {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_)
            throw std::runtime_error(std::string("avahi client: ") + avahi_strerror(error));
        avahi_threaded_poll_start(poll_);
    }
    ~Lan()
    {
        avahi_threaded_poll_stop(poll_);
        for (auto& entry : groups_)
            avahi_entry_group_free(entry.second);
        for (AvahiServiceBrowser* browser : browsers_)
            avahi_service_browser_free(browser);
        avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    // An instance announced, on the daemon's own host or the one named;
    // its id.
    int Announce(const std::string& name, const std::string& type, int port,
                 const std::map<std::string, std::string>& txt, const std::string& host = "")
    {
        Locked lock(poll_);
        AvahiEntryGroup* group = avahi_entry_group_new(client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {},
                                                       nullptr);
        if (!group)
            throw std::runtime_error("avahi entry group: " + Error());
        AvahiStringList* list = List(txt);
        int result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0),
                                                          name.c_str(), type.c_str(), nullptr,
                                                          host.empty() ? nullptr : host.c_str(),
                                                          static_cast<uint16_t>(port), list);
        avahi_string_list_free(list);
        if (result < 0 || avahi_entry_group_commit(group) < 0)
            throw std::runtime_error("avahi announcement of " + name + ": " + Error());
        groups_[++last_] = group;
        announced_[last_] = {name, type};
        return last_;
    }

    // The address record of another host of the LAN, as its responder
    // announces it (without a reverse record: hosts may take turns at an
    // address); its id, to withdraw it.
    int AnnounceHost(const std::string& host, const std::string& address)
    {
        Locked lock(poll_);
        AvahiAddress parsed;
        if (!avahi_address_parse(address.c_str(), AVAHI_PROTO_UNSPEC, &parsed))
            throw std::runtime_error("avahi address: " + address);
        AvahiEntryGroup* group = avahi_entry_group_new(client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {},
                                                       nullptr);
        if (!group || avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &parsed) < 0 ||
            avahi_entry_group_commit(group) < 0)
            throw std::runtime_error("avahi address of " + host + ": " + Error());
        groups_[++last_] = group;
        return last_;
    }

    // The announcement's TXT record replaced, as a unit does after an
    // upgrade: no goodbye, only the new record.
    void ReplaceTxt(int id, const std::map<std::string, std::string>& txt)
    {
        Locked lock(poll_);
        const Announced& what = announced_.at(id);
        AvahiStringList* list = List(txt);
        int result = avahi_entry_group_update_service_txt_strlst(groups_.at(id), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                 AvahiPublishFlags(0), what.name.c_str(),
                                                                 what.type.c_str(), nullptr, list);
        avahi_string_list_free(list);
        if (result < 0)
            throw std::runtime_error("avahi TXT update of " + what.name + ": " + Error());
    }

    // The announcement withdrawn: the daemon says goodbye for it.
    void Withdraw(int id)
    {
        Locked lock(poll_);
        avahi_entry_group_free(groups_.at(id));
        groups_.erase(id);
    }

    // What the daemon's own browse of a type reports from now on, one line
    // per event: "new NAME ipv4", "remove NAME ipv6".
    void Browse(const std::string& type)
    {
        Locked lock(poll_);
        AvahiServiceBrowser* browser = avahi_service_browser_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr, AvahiLookupFlags(0),
            [](AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char*, const char*, AvahiLookupResultFlags, void* self) {
                if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
                    return;
                static_cast<Lan*>(self)->seen_.push_back(std::string(event == AVAHI_BROWSER_NEW ? "new " : "remove ") +
                                                         name + (protocol == AVAHI_PROTO_INET6 ? " ipv6" : " ipv4"));
            },
            this);
        if (!browser)
            throw std::runtime_error("avahi browse: " + Error());
        browsers_.push_back(browser);
    }
    // Waits until the browse reported the event that many times.
    bool Seen(const std::string& event, int times = 1,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
    {
        return harness::WaitUntil(
            [&] {
                Locked lock(poll_);
                return std::count(seen_.begin(), seen_.end(), event) >= times;
            },
            timeout);
    }

    // Every event the browse reported, one line each.
    std::string Events()
    {
        Locked lock(poll_);
        std::string text;
        for (const std::string& seen : seen_)
            text += seen + "\n";
        return text;
    }

    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

private:
    struct Announced {
        std::string name;
        std::string type;
    };
    class Locked {
    public:
        explicit Locked(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
        ~Locked() { avahi_threaded_poll_unlock(poll_); }

    private:
        AvahiThreadedPoll* poll_;
    };

    static AvahiStringList* List(const std::map<std::string, std::string>& txt)
    {
        AvahiStringList* list = nullptr;
        for (const auto& pair : txt)
            list = avahi_string_list_add_pair(list, pair.first.c_str(), pair.second.c_str());
        return list;
    }
    std::string Error() const { return avahi_strerror(avahi_client_errno(client_)); }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::vector<AvahiServiceBrowser*> browsers_;
    std::map<int, AvahiEntryGroup*> groups_;
    std::map<int, Announced> announced_;
    std::vector<std::string> seen_;
    int last_ = 0;
};

}  // namespace avahilan

#endif
