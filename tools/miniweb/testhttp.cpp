#include "testhttp.h"

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "str_util.h"

namespace {
const char kWebRoot[] = "/var/www/html";
const char kMimeTypes[] = "/etc/mime.types";
const char kFixedURL[] = "/mobileajax/callajax.php";
const char kFixedBody[] = "Hello Orbis";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
const int kPort = 80;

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

TestHTTP::TestHTTP(bool verbose) : server_(0, AF_INET6), verbose_(verbose)
{
    mime_[""] = "text/plain";
    std::ifstream table(kMimeTypes);
    if (table)
        LoadMimeTypes(table, mime_);
    if (verbose_)
        for (const auto& entry : mime_)
            std::cout << entry.first << ":" << entry.second << "\n";
    server_.AddListener(this);
    server_.Listen(kPort);
}

TestHTTP::~TestHTTP()
{
    // The server closes its clients as it goes; nobody is listening by then.
    server_.RemoveListener(this);
}

void TestHTTP::GotHTTPRequest(SocketClient* client, const std::string& url, const HTTPParser::HeaderMap& headers,
                              const std::string& /*body*/)
{
    bool header_queued = false;
    try {
        if (url == kFixedURL)
            AnswerFixedURL(client, headers);
        else
            AnswerFile(client, url, header_queued);
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
        // After a 200 header the 404 text would read as the file's bytes.
        if (header_queued) {
            client->Close();
            return;
        }
        client->Send(kNotFound);
        client->CloseWhenDone();
    }
}

void TestHTTP::AnswerFixedURL(SocketClient* client, const HTTPParser::HeaderMap& headers)
{
    for (const auto& header : headers)
        std::cout << header.first << ":" << (IsCredentialHeader(header.first) ? "********" : header.second)
                  << "\n";
    std::cout.flush();
    const std::string body = kFixedBody;
    client->Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n");
    client->Send(body);
    client->CloseWhenDone();
}

void TestHTTP::AnswerFile(SocketClient* client, const std::string& url, bool& header_queued)
{
    if (IsRefusedURL(url))
        throw std::runtime_error("Refused URL " + url);
    const std::string path = kWebRoot + url;
    size_t dot = url.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : url.substr(dot + 1);

    // Open and check before anything is queued: a file that cannot be read
    // gets the 404 reply, never a 200 header followed by nothing. The same
    // descriptor is then streamed, so the file sent is the file checked.
    // O_NONBLOCK: a FIFO in the web root must not stall the server.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        throw ErrnoError("Unable to open file: " + path);
    struct stat status;
    if (::fstat(file.fd, &status) < 0)
        throw ErrnoError("Unable to open file: " + path);
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error(path + " is not a file.");
    if (verbose_)
        std::cout << "FILE: " << path << std::endl;

    auto type = mime_.find(extension);
    client->Send("HTTP/1.1 200 OK\r\nContent-Type: " + (type == mime_.end() ? std::string() : type->second) +
                 "\r\nContent-Length: " + std::to_string(status.st_size) + "\r\nConnection: close\r\n\r\n");
    header_queued = true;
    // Exactly the size announced goes out, whatever happens to the file now.
    client->SendFile(file.Release(), status.st_size);
    client->CloseWhenDone();
}
