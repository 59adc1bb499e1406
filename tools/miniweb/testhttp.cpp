#include "testhttp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <linux/openat2.h>
#include <linux/sockios.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "errors.h"
#include "str_util.h"

namespace {
const char kWebRoot[] = "/var/www/html";
const char kMimeTypes[] = "/etc/mime.types";
const char kFixedURL[] = "/mobileajax/callajax.php";
const char kFixedBody[] = "Hello Orbis";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const int kPort = 80;
// Who serves the files once port 80 is bound: the first of these that exists.
const char* const kUsers[] = {"www-data", "nobody"};

// Closes the file's descriptor on every path until it is handed on.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int Release()
    {
        int released = fd;
        fd = -1;
        return released;
    }
};

// The event loop's clock wraps: a deadline is compared as the loop does.
bool ClockReached(int now, int deadline)
{
    return PollProcessor::ClockDiff(now, deadline) >= 0;
}

// Reply bytes the peer has not taken yet: still queued here, or sent but
// not acknowledged.
int64_t Owed(SocketClient* client)
{
    int unacknowledged = 0;
    if (::ioctl(client->GetFd(), SIOCOUTQ, &unacknowledged) != 0)
        unacknowledged = 0;
    return static_cast<int64_t>(client->GetPendingOutput()) + client->GetPendingFile() + unacknowledged;
}

int OpenBeneath(int directory, const std::string& relative, uint64_t resolve)
{
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof(how)));
}

std::string RealPath(const std::string& path, const std::string& shown)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        throw ErrnoError("Unable to open file: " + shown);
    return resolved;
}

// The part of a real path below the root's real path, or nothing when it
// lies outside.
bool Below(const std::string& real, const std::string& real_root, std::string& inside)
{
    if (real.compare(0, real_root.size(), real_root) != 0)
        return false;
    if (real.size() > real_root.size() && real[real_root.size()] != '/' && real_root != "/")
        return false;
    size_t start = real.find_first_not_of('/', real_root.size());
    inside = start == std::string::npos ? "." : real.substr(start);
    return true;
}

[[noreturn]] void RefuseOutside(const std::string& path, const std::string& root)
{
    throw std::runtime_error("Refused path " + path + ": outside " + root);
}

// Without openat2() (kernels before 5.6): the file is opened, and what was
// opened is then asked for its real path.
int OpenCheckingAfterwards(const std::string& root, const std::string& path)
{
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0)
        throw ErrnoError("Unable to open file: " + path);
    char opened[PATH_MAX];
    ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), opened, sizeof(opened));
    if (length < 0 || length == sizeof(opened))
        throw ErrnoError("Unable to open file: " + path);
    std::string inside;
    if (!Below(std::string(opened, static_cast<size_t>(length)), RealPath(root, path), inside))
        RefuseOutside(path, root);
    return file.Release();
}
}

int OpenUnderRoot(const std::string& root, const std::string& url, bool kernel_resolves)
{
    const std::string path = root + url;
    if (!kernel_resolves)
        return OpenCheckingAfterwards(root, path);
    // Without a link on the way (the URL holds no ".." segment) the path is
    // its own real path.
    int fd = OpenBeneath(AT_FDCWD, path, RESOLVE_NO_SYMLINKS);
    if (fd >= 0)
        return fd;
    if (errno == ENOSYS)
        return OpenCheckingAfterwards(root, path);
    if (errno != ELOOP)
        throw ErrnoError("Unable to open file: " + path);
    // Links are followed while they stay beneath the web root.
    Descriptor directory{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd < 0)
        throw ErrnoError("Unable to open file: " + path);
    size_t start = url.find_first_not_of('/');
    fd = OpenBeneath(directory.fd, start == std::string::npos ? "." : url.substr(start),
                     RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0)
        return fd;
    if (errno != EXDEV)
        throw ErrnoError("Unable to open file: " + path);
    // An absolute link, or one that climbs out: the slow way decides. The
    // open that follows takes no link at all, so what was checked is what
    // is opened.
    std::string inside;
    if (!Below(RealPath(path, path), RealPath(root, path), inside))
        RefuseOutside(path, root);
    fd = OpenBeneath(directory.fd, inside, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd < 0)
        throw ErrnoError("Unable to open file: " + path);
    return fd;
}

