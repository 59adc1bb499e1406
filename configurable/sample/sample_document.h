// A document with every kind of element, for the request fuzzer and the
// benchmark: leaves of each kind, attributes with and without values,
// same-tag composites, dynamic lists of leaves and of composites, and locked,
// read-only, disabled and raw elements. Optional numbered channels make it
// larger.
#ifndef CONFIGURABLE_SAMPLE_DOCUMENT_H
#define CONFIGURABLE_SAMPLE_DOCUMENT_H

#include <memory>
#include <string>
#include <vector>

#include "configbuiltin.h"
#include "configurable.h"

namespace sample {

// Builds a tree with every kind of element for the request fuzzer and the benchmark. Document's
// constructor links its members into values, group and the top level by address, so those elements
// live exactly as long as the document. Only the optional channels are separate objects, held by
// unique_ptr. ListFloat and Record give the two dynamic lists a child type with a tag constructor,
// copy assignment and operator==. ModeOptions supplies one shared options vector, and its last
// word holds XML special characters for the escaping paths.
inline const std::vector<std::string>* ModeOptions()
{
    static const std::vector<std::string> options = {"off", "slow", "fast", "a<b&'\""};
    return &options;
}

// A float that a dynamic list can create from a tag.
class ListFloat : public ConfigurableFloat {
public:
    // A list child made from any tag starts at value 0.
    explicit ListFloat(const std::string& tag) : ConfigurableFloat(tag, 0) {}
    // Equality by value alone, so the list's duplicate search ignores tags.
    bool operator==(const ListFloat& other) const { return value() == other.value(); }
};

// A composite that a dynamic list can create from a tag; it owns its children.
class Record : public ConfigurableComposite {
public:
    // Build runs in the body, after _time and _value have been constructed, so the pointers it
    // adds are valid.
    explicit Record(const std::string& tag) : ConfigurableComposite(tag) { Build(); }
    // The composite copy constructor starts without children, so Build links this record's own
    // members; without it, the copy would list none.
    Record(const Record& other) : ConfigurableComposite(other), _time(other._time), _value(other._value)
    {
        Build();
    }
    // Composite assignment copies only the flags word, so the two values are assigned member by
    // member while the child list stays the same.
    Record& operator=(const Record& other)
    {
        ConfigurableComposite::operator=(other);
        _time = other._time;
        _value = other._value;
        return *this;
    }
    // Records with the same time are equal even when their values differ.
    bool operator==(const Record& other) const { return _time.value().Value() == other._time.value().Value(); }

private:
    void Build()
    {
        add_child(&_time);
        add_child(&_value);
    }

    ConfigurableTimestamp _time{"time", Timestamp(0)};
    ConfigurableFloat _value{"value", 0};
};

class Channel : public ConfigurableComposite {
public:
    // Adds the ten members in the order listed, which is the order they appear in output.
    explicit Channel(const std::string& tag) : ConfigurableComposite(tag)
    {
        for (Configurable* child : std::vector<Configurable*>{&gain, &offset, &scale, &rate, &on, &label, &range,
                                                              &start, &stop, &limit})
            add_child(child);
    }

    ConfigurableFloat gain{"gain", 1, -10, 10, false};
    ConfigurableFloat offset{"offset", 0};
    ConfigurableDouble scale{"scale", 1};
    ConfigurableInteger rate{"rate", 10, 1, 100};
    ConfigurableBool on{"on", true};
    ConfigurableString label{"label", "channel"};
    ConfigurableMultipleChoice range{"range", ModeOptions(), 1};
    ConfigurableTime_HourMinutes start{"start", Timestamp(8 * 3600)};
    ConfigurableTime_HourMinutes stop{"stop", Timestamp(18 * 3600)};
    ConfigurableInteger limit{"limit", 5};
};

class Document : public ConfigurableComposite {
public:
    // The default of 0 builds no channels.
    explicit Document(int channels = 0) : ConfigurableComposite("station")
    {
        for (Configurable* child : std::vector<Configurable*>{
                 &gain, &ranged, &scale, &baud, &count, &enabled, &name, &shown, &mode, &stamp, &at, &on,
                 &day, &month, &probe})
            values.add_child(child);
        // Three attributes: a float, a bare element with no value (disabled below), and a string.
        probe.add_attribute(&pitch);
        probe.add_attribute(&sticky);
        probe.add_attribute(&note);
        sticky.disable();

        // Two composites p, each holding q and r->s, give the group two same-tag children with
        // equal shapes.
        r1.add_child(&s1);
        r2.add_child(&s2);
        p1.add_child(&q1);
        p1.add_child(&r1);
        p2.add_child(&q2);
        p2.add_child(&r2);
        group.add_child(&p1);
        group.add_child(&p2);

        for (Configurable* child : std::vector<Configurable*>{&values, &group, &history, &list, &fixed, &version,
                                                              &hidden, &raw})
            add_child(child);
        // With channels = 2, this builds ch1 and ch2 after the fixed children.
        for (int i = 1; i <= channels; ++i) {
            // The unique_ptr owns the channel before it is added. Growing the vector moves only
            // the pointers, so the address passed to add_child stays valid.
            _channels.emplace_back(new Channel("ch" + std::to_string(i)));
            add_child(_channels.back().get());
        }

        // Lock, read-only, disable and raw are applied after linking. set_changed(false) then
        // clears any marks, so a new document starts unchanged.
        fixed.set_locked(true);
        version.set_read_only();
        hidden.disable();
        raw.set_raw_xml();
        set_changed(false);
    }

    ConfigurableComposite values{"values"};
    ConfigurableFloat gain{"gain", 1, -10, 10, false};
    ConfigurableFloat ranged{"ranged", 0, -5, 5, true};
    ConfigurableDouble scale{"scale", 1};
    ConfigurableInteger baud{"baud", 57600, 0, 115200};
    ConfigurableInteger count{"count", 0};
    ConfigurableBool enabled{"enabled", false};
    ConfigurableString name{"name", "unit"};
    ConfigurableStringProxyReadOnly shown{"shown", &name};
    ConfigurableMultipleChoice mode{"mode", ModeOptions(), 0};
    ConfigurableTimestamp stamp{"stamp", Timestamp(0)};
    ConfigurableTime at{"at", Timestamp(0)};
    ConfigurableTime_HourMinutes on{"on", Timestamp(1800)};
    ConfigurableDate day{"day", Timestamp(0)};
    ConfigurableDate_YearMonth month{"month", Timestamp(0)};
    ConfigurableFloat probe{"probe", 88.11f};
    ConfigurableFloat pitch{"pitch", 11.22f};
    Configurable sticky{"sticky"};
    ConfigurableString note{"note", ""};

    ConfigurableComposite group{"group"};
    ConfigurableComposite p1{"p"};
    ConfigurableComposite p2{"p"};
    ConfigurableFloat q1{"q", 0};
    ConfigurableFloat q2{"q", 0};
    ConfigurableComposite r1{"r"};
    ConfigurableComposite r2{"r"};
    ConfigurableInteger s1{"s", 0};
    ConfigurableInteger s2{"s", 0};

    ConfigurableCompositeDynamic<Record> history{"history"};
    ConfigurableCompositeDynamic<ListFloat> list{"list"};
    ConfigurableInteger fixed{"fixed", 7};
    ConfigurableString version{"version", "1.0.0"};
    ConfigurableBool hidden{"hidden", false};
    ConfigurableString raw{"raw", "<b>raw</b>"};

private:
    std::vector<std::unique_ptr<Channel>> _channels;
};

}  // namespace sample

#endif
