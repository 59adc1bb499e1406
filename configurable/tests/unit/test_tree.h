// The example element tree, and helpers to run requests on it.
#ifndef CONFIGURABLE_TESTS_TEST_TREE_H
#define CONFIGURABLE_TESTS_TEST_TREE_H

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "configurable.h"
#include "xml_writer.h"

// The float the example requests assume: type text "float", a text that is no
// number fails, and a constructor from the tag alone (for dynamic lists).
class TestFloat : public Configurable {
public:
    explicit TestFloat(const std::string& name, float value = 0)
        : Configurable(name), _value(value), _default(value)
    {
    }

    void set_default() override { set_value(_default); }
    std::istream& read_value(std::istream& in, std::ostream& err) override
    {
        float number;
        if (in >> number)
            set_value(number);
        else
            err << "unable to read float";
        return in;
    }
    std::ostream& write_value(std::ostream& out) override { return out << static_cast<double>(_value); }
    std::ostream& write_type(std::ostream& out) override { return out << "float"; }

    void set_value(float value)
    {
        if (value == _value) return;
        _value = value;
        set_changed(true);
    }
    float value() const { return _value; }
    bool operator==(const TestFloat& other) const { return _value == other._value; }

private:
    float _value;
    float _default;
};

inline const std::vector<std::string>* LunchOptions()
{
    static const std::vector<std::string> options = {"apple", "banana", "orange",
                                                     "grapes", "tire", "translate<>&'\""};
    return &options;
}

// Root L: a, b, d (e with three g, then f), c, lunch, dog (attributes pitch
// and sticky), dyn. Marks are cleared after building.
struct TestTree {
    ConfigurableComposite L{"L"};
    TestFloat a{"a", 1234};
    TestFloat b{"b", 0.1234f};
    ConfigurableComposite d{"d"};
    ConfigurableComposite e{"e"};
    TestFloat g1{"g", 0.11f};
    TestFloat g2{"g", 0.22f};
    TestFloat g3{"g", 0.33f};
    TestFloat f{"f", 6.5f};
    TestFloat c{"c", 43.21f};
    ConfigurableMultipleChoice lunch{"lunch", LunchOptions(), 0};
    TestFloat dog{"dog", 88.11f};
    TestFloat pitch{"pitch", 11.22f};
    Configurable sticky{"sticky"};
    ConfigurableCompositeDynamic<TestFloat> dyn{"dyn"};

    TestTree()
    {
        e.add_child(&g1);
        e.add_child(&g2);
        e.add_child(&g3);
        d.add_child(&e);
        d.add_child(&f);
        dog.add_attribute(&pitch);
        dog.add_attribute(&sticky);
        sticky.disable();
        for (Configurable* child : std::vector<Configurable*>{&a, &b, &d, &c, &lunch, &dog, &dyn})
            L.add_child(child);
        L.set_changed(false);
    }
};

// The reply of one request; *good tells whether the input stream was left
// good (the request succeeded).
inline std::string Request(Configurable& root, const std::string& request, bool indent = true,
                           bool* good = nullptr)
{
    std::istringstream in(request);
    std::ostringstream reply;
    if (!indent) reply << xml_indent(false);
    root.process_request(in, reply);
    if (good) *good = in.good();
    return reply.str();
}

// Runs a request on a tree switched to throwing errors and answers the text
// of the Configurable::Error it threw ("" when none); the reply goes to *reply.
inline std::string ThrowingRequest(Configurable& root, const std::string& request, std::string* reply = nullptr)
{
    root.set_throw_errors(true);
    std::istringstream in(request);
    std::ostringstream out;
    std::string message;
    try {
        root.process_request(in, out);
    } catch (const Configurable::Error& error) {
        message = error.what();
    }
    root.set_throw_errors(false);
    if (reply) *reply = out.str();
    return message;
}

// What the element writes as its value.
inline std::string ValueOf(Configurable& element)
{
    std::ostringstream out;
    element.write_value(out);
    return out.str();
}

// Counts the change reports of the elements it listens to.
struct ChangeCounter : ConfigurableListener {
    int changed = 0;
    void configurable_changed(const ConfigurableEvent&) override { ++changed; }
};

// A reply with line feeds and tabs removed, for comparing content.
inline std::string Flat(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\t'; }),
               text.end());
    return text;
}

#endif