namespace {
// Port 80 is bound: from here on only what an unprivileged user may read is
// served.
void GiveUpRoot()
{
    if (::geteuid() != 0)
        return;
    const struct passwd* found = nullptr;
    for (const char* name : kUsers)
        if ((found = ::getpwnam(name)) != nullptr)
            break;
    if (found == nullptr)
        throw std::runtime_error("No user \"www-data\" or \"nobody\" to serve files as");
    const std::string name = found->pw_name;
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        throw ErrnoError("Unable to become user " + name);
    if (uid != 0 && ::setuid(0) == 0)
        throw std::runtime_error("Unable to give up root");
}
}

void LoadMimeTypes(std::istream& in, MimeMap& map)
{
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string type, extension;
        if (!(words >> type))
            continue;
        while (words >> extension)
            map[extension] = type;
    }
}

bool IsRefusedURL(const std::string& url)
{
    if (url.empty() || url[0] != '/' || url.find('\0') != std::string::npos)
        return true;
    for (size_t start = 0; start < url.size();) {
        size_t end = url.find('/', start + 1);
        if (end == std::string::npos)
            end = url.size();
        if (url.compare(start, end - start, "/..") == 0)
            return true;
        start = end;
    }
    return false;
}

bool IsCredentialHeader(const std::string& name)
{
    for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie"})
        if (CaseInsensitiveStringCompare(name, secret) == 0)
            return true;
    return false;
}

TestHTTP::TestHTTP(bool verbose) : server_(0, AF_INET6), verbose_(verbose), sweep_(this)
{
    mime_[""] = "text/plain";
    std::ifstream table(kMimeTypes);
    if (table)
        LoadMimeTypes(table, mime_);
    if (verbose_)
        for (const auto& entry : mime_)
            std::cout << entry.first << ":" << entry.second << "\n";
    server_.AddListener(this);
    // Peers speak first: the ones that do not yet are not polled, and every
    // reply ends its connection, so its last bytes can leave with the end.
    server_.SetDeferAccept(kDeferAcceptSeconds);
    server_.SetCork(true);
    server_.Listen(kPort);
    GiveUpRoot();
}

TestHTTP::~TestHTTP()
{
    // The server closes its clients as it goes; nobody is listening by then.
    server_.RemoveListener(this);
}

void TestHTTP::EndReply(SocketClient* client)
{
    // All sent and nothing more on its way from the peer: the connection
    // ends at once. Otherwise it ends once the reply is out and the peer is
    // done (or its time is up).
    int unread = 0;
    if (client->GetPendingOutput() == 0 && client->GetPendingFile() == 0 &&
        ::ioctl(client->GetFd(), FIONREAD, &unread) == 0 && unread == 0)
        client->Close();
    else
        client->CloseWhenDone();
}

void TestHTTP::NewClient(SocketClient* client)
{
    if (auto* http = dynamic_cast<SocketHTTPClient*>(client)) {
        http->GetParser().SetMaxBody(kMaxBody);
        http->GetParser().SetKeepBody(false);
    }
    connections_[client] = Connection{PollProcessor::ClockAdd(PollProcessor::Now(), kTimeoutMs), false, false, -1};
    if (!sweep_.IsArmed())
        sweep_.Start(1000);
}

void TestHTTP::GotRequest(SocketClient* client, const std::string& /*bytes*/)
{
    auto connection = connections_.find(client);
    if (connection != connections_.end())
        connection->second.heard = true;
}

void TestHTTP::ClientWriteClosed(SocketClient* client)
{
    // The whole reply is out. A peer with more on its way is waited for, so
    // that closing on its unread bytes does not reset the reply away.
    EndReply(client);
}

void TestHTTP::ClientClosed(SocketClient* client)
{
    connections_.erase(client);
}

