// What a person sees of a window: the controls' places checked against each
// other and against their content, and a screenshot kept for a look.
#ifndef UNITBROWSER_TESTS_LAYOUT_H
#define UNITBROWSER_TESTS_LAYOUT_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/toplevel.h>

#include <gtest/gtest.h>

#include "harness_util.h"
#include "program.h"
#include "wxloop.h"
#include "xinput.h"

namespace wxtest {

inline std::string Describe(wxWindow* window)
{
    std::ostringstream text;
    text << wxString(window->GetClassInfo()->GetClassName()).utf8_string() << " \"" << window->GetLabel().utf8_string() << "\" at "
         << window->GetScreenRect().x << "," << window->GetScreenRect().y << " " << window->GetSize().x << "x"
         << window->GetSize().y;
    return text.str();
}

// The visible controls of a window, its own child windows (menus, other
// dialogs) left out.
inline void VisibleControls(wxWindow* parent, std::vector<wxWindow*>& controls)
{
    for (wxWindow* child : parent->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShown())
            continue;
        controls.push_back(child);
        // A control's inner windows belong to it.
        if (!dynamic_cast<wxControl*>(child) && !dynamic_cast<wxListCtrl*>(child))
            VisibleControls(child, controls);
    }
}

// The width and height a text needs in a window's font, line by line.
inline wxSize TextExtent(wxWindow* window, const wxString& text)
{
    wxSize size(0, 0);
    wxStringTokenizer lines(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxSize line = window->GetTextExtent(lines.GetNextToken());
        size.x = std::max(size.x, line.x);
        size.y += line.y;
    }
    return size;
}

// Every fault of the window's layout, in words: a control squeezed to
// nothing, two controls that overlap
// (a static box only holds others), a control that reaches past the
// window's client area, a box drawn on the window's edge, a label or button
// smaller than its text (an ellipsizing label: than the room it asked for),
// a list column narrower than a cell, a one-line field narrower than its
// value.
inline std::vector<std::string> LayoutProblems(wxTopLevelWindow* top)
{
    std::vector<std::string> problems;
    std::vector<wxWindow*> controls;
    VisibleControls(top, controls);
    wxRect client(top->ClientToScreen(wxPoint(0, 0)), top->GetClientSize());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        wxWindow* control = controls[i];
        wxRect rect = control->GetScreenRect();
        if (rect.IsEmpty())
            problems.push_back(Describe(control) + " has no room");
        if (!client.Contains(rect))
            problems.push_back(Describe(control) + " reaches past the window's client area");
        // A box's frame on the window's very edge is lost in the window's border.
        else if (dynamic_cast<wxStaticBox*>(control) && !wxRect(client).Deflate(1).Contains(rect))
            problems.push_back(Describe(control) + " has its frame on the window's edge");
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (dynamic_cast<wxStaticBox*>(control) || dynamic_cast<wxStaticBox*>(controls[j]))
                continue;
            if (rect.Intersects(controls[j]->GetScreenRect()))
                problems.push_back(Describe(control) + " overlaps " + Describe(controls[j]));
        }
        if (auto* label = dynamic_cast<wxStaticText*>(control)) {
            wxSize need = TextExtent(label, label->GetLabel());
            // A label that ends its text in an ellipsis needs the room it
            // asked for, not the room of all its text.
            if (label->HasFlag(wxST_ELLIPSIZE_START | wxST_ELLIPSIZE_MIDDLE | wxST_ELLIPSIZE_END))
                need.x = std::min(need.x, label->GetMinSize().x);
            if (rect.width < need.x || rect.height < need.y)
                problems.push_back(Describe(control) + " is smaller than its text");
        } else if (auto* button = dynamic_cast<wxButton*>(control)) {
            wxSize need = button->GetBestSize();
            if (rect.width < need.x || rect.height < need.y)
                problems.push_back(Describe(control) + " is smaller than its label");
        } else if (auto* list = dynamic_cast<wxListCtrl*>(control)) {
            for (int column = 0; column < list->GetColumnCount(); ++column) {
                int width = list->GetColumnWidth(column);
                wxListItem header;
                header.SetMask(wxLIST_MASK_TEXT);
                list->GetColumn(column, header);
                std::vector<wxString> cells = {header.GetText()};
                for (long row = 0; row < list->GetItemCount(); ++row)
                    cells.push_back(list->GetItemText(row, column));
                for (const wxString& cell : cells) {
                    if (width < list->GetTextExtent(cell).x)
                        problems.push_back(Describe(control) + " column " + std::to_string(column) + " (" +
                                           std::to_string(width) + " px) cuts \"" + cell.utf8_string() + "\"");
                }
            }
        } else if (auto* field = dynamic_cast<wxTextCtrl*>(control)) {
            wxSize need = field->GetSizeFromTextSize(field->GetTextExtent(field->GetValue()));
            if (!field->IsMultiLine() && rect.width < need.x)
                problems.push_back(Describe(control) + " is narrower than its value");
        }
    }
    return problems;
}

