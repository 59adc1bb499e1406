// Cuts a byte stream into records, each ending with one of a set of delimiters.
// Where each record ends is decided as its bytes arrive, at the delimiter that
// starts first (the first listed on a tie), so the records do not depend on
// when the caller takes them.
//
// Records are bounded: a record may hold at most GetMaxRecord() bytes before
// its delimiter (kDefaultMaxRecord unless the caller sets less). Only what a
// record holds counts, never the size of one Append: a chunk that carries
// several complete records is taken whole. When a record grows past the bound,
// Append drops that record alone and raises Overflow after it has taken in all
// of its bytes:
//   - records completed before it stay and are taken as usual;
//   - a complete oversized record is removed; the bytes after it are kept;
//   - an unfinished one is dropped with everything that follows it up to and
//     including its delimiter, so no piece of it ever shows up as a record.
// The caller catches Overflow and either closes the connection or reports the
// dropped line and goes on taking records.
#ifndef COMMON_DELIMPARSER_H
#define COMMON_DELIMPARSER_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

class DelimParser {
public:
    class Overflow : public std::runtime_error {
    public:
        explicit Overflow(const std::string& text) : std::runtime_error(text) {}
    };

    static constexpr size_t kDefaultMaxRecord = 1024 * 1024;

    DelimParser();
    explicit DelimParser(const std::string& delimiter);

    // An empty delimiter would match at the start of every buffer:
    // std::invalid_argument.
    void AddDelimiter(const std::string& delimiter);
    // 1 to kDefaultMaxRecord bytes; anything else is std::invalid_argument.
    void SetMaxRecord(size_t bytes);
    size_t GetMaxRecord() const { return max_record_; }
    // Raises Overflow as described above; the parser stays usable.
    void Append(const std::string& bytes);
    void Append(const char* bytes, size_t length);
    // Empties the buffer, frees its memory and forgets a record being
    // dropped: a fresh start.
    void Clear();
    // The next complete record, its delimiter included.
    bool NextRecord(std::string& record, std::string& delimiter);
    bool NextRecord(std::string& record);
    // The bytes up to and including the first ch, whatever the delimiters.
    bool NextRecordAt(std::string& record, char ch);
    size_t Buffered() const { return buffer_.size() - taken_; }
    // Bytes of the record still arriving, after the last complete one.
    size_t Unfinished() const { return dropping_ ? 0 : buffer_.size() - checked_; }
    // Drops the record still arriving as an overlong one is dropped: its
    // bytes so far and those still to come, up to and including its
    // delimiter. All the memory the buffer holds beyond what it keeps is
    // given back. Raises nothing; does nothing when no record is arriving.
    void DropUnfinished();
    // A complete record waits to be taken.
    bool HasRecord() const { return next_ < records_.size(); }
    // The memory the buffer holds; once every complete record was taken, a
    // buffer grown past kKeepCapacity by a large record gives it back.
    size_t Capacity() const { return buffer_.capacity(); }
    static constexpr size_t kKeepCapacity = 64 * 1024;

private:
    // A complete record: where it ends in buffer_ and how long its delimiter is.
    struct Record {
        size_t end;
        size_t delimiter;
    };

    bool FindFirst(size_t from, size_t searched, size_t& pos, size_t& length) const;
    bool Take(std::string& record, std::string* delimiter);
    void Check();
    void Compact();
    void ReleaseMemory();

    std::vector<std::string> delimiters_;
    std::string buffer_;
    int newline_fast_path_;
    size_t max_record_;
    size_t longest_delimiter_;
    // Append alone decides where records end: the complete ones, in order,
    // wait in records_ from next_ on, and buffer_[0, taken_) has been handed
    // out already. A later search could find other boundaries in the same
    // bytes (a longer delimiter completed by later bytes, or bytes brought
    // together by a dropped record), so nothing searches them again.
    size_t taken_;
    std::vector<Record> records_;
    size_t next_;
    // buffer_[0, checked_) holds complete records within the bound; the bytes
    // from checked_ to searched_ hold no whole delimiter.
    size_t checked_;
    size_t searched_;
    // The record at checked_ is over the bound: its bytes are dropped as
    // they come until its delimiter has passed.
    bool dropping_;
};

#endif
