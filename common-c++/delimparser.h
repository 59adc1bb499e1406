// Cuts a byte stream into records, each ending with one of a set of delimiters.
#ifndef COMMON_DELIMPARSER_H
#define COMMON_DELIMPARSER_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

class DelimParser {
public:
    // Raised by Append when the bytes held without a delimiter would exceed
    // the record bound; the buffer is emptied, the caller drops or closes.
    class Overflow : public std::runtime_error {
    public:
        explicit Overflow(const std::string& text) : std::runtime_error(text) {}
    };

    static constexpr size_t kDefaultMaxRecord = 1024 * 1024;

    DelimParser();
    explicit DelimParser(const std::string& delimiter);

    void AddDelimiter(const std::string& delimiter);   // empty: std::invalid_argument
    void SetMaxRecord(size_t bytes);
    size_t GetMaxRecord() const { return max_record_; }
    void Append(const std::string& bytes);
    void Append(const char* bytes, size_t length);
    void Clear();
    bool NextRecord(std::string& record, std::string& delimiter);
    bool NextRecord(std::string& record);
    bool NextRecordAt(std::string& record, char ch);
    size_t Buffered() const { return buffer_.size(); }

private:
    std::vector<std::string> delimiters_;
    std::string buffer_;
    int newline_fast_path_;
    size_t max_record_;
};

#endif
