// The tree of configuration elements: the base element with its attributes,
// change marks, locks and error reporting, request processing and query
// output, composites, dynamic lists and multiple choices.
#ifndef CONFIGURABLE_CONFIGURABLE_H
#define CONFIGURABLE_CONFIGURABLE_H

#include <istream>
#include <list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// Declares the tree of configuration elements that answers XML requests and writes XML output.
// Every element derives from Configurable, which keeps a name, a parent link, one flags word, an
// attribute holder that may be null, and a listener. A composite lists its children and takes
// child tags through process_child. A dynamic list creates its children from tags with new_child
// and compares or copies them only through same_child and copy_child. Requests enter at
// process_request and reach elements through the process_* and set_*_text hooks; write_query,
// write_changes and write_doctype build their output through the write_*_item and write_*_context
// hooks.
class XMLParser;
class XMLWriter;
class Configurable;
class ConfigurableAttributes;
class ConfigurableComposite;
class ConfigurableMultipleChoice;
class ConfigurableFloat;
class ConfigurableDouble;
class ConfigurableInteger;
class ConfigurableBool;
class ConfigurableString;
class ConfigurableTimestamp;
class ConfigurableTime;
class ConfigurableTime_HourMinutes;
class ConfigurableDate;
class ConfigurableDate_YearMonth;

// Holds a plain pointer to the element an event is about; the event neither owns nor checks that
// pointer.
class ConfigurableEvent {
public:
    explicit ConfigurableEvent(Configurable* source) : _source(source) {}
    virtual ~ConfigurableEvent() = default;
    Configurable* configurable() const { return _source; }

private:
    Configurable* _source;
};

// Every hook has an empty default body, so a listener overrides only the events it needs.
class ConfigurableListener {
public:
    virtual ~ConfigurableListener() = default;
    virtual void configurable_changed(const ConfigurableEvent&) {}
    virtual void element_started(const ConfigurableEvent&) {}
    virtual void element_ended(const ConfigurableEvent&) {}
    virtual void text_received(const ConfigurableEvent&, std::string) {}
    // Forwards to the two-argument overload with a copy of the text and drops the reply stream; a
    // listener that must write a reply overrides this overload instead.
    virtual void text_received(const ConfigurableEvent& event, const std::string& text, std::ostream&)
    {
        text_received(event, std::string(text));
    }
    virtual void start_tag_written(const ConfigurableEvent&) {}
    virtual void end_tag_written(const ConfigurableEvent&) {}
    // Told on the listener of a tree's root, before a request's value text
    // (or, with type_text, its type text) reaches the event's element, or
    // before a request changes an element's attributes or list children:
    // nothing of it has changed yet. An owner keeps here what it may need
    // to put back, and pays nothing for requests that only ask.
    virtual void change_requested(const ConfigurableEvent&, bool /*type_text*/) {}
};

// Offered to users of the library; it implements no visitor itself.
class ConfigurableVisitor {
public:
    virtual ~ConfigurableVisitor() = default;
    // Takes any element that has no more specific overload below; all visit overloads do nothing
    // by default.
    virtual void visit(Configurable&) {}
    virtual bool enter_attributes() { return true; }
    virtual void leave_attributes() {}
    virtual void enter_composite(ConfigurableComposite&) {}
    virtual void leave_composite(ConfigurableComposite&) {}
    virtual void visit(ConfigurableMultipleChoice&) {}
    virtual void visit(ConfigurableFloat&) {}
    virtual void visit(ConfigurableDouble&) {}
    virtual void visit(ConfigurableInteger&) {}
    virtual void visit(ConfigurableBool&) {}
    virtual void visit(ConfigurableString&) {}
    virtual void visit(ConfigurableTimestamp&) {}
    virtual void visit(ConfigurableTime&) {}
    virtual void visit(ConfigurableTime_HourMinutes&) {}
    virtual void visit(ConfigurableDate&) {}
    virtual void visit(ConfigurableDate_YearMonth&) {}
};

