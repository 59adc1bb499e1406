/*
 * Builds the daemon's configuration tree and runs client requests against it. ApplyRequest resets
 * the commands, parses the request and tells the named listeners, all inside WithUndo. WithUndo
 * either joins the RequestUndo already registered through SetUndo or makes its own and rolls it
 * back when anything throws. Replies end with the ack element, kept as a one-line text, and errors
 * go through the error element, whose change marks MarkedPath takes back. HideSaveBranches and
 * RestoreSaveFlags, usually paired by HiddenSaveBranches, disable the branches the configuration
 * file leaves out, counting nested scopes.
 */
#include "docfieldrec.h"

#include <iterator>
#include <sstream>
#include <stdexcept>

#include "xml_string.h"
#include "xml_writer.h"

namespace {

// Allocated once and never deleted, so the address handed to ConfigCfgGPSType stays valid for the
// whole run; index 0 is "Hemisphere" and 1 "Garmin", and the list is filled only on the first
// call.
std::vector<std::string>& GPSTypeOptions()
{
    static std::vector<std::string>* options = new std::vector<std::string>;
    if (options->empty()) {
        options->push_back("Hemisphere");
        options->push_back("Garmin");
    }
    return *options;
}

// The value text of a request is the whole stream (the tokenizer has trimmed it).
bool ReadWholeText(std::istream& in, std::string& text)
{
    // Reads to the end of the stream; everything from the first NUL byte on is dropped, so
    // "AB\0CD" yields "AB". An empty result, including a text that starts with NUL, returns false.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    return !text.empty();
}

}  // namespace

// The third argument is entry 1, "Garmin", of the list above.
ConfigCfgGPSType::ConfigCfgGPSType() : ConfigurableMultipleChoice("gpstype", &GPSTypeOptions(), 1) {}

// Starts at 57600, one of the rates IsSerialRate accepts.
ConfigSonicBaud::ConfigSonicBaud() : ConfigurableInteger("sonicbaud", 57600, 0, 115200) {}

bool ConfigSonicBaud::IsSerialRate(long rate)
{
    static const long rates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (long known : rates)
        if (rate == known)
            return true;
    return false;
}

// A stream that has already failed is passed back untouched. A value that does not parse leaves
// the failbit set by the extraction. A parsed value outside the list, such as 56000, is refused
// with failbit set. In both cases set_value is never reached, so the old rate stays.
std::istream& ConfigSonicBaud::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail())
        return in;
    long rate = 0;
    if (!(in >> rate)) {
        err << "unable to read integer\n";
        return in;
    }
    if (!IsSerialRate(rate)) {
        err << "invalid baud rate: " << rate
            << " (one of 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)\n";
        in.setstate(std::ios::failbit);
        return in;
    }
    set_value(static_cast<int>(rate));
    return in;
}

ConfigSerialNumber::ConfigSerialNumber() : ConfigurableString("serialnumber", "FR-XXXX") {}

