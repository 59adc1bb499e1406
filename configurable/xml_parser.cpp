/*
 * Turns a character stream into XML tokens kept in a growing list, and splits one decoded text
 * into query entities and the text between them. XMLParser::Next reads a new token only when the
 * current one is the last one stored. After Mark and Rewind, PutBack or SetPosition it replays
 * stored tokens instead, so every position stays valid. Whether a start tag is open
 * (_in_start_tag) decides whether ReadTokens reads attributes or reads elements, text and skipped
 * markup. An ERROR token holds Next in place until ClearError, which also clears the failbit that
 * Fail set.
 */
#include "xml_parser.h"

#include <cstring>

#include "xml_chars.h"
#include "xml_input.h"
#include "xml_string.h"

using namespace xmlchars;
using xmlinput::Reader;
using xmlinput::kEof;

XMLParser::XMLParser(std::istream& in)
    : _in(in), _current(0), _mark(0), _last_start_tag(0), _in_start_tag(false), _error_cleared(false)
{
    // Twice, so that the first Next answers START_DOC as well.
    _tokens.resize(2);
    _tokens[0].kind = START_DOC;
    _tokens[1].kind = START_DOC;
}

XMLParser::~XMLParser() = default;

int XMLParser::Next()
{
    // The ERROR stays current, and Next keeps answering it, until ClearError sets _error_cleared;
    // moving the position in any other way takes that permission back.
    if (_tokens[_current].kind == ERROR && !_error_cleared) return ERROR;
    _error_cleared = false;
    // New input is read only at the last stored token; before it, Next replays what an earlier
    // Rewind, PutBack or SetPosition stepped back over.
    if (_current + 1 == _tokens.size())
        ReadTokens();
    else
        ++_current;
    return _tokens[_current].kind;
}

int XMLParser::GetCurrToken() const
{
    return _tokens[_current].kind;
}

const std::string& XMLParser::GetTokenString() const
{
    return _tokens[_current].string;
}

const std::string& XMLParser::GetTokenValue() const
{
    return _tokens[_current].value;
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
    // Index 0 is the first START_DOC copy, so PutBack never moves before the start of the
    // document.
    if (_current > 0) --_current;
    _error_cleared = false;
}

XMLParser::Position XMLParser::GetPosition() const
{
    return _current;
}

void XMLParser::SetPosition(Position position)
{
    _current = position;
    _error_cleared = false;
}

void XMLParser::ClearError()
{
    // Clearing the stream matters as much as the flag: after Fail set failbit, ReadTokens would
    // otherwise answer every later call with an ERROR whose string is empty.
    _in.clear();
    if (_tokens[_current].kind == ERROR) _error_cleared = true;
}

int XMLParser::SkipElement()
{
    ClearError();
    // Expects a START_ELEMENT just read, hence depth 1. For <a><b/></a> read after <a>, b's start
    // raises depth to 2, its self-closing END_ELEMENT drops it to 1 and a's end tag drops it to 0.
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
    _tokens.emplace_back();
    _current = _tokens.size() - 1;
    TokenInfo& token = _tokens.back();
    // A stream that has already failed yields END_DOC at its end, or otherwise an ERROR with an
    // empty string.
    if (_in.fail()) return EndOfInput(token);
    Reader reader(_in);
    if (reader.SkipWhile([](int c) { return IsSpace(c); }) == kEof) return EndOfInput(token);
    if (_in_start_tag)
        ReadInsideTag(token);
    else
        ReadOutsideTag(token);
}

void XMLParser::EndOfInput(TokenInfo& token)
{
    // Input that ends inside a construct, such as a lone '<', also ends here and so reads as
    // END_DOC; only a stream that failed without eofbit gives ERROR.
    token.kind = _in.eof() ? END_DOC : ERROR;
    token.string.clear();
}

void XMLParser::Fail(TokenInfo& token, const char* text)
{
    token.kind = ERROR;
    token.string = text;
    // The failbit makes the next ReadTokens stop at once until ClearError clears it.
    _in.setstate(std::ios_base::failbit);
}

bool XMLParser::SkipPast(const char* terminator)
{
    // The characters read last, as many as the terminator has.
    const std::size_t length = std::strlen(terminator);
    // Four bytes hold the longest terminator used, "-->". For "a--->" the window holds "a--", then
    // "---", and matches "-->" once '>' arrives.
    char window[4] = {};
    std::size_t seen = 0;
    Reader reader(_in);
    for (;;) {
        const int c = reader.Get();
        if (c == kEof) return false;
        if (seen < length) {
            window[seen++] = static_cast<char>(c);
        } else {
            std::memmove(window, window + 1, length - 1);
            window[length - 1] = static_cast<char>(c);
        }
        if (seen == length && std::memcmp(window, terminator, length) == 0) return true;
    }
}