// Base of every element. The flags word holds the bits of the enum below, and the accessors test
// and set single bits with & and |. A plain Configurable with no value serves as an attribute that
// is only present or absent, as the sample document's sticky does.
class Configurable {
public:
    // Derives from std::runtime_error, so a handler for runtime_error also catches it.
    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& message) : std::runtime_error(message) {}
    };

    // Each bit is a distinct power of two, so the bits combine in the one _flags word without
    // overlap.
    enum {
        CHANGED = 0x1,
        ENABLED = 0x2,
        VALUE_BEGUN = 0x4,
        RAW_XML = 0x8,
        THROW_ERRORS = 0x10,
        READ_ONLY = 0x20,
        LOCKED = 0x40
    };

    explicit Configurable(const std::string& name, Configurable* parent = nullptr);
    // A copy takes the name, parent link, flags and listener; it never shares
    // the attribute holder of the element it copies.
    Configurable(const Configurable& other);
    // Assignment copies the flags word only.
    Configurable& operator=(const Configurable& other);
    virtual ~Configurable();

    // Reads one request such as <L><dyn>&query;</dyn></L> from in and writes the reply, errors
    // included, to reply.
    virtual std::istream& process_request(std::istream& in, std::ostream& reply);
    virtual void set_default();
    // Text form of the value: read_value parses from in and writes failure text to err. The
    // multiple choice, given empty input, sets in's fail bit and writes "unable to read choice"
    // followed by a newline.
    virtual std::istream& read_value(std::istream& in, std::ostream& err);
    virtual std::ostream& write_value(std::ostream& out);
    // Type text, as shown in doctype output; a multiple choice without an options vector writes
    // nothing here.
    virtual std::istream& read_type(std::istream& in, std::ostream& err);
    virtual std::ostream& write_type(std::ostream& out);
    virtual void accept(ConfigurableVisitor& visitor);
    virtual void accept_attributes(ConfigurableVisitor& visitor);
    virtual void on_changed();
    virtual void on_element_start();
    virtual void on_element_end();
    virtual void on_text(const std::string& text, std::ostream& reply);
    virtual void on_write_start();
    virtual void on_write_end();
    // Per the tests, setting the mark on an element also marks its ancestors: after one child of a
    // list is marked, the root's changes item contains the whole path. Clearing an element leaves
    // its parent's mark unchanged.
    virtual void set_changed(bool changed);
    virtual void set_locked(bool locked);
    virtual void set_throw_errors(bool throw_errors);
    virtual bool process_content(XMLParser& parser, XMLWriter& writer);
    virtual bool process_child(const std::string& tag, XMLParser& parser, XMLWriter& writer);
    virtual bool process_attribute(const std::string& name, XMLWriter& writer);
    virtual bool process_attribute_value(const std::string& name, const std::string& value,
                                         XMLWriter& writer);
    virtual void begin_value();
    virtual bool set_value_text(const std::string& text, XMLWriter& writer);
    virtual void write_query_item(XMLWriter& writer);
    virtual bool set_doctype_text(const std::string& text, XMLWriter& writer);
    virtual void write_doctype_item(XMLWriter& writer);
    virtual void write_changes_item(XMLWriter& writer);
    virtual void write_query_context(XMLWriter& writer);
    virtual void write_changes_context(XMLWriter& writer);
    virtual void write_doctype_context(XMLWriter& writer);

    const std::string& name() const { return _name; }
    Configurable* parent() const { return _parent; }
    bool has_changed() const { return _flags & CHANGED; }
    bool is_enabled() const { return _flags & ENABLED; }
    // A disabled element keeps its place in the tree; the sample document disables an attribute
    // and a top-level leaf.
    void enable() { _flags |= ENABLED; }
    void disable() { _flags &= ~ENABLED; }
    bool value_begun() const { return _flags & VALUE_BEGUN; }
    void set_raw_xml() { _flags |= RAW_XML; }
    // Output is escaped unless RAW_XML is set: the option word translate<>&'" is written as
    // translate&lt;&gt;&amp;&apos;&quot; until set_raw_xml() is called. Nothing shown clears the
    // bit again.
    bool is_escaped() const { return !(_flags & RAW_XML); }
    bool throws_errors() const { return _flags & THROW_ERRORS; }
    bool is_read_only() const { return _flags & READ_ONLY; }
    void set_read_only() { _flags |= READ_ONLY; }
    bool is_locked() const { return _flags & LOCKED; }

    // The element is added by pointer; the tests and the sample document pass locals and members,
    // so the caller keeps them alive.
    void add_attribute(Configurable* attribute);
    // Returns null for an element that never had an attribute; a composite copy has none either.
    ConfigurableAttributes* attributes() const { return _attributes; }
    void set_listener(ConfigurableListener* listener) { _listener = listener; }
    // Produces the error element that the tests expect, for example <Error Param="val">unable to
    // read float</Error>, where Param is the element's name.
    void write_error(const std::string& message, XMLWriter& writer);

    bool process_prolog(XMLParser& parser, XMLWriter& writer);
    bool process_text(const std::string& text, XMLWriter& writer, bool at_document_level);
    void write_start_tag(XMLWriter& writer);
    void write_end_tag(XMLWriter& writer);
    void write_context_start(XMLWriter& writer);
    void write_context_end(XMLWriter& writer);
    void write_query_item_tagged(XMLWriter& writer);
    void write_doctype_item_tagged(XMLWriter& writer);
    void write_changes_item_tagged(XMLWriter& writer);
    void write_attributes_query_item(XMLWriter& writer);
    void write_attributes_doctype_item(XMLWriter& writer);

    // Stream entry points to the output forms; the fuzz driver calls each of them on a whole
    // document after an arbitrary request.
    std::ostream& write_query(std::ostream& out);
    std::ostream& write_item(std::ostream& out);
    std::ostream& write_changes(std::ostream& out);
    std::ostream& write_query_request(std::ostream& out);
    std::ostream& write_doctype(std::ostream& out);

