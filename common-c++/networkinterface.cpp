/*
 * Reports the kernel's current view of network interfaces, bridges and the host name, using ioctls
 * on a throwaway IPv4 datagram socket and files and links under "/sys/class/net/".
 * NetworkInterface::Update and NetworkBridge::Update first clear every field and then fill in what
 * they can read, so a failed read leaves a field absent rather than stale. ListNetworkInterfaces
 * merges three sources into one sorted set. ReadDirectoryEntry supplies the entry types that
 * ListLinkEntries filters on.
 */
#include "networkinterface.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "socket.h"
#include "systemfile.h"

namespace {

const char kSysClassNet[] = "/sys/class/net/";

// Whatever would not reach the kernel whole, or could walk out of the
// interface's own directory in "/sys/class/net/", names no interface.
bool IsInterfaceName(const std::string& name)
{
    // IFNAMSIZ counts the terminating NUL, so a usable name is at most IFNAMSIZ - 1 bytes. The
    // two-byte string literal makes the NUL one of the searched characters; a plain "/\0" would
    // stop at the NUL and search for '/' alone.
    return !name.empty() && name.size() < IFNAMSIZ &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos && name != "." && name != "..";
}

// The entries of a directory that are directories or symbolic links and do
// not begin with '.', in directory order.
std::vector<std::string> ListLinkEntries(const std::string& path)
{
    // closedir runs on every exit from the function, including an exception thrown by push_back.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir)
        throw NetworkError("Unable to list directory contents of: " + path, errno);
    std::vector<std::string> names;
    std::string name;
    unsigned char type;
    while (ReadDirectoryEntry(dir.get(), name, type)) {
        // Entries in "/sys/class/net/" and "brif" are symbolic links. An entry whose type is still
        // DT_UNKNOWN after ReadDirectoryEntry is skipped.
        if (name[0] != '.' && (type == DT_DIR || type == DT_LNK))
            names.push_back(name);
    }
    return names;
}

bool ReadFirstWord(const std::string& path, std::string& word)
{
    std::string content;
    if (!ReadSmallFile(path, content, 4096))
        return false;
    std::istringstream in(content);
    // A file that is empty or holds only whitespace yields false.
    return static_cast<bool>(in >> word);
}

int ReadInteger(const std::string& path)
{
    std::string word;
    if (!ReadFirstWord(path, word))
        return 0;
    // A missing file and non-numeric text both read as 0, the same value as absent.
    return std::atoi(word.c_str());
}

bool ReadBridgeIdAt(const std::string& interface_path, std::string* id)
{
    std::string word;
    // interface_path may be a nested path such as "eth0/brport/bridge". That resolves through the
    // port's link into its bridge's directory.
    if (!ReadFirstWord(kSysClassNet + interface_path + "/bridge/bridge_id", word))
        return false;
    if (id)
        *id = word;
    return true;
}

struct ifreq RequestFor(const std::string& name)
{
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // Copies at most sizeof ifr_name - 1 bytes, so the memset leaves a terminating NUL even for an
    // over-long name.
    std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
    return request;
}

std::string MacText(const unsigned char* bytes)
{
    // Six two-digit hex bytes, five colons and a NUL take 12 + 5 + 1 = 18 bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return text;
}

}  // namespace

NetworkError::NetworkError(const std::string& text) : std::runtime_error(text) {}

NetworkError::NetworkError(const std::string& text, int error_number)
    : std::runtime_error(text + ": " + std::strerror(error_number))
{
}

NetworkInterface::NetworkInterface(const std::string& interface_name)
    : name(interface_name), up(false), running(false), has_address(false), index(0),
      address(AF_INET), is_bridge(false), is_bridge_port(false)
{
    Update();
}

void NetworkInterface::Update()
{
    up = running = has_address = false;
    index = 0;
    address = SocketAddress(AF_INET);
    mac.clear();
    is_bridge = is_bridge_port = false;
    bridge.clear();
    if (!IsInterfaceName(name))
        return;

    Socket socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request = RequestFor(name);
    // A failed ioctl or a down interface returns here, so index, address and mac stay cleared.
    if (ioctl(socket.GetFd(), SIOCGIFFLAGS, &request) < 0 || !(request.ifr_flags & IFF_UP))
        return;
    up = true;
    // if_nametoindex gives 0 when the name cannot be resolved.
    index = static_cast<int>(if_nametoindex(name.c_str()));
    running = (request.ifr_flags & IFF_RUNNING) != 0;

    // Each ioctl starts from a fresh request because the previous reply overwrote the shared
    // union.
    request = RequestFor(name);
    request.ifr_addr.sa_family = AF_INET;
    if (ioctl(socket.GetFd(), SIOCGIFADDR, &request) == 0) {
        has_address = true;
        address = SocketAddress(&request.ifr_addr);
    }

    request = RequestFor(name);
    if (ioctl(socket.GetFd(), SIOCGIFHWADDR, &request) == 0)
        mac = MacText(reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data));

    is_bridge = ReadBridgeIdAt(name, nullptr);

    // The port's "brport/bridge" links to its bridge; find that bridge's name
    // by its id.
    std::string port_bridge_id;
    if (ReadBridgeIdAt(name + "/brport/bridge", &port_bridge_id)) {
        // The bridge's name is found by matching ids across all entries; the first match in
        // directory order wins.
        for (const std::string& entry : ListLinkEntries(kSysClassNet)) {
            std::string id;
            if (ReadBridgeIdAt(entry, &id) && id == port_bridge_id) {
                is_bridge_port = true;
                bridge = entry;
                break;
            }
        }
    }
}

