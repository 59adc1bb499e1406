// Pull tokenizers for configuration requests: XML tokens with mark, rewind and
// element skip, and the query entities inside one decoded text.
#ifndef CONFIGURABLE_XML_PARSER_H
#define CONFIGURABLE_XML_PARSER_H

#include <cstddef>
#include <deque>
#include <istream>
#include <string>

class XMLParser {
public:
    enum {
        START_ELEMENT = 0,
        END_ELEMENT = 1,
        ATTRIBUTE = 2,
        ATTRIBUTE_VALUE_PAIR = 3,
        STRING = 4,
        START_DOC = 5,
        END_DOC = 6,
        ERROR = 7
    };

    struct TokenInfo {
        int kind = ERROR;
        std::string string;
        std::string value;
    };

    // Every token read so far, in order. Adding one moves none, so the
    // strings callers hold by reference stay where they are.
    typedef std::deque<TokenInfo> TokenList;
    // A place in the tokens read so far; it stays valid for the parser's life.
    typedef std::size_t Position;

    // The stream must outlive the parser.
    explicit XMLParser(std::istream& in);
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    int Next();
    int GetCurrToken() const;
    const std::string& GetTokenString() const;
    const std::string& GetTokenValue() const;

    void Mark();
    void Rewind();
    void PutBack();
    // Positions of one's own, for callers that replay an element while the
    // elements inside it use the single mark.
    Position GetPosition() const;
    void SetPosition(Position position);

    void ClearError();
    int SkipElement();
    void ReadTokens();

private:
    void ReadOutsideTag(TokenInfo& token);
    void ReadInsideTag(TokenInfo& token);
    bool SkipPast(const char* terminator);
    void EndOfInput(TokenInfo& token);
    void Fail(TokenInfo& token, const char* text);

    std::istream& _in;
    TokenList _tokens;
    Position _current;
    Position _mark;
    // The token of the most recent start tag, whose name "/>" ends.
    Position _last_start_tag;
    bool _in_start_tag;
    // ClearError has let the current error token go: Next moves on from it.
    bool _error_cleared;
};

class XMLQueryStringParser {
public:
    enum {
        QUERY = 0,
        QUERY_CONTEXT = 1,
        QUERY_CHANGES = 2,
        QUERY_CHANGES_CONTEXT = 3,
        QUERY_DOCTYPE = 4,
        QUERY_DOCTYPE_CONTEXT = 5,
        STRING = 6,
        DOCTYPE = 7,
        START_STRING = 8,
        END_STRING = 9,
        ERROR = 10
    };

    explicit XMLQueryStringParser(const std::string& text);

    int Next();
    int GetCurrToken() const { return _kind; }
    const std::string& GetTokenString() const { return _token; }
    void PutBack() { _pending = true; }

private:
    std::string _text;
    std::string::size_type _position;
    int _kind;
    std::string _token;
    bool _pending;
};

#endif
