#include "requeststreams.h"

#include "stream_reuse.h"

void RequestText::Buffer::Point(const char* begin, size_t length)
{
    // Only ever read: nothing is written through this pointer.
    char* start = const_cast<char*>(begin);
    setg(start, start, start + length);
}

RequestText::RequestText() : std::istream(nullptr)
{
    rdbuf(&buffer_);
}

void RequestText::Reset(const std::string& text)
{
    buffer_.Point(text.data(), text.size());
    ResetStreamState(*this);
}

void RequestText::Clear()
{
    buffer_.Point(nullptr, 0);
}

RequestStreams::RequestStreams() : reply_(0) {}

RequestStreams::Use::Use(RequestStreams& kept, const std::string& request, size_t reply_limit)
    : own_(kept.in_use_ ? new RequestStreams : nullptr), streams_(own_ ? own_.get() : &kept)
{
    streams_->in_use_ = true;
    streams_->in_.Reset(request);
    streams_->reply_.Reset(reply_limit);
}

RequestStreams::Use::~Use()
{
    // Kept small between requests: a long reply's memory goes back.
    streams_->in_.Clear();
    streams_->reply_.Reset(0);
    streams_->in_use_ = false;
}
