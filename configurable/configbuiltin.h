// Leaves that hold one number, truth value, text, date or time.
#ifndef CONFIGURABLE_CONFIGBUILTIN_H
#define CONFIGURABLE_CONFIGBUILTIN_H

#include <cstdint>
#include <string>

#include "configurable.h"
#include "timestamp.h"

namespace configurable_detail {

// The value and range of a float or double leaf: value, minimum, maximum,
// default and range mode (0 none, 1 clamp, 2 refuse with std::range_error).
template <class T>
struct RealSetting {
    explicit RealSetting(T default_value);
    RealSetting(T default_value, T minimum, T maximum, bool range_error);

    // Applies the range and stores; answers whether the value changed.
    bool set(T value, const char* range_error_text);
    // Reads a number for the owner's set_value; false when there is none.
    bool read(std::istream& in, std::ostream& err, const char* error_text, T& number) const;
    void write_type(std::ostream& out, const char* kind) const;

    T value;
    T minimum;
    T maximum;
    T default_value;
    int range_mode;
};

}  // namespace configurable_detail

class ConfigurableFloat : public Configurable {
public:
    ConfigurableFloat(const std::string& name, float default_value);
    // Values outside [minimum, maximum] are clamped, or with range_error
    // refused with std::range_error.
    ConfigurableFloat(const std::string& name, float default_value, float minimum, float maximum,
                      bool range_error);
    ConfigurableFloat(const ConfigurableFloat&) = default;
    ConfigurableFloat& operator=(const ConfigurableFloat&) = default;
    ~ConfigurableFloat() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    void set_value(float value);
    float value() const { return _setting.value; }

private:
    configurable_detail::RealSetting<float> _setting;
};

class ConfigurableDouble : public Configurable {
public:
    ConfigurableDouble(const std::string& name, double default_value);
    ConfigurableDouble(const std::string& name, double default_value, double minimum, double maximum,
                       bool range_error);
    ConfigurableDouble(const ConfigurableDouble&) = default;
    ConfigurableDouble& operator=(const ConfigurableDouble&) = default;
    ~ConfigurableDouble() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    void set_value(double value);
    double value() const { return _setting.value; }

private:
    configurable_detail::RealSetting<double> _setting;
};

class ConfigurableInteger : public Configurable {
public:
    ConfigurableInteger(const std::string& name, int default_value, int minimum, int maximum);
    ConfigurableInteger(const std::string& name, int default_value, int minimum);
    ConfigurableInteger(const std::string& name, int default_value);
    ConfigurableInteger(const ConfigurableInteger&) = default;
    ConfigurableInteger& operator=(const ConfigurableInteger&) = default;
    ~ConfigurableInteger() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    // Clamped into [minimum, maximum].
    void set_value(int value);
    int value() const { return _value; }

private:
    std::int32_t _value;
    std::int32_t _minimum;
    std::int32_t _maximum;
    std::int32_t _default;
};

class ConfigurableBool : public Configurable {
public:
    ConfigurableBool(const std::string& name, bool default_value);
    ConfigurableBool(const ConfigurableBool&) = default;
    ConfigurableBool& operator=(const ConfigurableBool&) = default;
    ~ConfigurableBool() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    void set_value(bool value);
    bool value() const { return _value; }

private:
    bool _value;
    bool _default;
};

class ConfigurableString : public Configurable {
public:
    ConfigurableString(const std::string& name, const std::string& default_value);
    ConfigurableString(const ConfigurableString&) = default;
    ConfigurableString& operator=(const ConfigurableString&) = default;
    ~ConfigurableString() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;
    virtual void set_value(const std::string& value);

    const std::string& value() const { return _value; }

    // From now on request texts longer than max_length bytes, holding a
    // control character (below 0x20, NUL included, or 0x7F), raw or as a
    // character reference, or that a standard XML reader would not read back
    // as written (bytes that are not UTF-8, references to characters XML
    // does not allow, entities it does not define), are refused and the
    // value stays; for documents whose text goes into one-line replies and
    // files that other programs read. Values the program sets itself with
    // set_value are not checked.
    void limit_text(std::string::size_type max_length = std::string::npos);
    // The reason a text is refused under the limit, or empty.
    std::string text_fault(const std::string& text) const;

private:
    std::string _value;
    std::string _default;
    bool _limited = false;
    std::string::size_type _max_length = std::string::npos;
};

// Shows the value of another string element; request text is ignored.
class ConfigurableStringProxyReadOnly : public Configurable {
public:
    // The shown element must outlive the proxy.
    ConfigurableStringProxyReadOnly(const std::string& name, ConfigurableString* shown);
    ~ConfigurableStringProxyReadOnly() override;

    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;

private:
    ConfigurableString* _shown;
};

// A point in time: the Timestamp text form "YYYY-MM-DD HH:MM:SS" with
// fractional seconds, honouring the stream's timestamp format word.
class ConfigurableTimestamp : public Configurable {
public:
    ConfigurableTimestamp(const std::string& name, const Timestamp& default_value);
    ConfigurableTimestamp(const ConfigurableTimestamp&) = default;
    ConfigurableTimestamp& operator=(const ConfigurableTimestamp&) = default;
    ~ConfigurableTimestamp() override;

    void set_default() override;
    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;

    void set_value(const Timestamp& value);
    const Timestamp& value() const { return _value; }

private:
    Timestamp _value;
    Timestamp _default;
};

// A time of day as "HH:MM:SS": the Timestamp of that time on 1989-01-01.
class ConfigurableTime : public ConfigurableTimestamp {
public:
    ConfigurableTime(const std::string& name, const Timestamp& default_value);
    ~ConfigurableTime() override;

    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;
};

// A time of day as "HH:MM".
class ConfigurableTime_HourMinutes : public ConfigurableTimestamp {
public:
    ConfigurableTime_HourMinutes(const std::string& name, const Timestamp& default_value);
    ~ConfigurableTime_HourMinutes() override;

    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;
};

// A calendar date as "YYYY-MM-DD".
class ConfigurableDate : public ConfigurableTimestamp {
public:
    ConfigurableDate(const std::string& name, const Timestamp& default_value);
    ~ConfigurableDate() override;

    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;
};

// A year and month as "YYYY-MM": the first day of that month.
class ConfigurableDate_YearMonth : public ConfigurableTimestamp {
public:
    ConfigurableDate_YearMonth(const std::string& name, const Timestamp& default_value);
    ~ConfigurableDate_YearMonth() override;

    std::istream& read_value(std::istream& in, std::ostream& err) override;
    std::ostream& write_value(std::ostream& out) override;
    std::ostream& write_type(std::ostream& out) override;
    void accept(ConfigurableVisitor& visitor) override;
};

#endif