// Once a second while connections are open: a request not whole in time, a
// reply the peer stopped taking, and a peer that keeps its side open after
// it took the reply are closed.
void TestHTTP::CloseOverdue()
{
    const int now = PollProcessor::Now();
    std::vector<SocketClient*> overdue;
    for (auto& entry : connections_) {
        SocketClient* client = entry.first;
        Connection& connection = entry.second;
        if (connection.answered && connection.owed < 0) {
            connection.owed = Owed(client);   // the mark that progress is measured from
            continue;
        }
        // A peer that has said nothing reached us only when the kernel
        // stopped waiting for it: its time counts from its connect.
        const int deadline = connection.answered || connection.heard
            ? connection.deadline
            : PollProcessor::ClockAdd(connection.deadline, -kDeferAcceptSeconds * 1000);
        if (!ClockReached(now, deadline))
            continue;
        if (connection.answered) {
            int64_t owed = Owed(client);
            if (owed > 0 && owed < connection.owed) {
                connection.owed = owed;
                connection.deadline = PollProcessor::ClockAdd(now, kTimeoutMs);
                continue;
            }
        }
        overdue.push_back(client);
    }
    for (SocketClient* client : overdue) {
        try {
            client->Close();   // its entry leaves with ClientClosed
        } catch (const std::exception& e) {
            std::cout << "ERROR: " << e.what() << std::endl;
        }
    }
    if (!connections_.empty())
        sweep_.Start(1000);
}

void TestHTTP::GotHTTPRequest(SocketClient* client, const std::string& url, const HTTPParser::HeaderMap& headers,
                              const std::string& /*body*/)
{
    // One reply per connection; what a peer sends after its first request
    // is read past.
    auto connection = connections_.find(client);
    if (connection == connections_.end() || connection->second.answered)
        return;
    connection->second.answered = true;
    connection->second.deadline = PollProcessor::ClockAdd(PollProcessor::Now(), kTimeoutMs);
    auto* http = dynamic_cast<SocketHTTPClient*>(client);
    const bool head = http != nullptr && std::strcmp(http->GetParser().GetMethod(), "HEAD") == 0;
    bool header_queued = false;
    try {
        if (url == kFixedURL)
            AnswerFixedURL(client, headers, head);
        else
            AnswerFile(client, url, head, header_queued);
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
        // After a 200 header the 404 text would read as the file's bytes.
        if (header_queued) {
            client->Close();
            return;
        }
        client->Send(kNotFound);
    }
    if (client->IsOpen())
        EndReply(client);
}

void TestHTTP::AnswerFixedURL(SocketClient* client, const HTTPParser::HeaderMap& headers, bool head)
{
    for (const auto& header : headers)
        std::cout << header.first << ":" << (IsCredentialHeader(header.first) ? "********" : header.second)
                  << "\n";
    std::cout.flush();
    const std::string body = kFixedBody;
    client->Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + (head ? std::string() : body));
}

void TestHTTP::AnswerFile(SocketClient* client, const std::string& url, bool head, bool& header_queued)
{
    if (IsRefusedURL(url))
        throw std::runtime_error("Refused URL " + url);
    const std::string path = kWebRoot + url;
    size_t dot = url.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : url.substr(dot + 1);

    // Open and check before anything is queued: a file that cannot be read
    // gets the 404 reply, never a 200 header followed by nothing. The same
    // descriptor is then streamed, so the file sent is the file checked.
    Descriptor file{OpenUnderRoot(kWebRoot, url)};
    struct stat status;
    if (::fstat(file.fd, &status) < 0)
        throw ErrnoError("Unable to open file: " + path);
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error(path + " is not a file.");
    if (verbose_)
        std::cout << "FILE: " << path << std::endl;

    auto type = mime_.find(extension);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: " +
                               (type == mime_.end() ? std::string() : type->second) + "\r\nContent-Length: " +
                               std::to_string(status.st_size) + "\r\nConnection: close\r\n\r\n";
    header_queued = true;
    // Exactly the size announced goes out, whatever happens to the file now;
    // the header leaves with the file's first bytes.
    if (head)
        client->Send(header);
    else
        client->SendFile(file.Release(), status.st_size, header);
}
