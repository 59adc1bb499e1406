#include "mainframe.h"

#include <algorithm>
#include <iostream>
#include <set>

#include <wx/config.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include "cplddialog.h"
#include "externaldialog.h"

namespace {

wxString Wx(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

std::string Utf8(const wxString& text)
{
    wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

const char kTestHost[] = "nv-testhost";
// The narrowest the details pane gets beside wide buttons, and the least
// height it keeps however little room the window has.
const int kDetailsLeast = 150;
const int kDetailsLeastHeight = 120;
// Space around the lower row and around the details pane.
const int kLowerBorder = 10;
const int kDetailsBorder = 5;
// The narrowest the name column is cut to, to make room for the others.
const int kNameLeast = 100;
const char kTestAddress[] = "10.1.2.3";

}  // namespace

std::string LoginPassword()
{
    wxConfig settings("unitbrowser", "NIVAR");
    wxString password;
    settings.Read("LoginPassword", &password);
    return Utf8(password);
}

// ---- MyListCtrl ----

MyListCtrl::MyListCtrl(wxWindow* parent, wxWindowID id)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxSUNKEN_BORDER, wxDefaultValidator,
                 "listCtrl")
{
}

long MyListCtrl::GetFirstSelected() const
{
    return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

// ---- MyFrame ----

MyFrame::MyFrame(const wxString& title, const std::string& program_path)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(400, 800), wxDEFAULT_FRAME_STYLE, "frame"),
      _dnssd(new BonjourClient(this))
{
    _list = new MyListCtrl(this, kServiceListId);
    // The details scroll: a station may announce more than the pane shows.
    _details = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_READONLY | wxTE_MULTILINE | wxBORDER_NONE, wxDefaultValidator, "text");

    std::string config_path = ConfigFilePath(program_path);
    _doc.ReadFile(config_path, std::cout);
    _program_dir = ProgramDirectory(program_path);
    if (!_doc.Title().empty())
        SetTitle(Wx(_doc.Title()));

    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    wxColour background = panel->GetBackgroundColour();
    panel->Destroy();
    SetBackgroundColour(background);
    _details->SetBackgroundColour(background);

    LoadButtons();
    CreateButtons();

    auto* file = new wxMenu;
    file->Append(wxID_ABOUT, "&About...");
    file->Append(kRefreshId, "&Refresh");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "E&xit");
    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    SetMenuBar(bar);

    _list->AppendColumn("Name");
    _list->AppendColumn("Model");
    _list->AppendColumn("Version");

    EnableButtons(false, std::string(), std::string());
    LayOutWindow();

    Bind(wxEVT_MENU, &MyFrame::OnExit, this, wxID_EXIT);
    Bind(wxEVT_MENU, &MyFrame::OnAbout, this, wxID_ABOUT);
    Bind(wxEVT_MENU, &MyFrame::OnRefresh, this, kRefreshId);
    Bind(wxEVT_MENU, &MyFrame::OnTestService, this, kTestServiceId);
    Bind(wxEVT_BUTTON, &MyFrame::OnServiceButton, this, kServiceButtonId);
    Bind(wxEVT_BUTTON, &MyFrame::OnCPLDButton, this, kCPLDButtonId);
    Bind(wxEVT_BUTTON, &MyFrame::OnCommandButton, this, kFirstCommandId, kLastCommandId);
    Bind(wxEVT_LIST_ITEM_SELECTED, &MyFrame::OnServiceSelected, this, kServiceListId);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &MyFrame::OnServiceSelected, this, kServiceListId);
    _list->Bind(wxEVT_SIZE, &MyFrame::OnListSize, this);
    Bind(wxEVT_SIZE, &MyFrame::OnFrameSize, this);

    BrowseServices();
}

MyFrame::~MyFrame()
{
    // No DNS-SD answer may reach a half-destroyed frame.
    _dnssd.reset();
}

void MyFrame::LoadButtons()
{
    _buttons.clear();
    CommandDefines defines = DocumentDefines(_doc);
    std::list<std::shared_ptr<ButtonConfig>> configured;
    _doc.GetButtons(configured);
    for (const auto& config : configured) {
        config->Expand(defines);
        FrameButton button;
        button.caption = config->Caption();
        button.service = config->Service();
        button.version = config->Version();
        button.standalone = config->Standalone();
        _buttons.push_back(button);
    }
}

