/*
 * Implements a tree of named configuration items that read requests written as XML and write
 * answers in the same form. process_request reads text before the root element, then passes the
 * matching start element to process_content. That loop sends child elements to process_child,
 * attributes to the element's ConfigurableAttributes holder, and text to process_text, which
 * separates query tokens (answered by the write_* methods) from value and type text (read through
 * read_value and read_type). Composites dispatch child elements by tag, and dynamic composites
 * create a child for each element. Setting the changed mark climbs to the root and notifies
 * listeners, while lock state, throw mode and clearing the changed mark spread down to children
 * and attributes.
 */
#include "configurable.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "classic_locale.h"
#include "stream_reuse.h"
#include "xml_parser.h"
#include "xml_writer.h"

namespace {

// Sets a flag of an object for the length of a scope, also when the scope is
// left by an exception.
class FlagScope {
public:
    // Sets the flag on construction and clears it on destruction, so the flag is false after the
    // scope whatever it was before; an inner scope on the same flag clears it when the inner scope
    // ends.
    explicit FlagScope(bool& flag) : _flag(flag) { _flag = true; }
    ~FlagScope() { _flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    // Refers to the caller's flag, so the object that owns the flag must outlive this scope.
    bool& _flag;
};

// A string stream for one value or type text, taken from a few kept for
// reuse: building a stream costs more than writing most values does. Each
// comes as a new one would (classic locale, default format); writing a value
// may write another's, so there is one per level. One that took a long text
// is let go, so that its memory does not stay.
class TextStream {
public:
    // Takes the pool stream at index depth, so nested TextStreams (a write_value that writes
    // another element's value) each get a separate stream; clearing the text and state makes a
    // reused stream behave like a new one.
    TextStream() : _pool(Pool())
    {
        // depth equals size only when every pooled stream is held by a live TextStream. For
        // example, with two pooled streams and depth 2, a third nesting level adds a stream.
        if (_pool.depth == _pool.streams.size()) _pool.streams.emplace_back(new std::ostringstream);
        _out = _pool.streams[_pool.depth++].get();
        _out->str(std::string());
        ResetStreamState(*_out);
        UseClassicLocale(*_out);
    }
    // Releases this level in last-in, first-out order, which holds because TextStreams are only
    // used as locals.
    ~TextStream()
    {
        --_pool.depth;
        // Reads the put position instead of copying str(), so measuring costs no allocation. For
        // example, a 100000-character value passes kKeepLength (65536), and its stream is replaced
        // by an empty one.
        const std::streamoff written = _out->rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
        if (written > kKeepLength) _pool.streams[_pool.depth].reset(new std::ostringstream);
    }
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;

    std::ostringstream& out() { return *_out; }

private:
    static constexpr std::streamoff kKeepLength = 64 * 1024;

    // streams grows to the deepest nesting seen on this thread, and depth is how many are in use.
    struct Streams {
        std::vector<std::unique_ptr<std::ostringstream>> streams;
        std::size_t depth = 0;
    };
    // One pool per thread, so threads never share streams or depth.
    static Streams& Pool()
    {
        // Never destroyed: documents may write values during static destruction.
        static thread_local Streams* pool = new Streams;
        return *pool;
    }