protected:
    // The value text or type text of a request, after the lock and read-only
    // checks, read through read_value or read_type.
    bool read_text(const std::string& text, XMLWriter& writer, bool type);
    // Tells the root's listener that a request is about to change this element.
    void announce_change(bool type_text);
    // Sets the bit when on is true and clears it otherwise.
    void set_flag(int bit, bool on);
    int flags() const { return _flags; }

private:
    // Both classes need the private set_parent to link the elements they add to themselves.
    friend class ConfigurableComposite;
    friend class ConfigurableAttributes;

    // Parent link, set by the composite or owner that adds this element.
    void set_parent(Configurable* parent) { _parent = parent; }

    std::string _name;
    // Null for a root and for an element that has not been added anywhere.
    Configurable* _parent;
    int _flags;
    ConfigurableAttributes* _attributes;
    ConfigurableListener* _listener;
};

// The attribute holder of one element (its owner): named "attr", its parent
// is the owner. The attribute nodes belong to the owner.
class ConfigurableAttributes : public Configurable {
public:
    explicit ConfigurableAttributes(Configurable* owner);
    ~ConfigurableAttributes() override;

    void set_changed(bool changed) override;
    void set_locked(bool locked) override;
    void set_throw_errors(bool throw_errors) override;
    bool process_attribute(const std::string& name, XMLWriter& writer) override;
    bool process_attribute_value(const std::string& name, const std::string& value,
                                 XMLWriter& writer) override;
    void begin_value() override;
    bool set_value_text(const std::string& text, XMLWriter& writer) override;
    void write_query_item(XMLWriter& writer) override;
    bool set_doctype_text(const std::string& text, XMLWriter& writer) override;
    void write_doctype_item(XMLWriter& writer) override;
    void write_query_context(XMLWriter& writer) override;
    void write_changes_context(XMLWriter& writer) override;
    void write_doctype_context(XMLWriter& writer) override;