void MyFrame::CreateButtons()
{
    for (std::size_t i = 0; i < _buttons.size(); ++i) {
        FrameButton& record = _buttons[i];
        bool cpld = record.caption == "cpld";
        record.button = new wxButton(this, cpld ? kCPLDButtonId : kFirstCommandId + static_cast<int>(i),
                                     cpld ? wxString("&CPLD Control Panel...") : Wx(record.caption + "..."),
                                     wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
    }
}

void MyFrame::EnableButtons(bool selected, const std::string& type, const std::string& version)
{
    for (FrameButton& record : _buttons)
        record.button->Enable(
            ButtonEnabled(record.standalone, record.service, record.version, selected, type, version));
}

void MyFrame::LayOutWindow()
{
    int w, h;
    GetClientSize(&w, &h);
    // The list's least height; it takes all the height the details and the
    // buttons leave.
    _list->SetSize(w, h - (h - 120) * 2 / 3 - 120);
    _list->SetMinSize(_list->GetSize());
    // The details take what the buttons leave of the width, down to a
    // narrow pane; wider buttons widen the window instead.
    _details->SetSize(w - 100, kDetailsLeastHeight);
    _details->SetMinSize(wxSize(kDetailsLeast, kDetailsLeastHeight));

    auto* button_column = new wxBoxSizer(wxVERTICAL);
    for (FrameButton& record : _buttons)
        button_column->Add(record.button, 0, 0);
    auto* lower = new wxBoxSizer(wxHORIZONTAL);
    lower->Add(_details, 100, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, kDetailsBorder);
    // Last in the row, so at its right; a horizontal sizer aligns only vertically.
    lower->Add(button_column, 0, wxALIGN_BOTTOM);
    auto* frame = new wxBoxSizer(wxVERTICAL);
    frame->Add(_list, 1, wxEXPAND | wxFIXED_MINSIZE);
    frame->Add(lower, 0, wxEXPAND | wxALL | wxFIXED_MINSIZE, kLowerBorder);
    SetSizer(frame);
    wxSize least = frame->GetMinSize();
    SetMinClientSize(least);
    SetClientSize(std::max(w, least.x), std::max(h, least.y));
    Layout();
}

void MyFrame::AddService(const std::string& name, const std::string& type, const std::string&, int,
                         const std::string& host, const SocketAddress& address, const BonjourTxtMap& txt)
{
    std::cout << "AddService: " << name << ' ' << host << ' ' << address.ToString() << '%' << address.GetScopeId()
              << ' ' << address.GetPort() << std::endl;
    switch (AddServiceRecord(_services, name, type, host, address, txt)) {
    case ServiceAdded::Listed:
        RefreshList();
        break;
    case ServiceAdded::Joined:
        ShowSelection();   // the selected service may have gained an address
        break;
    case ServiceAdded::Ignored:
        break;
    }
}

void MyFrame::RemoveService(const std::string& name, const std::string&, const std::string&)
{
    std::cout << "RemoveService: " << name << std::endl;
    RemoveServiceRecord(_services, name);
    RefreshList();
}

bool MyFrame::GotError(const std::string& text)
{
    std::cout << "ERROR: " << text << std::endl;
    return false;
}

void MyFrame::RefreshList()
{
    // The rows are written anew: the services selected before stay selected
    // while they are listed, and the focus stays on (or, when its row went,
    // moves to) a selected row. The list control clears the old selection at
    // a plain click from the focused row, so a row selected without the focus
    // would stay selected beside the clicked one.
    std::set<std::string> selected;
    for (long row = _list->GetFirstSelected(); row != -1;
         row = _list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        selected.insert(Utf8(_list->GetItemText(row, 0)));
    long focused_row = _list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    bool had_focus = focused_row != -1;
    std::string focused = had_focus ? Utf8(_list->GetItemText(focused_row, 0)) : std::string();
    long focus = -1;
    _list->DeleteAllItems();
    long row = 0;
    for (ServiceRecord& record : _services) {
        _list->InsertItem(row, Wx(record.name));
        _list->SetItem(row, 1, Wx(record.txt["model"]));
        _list->SetItem(row, 2, Wx(record.txt["ver"]));
        if (selected.count(record.name))
            _list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        if (had_focus && record.name == focused && (selected.empty() || selected.count(focused)))
            focus = row;
        ++row;
    }
    if (focus == -1)
        focus = _list->GetFirstSelected();
    if (focus != -1)
        _list->SetItemState(focus, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    FitColumns();
    ShowSelection();
}

void MyFrame::FitColumns()
{
    // Each column as wide as its widest cell, but a long name is cut (the
    // list ends it in an ellipsis) rather than push model and version out
    // of view.
    for (int column = 0; column < _list->GetColumnCount(); ++column)
        _list->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
    if (_list->GetColumnCount() < 2)
        return;
    // (The client width is that beside the scroll bar. The toolkit's scroll
    // bar metric is not asked: on GTK 3 asking it stops the window's drawing.)
    int room = _list->GetClientSize().x;
    for (int column = 1; column < _list->GetColumnCount(); ++column)
        room -= _list->GetColumnWidth(column);
    if (_list->GetColumnWidth(0) > room)
        _list->SetColumnWidth(0, std::max(kNameLeast, room));
}

void MyFrame::FitDetails()
{
    // The details pane gets the height its lines need, the list keeps its
    // least height, and what does not fit then scrolls. Wrapping is
    // estimated at the pane's width less room for its scroll bar and margins.
    int width = _details->GetClientSize().x - 2 * _details->GetCharWidth();
    int need = 0;
    wxStringTokenizer lines(_details->GetValue(), "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxSize line = _details->GetTextExtent(lines.GetNextToken() + " ");
        int rows = width > 0 ? (line.x + width - 1) / width : 1;
        need += std::max(rows, 1) * line.y;
    }
    int room = GetClientSize().y - _list->GetMinSize().y - 2 * kLowerBorder - 2 * kDetailsBorder;
    int height = std::max(kDetailsLeastHeight, std::min(need, room));
    if (height != _details->GetMinSize().y) {
        _details->SetMinSize(wxSize(kDetailsLeast, height));
        Layout();
    }
}

void MyFrame::OnListSize(wxSizeEvent& event)
{
    event.Skip();
    // After the list has placed its rows in the new size.
    CallAfter(&MyFrame::FitColumns);
}

void MyFrame::OnFrameSize(wxSizeEvent& event)
{
    event.Skip();
    // Once the window has laid out its new size.
    CallAfter(&MyFrame::FitDetails);
}

void MyFrame::BrowseServices()
{
    std::list<std::string> types;
    _doc.GetServices(types);
    for (const std::string& type : types)
        _dnssd->Browse(type);
}

void MyFrame::OnExit(wxCommandEvent&)
{
    Close(true);
}

void MyFrame::OnAbout(wxCommandEvent&)
{
    wxMessageBox(Wx(_doc.Description()), Wx(_doc.Title()), wxOK | wxICON_INFORMATION, nullptr);
}

void MyFrame::OnRefresh(wxCommandEvent&)
{
    _services.clear();
    RefreshList();
    _dnssd->Reset();
    BrowseServices();
}

void MyFrame::OnTestService(wxCommandEvent&)
{
    SocketAddress address(kTestAddress);
    address.SetPort(5630);
    BonjourTxtMap txt = {{"company", kListedCompany}, {"model", "NV-TestHost"}, {"ver", "0.0.1"}};
    AddService(kTestHost, "_nivar-nv5630._tcp", "local.", 1, std::string(kTestHost) + ".local.", address, txt);
}

void MyFrame::OnServiceSelected(wxListEvent&)
{
    ShowSelection();
}

void MyFrame::ShowSelection()
{
    // The details and the buttons are those of the service the buttons act
    // on: the first selected row's.
    long row = _list->GetFirstSelected();
    ServiceRecord* record = row == -1 ? nullptr : FindServiceRecord(_services, Utf8(_list->GetItemText(row, 0)));
    if (!record) {
        _details->ChangeValue(wxEmptyString);
        EnableButtons(false, std::string(), std::string());
        FitDetails();
        return;
    }
    _details->ChangeValue(Wx(ServiceDetails(*record)));
    EnableButtons(true, record->type, record->txt["ver"]);
    FitDetails();
}

void MyFrame::OnServiceButton(wxCommandEvent&)
{
    long row = _list->GetFirstSelected();
    if (row != -1)
        FindServiceRecord(_services, Utf8(_list->GetItemText(row, 0)));
}

void MyFrame::OnCPLDButton(wxCommandEvent&)
{
    long row = _list->GetFirstSelected();
    if (row == -1)
        return;
    ServiceRecord* record = FindServiceRecord(_services, Utf8(_list->GetItemText(row, 0)));
    if (!record)
        return;
    auto* panel = new CPLDDialog(this, record->name, FirstIPv4Address(*record));
    panel->Show();
}

void MyFrame::OnCommandButton(wxCommandEvent& event)
{
    int index = event.GetId() - kFirstCommandId;
    if (index < 0)
        return;
    long row = _list->GetFirstSelected();
    if (row == -1) {
        RunButton(index, _no_service);
        return;
    }
    if (ServiceRecord* record = FindServiceRecord(_services, Utf8(_list->GetItemText(row, 0))))
        RunButton(index, *record);
}

void MyFrame::RunButton(int index, const ServiceRecord& record)
{
    CommandDefines defines = ServiceDefines(_doc, record, _program_dir, LoginPassword());
    std::list<std::shared_ptr<ButtonConfig>> configured;
    _doc.GetButtons(configured);
    if (index < 0 || static_cast<std::size_t>(index) >= configured.size())
        return;
    auto it = configured.begin();
    std::advance(it, index);
    ButtonConfig& button = **it;
    if (button.GetCommands().empty())
        return;
    button.Expand(defines);
    auto* dialog = new ExternalDialog(this, button, defines["pass"].text());
    dialog->Show();
    dialog->Start();
}