// Checks twice: the raw bytes must all lie in 0x20 to 0x7e, and so must the characters after the
// references are read, since a reference is printable as written but may name a control character.
// Text the reader faults on is refused. Example: "FR-0001" passes, while an empty text or one of
// 65 bytes fails on length.
bool ConfigSerialNumber::IsValid(const std::string& text)
{
    if (text.empty() || text.size() > kMaxLength)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    // References count as the characters they name in the factory file.
    std::u32string characters;
    if (xmltext::ReadCharacters(text, characters) != xmltext::Fault::kNone)
        return false;
    for (char32_t c : characters)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

std::istream& ConfigSerialNumber::read_value(std::istream& in, std::ostream& err)
{
    std::string text;
    // ReadWholeText fails on an empty text, so an empty serial number is refused here before
    // IsValid sees it.
    if (!ReadWholeText(in, text)) {
        err << "unable to read string\n";
        in.setstate(std::ios::failbit);
        return in;
    }
    if (!IsValid(text)) {
        err << "invalid serial number: at most 64 printable characters, no tab or line break\n";
        in.setstate(std::ios::failbit);
        return in;
    }
    set_value(text);
    return in;
}

ConfigOutputFieldRec::ConfigOutputFieldRec()
    : ConfigurableComposite("output"), status("status", false), dataclock("dataclock", false)
{
    add_child(&status);
    add_child(&dataclock);
}

// DocFieldRec's constructor passes over head when it limits every other text, so this shorter
// limit is the one head keeps.
ConfigCfgFieldRec::ConfigCfgFieldRec() : ConfigurableComposite("cfg"), head("head", "")
{
    head.limit_text(kMaxHeadLength);
    add_child(&head);
    add_child(&sonicbaud);
    add_child(&gpstype);
    add_child(&clock);
    add_child(&network);
}

ConfigCmdFieldRec::ConfigCmdFieldRec()
    : ConfigurableComposite("cmd"),
      logusbstart("logusbstart", false),
      logusbstop("logusbstop", false),
      ejectusb("ejectusb", false),
      reboot("reboot", false)
{
    add_child(&logusbstart);
    add_child(&logusbstop);
    add_child(&ejectusb);
    add_child(&reboot);
}

ConfigFactoryFieldRec::ConfigFactoryFieldRec() : ConfigurableComposite("factory")
{
    add_child(&serialnumber);
}

// serialnumber is built over factory.serialnumber, the element whose read_value checks the text,
// so the same value appears under fieldrec as well.
ConfigFieldRec::ConfigFieldRec()
    : ConfigurableComposite("fieldrec"),
      ack("ack", true),
      ver("ver", ""),
      name("name", ""),
      serialnumber("serialnumber", &factory.serialnumber),
      ipaddress("ipaddress", ""),
      error("error", "")
{
    add_child(&ack);
    add_child(&ver);
    add_child(&name);
    add_child(&serialnumber);
    add_child(&ipaddress);
    add_child(&output);
    add_child(&cfg);
    add_child(&cmd);
    add_child(&factory);
    add_child(&error);
    // Written only on their own, as parts of replies.
    ack.disable();
    error.disable();
    // Holds its text as written XML: WriteError escapes it by rules of its own.
    error.set_raw_xml();
}

// True only when the root is marked and one of these branches is. A request that changed only cmd,
// factory, ack or error answers false; for example, a logusbstart command alone returns false.
bool ConfigFieldRec::HasConfigChanged() const
{
    return has_changed() && (output.has_changed() || cfg.has_changed() || ver.has_changed() ||
                             name.has_changed() || serialnumber.has_changed() ||
                             ipaddress.has_changed());
}

namespace {

// Every text of the document goes into one-line replies, and the saved ones
// into a file that other programs read as XML.
class NoControlCharacters : public ConfigurableVisitor {
public:
    // Every string but head gets limit_text with no argument; head was given kMaxHeadLength in
    // ConfigCfgFieldRec's constructor.
    void visit(ConfigurableString& text) override
    {
        if (&text != head_)
            text.limit_text();
    }
    explicit NoControlCharacters(const ConfigurableString* head) : head_(head) {}

private:
    const ConfigurableString* head_;   // has its own, shorter limit
};

}  // namespace

// The visitor runs after the tree is complete, so it reaches every string. set_changed(false)
// afterwards clears any marks the building left, so a fresh document reports no change.
DocFieldRec::DocFieldRec() : ConfigurableComposite("nivar")
{
    add_child(&fieldrec);
    NoControlCharacters limit(&fieldrec.cfg.head);
    accept(limit);
    set_changed(false);
}

void DocFieldRec::AddListener(const std::string& name, ConfigurableListener* listener)
{
    listeners_.emplace(name, listener);
}

void DocFieldRec::RemoveListener(const std::string& name)
{
    listeners_.erase(name);
}

void DocFieldRec::ApplyRequest(std::istream& in, std::ostream& reply)
{
    // The command reset, the parse and the notification run as one piece of work under one undo,
    // so the listeners are told only after the whole request has been read.
    WithUndo([&] {
        fieldrec.cmd.set_default();
        process_request(in, reply);
        NotifyListeners();
    });
}

void DocFieldRec::WithUndo(const std::function<void()>& work)
{
    // With an undo already registered, the work joins it, and rolling back is left to whoever owns
    // that undo.
    if (undo_) {
        work();
        return;
    }
    // The constructor registers own through SetUndo and the destructor clears it, so listeners and
    // nested WithUndo calls see it while the work runs. Rollback happens before the rethrow, while
    // own is still registered.
    RequestUndo own(*this);
    try {
        work();
    } catch (...) {
        own.Rollback();
        throw;
    }
}

void DocFieldRec::SetUndo(RequestUndo* undo)
{
    // Clearing with null is always allowed; a second non-null undo while one is set throws before
    // anything is replaced.
    if (undo && undo_)
        throw std::logic_error("DocFieldRec: a second undo while one is in place");
    undo_ = undo;
    set_listener(undo);
}

void DocFieldRec::NotifyListeners()
{
    // Nothing is told when the tree carries no change mark.
    if (!has_changed())
        return;
    WithUndo([this] {
        // A listener may remove itself while it is told.
        std::map<std::string, ConfigurableListener*> walk = listeners_;
        for (auto& entry : walk) {
            if (listeners_.count(entry.first) == 0)
                continue;
            ConfigurableEvent event(this);
            entry.second->configurable_changed(event);
        }
    });
}

void DocFieldRec::WriteDocument(std::ostream& out)
{
    // An indenting stream gets the element written afresh with its indentation; only one-line
    // output uses the kept text.
    if (xml_indent::indenting(out)) {
        fieldrec.ack.write_query(out);
        return;
    }
    const bool value = fieldrec.ack.value();
    // The kept text is rebuilt only when it is empty or when the ack value differs from the one it
    // was built with, for example after ack switches from true to false.
    if (ack_line_.empty() || value != ack_line_value_) {
        std::ostringstream line;
        line << xml_indent(false);
        fieldrec.ack.write_query(line);
        ack_line_ = line.str();
        ack_line_value_ = value;
    }
    // As the writer puts its pieces: a stream that is no longer good takes nothing.
    const auto length = static_cast<std::streamsize>(ack_line_.size());
    // sputn writes to the buffer directly, skipping formatting. A short write, fewer bytes than
    // the line's length, marks the stream bad.
    if (out.good() && out.rdbuf()->sputn(ack_line_.data(), length) != length)
        out.setstate(std::ios_base::badbit);
}

void DocFieldRec::WriteError(std::ostream& out, const std::string& text)
{
    out << ErrorElement(out, text);
}

void DocFieldRec::WriteError(std::ostream& out, const std::string& text, size_t max_bytes)
{
    // Shown, no byte of the text takes less than a byte: a text longer than
    // the bound is not written whole first, and the longest start that fits
    // lies within the bound's length. Found by halving, cut at the start of
    // a character.
    std::string element = text.size() <= max_bytes ? ErrorElement(out, text) : std::string();
    // The search runs when the raw text is already longer than max_bytes, or when its escaped
    // element is. fits is always a prefix length known to fit (0 at the start), and over is one
    // known not to fit (the bound plus one); the gap halves each round. Example: a 300-byte text
    // against a bound of 100 starts at fits 0 and over 101, then tests 50.
    if (element.empty() || element.size() > max_bytes) {
        auto start = [&](size_t length) {
            // Steps back at most three bytes while the byte at the cut is a UTF-8 continuation
            // byte (10xxxxxx), so a multi-byte character is not split; a cut at or past the end is
            // left as it is.
            for (int back = 0; back < 3 && length > 0 && length < text.size() &&
                               (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80;
                 ++back)
                --length;
            return text.substr(0, length) + "...";
        };
        size_t fits = 0;
        size_t over = std::min(text.size(), max_bytes) + 1;
        while (over - fits > 1) {
            const size_t middle = fits + (over - fits) / 2;
            if (ErrorElement(out, start(middle)).size() <= max_bytes)
                fits = middle;
            else
                over = middle;
        }
        // The longest fitting prefix found, with "..." appended; with fits at 0 this is "..."
        // alone.
        element = ErrorElement(out, start(fits));
    }
    out << element;
}

std::string DocFieldRec::ErrorElement(std::ios_base& like, const std::string& text)
{
    // Line breaks and tabs become single spaces, byte for byte, before the escaping.
    std::string one_line = text;
    for (char& c : one_line)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    // The text may echo whatever a request gave: a client's XML reader must
    // take it all the same.
    std::ostringstream readable;
    xmltext::WriteReadable(readable, one_line);
    // The error element only carries a reply's text: setting it is no change
    // that clients or stored subscriptions hear of.
    MarkedPath marks(fieldrec.error);
    fieldrec.error.set_value(readable.str());
    marks.TakeBack();
    std::ostringstream element;
    // The element takes the indentation setting of like, so the text matches the stream it will be
    // written to.
    element << xml_indent(xml_indent::indenting(like));
    fieldrec.error.write_query(element);
    return element.str();
}

MarkedPath::MarkedPath(Configurable& element)
{
    // Walking up from element, each unmarked node overwrites the pointer, so it ends on the
    // highest unmarked one. If element and all its ancestors are marked, the pointer stays null
    // and TakeBack does nothing.
    for (Configurable* e = &element; e; e = e->parent())
        if (!e->has_changed())
            highest_unmarked_ = e;
}

void MarkedPath::TakeBack()
{
    if (highest_unmarked_)
        ClearMarks(*highest_unmarked_);
}

void ClearMarks(Configurable& element)
{
    if (element.has_changed())
        element.set_changed(false);
}

std::vector<Configurable*> DocFieldRec::SaveHidden()
{
    // cmd, clock, network and factory go as whole branches; the others are single leaves.
    return {&fieldrec.ver, &fieldrec.name,      &fieldrec.ipaddress,   &fieldrec.serialnumber,
            &fieldrec.cmd, &fieldrec.cfg.clock, &fieldrec.cfg.network, &fieldrec.factory};
}

void DocFieldRec::HideSaveBranches()
{
    // Only the first of nested calls disables; later ones only count. Example: hide and hide give
    // depth 2, one restore leaves the branches hidden at depth 1, and the second shows them at
    // depth 0.
    if (hide_depth_++ > 0)
        return;
    for (Configurable* branch : SaveHidden())
        branch->disable();
}

void DocFieldRec::RestoreSaveFlags()
{
    // A call at depth zero leaves the depth at zero and still enables the branches.
    if (hide_depth_ > 0 && --hide_depth_ > 0)
        return;
    for (Configurable* branch : SaveHidden())
        branch->enable();
}
