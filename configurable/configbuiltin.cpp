/*
 * Implements the leaf settings. Floats and doubles share one RealSetting template for their range,
 * reading and type text; integers are 32-bit and clamped; the other leaves are a boolean, a string
 * with an optional text limit, a read-only string proxy, and a timestamp with four narrower date
 * and time forms. A leaf's read_value reports a failure on err and otherwise calls set_value,
 * which stores only a differing value and then calls set_changed(true), so re-sending a value
 * leaves the changed flag alone. write_value and write_type build the reply text, with numbers
 * written in the classic locale.
 */
#include "configbuiltin.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "classic_locale.h"
#include "xml_string.h"

namespace {

// As the stream writes a double; a NaN of either sign is "nan".
void WriteReal(std::ostream& out, double value)
{
    // The scope gives the caller's stream back its own locale on return, so later text on the same
    // reply is unaffected.
    ClassicLocaleScope classic(out);
    // A NaN is written as the word "nan" whatever its sign bit, which is the word read accepts
    // back.
    if (std::isnan(value))
        out << "nan";
    else
        out << value;
}

}  // namespace

namespace configurable_detail {

// Without a range the limits are the widest finite values and range_mode is 0, so set stores any
// number, infinities included, and write_type prints no range.
template <class T>
RealSetting<T>::RealSetting(T default_value)
    : value(default_value),
      minimum(-std::numeric_limits<T>::max()),
      maximum(std::numeric_limits<T>::max()),
      default_value(default_value),
      range_mode(0)
{
}

// The default is stored directly, not passed through set, so it is kept even when it lies outside
// [minimum, maximum].
template <class T>
RealSetting<T>::RealSetting(T default_value, T minimum, T maximum, bool range_error)
    : value(default_value),
      minimum(minimum),
      maximum(maximum),
      default_value(default_value),
      range_mode(range_error ? 2 : 1)
{
}

// Example with range 0 to 10: in mode 1, set(12) stores 10 and returns false if 10 was already
// stored; in mode 2 the same call throws before anything is stored, so the old value stays.
template <class T>
bool RealSetting<T>::set(T number, const char* range_error_text)
{
    // A NaN compares neither below nor above and passes; it never equals the
    // stored value, so storing one always counts as a change.
    if (range_mode == 1) {
        // In mode 1 an infinity is clamped to the nearer limit, like any other number out of
        // range.
        if (number < minimum)
            number = minimum;
        else if (number > maximum)
            number = maximum;
    } else if (range_mode == 2 && (number < minimum || number > maximum)) {
        throw std::range_error(range_error_text);
    }
    // An equal number returns false so the owner skips set_changed; -0.0 compares equal to 0.0 and
    // is not stored over it.
    if (number == value) return false;
    value = number;
    return true;
}

// A number by the stream's extraction, else one of the words "inf", "-inf"
// and "nan". Anything else is reported; the stream stays failed only when
// there was no word at all.
template <class T>
bool RealSetting<T>::read(std::istream& in, std::ostream& err, const char* error_text, T& number) const
{
    // A stream already failed by an earlier read gives no number and no second message.
    if (in.fail()) return false;
    ClassicLocaleScope classic(in);
    if (!(in >> number)) {
        // clear must come before seekg, because seekg does nothing on a failed stream.
        in.clear();
        // Rewinds to the start of the whole stream, not to where the extraction began, so the word
        // read is the stream's first word.
        in.seekg(0);
        std::string word;
        if (!(in >> word)) {
            err << error_text;
            return false;
        }
        // Only these exact lowercase words are taken; "Inf" or "+inf" is reported.
        if (word == "inf") {
            number = std::numeric_limits<T>::infinity();
        } else if (word == "-inf") {
            number = -std::numeric_limits<T>::infinity();
        } else if (word == "nan") {
            number = std::numeric_limits<T>::quiet_NaN();
        } else {
            // Here the word was read, so the stream is left good and the caller learns of the
            // failure only through err.
            err << error_text;
            return false;
        }
    }
    return true;
}

// Example: a double with default 0.5 and range 0 to 1 writes "double:0.5;0...1"; the same double
// without a range writes "double:0.5".
template <class T>
void RealSetting<T>::write_type(std::ostream& out, const char* kind) const
{
    out << kind << ':';
    WriteReal(out, default_value);
    if (range_mode == 0) return;
    out << ';';
    WriteReal(out, minimum);
    out << "...";
    WriteReal(out, maximum);
}

// The member definitions live only in this file, so the two types the leaves use are instantiated
// here; any other T would not link.
template struct RealSetting<float>;
template struct RealSetting<double>;

}  // namespace configurable_detail