inline std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Lets the windows handle what is queued: turns until nothing is pending any
// more, and at least a few times.
inline void Settle()
{
    for (int i = 0; i < 10; ++i)
        Turn();
    TurnUntil([] { return !wxTheApp->HasPendingEvents(); }, std::chrono::milliseconds(2000));
}

// Reads a window dump of xwd (ZPixmap, 24 or 32 bits a pixel) into an image.
inline wxImage DecodeXwd(const std::string& dump)
{
    auto card = [&](std::size_t index) -> std::uint32_t {
        std::size_t at = index * 4;
        if (at + 4 > dump.size())
            return 0;
        auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(dump[at + i])); };
        return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    };
    std::uint32_t header = card(0), format = card(2), width = card(4), height = card(5);
    std::uint32_t lsb_first = card(7) == 0, bits = card(11), line = card(12);
    std::uint32_t masks[3] = {card(14), card(15), card(16)};
    std::size_t pixels = header + std::size_t(card(19)) * 12;
    if (format != 2 || (bits != 32 && bits != 24) || width == 0 || pixels + std::size_t(line) * height > dump.size())
        return wxImage();
    wxImage image(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p =
                reinterpret_cast<const unsigned char*>(dump.data()) + pixels + std::size_t(y) * line + x * (bits / 8);
            std::uint32_t value = 0;
            for (std::uint32_t b = 0; b < bits / 8; ++b)
                value |= std::uint32_t(p[b]) << (lsb_first ? 8 * b : 8 * (bits / 8 - 1 - b));
            unsigned char rgb[3];
            for (int c = 0; c < 3; ++c) {
                std::uint32_t mask = masks[c];
                int shift = 0;
                while (mask && !(mask & 1)) {
                    mask >>= 1;
                    ++shift;
                }
                rgb[c] = static_cast<unsigned char>((value >> shift) & mask);
            }
            image.SetRGB(x, y, rgb[0], rgb[1], rgb[2]);
        }
    }
    return image;
}

// The window as the X server shows it. (Taken with xwd: reading the screen
// through the toolkit would keep it from drawing the window again.)
inline wxImage Grab(wxTopLevelWindow* top)
{
    char pattern[] = "/tmp/grab.XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        return wxImage();
    close(fd);
    std::string window = FindWindow(top->GetTitle());
    harness::Program xwd("xwd", {"-silent", "-id", window, "-out", pattern});
    bool ended = TurnUntil([&] { return !xwd.Running(); });
    EXPECT_TRUE(ended) << "xwd did not end";
    wxImage image = DecodeXwd(harness::ReadFile(pattern));
    std::remove(pattern);
    return image;
}

inline bool SameImage(const wxImage& a, const wxImage& b)
{
    return a.IsOk() && b.IsOk() && a.GetSize() == b.GetSize() &&
           std::equal(a.GetData(), a.GetData() + a.GetWidth() * a.GetHeight() * 3, b.GetData());
}

inline bool OneColour(const wxImage& image)
{
    if (!image.IsOk())
        return true;
    const unsigned char* data = image.GetData();
    std::size_t bytes = std::size_t(image.GetWidth()) * image.GetHeight() * 3;
    for (std::size_t i = 3; i < bytes; ++i) {
        if (data[i] != data[i % 3])
            return false;
    }
    return true;
}

// The window as the screen shows it, as a PNG file: taken once two looks in
// a row found the same picture, drawn.
inline void Screenshot(wxTopLevelWindow* top, const std::string& path)
{
    Settle();
    top->Raise();
    top->Refresh();
    wxImage shown;
    wxImage previous;
    bool steady = TurnUntil([&] {
        Settle();
        previous = shown;
        shown = Grab(top);
        return !OneColour(shown) && SameImage(shown, previous);
    }, std::chrono::milliseconds(20000));
    EXPECT_TRUE(steady) << "the window was not drawn: " << path << " " << Describe(top);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    EXPECT_TRUE(shown.IsOk() && shown.SaveFile(path, wxBITMAP_TYPE_PNG));
    std::cout << "Screenshot: " << path << std::endl;
}

