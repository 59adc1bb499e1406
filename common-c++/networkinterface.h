// The state of the board's network interfaces and bridges as the kernel
// reports it now (socket ioctls and "/sys/class/net/"), and the host name.
// Linux only.
#ifndef COMMON_NETWORKINTERFACE_H
#define COMMON_NETWORKINTERFACE_H

#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "socketaddress.h"

class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const std::string& text);
    // text + ": " + the system's text for the error number.
    NetworkError(const std::string& text, int error_number);
};

// Fields are read directly. Missing or unreadable information reads as absent
// (false, 0, empty); a name that cannot name an interface (empty, 16 bytes or
// longer, holding '/' or a NUL byte, "." or "..") reads as an interface that
// does not exist.
class NetworkInterface {
public:
    explicit NetworkInterface(const std::string& name);
    void Update();

    std::string name;
    bool up;
    bool running;
    bool has_address;
    int index;              // 0 when down
    SocketAddress address;  // IPv4; 0.0.0.0 when none
    std::string mac;        // "00:1a:2b:3c:4d:5e"; empty when down or unreadable
    bool is_bridge;
    bool is_bridge_port;
    std::string bridge;     // the bridge this interface is a port of
};

class NetworkBridge {
public:
    explicit NetworkBridge(const std::string& name);   // cleared; call Update()
    void Update();

    std::string name;
    bool is_bridge;
    std::string bridge_id;
    std::vector<std::string> ports;   // in directory order
    bool topology_change;
    bool topology_change_detected;
    int topology_change_timer;
};

// Sorted, each name once; down interfaces included.
std::vector<std::string> ListNetworkInterfaces();

// The first word of the interface's "bridge/bridge_id" file; true (and the
// word stored when id is given) when there is one, which makes it a bridge.
bool ReadBridgeId(const std::string& interface, std::string* id = nullptr);

// At most 127 bytes; a longer host name comes back truncated; empty on failure.
std::string GetHostName();
// Refuses (false) a name that is not an RFC 1123 host name of at most 64 bytes.
bool SetHostName(const std::string& name);
// Letters, digits and '-' in dot-separated labels of 1 to 63 characters that
// neither begin nor end with '-'; at most 64 bytes in all.
bool IsValidHostName(const std::string& name);

// The next entry of an open directory; false at the end. The type is a
// DT_* value, looked up with lstat when the file system does not give it.
bool ReadDirectoryEntry(DIR* directory, std::string& name, unsigned char& type);

#endif
