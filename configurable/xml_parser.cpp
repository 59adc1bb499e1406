#include "xml_parser.h"

#include <cstring>
#include <iterator>

#include <boost/make_shared.hpp>

#include "xml_chars.h"
#include "xml_string.h"

using namespace xmlchars;

namespace {

const int kEof = std::char_traits<char>::eof();

}  // namespace

XMLParser::XMLParser(std::istream& in) : _in(in), _in_start_tag(false), _error_cleared(false)
{
    boost::shared_ptr<TokenInfo> start = boost::make_shared<TokenInfo>();
    start->kind = START_DOC;
    // Twice, so that the first Next answers START_DOC as well.
    _tokens.push_back(start);
    _tokens.push_back(start);
    _current = _tokens.begin();
    _mark = _current;
}

XMLParser::~XMLParser() = default;

int XMLParser::Next()
{
    if ((*_current)->kind == ERROR && !_error_cleared) return ERROR;
    _error_cleared = false;
    if (std::next(_current) == _tokens.end())
        ReadTokens();
    else
        ++_current;
    return (*_current)->kind;
}

int XMLParser::GetCurrToken() const
{
    return (*_current)->kind;
}

const std::string& XMLParser::GetTokenString() const
{
    return (*_current)->string;
}

const std::string& XMLParser::GetTokenValue() const
{
    return (*_current)->value;
}

void XMLParser::Mark()
{
    _mark = _current;
}

void XMLParser::Rewind()
{
    _current = _mark;
    _error_cleared = false;
}

void XMLParser::PutBack()
{
    if (_current != _tokens.begin()) --_current;
    _error_cleared = false;
}

XMLParser::Position XMLParser::GetPosition() const
{
    return _current;
}

void XMLParser::SetPosition(Position position)
{
    // A const_iterator of our own list back to an iterator, without a walk.
    _current = _tokens.erase(position, position);
    _error_cleared = false;
}

void XMLParser::ClearError()
{
    _in.clear();
    if ((*_current)->kind == ERROR) _error_cleared = true;
}

int XMLParser::SkipElement()
{
    ClearError();
    int depth = 1;
    for (;;) {
        switch (Next()) {
        case START_ELEMENT:
            ++depth;
            break;
        case END_ELEMENT:
            if (--depth == 0) return END_ELEMENT;
            break;
        case END_DOC:
            return END_DOC;
        case ERROR:
            // A stream that keeps failing (not a malformed construct, which
            // always consumes input) would never let the skip end.
            if (GetTokenString().empty()) return END_DOC;
            ClearError();
            break;
        default:
            break;
        }
    }
}

void XMLParser::ReadTokens()
{
    boost::shared_ptr<TokenInfo> token = boost::make_shared<TokenInfo>();
    if (_in.fail()) {
        EndOfInput(*token);
    } else {
        int c;
        do {
            c = _in.get();
        } while (c != kEof && IsSpace(c));
        if (c == kEof) {
            EndOfInput(*token);
        } else {
            _in.putback(static_cast<char>(c));
            if (_in_start_tag)
                ReadInsideTag(*token);
            else
                ReadOutsideTag(*token);
        }
    }
    _tokens.push_back(token);
    _current = std::prev(_tokens.end());
}

void XMLParser::EndOfInput(TokenInfo& token)
{
    token.kind = _in.eof() ? END_DOC : ERROR;
    token.string.clear();
}

void XMLParser::Fail(TokenInfo& token, const char* text)
{
    token.kind = ERROR;
    token.string = text;
    _in.setstate(std::ios_base::failbit);
}

bool XMLParser::SkipPast(const char* terminator)
{
    const std::string::size_type length = std::strlen(terminator);
    std::string window;
    for (;;) {
        const int c = _in.get();
        if (c == kEof) return false;
        window.push_back(static_cast<char>(c));
        if (window.size() > length) window.erase(0, 1);
        if (window == terminator) return true;
    }
}