void XMLParser::ReadOutsideTag(TokenInfo& token)
{
    Reader reader(_in);
    // Declarations, comments and other markup without data vanish.
    int c;
    int next = kEof;
    for (;;) {
        c = reader.Peek();
        if (c == kEof) return EndOfInput(token);
        if (c != '<') break;
        reader.Take();
        next = reader.Peek();
        if (next == kEof) return EndOfInput(token);
        // '<?' skips to '?>', '<!-' skips to '-->', '<!>' ends at once and any other '<!' skips to
        // the next '>'. The loop then looks for more markup.
        if (next == '?') {
            reader.Take();
            if (!SkipPast("?>")) return EndOfInput(token);
        } else if (next == '!') {
            reader.Take();
            const int kind = reader.Get();
            if (kind == kEof) return EndOfInput(token);
            if (kind == '-') {
                if (!SkipPast("-->")) return EndOfInput(token);
            } else if (kind != '>') {
                if (!SkipPast(">")) return EndOfInput(token);
            }
        } else {
            break;
        }
    }

    // The '<' has been taken here, but the character after it is taken only once it is known to be
    // '/'.
    if (c == '<') {
        if (next == '/') {
            reader.Take();
            XMLName::ReadName(_in, token.string);
            if (_in.fail()) return EndOfInput(token);
            const int end = reader.Get();
            if (end == kEof) return EndOfInput(token);
            if (token.string.empty()) return Fail(token, "Empty XML tag name");
            // A name ends at a blank, so "</a >" fails here with the blank already taken.
            if (end != '>') return Fail(token, "Invalid XML tag end sequence");
            token.kind = END_ELEMENT;
            return;
        }
        XMLName::ReadName(_in, token.string);
        if (_in.fail()) return EndOfInput(token);
        if (token.string.empty()) return Fail(token, "Empty XML tag name");
        token.kind = START_ELEMENT;
        // Remembered so that a later "/>" can give its END_ELEMENT this name.
        _last_start_tag = _current;
        _in_start_tag = true;
        return;
    }
    if (c == '>') {
        // Taking the '>' before failing makes the error consume input, which SkipElement needs in
        // order to get past it.
        reader.Take();
        return Fail(token, "Invalid '>' character outside XML tags");
    }

    XMLString::ReadText(_in, token.string);
    token.kind = STRING;
}

void XMLParser::ReadInsideTag(TokenInfo& token)
{
    Reader reader(_in);
    const int c = reader.Peek();
    if (c == kEof) return EndOfInput(token);
    if (c == '<' || c == '>' || c == '/') reader.Take();
    if (c == '<') return Fail(token, "Cannot start new element inside start tag");
    if (c == '>') {
        // A '>' gives no token of its own: the token returned is the first one of the element's
        // content.
        _in_start_tag = false;
        return ReadOutsideTag(token);
    }
    if (c == '/') {
        const int next = reader.Get();
        if (next == kEof) return EndOfInput(token);
        if (next != '>') return Fail(token, "Invalid XML tag end sequence");
        _in_start_tag = false;
        token.kind = END_ELEMENT;
        // "/>" closes the element and takes the name of the start tag it belongs to.
        token.string = _tokens[_last_start_tag].string;
        return;
    }

    XMLName::ReadName(_in, token.string);
    if (_in.fail()) return EndOfInput(token);
    const int next = reader.Peek();
    if (next == kEof) return EndOfInput(token);
    if (token.string.empty()) {
        // The offending character, such as a stray '=' or quote, is taken so that the error
        // consumes input.
        reader.Take();
        return Fail(token, "Empty XML tag name");
    }
    // Only an '=' directly after the name makes a pair, so "a = 'b'" gives the bare attribute a
    // and then a failure on the '='.
    if (next != '=') {
        token.kind = ATTRIBUTE;
        return;
    }
    reader.Take();
    // For a='b' the token holds string a and value b.
    XMLString::ReadText(_in, token.value);
    if (_in.fail()) {
        token.value.clear();
        return EndOfInput(token);
    }
    token.kind = ATTRIBUTE_VALUE_PAIR;
}

XMLQueryStringParser::XMLQueryStringParser(const std::string& text)
    : _text(text), _position(0), _kind(START_STRING), _pending(true)
{
}

namespace {

int QueryKind(const std::string& entity)
{
    // Both the bare and the _context form of each entity map to the context kind; any other
    // entity, such as "&query_bad;", maps to ERROR.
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
    // A pending kind is answered again without moving: at construction this gives START_STRING,
    // and after PutBack it gives the last kind once more.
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
    // Without both "&query" and a later ';', the split point becomes the end of the text, so the
    // rest is one piece.
    if (semicolon == std::string::npos) query = _text.size();

    if (query == _position) {
        // The entity keeps its '&' and ';', so "&query;" is matched whole against the table.
        _token.assign(_text, query, semicolon - query + 1);
        _position = semicolon + 1;
        _kind = QueryKind(_token);
        return _kind;
    }

    const std::string::size_type length = query - _position;
    // Text wrapped in braces is a doctype without its braces: "{html}&query;" gives DOCTYPE html,
    // then QUERY_CONTEXT, then END_STRING.
    if (length >= 2 && _text[_position] == '{' && _text[query - 1] == '}') {
        _token.assign(_text, _position + 1, length - 2);
        _kind = DOCTYPE;
    } else {
        _token.assign(_text, _position, length);
        _kind = STRING;
    }
    _position = query;
    return _kind;
}
