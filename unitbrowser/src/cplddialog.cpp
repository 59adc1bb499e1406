#include "cplddialog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include <wx/button.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "xml_writer.h"

namespace {

const char kSubscribeAndQuery[] =
    "<nivar><nv5630><cpld>&query_changes;</cpld></nv5630></nivar>\n"
    "<nivar><nv5630><cpld>&query;</cpld></nv5630></nivar>\n";
const char kQuery[] = "<nivar><nv5630><cpld>&query;</cpld></nv5630></nivar>\n";
const char* const kCaptions[5] = {"Control:", "Desired:", "Kp:", "Ki:", "Kd:"};
// The widest number of the head's 32-bit values.
const char kWidestNumber[] = "-2147483648";

wxStaticText* Label(wxWindow* parent, const wxString& text, long style = 0)
{
    return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style, "staticText");
}

// A label that shows numbers keeps the room of the widest one, in its own
// font, so that no value the head sends moves or covers the others.
wxStaticText* NumberLabel(wxWindow* parent, const wxString& text, const wxFont& font)
{
    wxStaticText* label = Label(parent, text, wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    label->SetFont(font);
    // Its size now, as the row keeps it.
    label->SetInitialSize(label->GetTextExtent(kWidestNumber));
    return label;
}

// A field wide enough for the widest number. The toolkit knows a field's
// padding only once the field is on the screen, so this is asked again then.
void FitField(wxTextCtrl* field)
{
    field->SetMinSize(field->GetSizeFromTextSize(field->GetTextExtent(kWidestNumber)));
}

// Takes every complete line out of the buffer, in order; a buffer that
// grows past the bound without a line end is dropped.
template <class Handle>
void TakeLines(std::string& buffer, const char* what, Handle handle)
{
    std::string::size_type end;
    while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end + 1);
        buffer.erase(0, end + 1);
        handle(line);
    }
    if (buffer.size() > CPLDDialog::kMaxLine) {
        std::cout << "CPLDDialog: " << what << " line longer than " << CPLDDialog::kMaxLine << " bytes dropped"
                  << std::endl;
        buffer.clear();
    }
}

}  // namespace

std::string IntToString(int value)
{
    return std::to_string(value);
}

int StringToInt(const std::string& text)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

std::string NumberToString(int value)
{
    std::string text = IntToString(value);
    return text.size() < 6 ? std::string(6 - text.size(), ' ') + text : text;
}

std::string NormalizeIntString(const std::string& text)
{
    return IntToString(StringToInt(text));
}

