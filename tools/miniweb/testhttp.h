// The miniweb server: answers each HTTP request with one file from the web
// root (or the fixed URL's short text, or a bare 404) and closes.
#ifndef MINIWEB_TESTHTTP_H
#define MINIWEB_TESTHTTP_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <unordered_map>

#include "pollprocessor.h"
#include "socketserver.h"

typedef std::map<std::string, std::string> MimeMap;

// Reads a MIME table ("type ext ext ..." lines, '#' comments) into the map;
// a later line overrides an extension an earlier one set.
void LoadMimeTypes(std::istream& in, MimeMap& map);

// A URL that could leave the web root: not starting with "/", holding a NUL
// byte, or with a ".." path segment.
bool IsRefusedURL(const std::string& url);

// Opens, read-only and without waiting, the file that the URL (already
// checked with IsRefusedURL) names under the root, but only when its real
// path lies under the root's: links are followed while they stay inside.
// With kernel_resolves false it checks after opening, as on kernels without
// openat2(). Throws ErrnoError "Unable to open file: PATH", or
// "Refused path PATH: outside ROOT".
int OpenUnderRoot(const std::string& root, const std::string& url, bool kernel_resolves = true);

// Header values that carry credentials are not printed.
bool IsCredentialHeader(const std::string& name);

class TestHTTP : public SocketServerListener {
public:
    // A request must be whole this long after the peer connected;
    // after the reply, the peer must take some of it (or close) within it.
    static constexpr int kTimeoutMs = 10000;
    // Bodies are read past, never kept; a longer one closes the connection.
    static constexpr size_t kMaxBody = 64 * 1024;
    // The kernel hands a connection over once its peer has sent something,
    // or after about this long.
    static constexpr int kDeferAcceptSeconds = 1;

    explicit TestHTTP(bool verbose);
    ~TestHTTP() override;

    void NewClient(SocketClient* client) override;
    void GotRequest(SocketClient* client, const std::string& bytes) override;
    void ClientWriteClosed(SocketClient* client) override;
    void ClientClosed(SocketClient* client) override;
    void GotHTTPRequest(SocketClient* client, const std::string& url, const HTTPParser::HeaderMap& headers,
                        const std::string& body) override;

private:
    struct Connection {
        int deadline;     // on the event loop's clock
        bool answered;
        bool heard;       // some of its request has arrived
        int64_t owed;     // reply bytes not yet taken by the peer at the last look; -1: not looked
    };

    class Sweep : public PollTimer {
    public:
        explicit Sweep(TestHTTP* owner) : PollTimer(-1, true), owner_(owner) {}
        void HandleTimeout() override { owner_->CloseOverdue(); }

    private:
        TestHTTP* owner_;
    };

    void EndReply(SocketClient* client);
    void AnswerFixedURL(SocketClient* client, const HTTPParser::HeaderMap& headers, bool head);
    void AnswerFile(SocketClient* client, const std::string& url, bool head, bool& header_queued);
    void CloseOverdue();

    SocketServer server_;
    MimeMap mime_;
    bool verbose_;
    std::unordered_map<SocketClient*, Connection> connections_;
    Sweep sweep_;
};

#endif
