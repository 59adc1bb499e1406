/*
 * Defines the calibration branch: the current zero, span and span concentration, the times of the
 * last zero and span, and a history of calibration records. Each record registers its four member
 * leaves through add_leaves in every constructor, so a copy lists its own members. trim_history
 * keeps at most one zero and one span record, those whose times equal the last zero and span
 * times, and drops the rest.
 */
#include "config5630cal.h"

#include <map>
#include <memory>

// A record named by tag, with neutral values: zero 0 and span 1.
ConfigCalRecord::ConfigCalRecord(const std::string& tag)
    : ConfigurableComposite(tag), time("time", Timestamp(0)), type("type", ""), ch4zero("ch4zero", 0),
      ch4span("ch4span", 1)
{
    add_leaves();
}

ConfigCalRecord::ConfigCalRecord(Timestamp time_value, const std::string& type_value, float ch4zero_value,
                                 float ch4span_value)
    : ConfigurableComposite("record"),
      time("time", time_value),
      type("type", type_value),
      ch4zero("ch4zero", ch4zero_value),
      ch4span("ch4span", ch4span_value)
{
    add_leaves();
}

ConfigCalRecord::ConfigCalRecord(const ConfigCalRecord& other)
    : ConfigurableComposite(other), time(other.time), type(other.type), ch4zero(other.ch4zero),
      ch4span(other.ch4span)
{
    // The copy adds its own leaves as children after the base copy.
    add_leaves();
}

ConfigCalRecord& ConfigCalRecord::operator=(const ConfigCalRecord& other)
{
    // Assignment copies the leaves' values and adds no children.
    ConfigurableComposite::operator=(other);
    time = other.time;
    type = other.type;
    ch4zero = other.ch4zero;
    ch4span = other.ch4span;
    return *this;
}

ConfigCalRecord::~ConfigCalRecord() = default;

void ConfigCalRecord::add_leaves()
{
    add_child(&time);
    add_child(&type);
    add_child(&ch4zero);
    add_child(&ch4span);
}

bool ConfigCalRecord::operator==(const ConfigCalRecord& other) const
{
    // Records compare equal by time alone; type and values play no part.
    return time.value().Value() == other.time.value().Value();
}

ConfigCalHistory::ConfigCalHistory() : ConfigurableCompositeDynamic<ConfigCalRecord>("history") {}

ConfigCalHistory::~ConfigCalHistory() = default;

void ConfigCalHistory::keep_records(Timestamp zero_time, Timestamp span_time)
{
    static const char kZero[] = "CH4 Zero";
    static const char kSpan[] = "CH4 Span";
    // Ordered by key, so the span record comes back before the zero record.
    std::map<std::string, std::unique_ptr<ConfigCalRecord>> saved;
    for (Configurable* child : children()) {
        const ConfigCalRecord* record = dynamic_cast<const ConfigCalRecord*>(child);
        // Children that are not records, and records with an empty type, are dropped.
        if (!record || record->type.value().empty())
            continue;
        const std::string& type = record->type.value();
        const double time = record->time.value().Value();
        // A type containing "CH4 Zero" is kept only when its time equals the last zero time
        // exactly. If several match, the last one seen replaces the earlier copy; span records are
        // handled the same way.
        if (type.find(kZero) != std::string::npos && time == zero_time.Value())
            saved[kZero].reset(new ConfigCalRecord(*record));
        else if (type.find(kSpan) != std::string::npos && time == span_time.Value())
            saved[kSpan].reset(new ConfigCalRecord(*record));
    }
    // The copies in saved survive clear_children, which is why records are copied before it runs.
    clear_children();
    for (const auto& entry : saved) {
        // Each kept record is rebuilt through new_child and copy_child under the saved record's
        // name, then added back as a child of the history.
        Configurable* child = new_child(entry.second->name());
        copy_child(child, entry.second.get());
        add_child(child);
    }
}

ConfigCal::ConfigCal()
    : ConfigurableComposite("cal"),
      ch4zero("ch4zero", 0),
      ch4span("ch4span", 1),
      ch4spanconc("ch4spanconc", 2),
      ch4lastzero("ch4lastzero", Timestamp(0)),
      ch4lastspan("ch4lastspan", Timestamp(0))
{
    add_child(&ch4zero);
    add_child(&ch4span);
    add_child(&ch4spanconc);
    add_child(&ch4lastzero);
    add_child(&ch4lastspan);
    add_child(&history);
}

ConfigCal::~ConfigCal() = default;

void ConfigCal::trim_history()
{
    // Uses the current last zero and span times, so those must be set before trimming.
    history.keep_records(ch4lastzero.value(), ch4lastspan.value());
}