// ---------------------------------------------------------------------------
// ConfigurableFloat

ConfigurableFloat::ConfigurableFloat(const std::string& name, float default_value)
    : Configurable(name), _setting(default_value)
{
}

ConfigurableFloat::ConfigurableFloat(const std::string& name, float default_value, float minimum,
                                     float maximum, bool range_error)
    : Configurable(name), _setting(default_value, minimum, maximum, range_error)
{
}

ConfigurableFloat::~ConfigurableFloat() = default;

// In refusing mode, set throws std::range_error before set_changed is reached, and neither this
// method nor read_value catches it.
void ConfigurableFloat::set_value(float value)
{
    if (_setting.set(value, "ConfigurableFloat: range error")) set_changed(true);
}

void ConfigurableFloat::set_default()
{
    // Through set_value, so the default is clamped or refused under the range, unlike at
    // construction, and marks the leaf changed only when it differs.
    set_value(_setting.default_value);
}

std::istream& ConfigurableFloat::read_value(std::istream& in, std::ostream& err)
{
    float number;
    // When no number is read, the value and the changed flag stay as they were.
    if (_setting.read(in, err, "unable to read float", number)) set_value(number);
    return in;
}

std::ostream& ConfigurableFloat::write_value(std::ostream& out)
{
    WriteReal(out, _setting.value);
    return out;
}

std::ostream& ConfigurableFloat::write_type(std::ostream& out)
{
    _setting.write_type(out, "float");
    return out;
}

// Overload resolution on *this picks the visitor's overload for this exact leaf type; each
// subclass below overrides accept for the same reason.
void ConfigurableFloat::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// ---------------------------------------------------------------------------
// ConfigurableDouble

ConfigurableDouble::ConfigurableDouble(const std::string& name, double default_value)
    : Configurable(name), _setting(default_value)
{
}

ConfigurableDouble::ConfigurableDouble(const std::string& name, double default_value, double minimum,
                                       double maximum, bool range_error)
    : Configurable(name), _setting(default_value, minimum, maximum, range_error)
{
}

ConfigurableDouble::~ConfigurableDouble() = default;

void ConfigurableDouble::set_value(double value)
{
    // The same rules as the float leaf, with the double's own message on refusal.
    if (_setting.set(value, "ConfigurableDouble: range error")) set_changed(true);
}

void ConfigurableDouble::set_default()
{
    set_value(_setting.default_value);
}

std::istream& ConfigurableDouble::read_value(std::istream& in, std::ostream& err)
{
    double number;
    if (_setting.read(in, err, "unable to read double", number)) set_value(number);
    return in;
}

std::ostream& ConfigurableDouble::write_value(std::ostream& out)
{
    WriteReal(out, _setting.value);
    return out;
}

std::ostream& ConfigurableDouble::write_type(std::ostream& out)
{
    _setting.write_type(out, "double");
    return out;
}

void ConfigurableDouble::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// ---------------------------------------------------------------------------
// ConfigurableInteger

namespace {
// A range equal to these two limits is left out of the type text.
const std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
const std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
}  // namespace

// The default is stored as given, without clamping it into [minimum, maximum].
ConfigurableInteger::ConfigurableInteger(const std::string& name, int default_value, int minimum,
                                         int maximum)
    : Configurable(name), _value(default_value), _minimum(minimum), _maximum(maximum), _default(default_value)
{
}

ConfigurableInteger::ConfigurableInteger(const std::string& name, int default_value, int minimum)
    : ConfigurableInteger(name, default_value, minimum, kIntMax)
{
}

ConfigurableInteger::ConfigurableInteger(const std::string& name, int default_value)
    : ConfigurableInteger(name, default_value, kIntMin, kIntMax)
{
}

ConfigurableInteger::~ConfigurableInteger() = default;

void ConfigurableInteger::set_value(int value)
{
    // Example with range 0 to 100: 150 stores 100, -5 stores 0, and 42 stores 42.
    const std::int32_t clamped = value < _minimum ? _minimum : std::min<std::int32_t>(value, _maximum);
    if (clamped != _value) {
        _value = clamped;
        set_changed(true);
    }
}

