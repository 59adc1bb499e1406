// An output stream into a string that refuses to grow past a limit: a reply
// too long for its client is not built further.
#ifndef FIELDREC_BOUNDEDREPLY_H
#define FIELDREC_BOUNDEDREPLY_H

#include <ostream>
#include <streambuf>
#include <string>

// Writes straight into the string's own memory (the stream's put area), so
// that a character costs no call into the buffer.
class BoundedStringBuf : public std::streambuf {
public:
    explicit BoundedStringBuf(size_t limit) : limit_(limit) {}
    // What was written so far.
    const std::string& str();
    bool overflowed() const { return overflowed_; }
    void set_limit(size_t limit) { limit_ = limit; }
    // Empty again, with a new limit; a text that grew large gives its memory back.
    void Reset(size_t limit);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    size_t Written() const;
    // Room for `more` bytes behind what was written, within the limit.
    bool MakeRoom(size_t more);

    size_t limit_;
    bool overflowed_ = false;
    // Beyond what was written, the put area's not yet used bytes.
    std::string text_;
};

// Writing past the limit writes nothing more: the stream turns bad and stays
// so, and overflowed() tells; the text is then incomplete.
class BoundedReply : public std::ostream {
public:
    explicit BoundedReply(size_t limit);
    const std::string& str() { return buffer_.str(); }
    bool overflowed() const { return buffer_.overflowed(); }
    // From now on the text may grow without bound.
    void Unbound();
    // As a new reply with that limit, for the next request.
    void Reset(size_t limit);

private:
    BoundedStringBuf buffer_;
};

#endif
