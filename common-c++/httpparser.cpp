/*
 * Wraps the http-parser C library: static callbacks find the object through the parser's data
 * pointer, gather one message's URL, headers and body, and hand them to the listener when it
 * completes. An exception cannot pass through the C frames, so a callback records a body-limit
 * text or the listener's exception and returns -1 to stop the library. Parse and Finish go through
 * Execute, which rethrows a listener exception; Parse then turns a limit text or a parser error
 * code into Error.
 */
#include "httpparser.h"

namespace {
HTTPParser* Self(http_parser* parser)
{
    return static_cast<HTTPParser*>(parser->data);
}
}

HTTPParser::HTTPParser(Listener* listener, int type)
    : listener_(listener), header_value_(false), max_body_(kDefaultMaxBody), body_seen_(0), keep_body_(true)
{
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = &HTTPParser::OnMessageBegin;
    settings_.on_url = &HTTPParser::OnURL;
    settings_.on_header_field = &HTTPParser::OnHeaderField;
    settings_.on_header_value = &HTTPParser::OnHeaderValue;
    settings_.on_headers_complete = &HTTPParser::OnHeadersComplete;
    settings_.on_body = &HTTPParser::OnBody;
    settings_.on_message_complete = &HTTPParser::OnMessageComplete;
    http_parser_type kind = type == 0 ? HTTP_REQUEST : type == 1 ? HTTP_RESPONSE : HTTP_BOTH;
    http_parser_init(&parser_, kind);
    // Every static callback finds this object again through this pointer.
    parser_.data = this;
}

size_t HTTPParser::Parse(const std::string& bytes)
{
    return Parse(bytes.data(), bytes.size());
}

size_t HTTPParser::Parse(const char* bytes, size_t length)
{
    size_t taken = Execute(bytes, length);
    // The limit text is checked first: the error code would only say that a callback failed.
    if (!limit_error_.empty())
        throw Error(limit_error_);
    // The error code decides: a parser that stopped on an error may still
    // have taken every byte, and an upgrade stops it early without one.
    http_errno code = HTTP_PARSER_ERRNO(&parser_);
    if (code != HPE_OK)
        throw Error(std::string(http_errno_name(code)) + ": " + http_errno_description(code));
    // Bytes left over with no error code and no upgrade still count as a failure, reported as
    // HPE_UNKNOWN.
    if (taken < length && !IsUpgrade())
        throw Error(std::string(http_errno_name(HPE_UNKNOWN)) + ": " + http_errno_description(HPE_UNKNOWN));
    return taken;
}

void HTTPParser::Finish()
{
    Execute(nullptr, 0);
}

size_t HTTPParser::Execute(const char* bytes, size_t length)
{
    size_t taken = http_parser_execute(&parser_, &settings_, bytes, length);
    // The listener's exception is rethrown only after the library has returned, and cleared first
    // so the next call starts afresh.
    if (listener_error_) {
        std::exception_ptr error = listener_error_;
        listener_error_ = nullptr;
        std::rethrow_exception(error);
    }
    return taken;
}

void HTTPParser::StorePendingHeader()
{
    // A header with an empty name is dropped, and a repeated name keeps only its last value.
    if (!pending_field_.empty())
        headers_[pending_field_] = pending_value_;
    pending_field_.clear();
    pending_value_.clear();
}

int HTTPParser::OnMessageBegin(http_parser* parser)
{
    HTTPParser* self = Self(parser);
    self->url_.clear();
    self->headers_.clear();
    self->body_.clear();
    self->body_seen_ = 0;
    self->pending_field_.clear();
    self->pending_value_.clear();
    self->header_value_ = false;
    return 0;
}

int HTTPParser::OnURL(http_parser* parser, const char* at, size_t length)
{
    Self(parser)->url_.append(at, length);
    return 0;
}

int HTTPParser::OnHeaderField(http_parser* parser, const char* at, size_t length)
{
    HTTPParser* self = Self(parser);
    // The library may split a name or a value over several calls; a name arriving after a value
    // means the previous header is whole.
    if (self->header_value_)
        self->StorePendingHeader();
    self->pending_field_.append(at, length);
    self->header_value_ = false;
    return 0;
}

int HTTPParser::OnHeaderValue(http_parser* parser, const char* at, size_t length)
{
    HTTPParser* self = Self(parser);
    self->pending_value_.append(at, length);
    self->header_value_ = true;
    return 0;
}

int HTTPParser::OnHeadersComplete(http_parser* parser)
{
    HTTPParser* self = Self(parser);
    self->StorePendingHeader();
    // Refuse a declared body above the limit before any of it is held.
    if ((parser->flags & F_CONTENTLENGTH) && parser->content_length > self->max_body_) {
        self->limit_error_ = "HTTPParser: body larger than " + std::to_string(self->max_body_) + " bytes";
        return -1;
    }
    return 0;
}

int HTTPParser::OnBody(http_parser* parser, const char* at, size_t length)
{
    HTTPParser* self = Self(parser);
    // Counts every body byte, kept or not, so a chunked body without a declared length is limited
    // too; body_seen_ restarts at 0 with each message.
    if (self->body_seen_ + length > self->max_body_) {
        self->limit_error_ = "HTTPParser: body larger than " + std::to_string(self->max_body_) + " bytes";
        return -1;
    }
    self->body_seen_ += length;
    if (self->keep_body_)
        self->body_.append(at, length);
    return 0;
}

int HTTPParser::OnMessageComplete(http_parser* parser)
{
    HTTPParser* self = Self(parser);
    if (!self->listener_)
        return 0;
    // The body moves out, so a large one is freed as soon as it was handled.
    const std::string body = std::move(self->body_);
    // Leaves the moved-from string empty for the next message.
    self->body_.clear();
    try {
        if (parser->type == HTTP_REQUEST)
            self->listener_->RequestComplete(std::string(self->url_), self->headers_, body);
        else
            self->listener_->ResponseComplete(self->headers_, body);
    } catch (...) {
        // Held for Execute to rethrow; the -1 stops the library.
        self->listener_error_ = std::current_exception();
        return -1;
    }
    return 0;
}