CPLDDialog::CPLDDialog(wxWindow* parent, const std::string& name, const std::string& address)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8("CPLD Control Panel: " + name + " (" + address + ") - Disconnected"),
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "CPLDDialog"),
      _name(name),
      _address(address)
{
    wxFont position_font(50, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
    _position = NumberLabel(this, "------", position_font);
    _position->SetForegroundColour(wxColour(0, 255, 0));
    _position->SetBackgroundColour(wxColour(0, 0, 0));
    wxFont second_font = GetFont();
    second_font.SetPointSize(20);
    _second = NumberLabel(this, "XXXXXX", second_font);
    // The version takes the width of the field and value columns and never
    // asks for more: a reply never resizes the panel the person is looking
    // at, and a longer version ends in an ellipsis in that room.
    _version = Label(this, "XXXX-XX-XX XX:XX", wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    _version->SetMinSize(wxSize(_version->GetTextExtent(_version->GetLabel()).x, _version->GetBestSize().y));

    auto* dialog = new wxBoxSizer(wxVERTICAL);
    dialog->Add(Label(this, "Mirror Position"), 0, wxALIGN_LEFT | wxLEFT | wxTOP, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(_position, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxFIXED_MINSIZE, 10);
    row->Add(_second, 0, wxRIGHT | wxBOTTOM | wxALIGN_BOTTOM | wxFIXED_MINSIZE, 10);
    dialog->Add(row, 0, wxALIGN_CENTER);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Registers");
    auto* grid = new wxGridBagSizer(10, 10);
    grid->Add(Label(this, "Version:"), wxGBPosition(0, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
    grid->Add(_version, wxGBPosition(0, 1), wxGBSpan(1, 2), wxEXPAND);
    for (int i = 0; i < 5; ++i) {
        _fields[i] = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "text");
        // What is typed before the head's first reply would be overwritten
        // by it: the fields take input once that reply filled them.
        _fields[i]->SetEditable(false);
        FitField(_fields[i]);
        _values[i] = NumberLabel(this, "XXXXXX", GetFont());
        grid->Add(Label(this, kCaptions[i]), wxGBPosition(i + 1, 0), wxDefaultSpan,
                  wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
        grid->Add(_fields[i], wxGBPosition(i + 1, 1), wxDefaultSpan, wxALIGN_LEFT);
        grid->Add(_values[i], wxGBPosition(i + 1, 2), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
    }
    // A margin inside the box, so that no caption or value touches its frame.
    box->Add(grid, 0, wxALIGN_CENTER | wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kRefreshId, "&Refresh", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "button"),
                 0, wxALL, 10);
    _apply = new wxButton(this, kApplyId, "&Apply", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
    // Until the head's values fill the fields, Apply would write zeros.
    _apply->Disable();
    buttons->Add(_apply, 0, wxALL, 10);
    box->Add(buttons, 0, wxALIGN_CENTER);
    // A margin at the sides too, so that the box's frame never lies on the
    // panel's edge when the box is the widest item.
    dialog->Add(box, 0, wxALIGN_CENTER | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizerAndFit(dialog);

    Bind(wxEVT_CLOSE_WINDOW, &CPLDDialog::OnClose, this);
    Bind(wxEVT_SHOW, &CPLDDialog::OnShow, this);
    Bind(wxEVT_SOCKET, &CPLDDialog::OnSocketEvent, this, kSocketId);
    Bind(wxEVT_BUTTON, &CPLDDialog::OnRefresh, this, kRefreshId);
    Bind(wxEVT_BUTTON, &CPLDDialog::OnApply, this, kApplyId);

    _socket.SetEventHandler(*this, kSocketId);
    _socket.SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
    _socket.Notify(true);
    wxIPV4address head;
    // A service without an IPv4 address leaves the panel disconnected.
    if (!address.empty() && head.Hostname(wxString::FromUTF8(address)) && head.Service(kHeadPort))
        _socket.Connect(head, false);
}

CPLDDialog::~CPLDDialog()
{
    _socket.Notify(false);
    _socket.Close();
}

void CPLDDialog::SetStatus(const std::string& state)
{
    SetTitle(wxString::FromUTF8("CPLD Control Panel: " + _name + " (" + _address + ") - " + state));
}

void CPLDDialog::Send(const std::string& text)
{
    if (_socket.IsConnected())
        _socket.Write(text.data(), text.size());
}

void CPLDDialog::OnSocketEvent(wxSocketEvent& event)
{
    switch (event.GetSocketEvent()) {
    case wxSOCKET_INPUT:
        ReadSocket();
        break;
    case wxSOCKET_CONNECTION:
        std::cout << "Connected to " << _name << std::endl;
        SetStatus("Connected");
        Send(kSubscribeAndQuery);
        break;
    case wxSOCKET_LOST:
        std::cout << "Disconnected from " << _name << std::endl;
        SetStatus("Disconnected");
        break;
    default:
        break;
    }
}

void CPLDDialog::ReadSocket()
{
    char buffer[kReadSize];
    _socket.Read(buffer, sizeof(buffer));
    std::size_t count = _socket.LastCount();
    if (count > 0)
        _line_buffer.append(buffer, count);
    TakeLines(_line_buffer, "head", [this](const std::string& line) { HandleLine(line); });
}

void CPLDDialog::HandleLine(const std::string& line)
{
    std::string::size_type data = line.find("DATA");
    if (data == 0) {
        HandleDataLine(line);
    } else if (data == std::string::npos) {
        HandleXMLText(line);
    } else {
        HandleXMLText(line.substr(0, data));
        HandleDataLine(line.substr(data));
    }
}

void CPLDDialog::HandleDataLine(const std::string& line)
{
    if (line.compare(0, 9, "DATAEVENT") == 0) {
        std::cout << line << std::flush;
        return;
    }
    if (line.compare(0, 9, "DATASTAT\t") != 0)
        return;
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    std::string keyword;
    int first, a, b;
    float number;
    fields >> keyword >> first;
    for (int i = 0; i < 12; ++i)
        fields >> number;
    fields >> a >> b;
    if (!fields)
        return;
    _position->SetLabel(NumberToString(b));
    _second->SetLabel(NumberToString(a));
    _position->Update();
    _second->Update();
}

void CPLDDialog::HandleXMLText(const std::string& text)
{
    _xml_buffer += text;
    TakeLines(_xml_buffer, "XML", [this](const std::string& line) { HandleXMLLine(line); });
}

void CPLDDialog::HandleXMLLine(const std::string& line)
{
    std::istringstream request(line);
    try {
        _doc.process_request(request, std::cout);
    } catch (const std::exception& error) {
        std::cout << "CPLDDialog: " << error.what() << std::endl;
    }
    std::cout.flush();
    ConfigCPLD& cpld = _doc.config().cpld();
    ConfigCPLDMotor& motor = cpld.motor();
    ShowVersion(wxString::FromUTF8(cpld.ver()));
    int values[5] = {motor.control(), motor.desired_pos(), motor.Kp(), motor.Ki(), motor.Kd()};
    for (int i = 0; i < 5; ++i)
        _values[i]->SetLabel(NumberToString(values[i]));
    if (_fill) {
        for (int i = 0; i < 5; ++i) {
            _fields[i]->ChangeValue(NormalizeIntString(_values[i]->GetLabel().utf8_string()));
            _fields[i]->SetEditable(true);
        }
        _fill = false;
        _apply->Enable();
    }
}

void CPLDDialog::ShowVersion(const wxString& version)
{
    // The label keeps its place; it only draws the new text (or its
    // ellipsis) there.
    _version->SetLabel(version);
    _version->Refresh();
}

void CPLDDialog::OnShow(wxShowEvent& event)
{
    event.Skip();
    if (!event.IsShown())
        return;
    for (wxTextCtrl* field : _fields)
        FitField(field);
    GrowToContent();
}

void CPLDDialog::GrowToContent()
{
    // A size the user chose that is larger stays.
    wxSize least = GetSizer()->GetMinSize();
    SetMinClientSize(least);
    wxSize client = GetClientSize();
    SetClientSize(std::max(client.x, least.x), std::max(client.y, least.y));
    Layout();
}

void CPLDDialog::OnRefresh(wxCommandEvent&)
{
    _fill = true;
    Send(kQuery);
}

void CPLDDialog::OnApply(wxCommandEvent&)
{
    ConfigCPLDMotor& motor = _doc.config().cpld().motor();
    motor.set_control(StringToInt(_fields[0]->GetValue().utf8_string()));
    motor.set_desired_pos(StringToInt(_fields[1]->GetValue().utf8_string()));
    motor.set_Kp(StringToInt(_fields[2]->GetValue().utf8_string()));
    motor.set_Ki(StringToInt(_fields[3]->GetValue().utf8_string()));
    motor.set_Kd(StringToInt(_fields[4]->GetValue().utf8_string()));
    std::ostringstream line;
    line << xml_indent(false);
    XMLWriter writer(line, false);
    motor.write_query_context(writer);
    Send(line.str() + "\n");
}

void CPLDDialog::OnClose(wxCloseEvent&)
{
    Destroy();
}