    Streams& _pool;
    std::ostringstream* _out;
};

// What an element's write_value or write_type produces, or nothing when the
// stream failed on the way.
template <class Write>
bool WriteToString(Write write, std::string& text)
{
    // The stream stays held while write runs, so any value written inside write uses a deeper
    // stream.
    TextStream stream;
    write(stream.out());
    // On failure text is left untouched; both callers below start with it empty, so a failed write
    // reads as empty text.
    if (stream.out().fail()) return false;
    text = stream.out().str();
    return true;
}

// Returns empty text both for an empty value and for a failed write.
std::string ValueText(Configurable& element)
{
    std::string text;
    WriteToString([&](std::ostream& out) { element.write_value(out); }, text);
    return text;
}

// Type text without braces; the callers add the braces.
std::string TypeText(Configurable& element)
{
    std::string text;
    WriteToString([&](std::ostream& out) { element.write_type(out); }, text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configurable

Configurable::Configurable(const std::string& name, Configurable* parent)
    : _name(name), _parent(parent), _flags(CHANGED | ENABLED), _attributes(nullptr), _listener(nullptr)
{
}

// Copies name, parent, flags and listener but no attributes: the copy starts without a holder, so
// the two destructors never delete the same one.
Configurable::Configurable(const Configurable& other)
    : _name(other._name),
      _parent(other._parent),
      _flags(other._flags),
      _attributes(nullptr),
      _listener(other._listener)
{
}

// Assignment takes over only the flags; name, parent, listener and attributes stay those of the
// target.
Configurable& Configurable::operator=(const Configurable& other)
{
    _flags = other._flags;
    return *this;
}

// Deletes the holder created in add_attribute; the holder's destructor is defaulted and does not
// delete the attributes it lists.
Configurable::~Configurable()
{
    delete _attributes;
}

void Configurable::set_default() {}

// Consumes nothing and reports nothing, so read_text counts base text as read successfully.
std::istream& Configurable::read_value(std::istream& in, std::ostream&)
{
    return in;
}

std::ostream& Configurable::write_value(std::ostream& out)
{
    return out;
}

std::istream& Configurable::read_type(std::istream& in, std::ostream&)
{
    return in;
}

// Empty type text, which ConfigurableAttributes writes as a bare attribute name.
std::ostream& Configurable::write_type(std::ostream& out)
{
    return out;
}

// Visits only this element; attributes are visited through accept_attributes, which composites and
// holders call right after each node.
void Configurable::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// leave_attributes is called even when enter_attributes declines the walk, but not when there is
// no holder.
void Configurable::accept_attributes(ConfigurableVisitor& visitor)
{
    if (!_attributes) return;
    if (visitor.enter_attributes()) _attributes->accept_nodes(visitor);
    visitor.leave_attributes();
}

// Subclass hooks, each called before the listener hears the same event.
void Configurable::on_changed() {}
void Configurable::on_element_start() {}
void Configurable::on_element_end() {}
void Configurable::on_text(const std::string&, std::ostream&) {}
void Configurable::on_write_start() {}
void Configurable::on_write_end() {}

// bit may hold several flags; all of them are set or cleared together.
void Configurable::set_flag(int bit, bool on)
{
    if (on)
        _flags |= bit;
    else
        _flags &= ~bit;
}

// Clearing spreads down to the holder (and, in composites, to children) and notifies no one.
// Setting climbs through _parent to the root, calling on_changed and the listener at each level;
// since an attribute's parent is the holder and the holder's parent is the owner, a changed
// attribute also marks its owner.
void Configurable::set_changed(bool changed)
{
    if (!changed) {
        _flags &= ~CHANGED;
        if (_attributes) _attributes->set_changed(false);
        return;
    }
    // Every call notifies and propagates, also when the mark was set already.
    _flags |= CHANGED;
    // on_changed runs first and the parent is marked last, so at each level a listener sees this
    // element changed before its ancestors.
    on_changed();
    if (_listener) _listener->configurable_changed(ConfigurableEvent(this));
    if (_parent) _parent->set_changed(true);
}

void Configurable::set_locked(bool locked)
{
    set_flag(LOCKED, locked);
    if (_attributes) _attributes->set_locked(locked);
}

void Configurable::set_throw_errors(bool throw_errors)
{
    set_flag(THROW_ERRORS, throw_errors);
    if (_attributes) _attributes->set_throw_errors(throw_errors);
}

// The holder is created on the first attribute and takes this element's throw mode; add then
// passes that mode on to each attribute.
void Configurable::add_attribute(Configurable* attribute)
{
    if (!_attributes) {
        _attributes = new ConfigurableAttributes(this);
        _attributes->set_throw_errors(throws_errors());
    }
    _attributes->add(attribute);
}

// In throw mode the message leaves as an Error exception and nothing is written; otherwise it
// becomes an Error element whose Param attribute names this item.
void Configurable::write_error(const std::string& message, XMLWriter& writer)
{
    if (throws_errors()) throw Error("XML error in item \"" + _name + "\": " + message);
    writer.StartElement("Error");
    writer.Attribute("Param", _name);
    writer.Text(message, true);
    writer.EndElement("Error");
}

// VALUE_BEGUN records that the current element has started rewriting this value, and
// process_content clears it at each element start. In the holder, begin_value disables the
// attributes so that only the ones named again stay enabled.
void Configurable::begin_value()
{
    _flags |= VALUE_BEGUN;
    if (_attributes) _attributes->begin_value();
}

// ---------------------------------------------------------------------------
// Request processing

std::istream& Configurable::process_request(std::istream& in, std::ostream& reply)
{
    XMLParser parser(in);
    // The writer indents as the reply stream is set to.
    XMLWriter writer(reply, xml_indent::indenting(reply));

    // A document that ends in its prolog or holds only query text still succeeds; only the
    // parser's ERROR fails it here.
    bool ok = process_prolog(parser, writer);
    if (ok && parser.GetCurrToken() == XMLParser::START_ELEMENT) {
        const std::string& tag = parser.GetTokenString();
        // The root tag must equal this element's name; for example, a request rooted at <Volume>
        // sent to an item named "Gain" gets an error and fails.
        if (tag != _name) {
            write_error("Invalid start element: " + tag, writer);
            ok = false;
        } else {
            ok = process_content(parser, writer);
        }
    }
    // Reading to the end of the input is no failure.
    if (ok)
        in.clear();
    else
        in.setstate(std::ios_base::failbit);
    return in;
}

// Stops at the first start element, leaving it as the parser's current token for the caller. Text
// is processed at document level, so queries are answered in tagged form and value text is
// ignored.
bool Configurable::process_prolog(XMLParser& parser, XMLWriter& writer)
{
    for (;;) {
        switch (parser.Next()) {
        case XMLParser::START_ELEMENT:
        case XMLParser::END_DOC:
            return true;
        case XMLParser::ERROR:
            return false;
        case XMLParser::STRING:
            process_text(parser.GetTokenString(), writer, true);
            break;
        default:
            break;
        }
    }
}

// Reads one element's content up to its own end tag. Any handler returning false ends the element
// as failed, and the caller decides what to skip.
bool Configurable::process_content(XMLParser& parser, XMLWriter& writer)
{
    // Cleared here so that the first value or attribute text in this element calls begin_value
    // exactly once.
    _flags &= ~VALUE_BEGUN;
    on_element_start();
    if (_listener) _listener->element_started(ConfigurableEvent(this));
    for (;;) {
        switch (parser.Next()) {
        case XMLParser::START_ELEMENT:
            if (!process_child(parser.GetTokenString(), parser, writer)) return false;
            break;
        case XMLParser::ATTRIBUTE:
            if (!process_attribute(parser.GetTokenString(), writer)) return false;
            break;
        case XMLParser::ATTRIBUTE_VALUE_PAIR:
            if (!process_attribute_value(parser.GetTokenString(), parser.GetTokenValue(), writer))
                return false;
            break;
        case XMLParser::STRING: {
            const std::string& text = parser.GetTokenString();
            // Hook and listener get the raw text, query tokens included, before it is parsed.
            on_text(text, writer.stream());
            if (_listener) _listener->text_received(ConfigurableEvent(this), text, writer.stream());
            if (!process_text(text, writer, false)) return false;
            break;
        }
        case XMLParser::END_ELEMENT:
            if (parser.GetTokenString() == _name) {
                on_element_end();
                if (_listener) _listener->element_ended(ConfigurableEvent(this));
                return true;
            }
            // For example, inside element "a" the tag </b> fails with "Invalid End Element: b".
            write_error("Invalid End Element: " + parser.GetTokenString(), writer);
            return false;
        // Input that ends before the end tag still counts as success.
        case XMLParser::END_DOC:
            return true;
        case XMLParser::ERROR:
            return false;
        default:
            break;
        }
    }
}

// A plain item accepts no child elements; composites override this.
bool Configurable::process_child(const std::string& tag, XMLParser& parser, XMLWriter& writer)
{
    write_error("Invalid configuration tag: " + tag, writer);
    // Only this element is lost: the child is skipped here, and the composite
    // above skips the rest of this element.
    parser.SkipElement();
    return false;
}

// A bare attribute name is passed to the holder as text, which enables that attribute.
bool Configurable::process_attribute(const std::string& name, XMLWriter& writer)
{
    if (!_attributes) {
        write_error("This item has no attributes", writer);
        return false;
    }
    return _attributes->process_attribute(name, writer);
}

// For name="value", the holder remembers the name and reads the value as that attribute's text.
bool Configurable::process_attribute_value(const std::string& name, const std::string& value,
                                           XMLWriter& writer)
{
    if (!_attributes) {
        write_error("This item has no attributes", writer);
        return false;
    }
    return _attributes->process_attribute_value(name, value, writer);
}

// At document level the tagged writers wrap the answer in this element's own tags, and value and
// type text are ignored, since nothing is being assigned outside an element.
bool Configurable::process_text(const std::string& text, XMLWriter& writer, bool at_document_level)
{
    XMLQueryStringParser query(text);
    for (;;) {
        const int token = query.Next();
        // A stream that takes no more output (a reply at its bound) is not
        // worth walking the tree for; values are still set.
        if (token <= XMLQueryStringParser::QUERY_DOCTYPE_CONTEXT && !writer.stream().good())
            continue;
        switch (token) {
        case XMLQueryStringParser::QUERY:
            if (at_document_level)
                write_query_item_tagged(writer);
            else
                write_query_item(writer);
            break;
        case XMLQueryStringParser::QUERY_CONTEXT:
            write_query_context(writer);
            break;
        case XMLQueryStringParser::QUERY_CHANGES:
            if (at_document_level)
                write_changes_item_tagged(writer);
            else
                write_changes_item(writer);
            break;
        case XMLQueryStringParser::QUERY_CHANGES_CONTEXT:
            write_changes_context(writer);
            break;
        case XMLQueryStringParser::QUERY_DOCTYPE:
            if (at_document_level)
                write_doctype_item_tagged(writer);
            else
                write_doctype_item(writer);
            break;
        case XMLQueryStringParser::QUERY_DOCTYPE_CONTEXT:
            write_doctype_context(writer);
            break;
        case XMLQueryStringParser::STRING:
            // A value that fails to read ends the element as failed, while an invalid query is
            // only reported.
            if (!at_document_level && !set_value_text(query.GetTokenString(), writer)) return false;
            break;
        case XMLQueryStringParser::DOCTYPE:
            if (!at_document_level && !set_doctype_text(query.GetTokenString(), writer)) return false;
            break;
        case XMLQueryStringParser::ERROR:
            write_error("Invalid query: " + query.GetTokenString(), writer);
            break;
        case XMLQueryStringParser::END_STRING:
            return true;
        default:
            break;
        }
    }
}

// Lock is reported as an error but returns true, so the request goes on; read-only text is ignored
// silently. Otherwise the root listener hears of the change first, and the first value text in the
// element calls begin_value. The result is false only when the input stream failed, so a reader
// may report a message and still succeed.
bool Configurable::read_text(const std::string& text, XMLWriter& writer, bool type)
{
    if (is_locked()) {
        write_error("Configuration is locked", writer);
        return true;
    }
    if (is_read_only()) return true;
    announce_change(type);
    if (!type && !value_begun()) begin_value();

    // With the classic locale, "1.5" reads with a dot as the decimal point whatever the global
    // locale is.
    std::istringstream in(text);
    UseClassicLocale(in);
    std::ostringstream errors;
    if (type)
        read_type(in, errors);
    else
        read_value(in, errors);
    const std::string message = errors.str();
    if (!message.empty()) write_error(message, writer);
    return !in.fail();
}

// Only the root's listener hears change requests, with this element as the event source; type_text
// tells whether type or value text is about to be read.
void Configurable::announce_change(bool type_text)
{
    Configurable* root = this;
    while (root->_parent) root = root->_parent;
    if (root->_listener) root->_listener->change_requested(ConfigurableEvent(this), type_text);
}

// The attribute holder overrides this to route the text to one attribute.
bool Configurable::set_value_text(const std::string& text, XMLWriter& writer)
{
    return read_text(text, writer, false);
}

bool Configurable::set_doctype_text(const std::string& text, XMLWriter& writer)
{
    return read_text(text, writer, true);
}

// ---------------------------------------------------------------------------
// Query output

void Configurable::write_query_item(XMLWriter& writer)
{
    // A failed write yields empty text, written with this element's escape setting.
    writer.Text(ValueText(*this), is_escaped());
}

void Configurable::write_doctype_item(XMLWriter& writer)
{
    // For example, a choice between low and high writes {low|high}.
    writer.Text("{" + TypeText(*this) + "}", is_escaped());
}

void Configurable::write_changes_item(XMLWriter& writer)
{
    // Only changed items answer a change query; composites override this to recurse into their
    // children.
    if (has_changed()) write_query_item(writer);
}

void Configurable::write_start_tag(XMLWriter& writer)
{
    writer.StartElement(_name);
    on_write_start();
    if (_listener) _listener->start_tag_written(ConfigurableEvent(this));
}

void Configurable::write_end_tag(XMLWriter& writer)
{
    writer.EndElement(_name);
    on_write_end();
    if (_listener) _listener->end_tag_written(ConfigurableEvent(this));
}

// Opens tags from the root down: for "gain" under "mixer" under "root" it writes
// <root><mixer><gain>.
void Configurable::write_context_start(XMLWriter& writer)
{
    if (_parent) _parent->write_context_start(writer);
    write_start_tag(writer);
}

// Closes the innermost tag first, so the tags nest as write_context_start opened them.
void Configurable::write_context_end(XMLWriter& writer)
{
    write_end_tag(writer);
    if (_parent) _parent->write_context_end(writer);
}

void Configurable::write_attributes_query_item(XMLWriter& writer)
{
    if (_attributes) _attributes->write_query_item(writer);
}

void Configurable::write_attributes_doctype_item(XMLWriter& writer)
{
    if (_attributes) _attributes->write_doctype_item(writer);
}

// Attributes are written right after the start tag and before the value or children.
void Configurable::write_query_item_tagged(XMLWriter& writer)
{
    write_start_tag(writer);
    write_attributes_query_item(writer);
    write_query_item(writer);
    write_end_tag(writer);
}

// An unchanged item writes nothing, not even empty tags.
void Configurable::write_changes_item_tagged(XMLWriter& writer)
{
    if (!has_changed()) return;
    write_start_tag(writer);
    write_attributes_query_item(writer);
    write_changes_item(writer);
    write_end_tag(writer);
}

// Uses the writer directly instead of write_start_tag, so type output fires no write hooks or
// listener events.
void Configurable::write_doctype_item_tagged(XMLWriter& writer)
{
    writer.StartElement(_name);
    write_attributes_doctype_item(writer);
    write_doctype_item(writer);
    writer.EndElement(_name);
}

// The answer is wrapped in every ancestor's tags, giving it the same shape as a request sent from
// the root.
void Configurable::write_query_context(XMLWriter& writer)
{
    write_context_start(writer);
    write_attributes_query_item(writer);
    write_query_item(writer);
    write_context_end(writer);
}

void Configurable::write_changes_context(XMLWriter& writer)
{
    if (!has_changed()) return;
    write_context_start(writer);
    write_attributes_query_item(writer);
    write_changes_item(writer);
    write_context_end(writer);
}

void Configurable::write_doctype_context(XMLWriter& writer)
{
    write_context_start(writer);
    write_attributes_doctype_item(writer);
    write_doctype_item(writer);
    write_context_end(writer);
}

std::ostream& Configurable::write_query(std::ostream& out)
{
    XMLWriter writer(out, xml_indent::indenting(out));
    write_query_context(writer);
    return out;
}

// Only this item's own tags, without the ancestor path.
std::ostream& Configurable::write_item(std::ostream& out)
{
    XMLWriter writer(out, xml_indent::indenting(out));
    write_query_item_tagged(writer);
    return out;
}

std::ostream& Configurable::write_changes(std::ostream& out)
{
    XMLWriter writer(out, xml_indent::indenting(out));
    write_changes_context(writer);
    return out;
}

// The ancestor path around the literal text &query;, asking for this item's value.
std::ostream& Configurable::write_query_request(std::ostream& out)
{
    XMLWriter writer(out, xml_indent::indenting(out));
    write_context_start(writer);
    writer.Text("&query;");
    write_context_end(writer);
    return out;
}

std::ostream& Configurable::write_doctype(std::ostream& out)
{
    XMLWriter writer(out, xml_indent::indenting(out));
    write_doctype_context(writer);
    return out;
}

// ---------------------------------------------------------------------------
// ConfigurableAttributes

ConfigurableAttributes::ConfigurableAttributes(Configurable* owner)
    : Configurable("attr", owner), _in_value(false)
{
}

ConfigurableAttributes::~ConfigurableAttributes() = default;

// The attribute's parent becomes the holder, so its changes reach the owner through the holder;
// the holder's throw mode is passed on.
void ConfigurableAttributes::add(Configurable* attribute)
{
    _attributes.push_back(attribute);
    attribute->set_parent(this);
    attribute->set_throw_errors(throws_errors());
}

// Returns the first match, so a later attribute with a duplicate name is never found.
Configurable* ConfigurableAttributes::find_attribute(const std::string& name) const
{
    for (Configurable* attribute : _attributes)
        if (attribute->name() == name) return attribute;
    return nullptr;
}

// Each attribute may have attributes of its own, which are visited right after it.
void ConfigurableAttributes::accept_nodes(ConfigurableVisitor& visitor)
{
    for (Configurable* attribute : _attributes) {
        attribute->accept(visitor);
        attribute->accept_attributes(visitor);
    }
}

// Clearing reaches every attribute, while setting climbs to the owner through the base method.
void ConfigurableAttributes::set_changed(bool changed)
{
    Configurable::set_changed(changed);
    if (!changed)
        for (Configurable* attribute : _attributes) attribute->set_changed(false);
}

void ConfigurableAttributes::set_locked(bool locked)
{
    Configurable::set_locked(locked);
    for (Configurable* attribute : _attributes) attribute->set_locked(locked);
}

void ConfigurableAttributes::set_throw_errors(bool throw_errors)
{
    Configurable::set_throw_errors(throw_errors);
    for (Configurable* attribute : _attributes) attribute->set_throw_errors(throw_errors);
}

bool ConfigurableAttributes::process_attribute(const std::string& name, XMLWriter& writer)
{
    // With _in_value false, set_value_text takes the text as the name of the attribute to enable
    // and reads no value.
    _in_value = false;
    return process_text(name, writer, false);
}

bool ConfigurableAttributes::process_attribute_value(const std::string& name, const std::string& value,
                                                     XMLWriter& writer)
{
    _current_name = name;
    // _in_value holds only while the value is processed, so queries inside the value answer for
    // this one attribute; _current_name stays set afterwards.
    FlagScope in_value(_in_value);
    return process_text(value, writer, false);
}

// Every enabled attribute is disabled and marked changed, and the ones named again in the element
// are enabled by set_value_text. For example, with a and b enabled, an element that names only a
// leaves b disabled.
void ConfigurableAttributes::begin_value()
{
    for (Configurable* attribute : _attributes) {
        if (attribute->is_enabled()) {
            attribute->disable();
            attribute->set_changed(true);
        }
    }
}

bool ConfigurableAttributes::set_value_text(const std::string& text, XMLWriter& writer)
{
    // Unknown names are ignored and count as success.
    Configurable* attribute = find_attribute(_in_value ? _current_name : text);
    if (!attribute) return true;
    // Which attributes are present is part of the owner's value.
    Configurable* element = owner();
    if (element->is_locked()) {
        element->write_error("Configuration is locked", writer);
        return true;
    }
    if (element->is_read_only()) return true;
    element->announce_change(false);
    // begin_value on the owner disables every attribute, so it must run before the named one is
    // enabled; in the other order the attribute would end up disabled.
    if (!element->value_begun()) element->begin_value();
    if (!attribute->is_enabled()) {
        attribute->enable();
        attribute->set_changed(true);
    }
    // The attribute's own set_value_text then reads the value and makes its own lock and read-only
    // checks.
    return _in_value ? attribute->set_value_text(text, writer) : true;
}

bool ConfigurableAttributes::set_doctype_text(const std::string& text, XMLWriter& writer)
{
    // Type text counts only inside an attribute's value; a bare attribute name carries no type.
    if (!_in_value) return true;
    Configurable* attribute = find_attribute(_current_name);
    return attribute ? attribute->set_doctype_text(text, writer) : true;
}

// Outside a value, each enabled attribute becomes an XML attribute, written as a bare name when
// its value is empty or fails to write. Inside a value, the answer covers that one attribute:
// &disabled;, &enabled; for an empty value, or the value text.
void ConfigurableAttributes::write_query_item(XMLWriter& writer)
{
    if (!_in_value) {
        for (Configurable* attribute : _attributes) {
            if (!attribute->is_enabled()) continue;
            std::string value;
            if (!WriteToString([&](std::ostream& out) { attribute->write_value(out); }, value) ||
                value.empty())
                writer.Attribute(attribute->name());
            else
                writer.Attribute(attribute->name(), value);
        }
        return;
    }
    Configurable* attribute = find_attribute(_current_name);
    if (!attribute) return;
    if (!attribute->is_enabled()) {
        writer.Text("&disabled;");
        return;
    }
    std::string value;
    // A failed write answers nothing for this attribute.
    if (!WriteToString([&](std::ostream& out) { attribute->write_value(out); }, value)) return;
    if (value.empty())
        writer.Text("&enabled;");
    else
        writer.Text(value, attribute->is_escaped());
}

// Lists every attribute, enabled or not, with its type in braces, or as a bare name when it has no
// type.
void ConfigurableAttributes::write_doctype_item(XMLWriter& writer)
{
    if (!_in_value) {
        for (Configurable* attribute : _attributes) {
            const std::string type = TypeText(*attribute);
            if (type.empty())
                writer.Attribute(attribute->name());
            else
                writer.Attribute(attribute->name(), "{" + type + "}");
        }
        return;
    }
    Configurable* attribute = find_attribute(_current_name);
    if (!attribute) return;
    const std::string type = TypeText(*attribute);
    if (!type.empty()) writer.Text("{" + type + "}", attribute->is_escaped());
}

// Context queries go to the owner. The holder's part of that output still follows _in_value, so a
// query inside a value shows only that attribute within the owner's tags.
void ConfigurableAttributes::write_query_context(XMLWriter& writer)
{
    owner()->write_query_context(writer);
}

void ConfigurableAttributes::write_changes_context(XMLWriter& writer)
{
    owner()->write_changes_context(writer);
}

void ConfigurableAttributes::write_doctype_context(XMLWriter& writer)
{
    owner()->write_doctype_context(writer);
}

// ---------------------------------------------------------------------------
// ConfigurableComposite

ConfigurableComposite::ConfigurableComposite(const std::string& name, Configurable* parent)
    : Configurable(name, parent)
{
}

// Children are not copied; the copy starts with an empty list.
ConfigurableComposite::ConfigurableComposite(const ConfigurableComposite& other) : Configurable(other) {}

// Only the base flags are assigned; the child list stays as it is.
ConfigurableComposite& ConfigurableComposite::operator=(const ConfigurableComposite& other)
{
    Configurable::operator=(other);
    return *this;
}

ConfigurableComposite::~ConfigurableComposite() = default;

// Sets the child's parent to this composite and passes on the throw mode; this class does not
// delete its children.
void ConfigurableComposite::add_child(Configurable* child)
{
    _children.push_back(child);
    child->set_parent(this);
    child->set_throw_errors(throws_errors());
}

Configurable* ConfigurableComposite::find_child(const std::string& tag) const
{
    for (Configurable* child : _children)
        if (child->name() == tag) return child;
    return nullptr;
}

// Disabled children keep their current values.
void ConfigurableComposite::set_default()
{
    for (Configurable* child : _children)
        if (child->is_enabled()) child->set_default();
}

// Each child's attributes are visited right after the child, inside the enter/leave bracket.
void ConfigurableComposite::accept(ConfigurableVisitor& visitor)
{
    visitor.enter_composite(*this);
    for (Configurable* child : _children) {
        child->accept(visitor);
        child->accept_attributes(visitor);
    }
    visitor.leave_composite(*this);
}

void ConfigurableComposite::set_changed(bool changed)
{
    Configurable::set_changed(changed);
    if (!changed)
        for (Configurable* child : _children) child->set_changed(false);
}

void ConfigurableComposite::set_locked(bool locked)
{
    Configurable::set_locked(locked);
    for (Configurable* child : _children) child->set_locked(locked);
}

void ConfigurableComposite::set_throw_errors(bool throw_errors)
{
    Configurable::set_throw_errors(throw_errors);
    for (Configurable* child : _children) child->set_throw_errors(throw_errors);
}

// Every child with this tag reads the same element; for example, two children named "x" both read
// <x>5</x>. A disabled or failing child makes the element be skipped, and an unknown tag is
// skipped silently. The result is always true, so one bad child never fails the composite.
bool ConfigurableComposite::process_child(const std::string& tag, XMLParser& parser, XMLWriter& writer)
{
    // A position of our own: a child that is a composite itself moves the
    // parser's single mark, and every same-tag sibling must replay from here.
    const XMLParser::Position start = parser.GetPosition();
    bool found = false;
    for (Configurable* child : _children) {
        if (child->name() != tag) continue;
        found = true;
        parser.SetPosition(start);
        if (!child->is_enabled() || !child->process_content(parser, writer)) parser.SkipElement();
    }
    if (!found) parser.SkipElement();
    return true;
}

// Only enabled children answer, each inside its own tags with its attributes.
void ConfigurableComposite::write_query_item(XMLWriter& writer)
{
    for (Configurable* child : _children)
        if (child->is_enabled()) child->write_query_item_tagged(writer);
}

void ConfigurableComposite::write_doctype_item(XMLWriter& writer)
{
    for (Configurable* child : _children)
        if (child->is_enabled()) child->write_doctype_item_tagged(writer);
}

void ConfigurableComposite::write_changes_item(XMLWriter& writer)
{
    for (Configurable* child : _children)
        if (child->is_enabled()) child->write_changes_item_tagged(writer);
}

// ---------------------------------------------------------------------------
// ConfigurableCompositeDynamicBase

ConfigurableCompositeDynamicBase::ConfigurableCompositeDynamicBase(const std::string& name,
                                                                   Configurable* parent)
    : ConfigurableComposite(name, parent), _replace_pending(false), _unique(false)
{
}

// Starts with no children, and with no request in progress, whatever the source's state.
ConfigurableCompositeDynamicBase::ConfigurableCompositeDynamicBase(
    const ConfigurableCompositeDynamicBase& other)
    : ConfigurableComposite(other), _replace_pending(false), _unique(other._unique)
{
}

// The list owns its children, so each one is deleted here.
ConfigurableCompositeDynamicBase::~ConfigurableCompositeDynamicBase()
{
    for (Configurable* child : child_list()) delete child;
    child_list().clear();
}

// new_child creates each child by name and copy_child fills it in; adding through the composite
// skips the uniqueness check and the change mark.
void ConfigurableCompositeDynamicBase::copy_children_from(const ConfigurableCompositeDynamicBase& other)
{
    for (Configurable* source : other.children()) {
        Configurable* child = new_child(source->name());
        copy_child(child, source);
        ConfigurableComposite::add_child(child);
    }
}

// When the children already match pair by pair under same_child, only the flags change. Otherwise
// every child is replaced by a copy and the list is marked changed.
ConfigurableCompositeDynamicBase& ConfigurableCompositeDynamicBase::operator=(
    const ConfigurableCompositeDynamicBase& other)
{
    if (this == &other) return *this;
    Configurable::operator=(other);
    if (same_children(other)) return *this;
    clear_children();
    set_changed(true);
    for (Configurable* source : other.children()) {
        Configurable* child = new_child(source->name());
        copy_child(child, source);
        add_child(child);
    }
    return *this;
}

// In unique mode, existing children that match the newcomer under same_child are deleted first.
// For example, with "a" and "b" listed, a newcomer matching "a" deletes the old "a" and is
// appended after "b". The list is marked changed even when nothing new was added.
void ConfigurableCompositeDynamicBase::add_child(Configurable* child)
{
    Children& list = child_list();
    if (_unique) {
        // The newcomer itself is never deleted, also when it is listed already.
        std::vector<Configurable*> same;
        for (Configurable* existing : list)
            if (existing != child && same_child(existing, child)) same.push_back(existing);
        for (Configurable* existing : same) remove_child(existing);
    }
    // Listed once only: the list deletes what it holds.
    if (std::find(list.begin(), list.end(), child) == list.end()) ConfigurableComposite::add_child(child);
    set_changed(true);
}

// Deletes the child it removes and does not set the changed mark.
void ConfigurableCompositeDynamicBase::remove_child(Configurable* child)
{
    Children& list = child_list();
    const Children::iterator found = std::find(list.begin(), list.end(), child);
    if (found == list.end()) return;
    list.erase(found);
    delete child;
}

// An empty list stays unmarked; otherwise children are deleted from the back and the list is
// marked changed once.
void ConfigurableCompositeDynamicBase::clear_children()
{
    Children& list = child_list();
    if (list.empty()) return;
    while (!list.empty()) remove_last_child();
    set_changed(true);
}

void ConfigurableCompositeDynamicBase::remove_last_child()
{
    Children& list = child_list();
    if (list.empty()) return;
    Configurable* last = list.back();
    list.pop_back();
    delete last;
}

void ConfigurableCompositeDynamicBase::remove_same_children(const Configurable* child)
{
    // Compare first and delete afterwards: the given child may be one of them.
    std::vector<Configurable*> same;
    for (Configurable* existing : child_list())
        if (same_child(existing, child)) same.push_back(existing);
    for (Configurable* existing : same) remove_child(existing);
}

Configurable* ConfigurableCompositeDynamicBase::find_same_child(const Configurable* child)
{
    for (Configurable* existing : child_list())
        if (same_child(existing, child)) return existing;
    return nullptr;
}

// Compares pair by pair in order, so the same children in a different order count as different.
bool ConfigurableCompositeDynamicBase::same_children(const ConfigurableCompositeDynamicBase& other)
{
    const Children& mine = children();
    const Children& theirs = other.children();
    if (mine.size() != theirs.size()) return false;
    return std::equal(mine.begin(), mine.end(), theirs.begin(),
                      [this](const Configurable* a, const Configurable* b) { return same_child(a, b); });
}

// The default of a dynamic list is an empty list, so the composite pass has no children left to
// visit.
void ConfigurableCompositeDynamicBase::set_default()
{
    clear_children();
    ConfigurableComposite::set_default();
}

bool ConfigurableCompositeDynamicBase::process_content(XMLParser& parser, XMLWriter& writer)
{
    // _replace_pending is true only while this element's content is read, and it is cleared
    // afterwards even if an exception is thrown.
    FlagScope replace_pending(_replace_pending);
    return Configurable::process_content(parser, writer);
}

// Each child element creates a new child. The first one clears the old list, so
// <list><item/><item/></list> leaves exactly the items that read successfully. A child whose
// content fails is deleted and its element skipped without failing the list; an exception deletes
// it and passes on.
bool ConfigurableCompositeDynamicBase::process_child(const std::string& tag, XMLParser& parser,
                                                     XMLWriter& writer)
{
    announce_change(false);
    // The first child element of a request's list element replaces the list.
    if (_replace_pending) {
        clear_children();
        _replace_pending = false;
    }
    Configurable* child = new_child(tag);
    // Added before its content is read, so the child has its parent and throw mode while
    // processing.
    add_child(child);
    bool ok;
    try {
        ok = child->process_content(parser, writer);
    } catch (...) {
        remove_child(child);
        throw;
    }
    if (!ok) {
        remove_child(child);
        parser.SkipElement();
    }
    return true;
}

// When the list has changed, every enabled child is written tagged, not only the changed ones; an
// unchanged list writes nothing.
void ConfigurableCompositeDynamicBase::write_changes_item(XMLWriter& writer)
{
    if (has_changed()) ConfigurableComposite::write_query_item(writer);
}

// ---------------------------------------------------------------------------
// ConfigurableMultipleChoice

ConfigurableMultipleChoice::ConfigurableMultipleChoice(const std::string& name,
                                                       const std::vector<std::string>* options,
                                                       int default_index)
    : Configurable(name), _options(options), _selection(default_index), _default(default_index)
{
}

ConfigurableMultipleChoice::~ConfigurableMultipleChoice() = default;

// Ignores the current index, negative indexes, a missing list and indexes past the end, and marks
// a change only when the selection moves; with three options, set_selection(3) does nothing.
void ConfigurableMultipleChoice::set_selection(int index)
{
    if (index == _selection || index < 0 || !_options) return;
    if (static_cast<std::size_t>(index) >= _options->size()) return;
    _selection = index;
    set_changed(true);
}

void ConfigurableMultipleChoice::set_default()
{
    // Goes through set_selection, so a default outside the list leaves the selection as it is.
    set_selection(_default);
}

std::istream& ConfigurableMultipleChoice::read_value(std::istream& in, std::ostream& err)
{
    std::string word;
    // Reads up to a NUL character, which takes the whole remaining text with its spaces, so an
    // option "very high" matches as one word. Empty text extracts nothing, which fails the stream
    // and makes read_text return false.
    if (!std::getline(in, word, '\0')) {
        err << "unable to read choice\n";
        return in;
    }
    // Matching is exact. An unknown word is reported, but the stream stays good, so read_text
    // still returns true.
    if (_options) {
        for (std::size_t i = 0; i < _options->size(); ++i) {
            if ((*_options)[i] == word) {
                set_selection(static_cast<int>(i));
                return in;
            }
        }
    }
    err << "invalid option: " << word << '\n';
    return in;
}

std::ostream& ConfigurableMultipleChoice::write_value(std::ostream& out)
{
    // The shared list may have been replaced by a shorter one.
    if (_options && _selection >= 0 && static_cast<std::size_t>(_selection) < _options->size())
        out << (*_options)[_selection];
    return out;
}

// For example, the options low, mid and high give low|mid|high.
std::ostream& ConfigurableMultipleChoice::write_type(std::ostream& out)
{
    if (!_options) return out;
    for (std::size_t i = 0; i < _options->size(); ++i) {
        if (i) out << '|';
        out << (*_options)[i];
    }
    return out;
}

void ConfigurableMultipleChoice::accept(ConfigurableVisitor& visitor)
{
    // Calls visit with the derived type, so overload resolution picks the visitor's overload for
    // this class when one exists.
    visitor.visit(*this);
}
