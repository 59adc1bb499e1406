// Real input for tests that use the windows as a person does: windows are
// found by their title on the X server, and keys and clicks go to it through
// xdotool (the XTEST extension), so they take the toolkit's whole input path.
#ifndef UNITBROWSER_TESTS_XINPUT_H
#define UNITBROWSER_TESTS_XINPUT_H

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <gtest/gtest.h>

#include "program.h"
#include "wxloop.h"

// Xlib's round trip, declared here rather than through its header, whose
// macros (Success, Status, None, ...) would clash with names in the tests.
extern "C" int XSync(struct _XDisplay* display, int discard);

namespace wxtest {

// Waits until the windows have handled all the input that the X server made
// for them so far (xdotool's keys and clicks too, once it ended): the server
// hands out its queued input before it answers the next request, so a round
// trip on the toolkit's own connection brings every such event in, and the
// loop then turns until none of them waits.
inline void AwaitInput()
{
    XSync(wxGetX11Display(), 0);
    bool handled = TurnUntil(
        [] { return !wxEventLoopBase::GetActive()->Pending() && !wxTheApp->HasPendingEvents(); });
    EXPECT_TRUE(handled) << "the windows did not handle their input";
}

// Runs xdotool to its end while the loop turns, so that the windows answer
// what it does; its standard output, or "" with a test failure.
inline std::string XDoTool(const std::vector<std::string>& args)
{
    harness::Program tool("xdotool", args);
    bool ended = TurnUntil([&] { return !tool.Running(); });
    EXPECT_TRUE(ended) << "xdotool did not end";
    if (!ended)
        return std::string();
    auto status = tool.Wait(std::chrono::milliseconds(0));
    EXPECT_TRUE(status && status->Success()) << "xdotool " << args.front() << ": " << tool.Errors();
    return tool.Output();
}

// A title as an exact match of xdotool's regular expression.
inline std::string ExactTitle(const wxString& title)
{
    std::string pattern = "^";
    for (char c : title.utf8_string()) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// The X window that shows this title, waited for until it is the only one
// (a window of the same title that was just closed may still be on the
// screen); "" when there is none.
inline std::string FindWindow(const wxString& title)
{
    std::vector<std::string> found;
    TurnUntil([&] {
        harness::Program search("xdotool", {"search", "--onlyvisible", "--name", ExactTitle(title)});
        if (!TurnUntil([&] { return !search.Running(); }))
            return false;
        std::istringstream ids(search.Output());
        found.clear();
        for (std::string id; ids >> id;)
            found.push_back(id);
        return found.size() == 1;
    });
    EXPECT_EQ(found.size(), 1u) << "windows titled " << title;
    return found.size() == 1 ? found.front() : std::string();
}

// Gives the window of this title the keyboard, as a click on it would.
inline std::string Focus(const wxString& title)
{
    std::string id = FindWindow(title);
    if (!id.empty())
        XDoTool({"windowfocus", "--sync", id});
    return id;
}

// A property of an X window as a window manager reads it.
inline std::string XProp(const std::string& window, const std::string& property)
{
    harness::Program tool("xprop", {"-id", window, property});
    EXPECT_TRUE(TurnUntil([&] { return !tool.Running(); }));
    return tool.Output();
}

// "W by H" after a label ("minimum size: ") in what xprop says of a window's
// WM_NORMAL_HINTS; wxDefaultSize when absent.
inline wxSize SizeHint(const std::string& window, const std::string& label)
{
    std::string hints = XProp(window, "WM_NORMAL_HINTS");
    std::string::size_type at = hints.find(label);
    int width = 0, height = 0;
    if (at == std::string::npos || std::sscanf(hints.c_str() + at + label.size(), "%d by %d", &width, &height) != 2)
        return wxDefaultSize;
    return wxSize(width, height);
}

// Gives a window a size as a person does by dragging its border: a window
// manager keeps it at least at its minimum size hint (under Xvfb there is no
// window manager to do it, so this does). Waits until the window has taken
// the size; returns that size.
inline wxSize ResizeWindow(wxTopLevelWindow* top, wxSize size)
{
    std::string window = FindWindow(top->GetTitle());
    wxSize least = SizeHint(window, "minimum size: ");
    if (least != wxDefaultSize)
        size.IncTo(least);
    XDoTool({"windowsize", "--sync", window, std::to_string(size.x), std::to_string(size.y)});
    EXPECT_TRUE(TurnUntil([&] { return top->GetSize() == size; }))
        << "asked for " << size.x << "x" << size.y << ", got " << top->GetSize().x << "x" << top->GetSize().y;
    return size;
}

// Where and when the last click went. A second click near that point within
// the toolkit's double-click time would make a double click of the two.
struct LastClick {
    wxPoint at;
    int button = 0;
    std::chrono::steady_clock::time_point when;
};
inline LastClick& Last()
{
    static LastClick last;
    return last;
}

// Lets the double-click time of the last click run out when the next click
// goes near its point. Its press had its time stamp before xdotool ended, and
// the new one gets its own only once it is sent.
inline void AwaitDoubleClickTime(wxWindow* window, const wxPoint& at, int button)
{
    const LastClick& last = Last();
    // (The wheel's buttons, 4 to 7, scroll: they make no double click.)
    if (button > 3)
        return;
    // (The toolkit's defaults where it does not say.)
    int distance = wxSystemSettings::GetMetric(wxSYS_DCLICK_X, window);
    distance = distance > 0 ? distance : 10;
    if (button != last.button || std::abs(at.x - last.at.x) > distance || std::abs(at.y - last.at.y) > distance)
        return;
    int time = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC, window);
    auto apart = std::chrono::milliseconds((time > 0 ? time : 400) + 50);
    TurnUntil([&] { return std::chrono::steady_clock::now() - last.when > apart; }, apart * 2);
}

// A click at a point of a control (its own coordinates), on the screen: the
// window found by its title, and the point's place inside that window.
// Returns once the windows have handled it.
inline void ClickAt(wxWindow* control, const wxPoint& point, int button = 1, int count = 1)
{
    wxTopLevelWindow* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(control));
    ASSERT_TRUE(top);
    std::string id = Focus(top->GetTitle());
    ASSERT_FALSE(id.empty());
    std::istringstream geometry(XDoTool({"getwindowgeometry", "--shell", id}));
    int x = 0, y = 0;
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("X=", 0) == 0)
            x = std::stoi(line.substr(2));
        else if (line.rfind("Y=", 0) == 0)
            y = std::stoi(line.substr(2));
    }
    wxPoint offset = control->ClientToScreen(point) - top->GetScreenPosition();
    std::string to_x = std::to_string(x + offset.x), to_y = std::to_string(y + offset.y);
    // "--sync" waits for the pointer to move, which it never does when it
    // already stands there (a click on the same point as the last one).
    std::istringstream pointer(XDoTool({"getmouselocation", "--shell"}));
    std::string at_x, at_y;
    for (std::string line; std::getline(pointer, line);) {
        if (line.rfind("X=", 0) == 0)
            at_x = line.substr(2);
        else if (line.rfind("Y=", 0) == 0)
            at_y = line.substr(2);
    }
    std::vector<std::string> move{"mousemove"};
    if (at_x != to_x || at_y != to_y)
        move.push_back("--sync");
    for (const std::string& word : {to_x, to_y, std::string("click"), std::string("--repeat"),
                                    std::to_string(count), std::to_string(button)})
        move.push_back(word);
    wxPoint on_screen(x + offset.x, y + offset.y);
    AwaitDoubleClickTime(top, on_screen, button);
    XDoTool(move);
    Last() = LastClick{on_screen, button, std::chrono::steady_clock::now()};
    AwaitInput();
}

// A click on the centre of a control, handled.
inline void ClickOn(wxWindow* control, int button = 1)
{
    wxSize size = control->GetClientSize();
    ClickAt(control, wxPoint(size.x / 2, size.y / 2), button);
}

// Key names as xdotool knows them ("a", "space", "Tab", "ctrl+j"), pressed in
// turn in the window of this title; returns once the windows handled them.
inline void PressKeys(const wxString& title, const std::vector<std::string>& keys)
{
    ASSERT_FALSE(Focus(title).empty());
    std::vector<std::string> args = {"key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    XDoTool(args);
    AwaitInput();
}

// Text typed character by character in the window of this title, handled.
inline void TypeText(const wxString& title, const std::string& text)
{
    ASSERT_FALSE(Focus(title).empty());
    XDoTool({"type", "--clearmodifiers", text});
    AwaitInput();
}

}  // namespace wxtest

#endif