    void add(Configurable* attribute);
    Configurable* find_attribute(const std::string& name) const;
    void accept_nodes(ConfigurableVisitor& visitor);

private:
    // A holder is bound to one owner through its parent link, so copying it is not allowed.
    ConfigurableAttributes(const ConfigurableAttributes&) = delete;
    ConfigurableAttributes& operator=(const ConfigurableAttributes&) = delete;

    // The owner is stored as the ordinary parent link, so no separate field is needed.
    Configurable* owner() const { return parent(); }

    // The attribute elements in the order they were added. This list hides the base's private
    // pointer of the same name.
    std::list<Configurable*> _attributes;
    bool _in_value;
    std::string _current_name;
};

// A plain composite lists the pointers it is given. The sample document adds its own members this
// way, so those children live as long as the document does.
class ConfigurableComposite : public Configurable {
public:
    typedef std::list<Configurable*> Children;

    explicit ConfigurableComposite(const std::string& name, Configurable* parent = nullptr);
    // A copy starts without children and attributes: the children belong to
    // the composite they were built for, and a derived composite adds its own.
    ConfigurableComposite(const ConfigurableComposite& other);
    // Assignment copies the flags word only.
    ConfigurableComposite& operator=(const ConfigurableComposite& other);
    ~ConfigurableComposite() override;

    void set_default() override;
    void accept(ConfigurableVisitor& visitor) override;
    void set_changed(bool changed) override;
    void set_locked(bool locked) override;
    void set_throw_errors(bool throw_errors) override;
    bool process_child(const std::string& tag, XMLParser& parser, XMLWriter& writer) override;
    void write_query_item(XMLWriter& writer) override;
    void write_doctype_item(XMLWriter& writer) override;
    void write_changes_item(XMLWriter& writer) override;
    // Virtual so that a dynamic list can take ownership of new children and keep its uniqueness
    // rule.
    virtual void add_child(Configurable* child);

    const Children& children() const { return _children; }
    // Per the tests, the composite d returns &tree.f for "f" and null for an unknown tag such as
    // "x".
    Configurable* find_child(const std::string& tag) const;

protected:
    Children& child_list() { return _children; }

private:
    Children _children;
};

// Base of a list that owns its children: it creates them with new_child and compares or copies
// them through same_child and copy_child, so this class needs no child type. Per the tests, a
// request that has child elements replaces all children, and a child whose value fails is left
// out. In throw mode, the half-built child is taken out again, so earlier children stay.
class ConfigurableCompositeDynamicBase : public ConfigurableComposite {
public:
    explicit ConfigurableCompositeDynamicBase(const std::string& name, Configurable* parent = nullptr);
    // Per the tests, the own name is kept and the flags are copied. The children are rebuilt only
    // when same_children reports a difference. With {v:1, x:2} on the left and {v:1, w:2} on the
    // right, the children are kept and the change mark is taken from the source. Once the source
    // grows to three children, the list is rebuilt as copies carrying the source's names and is
    // marked as changed. Self-assignment leaves the list as it was.
    ConfigurableCompositeDynamicBase& operator=(const ConfigurableCompositeDynamicBase& other);
    ~ConfigurableCompositeDynamicBase() override;

    void set_default() override;
    bool process_content(XMLParser& parser, XMLWriter& writer) override;
    bool process_child(const std::string& tag, XMLParser& parser, XMLWriter& writer) override;
    void write_changes_item(XMLWriter& writer) override;
    // Per the tests, this sets the parent link, marks the list and its ancestors, and does nothing
    // for a child that is already listed. In unique mode, children equal to the new one are
    // removed before it is appended. Starting from {2}, adding 3 and then 2 gives {3, 2}.
    void add_child(Configurable* child) override;
    // Builds a child from the tag of a request element; the template builds a T.
    virtual Configurable* new_child(const std::string& tag) = 0;
    virtual void copy_child(Configurable* destination, const Configurable* source) = 0;
    virtual bool same_child(const Configurable* a, const Configurable* b) = 0;