void ConfigurableInteger::set_default()
{
    set_value(_default);
}

std::istream& ConfigurableInteger::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    ClassicLocaleScope classic(in);
    // Wide enough that every 32-bit overflow is seen, on every platform.
    long long number;
    // long long holds any 32-bit value and more, so 3000000000 is read whole and refused here
    // rather than wrapping. A number within 32 bits but outside the leaf's range is clamped by
    // set_value instead. A refusal also sets failbit, so later reads from this stream do nothing.
    if (!(in >> number) || number < kIntMin || number > kIntMax) {
        in.setstate(std::ios_base::failbit);
        err << "unable to read integer";
        return in;
    }
    set_value(static_cast<int>(number));
    return in;
}

std::ostream& ConfigurableInteger::write_value(std::ostream& out)
{
    ClassicLocaleScope classic(out);
    out << _value;
    return out;
}

std::ostream& ConfigurableInteger::write_type(std::ostream& out)
{
    ClassicLocaleScope classic(out);
    out << "integer:" << _default;
    // Example: default 5 with range 0 to 100 writes "integer:5;0...100"; with only a minimum of 0
    // both ends still appear, as "integer:5;0...2147483647".
    if (_minimum != kIntMin || _maximum != kIntMax) out << ';' << _minimum << "..." << _maximum;
    return out;
}

void ConfigurableInteger::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// ---------------------------------------------------------------------------
// ConfigurableBool

ConfigurableBool::ConfigurableBool(const std::string& name, bool default_value)
    : Configurable(name), _value(default_value), _default(default_value)
{
}

ConfigurableBool::~ConfigurableBool() = default;

void ConfigurableBool::set_value(bool value)
{
    if (value != _value) {
        _value = value;
        set_changed(true);
    }
}

void ConfigurableBool::set_default()
{
    set_value(_default);
}

std::istream& ConfigurableBool::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    std::string word;
    // Only the exact lowercase words match, so "1" or "True" is reported as invalid; in that case
    // the stream is not failed, unlike with the integer leaf.
    if (!(in >> word))
        err << "unable to read bool";
    else if (word == "true")
        set_value(true);
    else if (word == "false")
        set_value(false);
    else
        err << "invalid bool";
    return in;
}

std::ostream& ConfigurableBool::write_value(std::ostream& out)
{
    // The same two words read_value accepts, so a written value reads back.
    out << (_value ? "true" : "false");
    return out;
}

std::ostream& ConfigurableBool::write_type(std::ostream& out)
{
    out << "true|false";
    return out;
}

void ConfigurableBool::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// ---------------------------------------------------------------------------
// ConfigurableString

ConfigurableString::ConfigurableString(const std::string& name, const std::string& default_value)
    : Configurable(name), _value(default_value), _default(default_value)
{
}

ConfigurableString::~ConfigurableString() = default;

void ConfigurableString::set_value(const std::string& value)
{
    if (value != _value) {
        _value = value;
        set_changed(true);
    }
}

void ConfigurableString::set_default()
{
    set_value(_default);
}

std::istream& ConfigurableString::read_value(std::istream& in, std::ostream& err)
{
    std::string text;
    if (!_limited) {
        // Unlimited: the text up to the first NUL or the end, newlines and spaces included; an
        // empty text makes getline fail and is reported.
        if (!std::getline(in, text, '\0')) {
            err << "unable to read string\n";
            return in;
        }
        set_value(text);
        return in;
    }
    // The whole text, a NUL included: it is refused, never cut there.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Neither path sets an empty string from a request, because empty text is always reported.
    if (text.empty()) {
        err << "unable to read string\n";
        in.setstate(std::ios::failbit);
        return in;
    }
    // A refused text leaves the old value and the changed flag alone and fails the stream.
    const std::string fault = text_fault(text);
    if (!fault.empty()) {
        err << fault << '\n';
        in.setstate(std::ios::failbit);
        return in;
    }
    set_value(text);
    return in;
}

// With the default npos only the content checks apply, with no length limit.
void ConfigurableString::limit_text(std::string::size_type max_length)
{
    _limited = true;
    _max_length = max_length;
}

