// The main window: the services DNS-SD finds, the details of the selected
// one, and one button per configured command sequence.
#ifndef UNITBROWSER_MAINFRAME_H
#define UNITBROWSER_MAINFRAME_H

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "bonjourclient.h"
#include "configdoc.h"
#include "reversecompare.h"
#include "servicerecord.h"

class MyListCtrl : public wxListCtrl {
public:
    MyListCtrl(wxWindow* parent, wxWindowID id);

    // The first selected row, -1 when none.
    long GetFirstSelected() const;
    bool HasSelection() const { return GetFirstSelected() != -1; }

    // Makes the rows these, changing rows in place: the rows that stay keep
    // their selection, the unit at the top of the view stays there while it
    // is listed, and a selected row in view stays in view.
    void ShowRows(const std::vector<ServiceRow>& rows);
    // The name in a row; the row of a name, -1 when none.
    std::string RowName(long row) const;
    long FindRow(const std::string& name) const;
    // The width the rows are shown in, beside the scroll bar.
    int RowsWidth();

private:
    bool InView(long row) const;
    void ScrollToTop(long row);
    void SetCell(long row, int column, const std::string& text);
};

struct FrameButton {
    std::string caption;
    std::string service;
    std::string version;
    bool standalone = false;
    wxButton* button = nullptr;   // owned by the frame's window tree
};

class MyFrame : public wxFrame, public BonjourClientListener {
public:
    enum {
        kRefreshId = 5999,
        kTestServiceId = 6000,
        kServiceButtonId = 6001,
        kCPLDButtonId = 6002,
        kFirstCommandId = 6004,
        kLastCommandId = 6104,
        kServiceListId = 6105,
        kLookupTimerId = 6111
    };
    // A button that needs a unit's address looks the unit up this long
    // after the press: an address withdrawn a moment ago is still answered
    // for a second (its goodbye keeps it that long in every cache), and a
    // host that moved announces its new one only once it has probed for it.
    static constexpr std::chrono::milliseconds kSettle{2000};
    // How long after the press the fresh answer may take before the person
    // is told the unit has no address.
    static constexpr std::chrono::seconds kLookupWait{12};
    // How long any look-up of the DNS-SD client may wait for its answer.
    static constexpr std::chrono::seconds kLookupDeadline{5};

    MyFrame(const wxString& title, const std::string& program_path);
    ~MyFrame() override;

    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    int interface_index, const std::string& host, const SocketAddress& address,
                    const BonjourTxtMap& txt) override;
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain) override;
    void RemoveAddress(const std::string& name, const std::string& type, const std::string& domain,
                       int interface_index, const std::string& host, const SocketAddress& address) override;
    bool GotError(const std::string& text) override;

    void RefreshList();
    void BrowseServices();
    void RunButton(int index, const ServiceRecord& record);
    void LoadButtons();

    // Offered for tests.
    const std::list<ServiceRecord>& Services() const { return _services; }
    const std::vector<FrameButton>& Buttons() const { return _buttons; }
    MyListCtrl* ServiceList() const { return _list; }
    wxTextCtrl* Details() const { return _details; }

private:
    void CreateButtons();
    // Standalone buttons, and with a unit selected those that fit one of its
    // services.
    void EnableButtons(bool selected, const std::string& name);
    // The record a button acts on for the selected unit: that of the
    // service the button fits, else the unit's first.
    ServiceRecord* RecordFor(const FrameButton* button, const std::string& name);
    void ShowSelection();
    // The selected unit is followed, so that its details stay its present
    // ones; the unit selected before gives way first when room is needed.
    void FollowSelection();
    // A button that needs the unit's IPv4 address (index -1: the CPLD panel)
    // acts once a fresh look-up of the unit gives one; no answer in time and
    // the person is told.
    void AwaitAddress(int index, const ServiceRecord& record, const std::string& caption);
    void AddressAnswered(const std::string& name, const std::string& type, const SocketAddress& address);
    void Act(int index, const ServiceRecord& record);
    struct Awaiting;
    // Takes those waiting that match out of the wait.
    std::vector<Awaiting> TakeAwaiting(const std::function<bool(const Awaiting&)>& which);
    void NoAddress(const std::string& caption, const std::string& name);
    void OnLookupTimer(wxTimerEvent& event);
    void LayOutWindow();
    void FitColumns();
    void FitDetails();

    void OnExit(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnTestService(wxCommandEvent& event);
    void OnServiceSelected(wxListEvent& event);
    void OnServiceButton(wxCommandEvent& event);
    void OnCPLDButton(wxCommandEvent& event);
    void OnCommandButton(wxCommandEvent& event);
    void OnListSize(wxSizeEvent& event);
    void OnFrameSize(wxSizeEvent& event);

    ConfigDoc _doc;
    std::string _program_dir;
    MyListCtrl* _list = nullptr;
    wxTextCtrl* _details = nullptr;
    std::vector<FrameButton> _buttons;
    ServiceRecord _no_service;
    std::list<ServiceRecord> _services;
    // Buttons pressed, waiting for their unit's fresh address.
    struct Awaiting {
        int index;
        std::string name;
        std::string type;
        std::string caption;
        std::chrono::steady_clock::time_point ask_at;
        std::chrono::steady_clock::time_point deadline;
        bool asked;
    };
    std::vector<Awaiting> _awaiting;
    wxTimer _lookup_timer{this, kLookupTimerId};
    std::unique_ptr<BonjourClient> _dnssd;
};

// The login password of the built-in define "pass", from the program's
// settings (on Windows the registry, elsewhere the user's settings file);
// empty when the setting holds nothing.
std::string LoginPassword();

#endif
