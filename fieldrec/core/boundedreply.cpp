#include "boundedreply.h"

#include "stream_reuse.h"

namespace {

// A reply text kept for the next one holds on to at most this much memory.
const size_t kKeepCapacity = 64 * 1024;

}  // namespace

ReplyTooLong::ReplyTooLong(size_t limit)
    : std::runtime_error("Reply too long: more than " + std::to_string(limit) + " bytes")
{
}

void BoundedStringBuf::Reserve(size_t more)
{
    if (text_.size() + more > limit_)
        throw ReplyTooLong(limit_);
}

void BoundedStringBuf::Reset(size_t limit)
{
    limit_ = limit;
    if (text_.capacity() > kKeepCapacity)
        std::string().swap(text_);
    else
        text_.clear();
}

BoundedStringBuf::int_type BoundedStringBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    Reserve(1);
    text_ += traits_type::to_char_type(c);
    return c;
}

std::streamsize BoundedStringBuf::xsputn(const char* s, std::streamsize n)
{
    Reserve(static_cast<size_t>(n));
    text_.append(s, static_cast<size_t>(n));
    return n;
}

BoundedReply::BoundedReply(size_t limit) : std::ostream(nullptr), buffer_(limit)
{
    rdbuf(&buffer_);
    // The stream rethrows what its buffer throws instead of only failing.
    exceptions(std::ios::badbit);
}

void BoundedReply::Unbound()
{
    buffer_.set_limit(static_cast<size_t>(-1));
}

void BoundedReply::Reset(size_t limit)
{
    buffer_.Reset(limit);
    ResetStreamState(*this);
    exceptions(std::ios::badbit);
}
