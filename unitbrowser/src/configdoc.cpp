/*
 * Each ConfigDoc class registers its members with its configurable base through add_child or
 * add_attribute. The copy constructors run the same registration, so it refers to the copy's own
 * members. The document is read back by flattening it: GetServices, GetDefines and GetButtons walk
 * the dynamic lists and skip items of any other type by dynamic_cast. They produce plain strings,
 * a define map and ButtonConfig and CmdConfig copies, whose Expand then applies the defines.
 * ReadFile feeds a whole file through the base's process_request.
 */
#include "configdoc.h"

#include <exception>
#include <fstream>

// ---- ConfigDocDefine ----

ConfigDocDefine::ConfigDocDefine(const std::string& tag) : ConfigurableComposite(tag)
{
    Build();
}

ConfigDocDefine::ConfigDocDefine(const ConfigDocDefine& other)
    : ConfigurableComposite(other), _name(other._name), _value(other._value)
{
    // Registers this object's own _name and _value rather than relying on whatever the copied base
    // holds.
    Build();
}

ConfigDocDefine& ConfigDocDefine::operator=(const ConfigDocDefine& other)
{
    // There is no Build call here; the constructor already registered this object's members, and
    // assignment copies only their values.
    ConfigurableComposite::operator=(other);
    _name = other._name;
    _value = other._value;
    return *this;
}

bool ConfigDocDefine::operator==(const ConfigDocDefine& other) const
{
    // Compares the values only, not tags or enabled states.
    return _name.value() == other._name.value() && _value.value() == other._value.value();
}

void ConfigDocDefine::Build()
{
    add_child(&_name);
    add_child(&_value);
}

// ---- ConfigDocCommand ----

ConfigDocCommand::ConfigDocCommand(const std::string& tag) : ConfigurableString(tag, "")
{
    Build();
}

ConfigDocCommand::ConfigDocCommand(const ConfigDocCommand& other)
    : ConfigurableString(other),
      _description(other._description),
      _runtime(other._runtime),
      _nofail(other._nofail),
      _nooutput(other._nooutput),
      _retrycount(other._retrycount),
      _retrywait(other._retrywait)
{
    Build();
}

ConfigDocCommand& ConfigDocCommand::operator=(const ConfigDocCommand& other)
{
    ConfigurableString::operator=(other);
    _description = other._description;
    _runtime = other._runtime;
    _nofail = other._nofail;
    _nooutput = other._nooutput;
    _retrycount = other._retrycount;
    _retrywait = other._retrywait;
    return *this;
}

bool ConfigDocCommand::operator==(const ConfigDocCommand& other) const
{
    return value() == other.value() && Description() == other.Description() && Runtime() == other.Runtime() &&
           NoFail() == other.NoFail() && NoOutput() == other.NoOutput() && RetryCount() == other.RetryCount() &&
           RetryWait() == other.RetryWait();
}

void ConfigDocCommand::Build()
{
    // The casts give the initializer list a single element type across the different attribute
    // classes.
    for (Configurable* attribute : {static_cast<Configurable*>(&_description), static_cast<Configurable*>(&_runtime),
                                    static_cast<Configurable*>(&_nofail), static_cast<Configurable*>(&_nooutput),
                                    static_cast<Configurable*>(&_retrycount), static_cast<Configurable*>(&_retrywait)})
        add_attribute(attribute);
}

std::string ConfigDocCommand::Description() const
{
    // A disabled attribute reads as the empty default whatever value it stores; the getters below
    // follow the same rule with zero or false.
    return _description.is_enabled() ? _description.value() : std::string();
}

int ConfigDocCommand::Runtime() const
{
    return _runtime.is_enabled() ? _runtime.value() : 0;
}

bool ConfigDocCommand::NoFail() const
{
    return _nofail.is_enabled() && _nofail.value();
}

bool ConfigDocCommand::NoOutput() const
{
    return _nooutput.is_enabled() && _nooutput.value();
}

int ConfigDocCommand::RetryCount() const
{
    return _retrycount.is_enabled() ? _retrycount.value() : 0;
}

int ConfigDocCommand::RetryWait() const
{
    return _retrywait.is_enabled() ? _retrywait.value() : 0;
}

// ---- ConfigDocButton ----

ConfigDocButton::ConfigDocButton(const std::string& tag) : ConfigurableComposite(tag)
{
    Build();
    // Present means standalone: reading the attribute, with or without a
    // value, enables it.
    _standalone.disable();
}

ConfigDocButton::ConfigDocButton(const ConfigDocButton& other)
    : ConfigurableComposite(other),
      _service(other._service),
      _version(other._version),
      _standalone(other._standalone),
      _caption(other._caption),
      _cmds(other._cmds)
{
    Build();
}

ConfigDocButton& ConfigDocButton::operator=(const ConfigDocButton& other)
{
    ConfigurableComposite::operator=(other);
    _service = other._service;
    _version = other._version;
    _standalone = other._standalone;
    _caption = other._caption;
    _cmds = other._cmds;
    return *this;
}

