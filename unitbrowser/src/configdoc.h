// The desktop program's configuration document: window title and About text,
// the DNS-SD service types to browse, the defines, and the buttons with the
// command sequences they run; and the plain copies of buttons and commands
// that the rest of the program works with.
#ifndef UNITBROWSER_CONFIGDOC_H
#define UNITBROWSER_CONFIGDOC_H

#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "commanddefines.h"
#include "configbuiltin.h"
#include "configurable.h"

class ConfigDocServiceType : public ConfigurableString {
public:
    explicit ConfigDocServiceType(const std::string& tag) : ConfigurableString(tag, "") {}
    bool operator==(const ConfigDocServiceType& other) const { return value() == other.value(); }
};

class ConfigDocServices : public ConfigurableCompositeDynamic<ConfigDocServiceType> {
public:
    ConfigDocServices() : ConfigurableCompositeDynamic<ConfigDocServiceType>("services") {}
};

class ConfigDocDefine : public ConfigurableComposite {
public:
    explicit ConfigDocDefine(const std::string& tag);
    ConfigDocDefine(const ConfigDocDefine& other);
    ConfigDocDefine& operator=(const ConfigDocDefine& other);

    // Equal when every value is; ordered by name.
    bool operator==(const ConfigDocDefine& other) const;
    bool operator<(const ConfigDocDefine& other) const { return _name.value() < other._name.value(); }

    const std::string& Name() const { return _name.value(); }
    const std::string& Value() const { return _value.value(); }

private:
    void Build();

    ConfigurableString _name{"name", ""};
    ConfigurableString _value{"value", ""};
};

class ConfigDocDefines : public ConfigurableCompositeDynamic<ConfigDocDefine> {
public:
    ConfigDocDefines() : ConfigurableCompositeDynamic<ConfigDocDefine>("defines") {}
};

// One command: its text is the element's value, its options attributes.
class ConfigDocCommand : public ConfigurableString {
public:
    explicit ConfigDocCommand(const std::string& tag);
    ConfigDocCommand(const ConfigDocCommand& other);
    ConfigDocCommand& operator=(const ConfigDocCommand& other);
    bool operator==(const ConfigDocCommand& other) const;

    std::string Description() const;
    int Runtime() const;
    bool NoFail() const;
    bool NoOutput() const;
    int RetryCount() const;
    int RetryWait() const;

private:
    void Build();

    ConfigurableString _description{"description", ""};
    ConfigurableInteger _runtime{"runtime", 0, 0, 2147483647};
    ConfigurableBool _nofail{"nofail", false};
    ConfigurableBool _nooutput{"nooutput", false};
    ConfigurableInteger _retrycount{"retrycount", 0, 0, 2147483647};
    ConfigurableInteger _retrywait{"retrywait", 0, 0, 2147483647};
};

class ConfigDocCommands : public ConfigurableCompositeDynamic<ConfigDocCommand> {
public:
    ConfigDocCommands() : ConfigurableCompositeDynamic<ConfigDocCommand>("cmds") {}
};

class ConfigDocButton : public ConfigurableComposite {
public:
    explicit ConfigDocButton(const std::string& tag);
    ConfigDocButton(const ConfigDocButton& other);
    ConfigDocButton& operator=(const ConfigDocButton& other);

    // Equal when every value is; ordered by caption.
    bool operator==(const ConfigDocButton& other) const;
    bool operator<(const ConfigDocButton& other) const { return _caption.value() < other._caption.value(); }

    const std::string& Caption() const { return _caption.value(); }
    std::string Service() const;
    std::string Version() const;
    bool Standalone() const { return _standalone.is_enabled(); }
    const ConfigDocCommands& Commands() const { return _cmds; }

private:
    void Build();

    ConfigurableString _service{"service", ""};
    ConfigurableString _version{"version", ""};
    ConfigurableString _standalone{"standalone", ""};
    ConfigurableString _caption{"caption", ""};
    ConfigDocCommands _cmds;
};

class ConfigDocButtons : public ConfigurableCompositeDynamic<ConfigDocButton> {
public:
    ConfigDocButtons() : ConfigurableCompositeDynamic<ConfigDocButton>("buttons") {}
};

class CmdConfig {
public:
    CmdConfig(const std::string& cmd, const std::string& description, int runtime, bool nofail, bool nooutput,
              int retrycount, int retrywait);

    const std::string& Cmd() const { return _cmd.text(); }
    // The command text with the origin of each byte, for splitting it into
    // program arguments.
    const DefineText& CommandLine() const { return _cmd; }
    const std::string& Description() const { return _description; }
    int Runtime() const { return _runtime; }
    bool NoFail() const { return _nofail; }
    bool NoOutput() const { return _nooutput; }

    // Command text and description expanded with the defines, then collapsed.
    void Expand(const CommandDefines& defines);

private:
    DefineText _cmd;
    std::string _description;
    int _runtime;
    bool _nofail;
    bool _nooutput;
    int _retrycount;
    int _retrywait;
};

class ButtonConfig {
public:
    typedef std::vector<std::shared_ptr<CmdConfig>> Commands;

    ButtonConfig(const std::string& caption, const std::string& service, const std::string& version,
                 bool standalone);

    const std::string& Caption() const { return _caption; }
    const std::string& Service() const { return _service; }
    const std::string& Version() const { return _version; }
    bool Standalone() const { return _standalone; }
    const Commands& GetCommands() const { return _commands; }
    Commands& GetCommands() { return _commands; }

    // Expands every define of the map in place first, then the caption,
    // service and version (collapsed, then expanded) and every command.
    void Expand(CommandDefines& defines);

private:
    std::string _caption;
    std::string _service;
    std::string _version;
    bool _standalone;
    Commands _commands;
};

class ConfigDoc : public ConfigurableComposite {
public:
    ConfigDoc();

    const std::string& Title() const { return _title.value(); }
    const std::string& Description() const { return _description.value(); }

    void GetServices(std::list<std::string>& services) const;
    // The first definition of a name wins.
    void GetDefines(CommandDefines& defines) const;
    void GetButtons(std::list<std::shared_ptr<ButtonConfig>>& buttons) const;

    // Reads the file as one request, replies and errors going to out; a file
    // that cannot be opened leaves the document as it is. False then.
    bool ReadFile(const std::string& path, std::ostream& out);

private:
    ConfigurableString _title{"title", ""};
    ConfigurableString _description{"description", ""};
    ConfigDocServices _services;
    ConfigDocDefines _defines;
    ConfigDocButtons _buttons;
};

#endif
