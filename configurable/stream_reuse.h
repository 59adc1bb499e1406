// Streams kept for reuse, because building one costs more than writing or
// reading a short text with it.
#ifndef CONFIGURABLE_STREAM_REUSE_H
#define CONFIGURABLE_STREAM_REUSE_H

#include <ios>

// Puts a stream back into the state a new one starts in: no state bits, no
// exceptions and the default format, so that nothing a user left in it
// carries over to the next. The locale and the buffer are the caller's.
inline void ResetStreamState(std::ios& stream)
{
    stream.exceptions(std::ios_base::goodbit);
    stream.clear();
    stream.flags(std::ios_base::dec | std::ios_base::skipws);
    stream.precision(6);
    stream.width(0);
    stream.fill(stream.widen(' '));
}

#endif