bool ConfigDocButton::operator==(const ConfigDocButton& other) const
{
    // Equal command counts let the walk below advance theirs in step without passing its end.
    if (Caption() != other.Caption() || Service() != other.Service() || Version() != other.Version() ||
        Standalone() != other.Standalone() || _cmds.children().size() != other._cmds.children().size())
        return false;
    auto theirs = other._cmds.children().begin();
    for (const Configurable* mine : _cmds.children()) {
        const auto* a = dynamic_cast<const ConfigDocCommand*>(mine);
        const auto* b = dynamic_cast<const ConfigDocCommand*>(*theirs++);
        // A child that is not a ConfigDocCommand on either side makes the buttons unequal.
        if (!a || !b || !(*a == *b))
            return false;
    }
    return true;
}

void ConfigDocButton::Build()
{
    add_attribute(&_service);
    add_attribute(&_version);
    add_attribute(&_standalone);
    add_child(&_caption);
    add_child(&_cmds);
}

std::string ConfigDocButton::Service() const
{
    // Same enabled rule as the command's attributes: disabled reads as empty.
    return _service.is_enabled() ? _service.value() : std::string();
}

std::string ConfigDocButton::Version() const
{
    return _version.is_enabled() ? _version.value() : std::string();
}

// ---- CmdConfig and ButtonConfig ----

CmdConfig::CmdConfig(const std::string& cmd, const std::string& description, int runtime, bool nofail,
                     bool nooutput, int retrycount, int retrywait)
    : _cmd(cmd),
      _description(description),
      _runtime(runtime),
      _nofail(nofail),
      _nooutput(nooutput),
      _retrycount(retrycount),
      _retrywait(retrywait)
{
}

void CmdConfig::Expand(const CommandDefines& defines)
{
    // The command is expanded before it is collapsed, so a tab inside a define value is dropped
    // here, while ButtonConfig collapses its caption first and keeps it.
    _cmd = CollapseWS(ExpandDefines(defines, _cmd));
    _description = CollapseWS(ExpandDefines(defines, _description));
}

ButtonConfig::ButtonConfig(const std::string& caption, const std::string& service, const std::string& version,
                           bool standalone)
    : _caption(caption), _service(service), _version(version), _standalone(standalone)
{
}

void ButtonConfig::Expand(CommandDefines& defines)
{
    // This rewrites the caller's map in place, so the caller sees the expanded values afterwards.
    ExpandAllDefines(defines);
    _caption = ExpandDefines(defines, CollapseWS(_caption));
    _service = ExpandDefines(defines, CollapseWS(_service));
    _version = ExpandDefines(defines, CollapseWS(_version));
    for (auto& command : _commands)
        command->Expand(defines);
}

// ---- ConfigDoc ----

ConfigDoc::ConfigDoc() : ConfigurableComposite("config")
{
    add_child(&_title);
    add_child(&_description);
    add_child(&_services);
    add_child(&_defines);
    add_child(&_buttons);
    // Clears the changed flag after the children are registered, so a freshly built document reads
    // as unchanged.
    set_changed(false);
}

void ConfigDoc::GetServices(std::list<std::string>& services) const
{
    // Appends to the caller's list without clearing it first.
    for (const Configurable* item : _services.children()) {
        if (const auto* service = dynamic_cast<const ConfigDocServiceType*>(item))
            services.push_back(service->value());
    }
}

void ConfigDoc::GetDefines(CommandDefines& defines) const
{
    for (const Configurable* item : _defines.children()) {
        if (const auto* define = dynamic_cast<const ConfigDocDefine*>(item))
            SetDefineIfAbsent(defines, define->Name(), DefineText(define->Value()));
    }
}

void ConfigDoc::GetButtons(std::list<std::shared_ptr<ButtonConfig>>& buttons) const
{
    for (const Configurable* item : _buttons.children()) {
        const auto* button = dynamic_cast<const ConfigDocButton*>(item);
        if (!button)
            continue;
        // A plain copy, so a later Expand changes only the copy and never the document.
        auto copy =
            std::make_shared<ButtonConfig>(button->Caption(), button->Service(), button->Version(), button->Standalone());
        for (const Configurable* cmd_item : button->Commands().children()) {
            if (const auto* cmd = dynamic_cast<const ConfigDocCommand*>(cmd_item))
                copy->GetCommands().push_back(std::make_shared<CmdConfig>(cmd->value(), cmd->Description(),
                                                                          cmd->Runtime(), cmd->NoFail(),
                                                                          cmd->NoOutput(), cmd->RetryCount(),
                                                                          cmd->RetryWait()));
        }
        // Buttons are appended in the order of the document's children.
        buttons.push_back(copy);
    }
}

bool ConfigDoc::ReadFile(const std::string& path, std::ostream& out)
{
    // A file that cannot be opened returns false before anything is parsed.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    try {
        // Exceptions from parsing are caught below, and items read before the error stay in the
        // document.
        process_request(in, out);
    } catch (const std::exception& error) {
        // A bad file leaves what was read so far; the program runs on.
        out << "ConfigDoc: " << path << ": " << error.what() << std::endl;
    }
    out.flush();
    // Still true after a caught parse error; only a failed open returns false.
    return true;
}
