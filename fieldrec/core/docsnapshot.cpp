#include "docsnapshot.h"

#include <sstream>

#include "cfgclock.h"
#include "cfgnetwork.h"
#include "configbuiltin.h"

namespace {

std::string ValueText(Configurable& element)
{
    std::ostringstream out;
    element.write_value(out);
    return out.str();
}

}  // namespace

DocumentSnapshot::DocumentSnapshot(Configurable& root) : root_(root), zones_(ConfigTimezone::zone_list())
{
    Take(root);
}

void DocumentSnapshot::Take(Configurable& element)
{
    Entry entry{&element, element.has_changed(), std::string(), 0, SocketAddress()};
    if (auto* address = dynamic_cast<ConfigIPAddress*>(&element))
        entry.address = address->value();
    else if (auto* choice = dynamic_cast<ConfigurableMultipleChoice*>(&element))
        entry.number = choice->selection();
    else if (auto* text = dynamic_cast<ConfigurableString*>(&element))
        entry.text = text->value();
    else if (auto* flag = dynamic_cast<ConfigurableBool*>(&element))
        entry.number = flag->value();
    else if (auto* integer = dynamic_cast<ConfigurableInteger*>(&element))
        entry.number = integer->value();
    else if (!dynamic_cast<ConfigurableComposite*>(&element))
        entry.text = ValueText(element);
    entries_.push_back(entry);

    if (auto* composite = dynamic_cast<ConfigurableComposite*>(&element))
        for (Configurable* child : composite->children())
            Take(*child);
}

void DocumentSnapshot::RestoreValue(const Entry& entry)
{
    Configurable& element = *entry.element;
    if (auto* address = dynamic_cast<ConfigIPAddress*>(&element))
        address->set_value(entry.address);
    else if (auto* choice = dynamic_cast<ConfigurableMultipleChoice*>(&element))
        choice->set_selection(entry.number);
    else if (auto* text = dynamic_cast<ConfigurableString*>(&element))
        text->set_value(entry.text);
    else if (auto* flag = dynamic_cast<ConfigurableBool*>(&element))
        flag->set_value(entry.number != 0);
    else if (auto* integer = dynamic_cast<ConfigurableInteger*>(&element))
        integer->set_value(entry.number);
    else if (!dynamic_cast<ConfigurableComposite*>(&element) && ValueText(element) != entry.text) {
        std::istringstream in(entry.text);
        std::ostringstream ignored;
        element.read_value(in, ignored);
    }
}

void DocumentSnapshot::Restore()
{
    // The zone list first: a selection is an index into it.
    ConfigTimezone::zone_list() = zones_;
    for (const Entry& entry : entries_)
        RestoreValue(entry);
    // Marking runs upward only, so marking what was marked rebuilds the marks exactly.
    root_.set_changed(false);
    for (const Entry& entry : entries_)
        if (entry.changed)
            entry.element->set_changed(true);
}