// LayoutProblems for a window whose list controls end a cell that is wider
// than its column in an ellipsis (the generic list control does): such a cut
// is no fault there, but every column must be in view, beside the scroll bar,
// and as wide as its header.
inline std::vector<std::string> LayoutProblemsEllipsizingLists(wxTopLevelWindow* top)
{
    std::vector<std::string> problems;
    for (const std::string& problem : LayoutProblems(top)) {
        if (problem.find(") cuts \"") == std::string::npos)
            problems.push_back(problem);
    }
    std::vector<wxWindow*> controls;
    VisibleControls(top, controls);
    for (wxWindow* control : controls) {
        auto* list = dynamic_cast<wxListCtrl*>(control);
        if (!list)
            continue;
        // The rows' window, the tallest inner window, has the scroll bars.
        int shown = list->GetClientSize().x;
        int tallest = 0;
        for (wxWindow* inner : list->GetChildren()) {
            if (inner->GetSize().y > tallest) {
                tallest = inner->GetSize().y;
                shown = inner->GetClientSize().x;
            }
        }
        int right = 0;
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            wxListItem header;
            header.SetMask(wxLIST_MASK_TEXT);
            list->GetColumn(column, header);
            int width = list->GetColumnWidth(column);
            if (width < list->GetTextExtent(header.GetText()).x)
                problems.push_back(Describe(control) + " column " + std::to_string(column) + " (" +
                                   std::to_string(width) + " px) cuts its header \"" +
                                   header.GetText().utf8_string() + "\"");
            right += width;
            if (right > shown)
                problems.push_back(Describe(control) + " column " + std::to_string(column) + " ends at " +
                                   std::to_string(right) + " px, past the " + std::to_string(shown) +
                                   " px in view");
        }
    }
    return problems;
}

// How far the picture in a band of a window moved between two looks at it:
// the shift (-range..range pixels, the smallest of equals) that best lays
// the first look over the second.
inline int BandShift(const wxImage& before, const wxImage& after, const wxRect& band, int range)
{
    long best = -1;
    int best_shift = 0;
    for (int step = 0; step <= 2 * range; ++step) {
        int shift = step % 2 ? (step + 1) / 2 : -step / 2;
        long diff = 0, count = 0;
        for (int y = band.GetTop(); y <= band.GetBottom(); ++y) {
            for (int x = band.GetLeft(); x <= band.GetRight(); ++x) {
                int from = x - shift;
                if (from < band.GetLeft() || from > band.GetRight())
                    continue;
                for (int c = 0; c < 3; ++c) {
                    const unsigned char* a = before.GetData() + (std::size_t(y) * before.GetWidth() + from) * 3;
                    const unsigned char* b = after.GetData() + (std::size_t(y) * after.GetWidth() + x) * 3;
                    diff += std::abs(int(a[c]) - int(b[c]));
                }
                ++count;
            }
        }
        if (count * 2 < long(band.width) * band.height)
            continue;
        long mean = diff * 1000 / count;
        if (best < 0 || mean < best) {
            best = mean;
            best_shift = shift;
        }
    }
    return best_shift;
}

// A list turned sideways with the wheel over its rows (as a person scrolls
// it) and back: its headings must move as far as its cells. Problems in
// words.
inline std::vector<std::string> SidewaysScrollProblems(wxTopLevelWindow* top, wxListCtrl* list)
{
    std::vector<std::string> problems;
    // The rows' window is the tallest inner window; the headings' is the
    // other one.
    std::vector<wxWindow*> inner;
    for (wxWindow* child : list->GetChildren()) {
        if (child->IsShown())
            inner.push_back(child);
    }
    std::sort(inner.begin(), inner.end(), [](wxWindow* a, wxWindow* b) { return a->GetSize().y > b->GetSize().y; });
    if (inner.size() < 2)
        return {Describe(list) + " has no headings above its rows"};
    wxWindow* rows = inner[0];
    wxWindow* headings = inner[1];
    auto band = [&](wxWindow* window, int height) {
        wxPoint at = window->GetScreenPosition() - top->GetScreenPosition();
        return wxRect(at, wxSize(window->GetClientSize().x, std::min(height, window->GetClientSize().y)));
    };
    int row_height = 20;
    wxRect first;
    if (list->GetItemCount() > 0 && list->GetItemRect(list->GetTopItem(), first))
        row_height = first.height;
    wxRect heading_band = band(headings, headings->GetClientSize().y);
    wxRect row_band = band(rows, 5 * row_height);
    wxImage before = Grab(top);
    wxSize size = rows->GetClientSize();
    ClickAt(rows, wxPoint(size.x / 2, size.y / 2), 7, 10);
    Settle();
    wxImage after = Grab(top);
    ClickAt(rows, wxPoint(size.x / 2, size.y / 2), 6, 10);
    Settle();
    if (!before.IsOk() || !after.IsOk() || before.GetSize() != after.GetSize())
        return {"no picture of " + Describe(top)};
    int range = list->GetSize().x / 2;
    int heading_shift = BandShift(before, after, heading_band, range);
    int row_shift = BandShift(before, after, row_band, range);
    if (heading_shift != row_shift)
        problems.push_back(Describe(list) + ": turned sideways, its headings moved " + std::to_string(heading_shift) +
                           " px and its cells " + std::to_string(row_shift) + " px");
    return problems;
}

}  // namespace wxtest

#endif
