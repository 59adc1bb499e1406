// The streams a request is read from and answered into, kept from one request
// to the next: building a stream costs more than answering a short request.
#ifndef FIELDREC_REQUESTSTREAMS_H
#define FIELDREC_REQUESTSTREAMS_H

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "boundedreply.h"

// Reads a string in place, without a copy. The string must outlive the reading.
class RequestText : public std::istream {
public:
    RequestText();
    void Reset(const std::string& text);
    // Lets go of the string: nothing left to read.
    void Clear();

private:
    class Buffer : public std::streambuf {
    public:
        void Point(const char* begin, size_t length);
    };
    Buffer buffer_;
};

class RequestStreams {
public:
    // The kept streams for one request, as new ones would be; a request
    // begun while another has them gets streams of its own.
    class Use {
    public:
        Use(RequestStreams& kept, const std::string& request, size_t reply_limit);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        std::istream& in() { return streams_->in_; }
        BoundedReply& reply() { return streams_->reply_; }

    private:
        std::unique_ptr<RequestStreams> own_;
        RequestStreams* streams_;
    };

    RequestStreams();

private:
    RequestText in_;
    BoundedReply reply_;
    bool in_use_ = false;
};

#endif
