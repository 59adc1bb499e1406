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

std::string MyListCtrl::RowName(long row) const
{
    return Utf8(GetItemText(row, 0));
}

long MyListCtrl::FindRow(const std::string& name) const
{
    for (long row = 0; row < GetItemCount(); ++row) {
        if (RowName(row) == name)
            return row;
    }
    return -1;
}

int MyListCtrl::RowsWidth()
{
    return GetMainWindowOfCompositeControl()->GetClientSize().x;
}

bool MyListCtrl::InView(long row) const
{
    long top = GetTopItem();
    return row >= top && row < top + GetCountPerPage();
}

void MyListCtrl::SetCell(long row, int column, const std::string& text)
{
    wxString cell = Wx(text);
    if (GetItemText(row, column) != cell)
        SetItem(row, column, cell);
}

void MyListCtrl::ScrollToTop(long row)
{
    // Asking for a row's place lays the rows out first; the list otherwise
    // does that only when idle, and scrolls no further than the rows it
    // has laid out.
    wxRect place;
    if (!GetItemRect(row, place) || place.height <= 0)
        return;
    long top = GetTopItem();
    if (row != top)
        ScrollList(0, static_cast<int>(row - top) * place.height);
}

void MyListCtrl::ShowRows(const std::vector<ServiceRow>& rows)
{
    // What the person sees now: the units from the top of the view on (once
    // the list is scrolled down: a list at its start stays there), the first
    // selected row and whether it is in view, and the focused unit.
    std::vector<std::string> from_top;
    for (long row = GetItemCount() > 0 ? GetTopItem() : 0; row > 0 && row < GetItemCount(); ++row)
        from_top.push_back(RowName(row));
    long selected = GetFirstSelected();
    std::string selected_name = selected == -1 ? std::string() : RowName(selected);
    bool selected_in_view = selected != -1 && InView(selected);
    long focused = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    std::string focused_name = focused == -1 ? std::string() : RowName(focused);

    // Rows are changed in place, never written anew: the rows that went,
    // from the last; then, in order, the rows that came and the cells that
    // changed; a row out of order (none should be) is taken out at the end.
    std::set<std::string> names;
    for (const ServiceRow& row : rows)
        names.insert(row.name);
    for (long row = GetItemCount() - 1; row >= 0; --row) {
        if (!names.count(RowName(row)))
            DeleteItem(row);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        long row = static_cast<long>(i);
        if (row >= GetItemCount() || RowName(row) != rows[i].name)
            InsertItem(row, Wx(rows[i].name));
        SetCell(row, 1, rows[i].model);
        SetCell(row, 2, rows[i].version);
    }
    while (GetItemCount() > static_cast<long>(rows.size()))
        DeleteItem(GetItemCount() - 1);

    // The focus stays on its unit while that is selected or nothing is; else
    // it goes to the first selected row. The list clears the old selection
    // at a plain click from the focused row only, so a row selected without
    // the focus would stay selected beside the clicked one.
    long focus = focused_name.empty() ? -1 : FindRow(focused_name);
    if (focus != -1 && HasSelection() && !(GetItemState(focus, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED))
        focus = -1;
    if (focus == -1)
        focus = GetFirstSelected();
    if (focus != -1 && !(GetItemState(focus, wxLIST_STATE_FOCUSED) & wxLIST_STATE_FOCUSED))
        SetItemState(focus, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);

    // The view stays where the person left it: scrolled down, the unit that
    // was at the top (or the first after it that is still listed) stays at
    // the top; a selected row that was in view stays in view.
    for (const std::string& name : from_top) {
        long row = FindRow(name);
        if (row != -1) {
            ScrollToTop(row);
            break;
        }
    }
    long row = selected_in_view ? FindRow(selected_name) : -1;
    if (row != -1 && !InView(row))
        EnsureVisible(row);
}

// ---- MyFrame ----

MyFrame::MyFrame(const wxString& title, const std::string& program_path)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(400, 800), wxDEFAULT_FRAME_STYLE, "frame"),
      _dnssd(new BonjourClient(this))
{
    // A unit on the LAN answers within a second; a look-up that waits much
    // longer (the address query of a family its host lacks) would only keep
    // a slot from the look-ups a press is waiting for.
    _dnssd->SetDeadline(kLookupDeadline);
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

    EnableButtons(false, std::string());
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
    Bind(wxEVT_TIMER, &MyFrame::OnLookupTimer, this, kLookupTimerId);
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

void MyFrame::EnableButtons(bool selected, const std::string& name)
{
    for (FrameButton& record : _buttons)
        record.button->Enable(record.standalone ||
                              (selected && ButtonRecord(_services, name, record.service, record.version)));
}

ServiceRecord* MyFrame::RecordFor(const FrameButton* button, const std::string& name)
{
    ServiceRecord* record = button ? ButtonRecord(_services, name, button->service, button->version) : nullptr;
    return record ? record : FindServiceRecord(_services, name);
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

void MyFrame::AddService(const std::string& name, const std::string& type, const std::string&,
                         int interface_index, const std::string& host, const SocketAddress& address,
                         const BonjourTxtMap& txt)
{
    std::cout << "AddService: " << name << ' ' << host << ' ' << address.ToString() << '%' << address.GetScopeId()
              << ' ' << address.GetPort() << std::endl;
    switch (AddServiceRecord(_services, name, type, interface_index, host, address, txt)) {
    case ServiceAdded::Listed:
    case ServiceAdded::Changed:
        RefreshList();
        break;
    case ServiceAdded::Joined:
        ShowSelection();   // the selected service's address may have changed
        break;
    case ServiceAdded::Ignored:
        return;
    }
    if (address.GetFamily() == AF_INET)
        AddressAnswered(name, type, address);
}

void MyFrame::RemoveService(const std::string& name, const std::string& type, const std::string&)
{
    std::cout << "RemoveService: " << name << std::endl;
    // A unit's row goes with its last service.
    RemoveServiceRecord(_services, name, type);
    RefreshList();
}

void MyFrame::RemoveAddress(const std::string& name, const std::string& type, const std::string&,
                            int interface_index, const std::string& host, const SocketAddress& address)
{
    std::cout << "RemoveAddress: " << name << ' ' << host << ' ' << address.ToString() << '%'
              << address.GetScopeId() << ' ' << address.GetPort() << std::endl;
    if (RemoveServiceAddress(_services, name, type, interface_index, address))
        ShowSelection();
}

bool MyFrame::GotError(const std::string& text)
{
    std::cout << "ERROR: " << text << std::endl;
    return false;
}

void MyFrame::RefreshList()
{
    _list->ShowRows(ServiceRows(_services));
    FitColumns();
    ShowSelection();
}

void MyFrame::FitColumns()
{
    // Each column as wide as its widest cell and its heading. When the three
    // do not fit beside each other, Name is cut first (down to a least of its
    // own), then Model, then Version, none narrower than its heading, so that
    // every column ends in view; the list ends a cut cell in an ellipsis.
    const int columns = _list->GetColumnCount();
    std::vector<int> widths, least;
    int total = 0;
    for (int column = 0; column < columns; ++column) {
        _list->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
        wxListItem heading;
        heading.SetMask(wxLIST_MASK_TEXT);
        _list->GetColumn(column, heading);
        int width = _list->GetColumnWidth(column);
        int narrowest = _list->GetTextExtent(heading.GetText()).x + 2 * _list->GetCharWidth();
        if (column == 0)
            narrowest = std::max(narrowest, kNameLeast);
        widths.push_back(width);
        least.push_back(std::min(width, narrowest));
        total += width;
    }
    // (The rows' width is that beside the scroll bar; when the scroll bar
    // comes or goes, the list's size event fits the columns again.)
    int excess = total - _list->RowsWidth();
    for (int column = 0; column < columns && excess > 0; ++column) {
        int cut = std::min(excess, widths[column] - least[column]);
        if (cut > 0)
            _list->SetColumnWidth(column, widths[column] - cut);
        excess -= cut;
    }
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
    // Once the list has finished changing the selection.
    CallAfter(&MyFrame::FollowSelection);
}

void MyFrame::FollowSelection()
{
    long row = _list->GetFirstSelected();
    if (row != -1)
        _dnssd->FollowName(_list->RowName(row));
}

void MyFrame::ShowSelection()
{
    // The details are those of the first selected unit, the one the buttons
    // act on; its row shows its first service.
    long row = _list->GetFirstSelected();
    std::string name = row == -1 ? std::string() : _list->RowName(row);
    ServiceRecord* record = row == -1 ? nullptr : FindServiceRecord(_services, name);
    if (!record) {
        _details->ChangeValue(wxEmptyString);
        EnableButtons(false, std::string());
        FitDetails();
        return;
    }
    _details->ChangeValue(Wx(ServiceDetails(*record)));
    EnableButtons(true, name);
    FitDetails();
}

void MyFrame::OnServiceButton(wxCommandEvent&)
{
    long row = _list->GetFirstSelected();
    if (row != -1)
        FindServiceRecord(_services, _list->RowName(row));
}

void MyFrame::OnCPLDButton(wxCommandEvent&)
{
    long row = _list->GetFirstSelected();
    if (row == -1)
        return;
    const FrameButton* cpld = nullptr;
    for (const FrameButton& button : _buttons) {
        if (button.caption == "cpld") {
            cpld = &button;
            break;
        }
    }
    ServiceRecord* record = RecordFor(cpld, _list->RowName(row));
    if (record)
        AwaitAddress(-1, *record, "CPLD Control Panel");
}

void MyFrame::OnCommandButton(wxCommandEvent& event)
{
    int index = event.GetId() - kFirstCommandId;
    if (index < 0)
        return;
    const FrameButton* button = static_cast<std::size_t>(index) < _buttons.size() ? &_buttons[index] : nullptr;
    const std::string caption = button ? button->caption : std::string();
    long row = _list->GetFirstSelected();
    if (row == -1) {
        if (ButtonUsesAddress(_doc, index, _no_service, _program_dir))
            wxMessageBox("No unit is selected.", Wx(caption), wxOK | wxICON_WARNING, this);
        else
            RunButton(index, _no_service);
        return;
    }
    ServiceRecord* record = RecordFor(button, _list->RowName(row));
    if (!record)
        return;
    if (ButtonUsesAddress(_doc, index, *record, _program_dir))
        AwaitAddress(index, *record, caption);
    else
        RunButton(index, *record);
}

void MyFrame::AwaitAddress(int index, const ServiceRecord& record, const std::string& caption)
{
    // A second press while the first waits asks nothing more.
    for (const Awaiting& waiting : _awaiting) {
        if (waiting.index == index && waiting.name == record.name && waiting.type == record.type)
            return;
    }
    const auto now = std::chrono::steady_clock::now();
    _awaiting.push_back({index, record.name, record.type, caption, now + kSettle, now + kLookupWait, false});
    if (!_lookup_timer.IsRunning())
        _lookup_timer.Start(100);
}

void MyFrame::AddressAnswered(const std::string& name, const std::string& type, const SocketAddress& address)
{
    std::vector<Awaiting> ready = TakeAwaiting(
        [&](const Awaiting& waiting) { return waiting.asked && waiting.name == name && waiting.type == type; });
    for (const ServiceRecord& record : _services) {
        if (record.name != name || record.type != type)
            continue;
        for (const Awaiting& waiting : ready) {
            // Out of the DNS-SD client's call: dialogs and their children
            // start in a turn of the window's own.
            ServiceRecord fresh = WithIPv4Address(record, address);
            int index = waiting.index;
            CallAfter([this, index, fresh] { Act(index, fresh); });
        }
        return;
    }
}

std::vector<MyFrame::Awaiting> MyFrame::TakeAwaiting(const std::function<bool(const Awaiting&)>& which)
{
    std::vector<Awaiting> taken;
    for (auto it = _awaiting.begin(); it != _awaiting.end();) {
        if (which(*it)) {
            taken.push_back(*it);
            it = _awaiting.erase(it);
        } else {
            ++it;
        }
    }
    if (_awaiting.empty())
        _lookup_timer.Stop();
    return taken;
}

void MyFrame::Act(int index, const ServiceRecord& record)
{
    if (index >= 0) {
        RunButton(index, record);
        return;
    }
    auto* panel = new CPLDDialog(this, record.name, FirstIPv4Address(record));
    panel->Show();
}

void MyFrame::OnLookupTimer(wxTimerEvent&)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> ask;
    for (Awaiting& waiting : _awaiting) {
        if (!waiting.asked && waiting.ask_at <= now) {
            waiting.asked = true;
            ask.push_back(waiting.name);
        }
    }
    // What the record holds may be old: a unit that is not followed keeps
    // the address it was found at, which another unit may have taken since.
    for (const std::string& name : ask)
        _dnssd->ResolveAgain(name);
    std::vector<Awaiting> late = TakeAwaiting([&](const Awaiting& waiting) { return waiting.deadline <= now; });
    for (const Awaiting& waiting : late)
        NoAddress(waiting.caption, waiting.name);
}

void MyFrame::NoAddress(const std::string& caption, const std::string& name)
{
    wxMessageBox(Wx(name + " has no IPv4 address now."), Wx(caption), wxOK | wxICON_WARNING, this);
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
