// The miniweb server: answers each HTTP request with one file from the web
// root (or the fixed URL's short text, or a bare 404) and closes.
#ifndef MINIWEB_TESTHTTP_H
#define MINIWEB_TESTHTTP_H

#include <iosfwd>
#include <map>
#include <string>

#include "socketserver.h"

typedef std::map<std::string, std::string> MimeMap;

// Reads a MIME table ("type ext ext ..." lines, '#' comments) into the map;
// a later line overrides an extension an earlier one set.
void LoadMimeTypes(std::istream& in, MimeMap& map);

// A URL that could leave the web root: not starting with "/", holding a NUL
// byte, or with a ".." path segment.
bool IsRefusedURL(const std::string& url);

// Header values that carry credentials are not printed.
bool IsCredentialHeader(const std::string& name);

class TestHTTP : public SocketServerListener {
public:
    explicit TestHTTP(bool verbose);
    ~TestHTTP() override;

    void GotHTTPRequest(SocketClient* client, const std::string& url, const HTTPParser::HeaderMap& headers,
                        const std::string& body) override;

private:
    void AnswerFixedURL(SocketClient* client, const HTTPParser::HeaderMap& headers);
    void AnswerFile(SocketClient* client, const std::string& url, bool& header_queued);

    SocketServer server_;
    MimeMap mime_;
    bool verbose_;
};

#endif