void XMLParser::ReadOutsideTag(TokenInfo& token)
{
    // Declarations, comments and other markup without data vanish.
    int c;
    for (;;) {
        c = _in.get();
        if (c == kEof) return EndOfInput(token);
        if (c != '<') break;
        const int next = _in.get();
        if (next == kEof) return EndOfInput(token);
        if (next == '?') {
            if (!SkipPast("?>")) return EndOfInput(token);
        } else if (next == '!') {
            const int kind = _in.get();
            if (kind == kEof) return EndOfInput(token);
            if (kind == '-') {
                if (!SkipPast("-->")) return EndOfInput(token);
            } else if (kind != '>') {
                if (!SkipPast(">")) return EndOfInput(token);
            }
        } else {
            _in.putback(static_cast<char>(next));
            break;
        }
    }

    if (c == '<') {
        const int next = _in.get();
        if (next == kEof) return EndOfInput(token);
        XMLName name;
        if (next == '/') {
            name.Read(_in);
            if (_in.fail()) return EndOfInput(token);
            const int end = _in.get();
            if (end == kEof) return EndOfInput(token);
            if (name.empty()) return Fail(token, "Empty XML tag name");
            if (end != '>') return Fail(token, "Invalid XML tag end sequence");
            token.kind = END_ELEMENT;
            token.string = name;
            return;
        }
        _in.putback(static_cast<char>(next));
        name.Read(_in);
        if (_in.fail()) return EndOfInput(token);
        if (name.empty()) return Fail(token, "Empty XML tag name");
        token.kind = START_ELEMENT;
        token.string = name;
        _last_start_tag = name;
        _in_start_tag = true;
        return;
    }
    if (c == '>') return Fail(token, "Invalid '>' character outside XML tags");

    _in.putback(static_cast<char>(c));
    XMLString text;
    text.Read(_in);
    token.kind = STRING;
    token.string = text;
}

void XMLParser::ReadInsideTag(TokenInfo& token)
{
    const int c = _in.get();
    if (c == kEof) return EndOfInput(token);
    if (c == '<') return Fail(token, "Cannot start new element inside start tag");
    if (c == '>') {
        _in_start_tag = false;
        return ReadOutsideTag(token);
    }
    if (c == '/') {
        const int next = _in.get();
        if (next == kEof) return EndOfInput(token);
        if (next != '>') return Fail(token, "Invalid XML tag end sequence");
        _in_start_tag = false;
        token.kind = END_ELEMENT;
        token.string = _last_start_tag;
        return;
    }

    _in.putback(static_cast<char>(c));
    XMLName name;
    name.Read(_in);
    if (_in.fail()) return EndOfInput(token);
    const int next = _in.get();
    if (next == kEof) return EndOfInput(token);
    if (name.empty()) return Fail(token, "Empty XML tag name");
    token.string = name;
    if (next != '=') {
        _in.putback(static_cast<char>(next));
        token.kind = ATTRIBUTE;
        return;
    }
    XMLString value;
    value.Read(_in);
    if (_in.fail()) return EndOfInput(token);
    token.kind = ATTRIBUTE_VALUE_PAIR;
    token.value = value;
}

XMLQueryStringParser::XMLQueryStringParser(const std::string& text)
    : _text(text), _position(0), _kind(START_STRING), _pending(true)
{
}

namespace {

int QueryKind(const std::string& entity)
{
    static const struct {
        const char* entity;
        int kind;
    } kinds[] = {
        {"&query_item;", XMLQueryStringParser::QUERY},
        {"&query;", XMLQueryStringParser::QUERY_CONTEXT},
        {"&query_context;", XMLQueryStringParser::QUERY_CONTEXT},
        {"&query_changes_item;", XMLQueryStringParser::QUERY_CHANGES},
        {"&query_changes;", XMLQueryStringParser::QUERY_CHANGES_CONTEXT},
        {"&query_changes_context;", XMLQueryStringParser::QUERY_CHANGES_CONTEXT},
        {"&query_doctype_item;", XMLQueryStringParser::QUERY_DOCTYPE},
        {"&query_doctype;", XMLQueryStringParser::QUERY_DOCTYPE_CONTEXT},
        {"&query_doctype_context;", XMLQueryStringParser::QUERY_DOCTYPE_CONTEXT},
    };
    for (const auto& k : kinds)
        if (entity == k.entity) return k.kind;
    return XMLQueryStringParser::ERROR;
}

}  // namespace

int XMLQueryStringParser::Next()
{
    if (_pending) {
        _pending = false;
        return _kind;
    }
    if (_position >= _text.size()) {
        _token.clear();
        _kind = END_STRING;
        return _kind;
    }

    std::string::size_type query = _text.find("&query", _position);
    const std::string::size_type semicolon =
        query == std::string::npos ? std::string::npos : _text.find(';', query);
    if (semicolon == std::string::npos) query = _text.size();

    if (query == _position) {
        _token = _text.substr(query, semicolon - query + 1);
        _position = semicolon + 1;
        _kind = QueryKind(_token);
        return _kind;
    }

    _token = _text.substr(_position, query - _position);
    _position = query;
    if (_token.size() >= 2 && _token.front() == '{' && _token.back() == '}') {
        _token = _token.substr(1, _token.size() - 2);
        _kind = DOCTYPE;
    } else {
        _kind = STRING;
    }
    return _kind;
}