// The length is tested before xmltext::TextFault, so an over-long text is reported for its length
// alone.
std::string ConfigurableString::text_fault(const std::string& text) const
{
    if (!_limited) return std::string();
    if (text.size() > _max_length) return "text longer than " + std::to_string(_max_length) + " bytes";
    return xmltext::TextFault(text);
}

std::ostream& ConfigurableString::write_value(std::ostream& out)
{
    out << _value;
    return out;
}

std::ostream& ConfigurableString::write_type(std::ostream& out)
{
    out << "string";
    // An empty default leaves out the colon, writing "string" rather than "string:".
    if (!_default.empty()) out << ':' << _default;
    return out;
}

void ConfigurableString::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

// ---------------------------------------------------------------------------
// ConfigurableStringProxyReadOnly

ConfigurableStringProxyReadOnly::ConfigurableStringProxyReadOnly(const std::string& name,
                                                                 ConfigurableString* shown)
    : Configurable(name), _shown(shown)
{
}

ConfigurableStringProxyReadOnly::~ConfigurableStringProxyReadOnly() = default;

std::ostream& ConfigurableStringProxyReadOnly::write_value(std::ostream& out)
{
    // A null pointer writes an empty value.
    if (_shown) out << _shown->value();
    return out;
}

std::ostream& ConfigurableStringProxyReadOnly::write_type(std::ostream& out)
{
    out << "string";
    return out;
}

// ---------------------------------------------------------------------------
// Date and time leaves

namespace {

// Reads integers joined by one separator character, whitespace allowed before
// each part. False when a part is missing (the stream is then failed) or a
// separator differs (the stream stays good).
bool ReadJoined(std::istream& in, char separator, int count, int* fields)
{
    ClassicLocaleScope classic(in);
    bool separators_right = true;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            char ch;
            if (!(in >> ch)) return false;
            // A wrong separator is noted but reading goes on, so every part is consumed. For
            // example, "12.30.00" reads 12, 30 and 0 and is then refused with the stream still
            // good.
            if (ch != separator) separators_right = false;
        }
        if (!(in >> fields[i])) return false;
    }
    return separators_right;
}

// Fields with leading zeros to their width, joined by the separator.
void WriteJoined(std::ostream& out, char separator, std::initializer_list<std::pair<int, int>> fields)
{
    ClassicLocaleScope classic(out);
    // The zero fill pads each field to its width: hour 7 at width 2 becomes "07", and year 985 at
    // width 4 becomes "0985". A width is only a minimum, so 123 at width 2 stays "123".
    out.fill('0');
    bool first = true;
    for (const auto& field : fields) {
        if (!first) out << separator;
        out << std::setw(field.second) << field.first;
        first = false;
    }
    // Resets the fill to a space, not to whatever fill the stream had before the call.
    out.fill(' ');
}

// Hours, minutes and seconds as seconds of a day; in double arithmetic, so
// that no count of hours overflows.
Timestamp TimeOfDay(int hours, int minutes, int seconds)
{
    // Example: 07:30:15 gives 7*3600 + 30*60 + 15 = 27015 seconds. No part is range-checked, so
    // 25:99:00 gives 95940 seconds.
    return Timestamp(hours * 3600.0 + minutes * 60.0 + seconds);
}

}  // namespace

ConfigurableTimestamp::ConfigurableTimestamp(const std::string& name, const Timestamp& default_value)
    : Configurable(name), _value(default_value), _default(default_value)
{
}

ConfigurableTimestamp::~ConfigurableTimestamp() = default;

void ConfigurableTimestamp::set_value(const Timestamp& value)
{
    // Two timestamps count as equal when their Value() is equal, and then nothing is stored or
    // flagged.
    if (value.Value() == _value.Value()) return;
    _value = value;
    set_changed(true);
}

void ConfigurableTimestamp::set_default()
{
    set_value(_default);
}

std::istream& ConfigurableTimestamp::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    ClassicLocaleScope classic(in);
    Timestamp read(0);
    if (in >> read)
        set_value(read);
    else
        err << "unable to read Timestamp\n";
    return in;
}

std::ostream& ConfigurableTimestamp::write_value(std::ostream& out)
{
    ClassicLocaleScope classic(out);
    return out << _value;
}

std::ostream& ConfigurableTimestamp::write_type(std::ostream& out)
{
    return out << "YYYY-MM-DD HH:MM:SS.SS";
}

void ConfigurableTimestamp::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

ConfigurableTime::ConfigurableTime(const std::string& name, const Timestamp& default_value)
    : ConfigurableTimestamp(name, default_value)
{
}

