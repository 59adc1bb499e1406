// Character input of the XML readers. A request is read one character at a
// time, each looked at before it is taken, so that a reader takes only the
// characters that are its own and never has to give one back. istream::get
// and putback build a sentry for every character, which costs more than the
// reading itself, so the characters are looked at where the stream's buffer
// holds them, a run at a time, and the stream is left in the state get and
// putback would leave it in. A stream that is not good, or is tied to an
// output stream that get would flush first, goes through get and putback
// themselves.
#ifndef CONFIGURABLE_XML_INPUT_H
#define CONFIGURABLE_XML_INPUT_H

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace xmlinput {

const int kEof = std::char_traits<char>::eof();

// The characters a stream buffer holds ready, and taking some of them: its
// protected members, reached through pointers to members named in a class
// derived from it.
class GetArea : public std::streambuf {
public:
    static constexpr char* (std::streambuf::*kNext)() const = &GetArea::gptr;
    static constexpr char* (std::streambuf::*kEnd)() const = &GetArea::egptr;
    static constexpr void (std::streambuf::*kBump)(int) = &GetArea::gbump;
};

class Reader {
public:
    explicit Reader(std::istream& in) : in_(in), direct_(in.rdbuf() != nullptr && !in.tie()) {}

    // The next character, not taken yet; kEof at the end of the input, where
    // the stream is left as get leaves it there (eofbit and failbit set).
    int Peek() { return Run(nullptr, [](int) { return false; }); }
    // Takes the character that Peek answered.
    void Take()
    {
        if (!Direct()) {
            in_.get();
            return;
        }
        std::streambuf& buffer = *in_.rdbuf();
        if ((buffer.*GetArea::kNext)() < (buffer.*GetArea::kEnd)()) {
            (buffer.*GetArea::kBump)(1);
            return;
        }
        // A buffer that holds no characters ready hands them out one by one.
        try {
            buffer.sbumpc();
        } catch (...) {
            BufferFailed();
        }
    }
    // The next character, taken: as in.get().
    int Get()
    {
        const int c = Peek();
        if (c != kEof) Take();
        return c;
    }
    // Takes the characters that `keep` accepts and appends them to the text;
    // answers the first one it did not take, as Peek.
    template <class Keep>
    int TakeWhile(std::string& text, Keep keep)
    {
        return Run(&text, keep);
    }
    template <class Keep>
    int SkipWhile(Keep keep)
    {
        return Run(nullptr, keep);
    }

private:
    bool Direct() const { return direct_ && in_.rdstate() == std::ios_base::goodbit; }

    template <class Keep>
    int Run(std::string* text, Keep keep)
    {
        if (!Direct()) {
            for (;;) {
                const int c = in_.get();
                if (c == kEof) return c;
                if (!keep(c)) {
                    in_.putback(static_cast<char>(c));
                    return c;
                }
                if (text) text->push_back(static_cast<char>(c));
            }
        }
        std::streambuf& buffer = *in_.rdbuf();
        int c;
        try {
            for (;;) {
                const char* const begin = (buffer.*GetArea::kNext)();
                const char* const end = (buffer.*GetArea::kEnd)();
                if (begin < end) {
                    const char* at = begin;
                    while (at < end && keep(static_cast<unsigned char>(*at))) ++at;
                    if (text) text->append(begin, static_cast<std::size_t>(at - begin));
                    (buffer.*GetArea::kBump)(static_cast<int>(at - begin));
                    if (at < end) return static_cast<unsigned char>(*at);
                    continue;
                }
                // None ready: the buffer reads more, or says the input ended.
                c = buffer.sgetc();
                if (c == kEof) break;
                if ((buffer.*GetArea::kNext)() < (buffer.*GetArea::kEnd)()) continue;
                if (!keep(c)) return c;
                if (text) text->push_back(static_cast<char>(c));
                buffer.sbumpc();
            }
        } catch (...) {
            BufferFailed();
            c = kEof;
        }
        // Nothing read fails the stream; only the buffer's end is its end of file.
        in_.setstate(in_.bad() ? std::ios_base::failbit : std::ios_base::eofbit | std::ios_base::failbit);
        return c;
    }

    // A buffer that throws makes the stream bad, and its error is passed on
    // only when the stream was asked to throw, as the stream's own functions do.
    void BufferFailed()
    {
        bool rethrow = false;
        try {
            in_.setstate(std::ios_base::badbit);
        } catch (const std::ios_base::failure&) {
            rethrow = true;
        }
        if (rethrow) throw;
    }

    std::istream& in_;
    const bool direct_;
};

}  // namespace xmlinput

#endif
