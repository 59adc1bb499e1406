// Front end of the http-parser library: feeds it a connection's bytes and
// hands every complete request or response to a listener.
#ifndef COMMON_HTTPPARSER_H
#define COMMON_HTTPPARSER_H

#include <cstddef>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include <http_parser.h>

class HTTPParser {
public:
    typedef std::map<std::string, std::string> HeaderMap;

    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& text) : std::runtime_error(text) {}
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void RequestComplete(const std::string& /*url*/, const HeaderMap& /*headers*/,
                                     const std::string& /*body*/) {}
        virtual void ResponseComplete(const HeaderMap& /*headers*/, const std::string& /*body*/) {}
    };

    static constexpr size_t kDefaultMaxBody = 8 * 1024 * 1024;

    // type 0 parses requests, 1 responses, anything else either kind.
    HTTPParser(Listener* listener, int type);

    // Throws Error on malformed input or a body above the limit.
    size_t Parse(const std::string& bytes);
    size_t Parse(const char* bytes, size_t length);
    // The input ended: completes a message delimited by the end of the
    // connection. Parse errors are not reported here.
    void Finish();
    bool IsUpgrade() const { return parser_.upgrade != 0; }

    void SetMaxBody(size_t bytes) { max_body_ = bytes; }
    size_t GetMaxBody() const { return max_body_; }
    // A listener that ignores bodies has them counted against the limit but
    // not kept: it gets an empty body.
    void SetKeepBody(bool keep) { keep_body_ = keep; }
    // The request method ("GET", "HEAD", ...) of the message being parsed or
    // just completed.
    const char* GetMethod() const { return http_method_str(static_cast<http_method>(parser_.method)); }

    // The parser's user data points back here.
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

private:
    static int OnMessageBegin(http_parser* parser);
    static int OnURL(http_parser* parser, const char* at, size_t length);
    static int OnHeaderField(http_parser* parser, const char* at, size_t length);
    static int OnHeaderValue(http_parser* parser, const char* at, size_t length);
    static int OnHeadersComplete(http_parser* parser);
    static int OnBody(http_parser* parser, const char* at, size_t length);
    static int OnMessageComplete(http_parser* parser);

    void StorePendingHeader();
    size_t Execute(const char* bytes, size_t length);

    Listener* listener_;
    http_parser_settings settings_;
    http_parser parser_;
    bool header_value_;
    std::string url_;
    HeaderMap headers_;
    std::string body_;
    std::string pending_field_;
    std::string pending_value_;
    size_t max_body_;
    size_t body_seen_;                  // body bytes of this message, kept or not
    bool keep_body_;
    std::string limit_error_;          // set by a callback that refused the body
    std::exception_ptr listener_error_; // carried across the C library's frames
};

#endif
