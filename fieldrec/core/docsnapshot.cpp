/*
 * Records and restores the configuration tree so that a request can be undone. DocumentSnapshot
 * walks the tree once with its Taker visitor, sorting each element's value by kind into typed
 * lists and noting which elements carried change marks. Restore writes the values back and
 * rebuilds those marks. RequestUndo registers itself with the document when it is built, takes the
 * snapshot (and, when asked, the time zone list) at the first change request, and gathers the undo
 * steps that listeners add. Rollback runs those steps newest first, then puts back the zone list
 * and finally the document.
 */
#include "docsnapshot.h"

#include <iostream>
#include <sstream>

#include "cfgclock.h"
#include "docfieldrec.h"

namespace {

// The element's value as its own write_value renders it; used both to keep the value and to
// compare against it.
std::string ValueText(Configurable& element)
{
    std::ostringstream out;
    element.write_value(out);
    return out.str();
}

}  // namespace

// Each element's kind comes from its own accept: one virtual call, no casts
// through the kinds.
class DocumentSnapshot::Taker : public ConfigurableVisitor {
public:
    explicit Taker(DocumentSnapshot& snapshot) : s_(snapshot) {}

    void enter_composite(ConfigurableComposite& composite) override { Mark(composite); }
    void visit(ConfigurableString& element) override { Keep(s_.strings_, element, element.value()); }
    void visit(ConfigurableBool& element) override { Keep(s_.bools_, element, element.value()); }
    void visit(ConfigurableInteger& element) override { Keep(s_.integers_, element, element.value()); }
    void visit(ConfigurableMultipleChoice& element) override { Keep(s_.choices_, element, element.selection()); }
    // dynamic_cast separates ConfigIPAddress from the other plain elements; for anything else only
    // its mark is kept.
    void visit(Configurable& element) override
    {
        // The address leaves and the read-only proxy come here; only the
        // addresses have a value of their own.
        if (auto* address = dynamic_cast<ConfigIPAddress*>(&element))
            Keep(s_.addresses_, *address, address->value());
        else
            Mark(element);
    }
    void visit(ConfigurableFloat& element) override { KeepText(element); }
    void visit(ConfigurableDouble& element) override { KeepText(element); }
    void visit(ConfigurableTimestamp& element) override { KeepText(element); }
    void visit(ConfigurableTime& element) override { KeepText(element); }
    void visit(ConfigurableTime_HourMinutes& element) override { KeepText(element); }
    void visit(ConfigurableDate& element) override { KeepText(element); }
    void visit(ConfigurableDate_YearMonth& element) override { KeepText(element); }

private:
    void Mark(Configurable& element)
    {
        if (element.has_changed())
            s_.marked_.push_back(&element);
    }
    template <class Element, class Value>
    void Keep(Kept<Element, Value>& kept, Element& element, const Value& value)
    {
        kept.emplace_back(&element, value);
        Mark(element);
    }
    // Kinds without a typed list are kept as text and restored through read_value.
    void KeepText(Configurable& element) { Keep(s_.others_, element, ValueText(element)); }

    DocumentSnapshot& s_;
};

DocumentSnapshot::DocumentSnapshot(Configurable& root) : root_(root)
{
    Taker taker(*this);
    root.accept(taker);
    // Attributes are visited apart from the child elements, so both are kept.
    root.accept_attributes(taker);
}

void DocumentSnapshot::Restore()
{
    for (auto& [element, value] : strings_)
        element->set_value(value);
    for (auto& [element, value] : bools_)
        element->set_value(value);
    for (auto& [element, value] : integers_)
        element->set_value(value);
    for (auto& [element, value] : choices_)
        element->set_selection(value);
    for (auto& [element, value] : addresses_)
        element->set_value(value);
    // Only values whose text now differs are read back, and read_value's error messages are
    // dropped.
    for (auto& [element, value] : others_) {
        if (ValueText(*element) == value)
            continue;
        std::istringstream in(value);
        std::ostringstream ignored;
        element->read_value(in, ignored);
    }
    // Marking runs upward only, so marking what was marked rebuilds the marks exactly.
    root_.set_changed(false);
    for (Configurable* element : marked_)
        element->set_changed(true);
}

RequestUndo::RequestUndo(DocFieldRec& doc) : doc_(doc)
{
    doc_.SetUndo(this);
}

RequestUndo::~RequestUndo()
{
    doc_.SetUndo(nullptr);
}

void RequestUndo::KeepDocument(bool zones)
{
    // The first change request of this undo takes the snapshot, so it holds the state before any
    // change; later requests leave it alone. The zone list is copied once, the first time the flag
    // is true.
    if (!document_)
        document_ = std::make_unique<DocumentSnapshot>(doc_);
    if (zones && !zones_)
        zones_ = ConfigTimezone::zone_list();
}

void RequestUndo::Add(std::function<void()> step)
{
    steps_.push_back(std::move(step));
}

void RequestUndo::change_requested(const ConfigurableEvent&, bool type_text)
{
    KeepDocument(type_text);
}

void RequestUndo::Rollback()
{
    // Newest step first. A step that throws std::exception is reported on stdout and the rest
    // still run. Clearing the steps keeps a second Rollback from repeating them.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        try {
            (*step)();
        } catch (const std::exception& e) {
            std::cout << "Unable to undo a configuration change: " << e.what() << std::endl;
        }
    }
    steps_.clear();
    // The zone list first: a selection is an index into it.
    if (zones_)
        ConfigTimezone::zone_list() = *zones_;
    if (document_)
        document_->Restore();
}
