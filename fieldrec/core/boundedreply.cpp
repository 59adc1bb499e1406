#include "boundedreply.h"

#include <algorithm>
#include <cstring>

#include "stream_reuse.h"

namespace {

// A reply text kept for the next one holds on to at most this much memory:
// room for any bounded reply, so that replies of one size in a row do not
// take and give back fresh pages each time.
const size_t kKeepCapacity = 256 * 1024;

}  // namespace

size_t BoundedStringBuf::Written() const
{
    return pbase() ? static_cast<size_t>(pptr() - pbase()) : text_.size();
}

const std::string& BoundedStringBuf::str()
{
    text_.resize(Written());
    setp(nullptr, nullptr);
    return text_;
}

bool BoundedStringBuf::MakeRoom(size_t more)
{
    const size_t written = Written();
    if (overflowed_ || more > limit_ || written > limit_ - more) {
        overflowed_ = true;
        return false;
    }
    if (pbase() && static_cast<size_t>(epptr() - pptr()) >= more)
        return true;
    // Doubling, but never past the limit: the put area ends where output must stop.
    const size_t size = std::min(limit_, std::max({written + more, 2 * text_.size(), size_t(256)}));
    text_.resize(size);
    char* begin = &text_[0];
    setp(begin, begin + size);
    // pbump takes an int: move in steps for a text past its range.
    for (size_t left = written; left > 0;) {
        const int step = static_cast<int>(std::min<size_t>(left, 1u << 30));
        pbump(step);
        left -= static_cast<size_t>(step);
    }
    return true;
}

void BoundedStringBuf::Reset(size_t limit)
{
    limit_ = limit;
    overflowed_ = false;
    setp(nullptr, nullptr);
    if (text_.capacity() > kKeepCapacity)
        std::string().swap(text_);
    else
        text_.clear();
}

BoundedStringBuf::int_type BoundedStringBuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    if (!MakeRoom(1))
        return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize BoundedStringBuf::xsputn(const char* s, std::streamsize n)
{
    const size_t length = static_cast<size_t>(n);
    if (!MakeRoom(length))
        return 0;
    std::memcpy(pptr(), s, length);
    pbump(static_cast<int>(n));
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
