// Numbers in requests, replies and files are read and written in the classic
// "C" locale, whatever locale the program (or its GUI toolkit) has set.
#ifndef CONFIGURABLE_CLASSIC_LOCALE_H
#define CONFIGURABLE_CLASSIC_LOCALE_H

#include <ios>
#include <locale>

// For streams the framework builds itself.
inline void UseClassicLocale(std::ios& stream)
{
    if (stream.getloc() != std::locale::classic()) stream.imbue(std::locale::classic());
}

// For a caller's stream: the classic locale for the life of the scope.
class ClassicLocaleScope {
public:
    explicit ClassicLocaleScope(std::ios& stream)
        : _stream(stream), _changed(stream.getloc() != std::locale::classic())
    {
        if (_changed) _previous = _stream.imbue(std::locale::classic());
    }
    ~ClassicLocaleScope()
    {
        if (_changed) _stream.imbue(_previous);
    }
    ClassicLocaleScope(const ClassicLocaleScope&) = delete;
    ClassicLocaleScope& operator=(const ClassicLocaleScope&) = delete;

private:
    std::ios& _stream;
    bool _changed;
    std::locale _previous;
};

#endif
