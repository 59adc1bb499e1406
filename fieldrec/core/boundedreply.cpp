#include "boundedreply.h"

#include "stream_reuse.h"

namespace {

// A reply text kept for the next one holds on to at most this much memory:
// room for any bounded reply, so that replies of one size in a row do not
// take and give back fresh pages each time.
const size_t kKeepCapacity = 256 * 1024;

}  // namespace

bool BoundedStringBuf::Fits(size_t more)
{
    if (!overflowed_ && text_.size() + more <= limit_)
        return true;
    overflowed_ = true;
    return false;
}

void BoundedStringBuf::Reset(size_t limit)
{
    limit_ = limit;
    overflowed_ = false;
    if (text_.capacity() > kKeepCapacity)
        std::string().swap(text_);
    else
        text_.clear();
}

BoundedStringBuf::int_type BoundedStringBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    if (!Fits(1))
        return traits_type::eof();
    text_ += traits_type::to_char_type(c);
    return c;
}

std::streamsize BoundedStringBuf::xsputn(const char* s, std::streamsize n)
{
    if (!Fits(static_cast<size_t>(n)))
        return 0;
    text_.append(s, static_cast<size_t>(n));
    return n;
}

BoundedReply::BoundedReply(size_t limit) : std::ostream(nullptr), buffer_(limit)
{
    rdbuf(&buffer_);
}

void BoundedReply::Unbound()
{
    buffer_.set_limit(static_cast<size_t>(-1));
}

void BoundedReply::Reset(size_t limit)
{
    buffer_.Reset(limit);
    ResetStreamState(*this);
}
