// Character input of the XML readers. A request is read one character at a
// time; istream::get and putback build a sentry for every character, which
// costs more than the reading itself, so these take the character from the
// stream's buffer and leave the stream in the state get and putback would.
// A stream that is not good, or is tied to an output stream that get would
// flush first, goes through get and putback themselves.
#ifndef CONFIGURABLE_XML_INPUT_H
#define CONFIGURABLE_XML_INPUT_H

#include <istream>
#include <streambuf>

namespace xmlinput {

const int kEof = std::char_traits<char>::eof();

inline bool Direct(std::istream& in)
{
    return in.rdstate() == std::ios_base::goodbit && in.rdbuf() && !in.tie();
}

// Runs a call on the stream's buffer. A buffer that throws makes the stream
// bad, and its error is passed on only when the stream was asked to throw,
// as the stream's own functions do.
template <class Call>
int OnBuffer(std::istream& in, Call call)
{
    try {
        return call(*in.rdbuf());
    } catch (...) {
        bool rethrow = false;
        try {
            in.setstate(std::ios_base::badbit);
        } catch (const std::ios_base::failure&) {
            rethrow = true;
        }
        if (rethrow) throw;
        return kEof;
    }
}

// As in.get(): the next character, or kEof with eofbit and failbit set.
inline int Get(std::istream& in)
{
    if (!Direct(in)) return in.get();
    const int c = OnBuffer(in, [](std::streambuf& buffer) { return buffer.sbumpc(); });
    // Nothing read fails the stream; only the buffer's end is its end of file.
    if (c == kEof)
        in.setstate(in.bad() ? std::ios_base::failbit : std::ios_base::eofbit | std::ios_base::failbit);
    return c;
}

// As in.putback(c), for the character just read.
inline void PutBack(std::istream& in, char c)
{
    if (!Direct(in)) {
        in.putback(c);
        return;
    }
    if (OnBuffer(in, [c](std::streambuf& buffer) { return buffer.sputbackc(c); }) == kEof && !in.bad())
        in.setstate(std::ios_base::badbit);
}

}  // namespace xmlinput

#endif