ConfigurableTime::~ConfigurableTime() = default;

std::istream& ConfigurableTime::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    int fields[3];
    // The narrower forms share the base's stored value and set_value; only the text read and
    // written differs.
    if (ReadJoined(in, ':', 3, fields))
        set_value(TimeOfDay(fields[0], fields[1], fields[2]));
    else
        err << "unable to read time (should be HH:MM:SS)\n";
    return in;
}

std::ostream& ConfigurableTime::write_value(std::ostream& out)
{
    const Timestamp& time = value();
    // The cast to int keeps only the whole seconds of the stored value.
    WriteJoined(out, ':', {{time.Hour(), 2}, {time.Minute(), 2}, {static_cast<int>(time.Second()), 2}});
    return out;
}

std::ostream& ConfigurableTime::write_type(std::ostream& out)
{
    return out << "HH:MM:SS";
}

// Without this override a time leaf would reach the visitor as a plain timestamp.
void ConfigurableTime::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

ConfigurableTime_HourMinutes::ConfigurableTime_HourMinutes(const std::string& name,
                                                           const Timestamp& default_value)
    : ConfigurableTimestamp(name, default_value)
{
}

ConfigurableTime_HourMinutes::~ConfigurableTime_HourMinutes() = default;

std::istream& ConfigurableTime_HourMinutes::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    int fields[2];
    // The seconds are set to 0, and write_value drops any seconds a value set by the program
    // carries.
    if (ReadJoined(in, ':', 2, fields))
        set_value(TimeOfDay(fields[0], fields[1], 0));
    else
        err << "unable to read time (should be HH:MM)\n";
    return in;
}

std::ostream& ConfigurableTime_HourMinutes::write_value(std::ostream& out)
{
    WriteJoined(out, ':', {{value().Hour(), 2}, {value().Minute(), 2}});
    return out;
}

std::ostream& ConfigurableTime_HourMinutes::write_type(std::ostream& out)
{
    return out << "HH:MM";
}

void ConfigurableTime_HourMinutes::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

ConfigurableDate::ConfigurableDate(const std::string& name, const Timestamp& default_value)
    : ConfigurableTimestamp(name, default_value)
{
}

ConfigurableDate::~ConfigurableDate() = default;

std::istream& ConfigurableDate::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    int fields[3];
    // The three parts go to Timestamp::Set as year, month and day, at midnight.
    if (ReadJoined(in, '-', 3, fields))
        set_value(Timestamp().Set(fields[0], fields[1], fields[2], 0, 0, 0));
    else
        err << "unable to read date (should be YYYY-MM-DD)\n";
    return in;
}

std::ostream& ConfigurableDate::write_value(std::ostream& out)
{
    const Timestamp& date = value();
    WriteJoined(out, '-', {{date.Year(), 4}, {date.Month(), 2}, {date.Day(), 2}});
    return out;
}

std::ostream& ConfigurableDate::write_type(std::ostream& out)
{
    return out << "YYYY-MM-DD";
}

void ConfigurableDate::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}

ConfigurableDate_YearMonth::ConfigurableDate_YearMonth(const std::string& name, const Timestamp& default_value)
    : ConfigurableTimestamp(name, default_value)
{
}

ConfigurableDate_YearMonth::~ConfigurableDate_YearMonth() = default;

std::istream& ConfigurableDate_YearMonth::read_value(std::istream& in, std::ostream& err)
{
    if (in.fail()) return in;
    int fields[2];
    // The first day of the month, so that the month read is the month written.
    if (ReadJoined(in, '-', 2, fields))
        set_value(Timestamp().Set(fields[0], fields[1], 1, 0, 0, 0));
    else
        err << "unable to read date (should be YYYY-MM)\n";
    return in;
}

std::ostream& ConfigurableDate_YearMonth::write_value(std::ostream& out)
{
    // Only the year and month are written, so the day of a value set by the program is dropped
    // from the reply.
    WriteJoined(out, '-', {{value().Year(), 4}, {value().Month(), 2}});
    return out;
}

std::ostream& ConfigurableDate_YearMonth::write_type(std::ostream& out)
{
    return out << "YYYY-MM";
}

void ConfigurableDate_YearMonth::accept(ConfigurableVisitor& visitor)
{
    visitor.visit(*this);
}