    // Per the tests, clearing a non-empty list marks the list and the root. Clearing an empty
    // list, or removing the last child, leaves the marks as they were.
    void clear_children();
    void remove_last_child();
    // Every child is compared before any is removed, so the given child may itself be among those
    // removed: from {2, 3, 3}, passing the last 3 leaves {2}.
    void remove_same_children(const Configurable* child);
    // Returns the first child that same_child finds equal; tags do not count. A probe named p with
    // value 1 finds v:1, not w:1.
    Configurable* find_same_child(const Configurable* child);
    bool same_children(const ConfigurableCompositeDynamicBase& other);
    bool unique() const { return _unique; }
    void set_unique(bool unique) { _unique = unique; }

protected:
    ConfigurableCompositeDynamicBase(const ConfigurableCompositeDynamicBase& other);
    // Builds this list's children as copies of the other's, in order.
    void copy_children_from(const ConfigurableCompositeDynamicBase& other);

private:
    void remove_child(Configurable* child);

    bool _replace_pending;
    bool _unique;
};

// A list whose children of kind T are created from the child elements of a
// request and owned by the list. T needs a constructor from the tag, copy
// assignment and operator==.
template <class T>
class ConfigurableCompositeDynamic : public ConfigurableCompositeDynamicBase {
public:
    explicit ConfigurableCompositeDynamic(const std::string& name, Configurable* parent = nullptr)
        : ConfigurableCompositeDynamicBase(name, parent)
    {
    }
    ConfigurableCompositeDynamic(const ConfigurableCompositeDynamic& other)
        : ConfigurableCompositeDynamicBase(other)
    {
        // Called here, not in the base copy constructor, because new_child is pure virtual there:
        // virtual calls made during the base constructor cannot reach this class's override.
        copy_children_from(other);
    }
    ConfigurableCompositeDynamic& operator=(const ConfigurableCompositeDynamic& other)
    {
        ConfigurableCompositeDynamicBase::operator=(other);
        return *this;
    }
    ~ConfigurableCompositeDynamic() override = default;

    // The child starts from T's own defaults for that tag; the request then sets its value.
    Configurable* new_child(const std::string& tag) override { return new T(tag); }

    // When both are T, T's copy assignment does the work. Otherwise, with both non-null, only
    // Configurable's assignment runs, which copies the flags word. With a null argument, nothing
    // is copied.
    void copy_child(Configurable* destination, const Configurable* source) override
    {
        T* to = dynamic_cast<T*>(destination);
        const T* from = dynamic_cast<const T*>(source);
        if (to && from)
            *to = *from;
        else if (destination && source)
            destination->Configurable::operator=(*source);
    }

    // When both are T, T's operator== decides, which for ListFloat compares values only. Otherwise
    // only the same object counts as equal.
    bool same_child(const Configurable* a, const Configurable* b) override
    {
        const T* first = dynamic_cast<const T*>(a);
        const T* second = dynamic_cast<const T*>(b);
        if (first && second) return *first == *second;
        return a == b;
    }
};

// Keeps a pointer to the caller's options vector, not a copy, so changing that vector changes what
// is written. Per the tests, a request must match one option word exactly, with case, and the
// whole text: "abc tire" fails although "tire" is an option. set_selection ignores indices outside
// the vector and does not mark an unchanged index.
class ConfigurableMultipleChoice : public Configurable {
public:
    ConfigurableMultipleChoice(const std::string& name, const std::vector<std::string>* options,
                               int default_index);
    ~ConfigurableMultipleChoice() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    void set_selection(int index);
    int selection() const { return _selection; }

private:
    // Not owned; it may be null, in which case write_value and write_type write nothing.
    const std::vector<std::string>* _options;
    // May point past a vector that has since shrunk: it stays 2 after the vector shrinks to one
    // entry, and nothing is written then.
    int _selection;
    int _default;
};

#endif