NetworkBridge::NetworkBridge(const std::string& bridge_name)
    : name(bridge_name), is_bridge(false), topology_change(false),
      topology_change_detected(false), topology_change_timer(0)
{
}

void NetworkBridge::Update()
{
    is_bridge = false;
    bridge_id.clear();
    ports.clear();
    topology_change = topology_change_detected = false;
    topology_change_timer = 0;
    // An invalid name or a non-bridge returns here with every field cleared.
    if (!ReadBridgeId(name, &bridge_id))
        return;
    is_bridge = true;
    std::string base = kSysClassNet + name;
    ports = ListLinkEntries(base + "/brif");
    topology_change = ReadInteger(base + "/bridge/topology_change") != 0;
    topology_change_detected = ReadInteger(base + "/bridge/topology_change_detected") != 0;
    topology_change_timer = ReadInteger(base + "/bridge/topology_change_timer");
}

std::vector<std::string> ListNetworkInterfaces()
{
    std::set<std::string> names;

    struct if_nameindex* list = if_nameindex();
    if (!list)
        throw NetworkError("Unable to enumerate network interfaces");
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name; ++entry)
        names.insert(entry->if_name);
    if_freenameindex(list);

    // Grow the buffer while the kernel fills it; the bound keeps a runaway
    // answer from taking the memory.
    const size_t kLargest = 960u << 10;
    Socket socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The size grows 960, 1920, … up to 960 × 1024 = 983040 bytes.
    for (size_t size = 960;; size *= 2) {
        std::vector<char> buffer(size);
        struct ifconf conf;
        conf.ifc_len = static_cast<int>(size);
        conf.ifc_buf = buffer.data();
        // A failing ioctl drops only this source; the other two still contribute names.
        if (ioctl(socket.GetFd(), SIOCGIFCONF, &conf) < 0)
            break;
        // A reply that filled the whole buffer may be truncated, so it is retried with a larger
        // one. At the bound, whatever came back is used.
        if (static_cast<size_t>(conf.ifc_len) >= size && size < kLargest)
            continue;
        const struct ifreq* requests = reinterpret_cast<const struct ifreq*>(buffer.data());
        size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
        for (size_t i = 0; i < count; ++i)
            names.insert(std::string(requests[i].ifr_name, strnlen(requests[i].ifr_name, IFNAMSIZ)));
        break;
    }

    // Adds interfaces that the other sources missed; the set removes duplicates and sorts the
    // names.
    for (const std::string& entry : ListLinkEntries(kSysClassNet))
        names.insert(entry);
    return std::vector<std::string>(names.begin(), names.end());
}

bool ReadBridgeId(const std::string& interface, std::string* id)
{
    return IsInterfaceName(interface) && ReadBridgeIdAt(interface, id);
}

std::string GetHostName()
{
    char buffer[128];
    std::memset(buffer, 0, sizeof buffer);
    // A name longer than the buffer fails with ENAMETOOLONG after the
    // buffer was filled: keep what fits.
    if (gethostname(buffer, sizeof buffer) != 0 && errno != ENAMETOOLONG)
        return std::string();
    // POSIX does not promise a terminating NUL when the name is truncated.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

bool SetHostName(const std::string& name)
{
    // An invalid name never reaches sethostname. A valid one can still fail, for example without
    // the needed privilege.
    return IsValidHostName(name) && sethostname(name.data(), name.size()) == 0;
}

bool IsValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = name.find('.', start);
        // For "a.b", the first label is "a" (end 1) and the next starts at 2 and runs to npos as
        // "b". "a..b" and "a." yield an empty label and fail.
        std::string label = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            // ASCII only; '_' is refused.
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

bool ReadDirectoryEntry(DIR* directory, std::string& name, unsigned char& type)
{
    struct dirent* entry = readdir(directory);
    if (!entry)
        return false;
    name = entry->d_name;
    type = entry->d_type;
    // Some file systems report DT_UNKNOWN. AT_SYMLINK_NOFOLLOW makes a link report DT_LNK rather
    // than its target's type. If fstatat fails, the type stays DT_UNKNOWN.
    if (type == DT_UNKNOWN) {
        struct stat info;
        if (fstatat(dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = IFTODT(info.st_mode);
    }
    return true;
}
