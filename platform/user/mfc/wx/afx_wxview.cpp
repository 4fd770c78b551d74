// The wxWidgets view of the model and the program's entry when a display is there:
// each top-level window becomes a frame (a sheet a notebook with one tab per page),
// each control the widget of its kind laid out from its dialog units; the user's
// clicks, typing, tab changes and close box go back to the model as input. Without
// a display the program runs headless.
#include <wx/wx.h>

#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/image.h>
#include <wx/slider.h>
#include <wx/statbmp.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/user/mfc/afx_internal.h"
#include "platform/user/mfc/afxdlgs.h"
#include "platform/user/mfc/afxview.h"

namespace afx::wxview {
bool GrabScreen(int x, int y, int width, int height, std::vector<uint8_t>* rgb);
}
using afx::wxview::GrabScreen;

// The toolkit's own calls behind a widget, for input given as a person gives it and
// for ending a native message box: the toolkit is loaded with wxWidgets, so they are
// looked up in the running program (no header of the toolkit's is needed).
template <typename F>
F* ToolkitCall(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

namespace {

// What a Windows program's manifest asks holds here without a setting: the program
// runs as the user who started it and asks for no more rights, and GTK draws for the
// display's scale (DPI) itself.
class ViewApp : public wxApp {
 public:
  bool OnInit() override {
    wxInitAllImageHandlers();
    return true;
  }
};

wxString Wx(const std::wstring& text) { return wxString(text.c_str()); }

// A picture resource drawn as its colour (an icon round, a bitmap square) with its label.
wxBitmap DrawImage(UINT id, wxSize size, bool round) {
  const afx::ImageResource* image = afx::FindImage(id);
  uint32_t rgb = image ? image->rgb : 0x808080;
  wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1));
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  wxColour colour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  dc.SetBrush(wxBrush(colour));
  dc.SetPen(wxPen(colour));
  if (round) {
    int r = std::min(size.x, size.y) / 2 - 1;
    dc.DrawCircle(size.x / 2, size.y / 2, std::max(r, 1));
  } else {
    dc.DrawRectangle(0, 0, size.x, size.y);
  }
  if (image && image->label && *image->label) {
    dc.SetTextForeground(*wxWHITE);
    dc.SetFont(wxFontInfo(7).Family(wxFONTFAMILY_SWISS).Bold());
    wxSize extent = dc.GetTextExtent(Wx(image->label));
    dc.DrawText(Wx(image->label), (size.x - extent.x) / 2, (size.y - extent.y) / 2);
  }
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

wxFont FontOf(const afx::FontSpec& spec, int fallbackTenths) {
  int tenths = spec.tenthsOfPoint > 0 ? spec.tenthsOfPoint : fallbackTenths;
  wxFontInfo info(tenths / 10.0);
  info.Family(wxFONTFAMILY_SWISS);
  // The dialog font's face is the system's own; a named face is asked for as it stands.
  if (!spec.face.empty() && spec.face != L"MS Shell Dlg") info.FaceName(Wx(spec.face));
  return wxFont(info);
}

class WxView final : public afx::View {
 public:
  WxView() { wxEventLoopBase::SetActive(&loop_); }
  ~WxView() override {
    for (auto& [window, mirror] : mirrors_) {
      if (!mirror.parent) mirror.widget->Destroy();
    }
    wxEventLoopBase::SetActive(nullptr);
  }

  void Sync() override {
    syncing_ = true;
    for (HWND top : afx::TopLevelWindows()) SyncTop(top);
    syncing_ = false;
  }

  void Destroying(HWND window) override {
    auto it = mirrors_.find(window);
    if (it == mirrors_.end()) return;
    wxWindow* widget = it->second.widget;
    bool top = !it->second.parent;
    // The children's entries go with it (their widgets die with the parent's).
    for (auto child = mirrors_.begin(); child != mirrors_.end();) {
      child = child->second.top == widget && child->first != window ? mirrors_.erase(child) : std::next(child);
    }
    mirrors_.erase(window);
    if (top) widget->Hide();
    widget->Destroy();
  }

  void Wait(kx::Ticks wait) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(wait / 10);
    while (!woken_.exchange(false)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      loop_.DispatchTimeout(static_cast<unsigned long>(std::min<long long>(left.count(), 20)));
      wxTheApp->ProcessPendingEvents();
      loop_.ProcessIdle();
    }
  }

  void Wake() override {
    woken_ = true;
    wxWakeUpIdle();
  }

  int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override {
    long style = (type & 0xF) == MB_YESNO ? wxYES_NO : (type & 0xF) == MB_OKCANCEL ? wxOK | wxCANCEL : wxOK;
    switch (type & 0xF0) {
      case MB_ICONERROR: style |= wxICON_ERROR; break;
      case MB_ICONWARNING: style |= wxICON_WARNING; break;
      case MB_ICONQUESTION: style |= wxICON_QUESTION; break;
      case MB_ICONINFORMATION: style |= wxICON_INFORMATION; break;
      default: break;
    }
    if (!afx::internal::HookActive()) {
      int answer = wxMessageBox(Wx(text), Wx(caption), style, TopFrame());
      return answer == wxYES ? IDYES : answer == wxNO ? IDNO : answer == wxCANCEL ? IDCANCEL : IDOK;
    }
    // Under the test hook the box stays open until the hook answers it; meanwhile the
    // window can be photographed.
    wxMessageDialog dialog(TopFrame(), Wx(text), Wx(caption), style);
    auto* respond = ToolkitCall<void(void*, int)>("gtk_dialog_response");
    int answered = 0;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (answered || !(answered = afx::internal::RunBoxHookCommands())) return;
      // The native box's responses: OK -5, Cancel -6, Yes -8, No -9.
      int response = answered == IDYES ? -8 : answered == IDNO ? -9 : answered == IDCANCEL ? -6 : -5;
      if (respond && dialog.GetHandle()) respond(dialog.GetHandle(), response);
    });
    timer.Start(50);
    int answer = dialog.ShowModal();
    timer.Stop();
    if (answered) return answered;
    return answer == wxID_YES ? IDYES : answer == wxID_NO ? IDNO : answer == wxID_CANCEL ? IDCANCEL : IDOK;
  }

  bool ShowFileDialog(const afx::FileDialogRequest& request, std::wstring* path) override {
    bool prompt = !request.open && (request.flags & OFN_OVERWRITEPROMPT);
    long style = request.open ? wxFD_OPEN | ((request.flags & OFN_FILEMUSTEXIST) ? wxFD_FILE_MUST_EXIST : 0)
                              : wxFD_SAVE | (prompt ? wxFD_OVERWRITE_PROMPT : 0);
    wxString wildcard = request.wildcard.empty() ? wxString(wxFileSelectorDefaultWildcardStr) : Wx(request.wildcard);
    wxFileDialog dialog(TopFrame(), wxEmptyString, wxEmptyString, Wx(request.defaultName), wildcard, style);
    // Under the test hook an "answer 2" (IDCANCEL) cancels it.
    auto* respond = ToolkitCall<void(void*, int)>("gtk_dialog_response");
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (afx::internal::RunBoxHookCommands() == IDCANCEL && respond && dialog.GetHandle()) {
        respond(dialog.GetHandle(), -6);
      }
    });
    if (afx::internal::HookActive()) timer.Start(50);
    for (;;) {
      if (dialog.ShowModal() != wxID_OK) return false;
      std::wstring chosen = dialog.GetPath().ToStdWstring();
      std::wstring named = afx::WithDefaultExtension(request, chosen);
      // The toolkit asked about the name as typed; the name with the default
      // extension is asked about here.
      if (prompt && named != chosen && wxFileExists(Wx(named))) {
        wxString question = wxString::Format("%s already exists.\nDo you want to replace it?",
                                             wxFileName(Wx(named)).GetFullName());
        if (wxMessageBox(question, wxEmptyString, wxYES_NO | wxICON_WARNING, TopFrame()) != wxYES) continue;
      }
      *path = named;
      return true;
    }
  }

  bool Press(HWND c) override {
    wxWindow* w = Usable(c);
    if (!w || (c->kind != afx::Kind::PushButton && c->kind != afx::Kind::CheckBox &&
               c->kind != afx::Kind::RadioButton)) {
      return false;
    }
    w->CallAfter([w] {
      if (auto* clicked = ToolkitCall<void(void*)>("gtk_button_clicked")) clicked(w->GetHandle());
    });
    return true;
  }

  bool ChooseTab(HWND top, int index) override {
    auto it = mirrors_.find(top);
    if (it == mirrors_.end() || top->kind != afx::Kind::Sheet) return false;
    auto* notebook = static_cast<wxNotebook*>(it->second.widget->GetChildren().GetFirst()->GetData());
    if (index < 0 || static_cast<size_t>(index) >= notebook->GetPageCount()) return false;
    notebook->CallAfter([notebook, index] { notebook->SetSelection(static_cast<size_t>(index)); });
    return true;
  }

  bool ChooseItem(HWND c, int index) override {
    wxWindow* w = Usable(c);
    if (!w || c->kind != afx::Kind::ComboBox || index < 0 || static_cast<size_t>(index) >= c->items.size()) {
      return false;
    }
    // What the drop-down list does with the item a person chose in it.
    w->CallAfter([w, index] {
      if (auto* choose = ToolkitCall<void(void*, int)>("gtk_combo_box_set_active")) choose(w->GetHandle(), index);
    });
    return true;
  }

  bool Type(HWND c, const std::wstring& text) override {
    wxWindow* w = Usable(c);
    auto* entry = dynamic_cast<wxTextEntry*>(w);
    if (!entry || !entry->IsEditable()) return false;
    w->CallAfter([entry, text] { entry->SetValue(Wx(text)); });
    return true;
  }

  bool SaveLayout(const std::string& path) override {
    auto tops = afx::TopLevelWindows();
    if (tops.empty()) return false;
    HWND top = tops.back();
    auto frame = mirrors_.find(top);
    if (frame == mirrors_.end()) return false;
    wxWindow* body = frame->second.widget->GetChildren().GetFirst()->GetData();
    HWND parent = top;
    wxWindow* panel = body;
    if (top->kind == afx::Kind::Sheet) {
      parent = nullptr;
      auto* notebook = static_cast<wxNotebook*>(body);
      for (const auto& child : top->children) {
        if (child->kind == afx::Kind::Page && child->tab == top->activePage && child->tab >= 0 &&
            static_cast<size_t>(child->tab) < notebook->GetPageCount()) {
          parent = child.get();
          panel = notebook->GetPage(static_cast<size_t>(child->tab));
        }
      }
      if (!parent) return false;
    }
    std::ostringstream out;
    // Where the page lies in the window as SaveScreenshot takes it: a window the screen
    // cuts shows only part of it.
    const wxPoint at = panel->GetScreenPosition() - frame->second.widget->GetScreenPosition();
    out << "page " << panel->GetClientSize().x << " " << panel->GetClientSize().y << " at=" << at.x << "," << at.y
        << "\n";
    for (const auto& child : parent->children) {
      auto it = mirrors_.find(child.get());
      if (it == mirrors_.end()) continue;
      wxRect r = it->second.widget->GetRect();
      out << afx::internal::Utf8(afx::internal::KindName(child->kind)) << " id=" << child->id
          << " shown=" << it->second.widget->IsShown() << " rect=" << r.x << "," << r.y << "," << r.width << "," << r.height;
      if (auto* list = dynamic_cast<wxListCtrl*>(it->second.widget)) {
        int columns = 0;
        for (int i = 0; i < list->GetColumnCount(); ++i) columns += list->GetColumnWidth(i);
        out << " columns=" << columns << " client=" << list->GetClientSize().x;
      }
      if (int need = TextWidth(child.get(), it->second.widget)) out << " need=" << need;
      if (auto* list = dynamic_cast<wxListCtrl*>(it->second.widget)) out << " rows=" << list->GetItemCount();
      if (auto* box = dynamic_cast<wxCheckBox*>(it->second.widget)) out << " check=" << box->GetValue();
      if (auto* radio = dynamic_cast<wxRadioButton*>(it->second.widget)) out << " check=" << radio->GetValue();
      out << " text=\"" << afx::internal::Utf8(Escaped(ShownText(child.get(), it->second.widget))) << "\"\n";
    }
    std::string partial = path + ".part";
    {
      std::ofstream file(partial, std::ios::trunc);
      file << out.str();
      if (!file) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
  }

  bool SaveScreenshot(const std::string& path) override {
    wxFrame* frame = TopFrame();
    if (!frame) return false;
    frame->Raise();
    frame->Refresh();
    // Let the toolkit lay out and draw what was asked for, in its own order (a paint
    // forced before the layout draws the notebook's tabs at negative sizes), and the
    // server draw it, before the picture is taken.
    for (int i = 0; i < 10; ++i) {
      loop_.DispatchTimeout(20);
      wxTheApp->ProcessPendingEvents();
    }
    // The server's pixels: a copy through the toolkit's screen DC can lag behind what
    // a page switch drew.
    wxRect rect = frame->GetScreenRect();
    std::vector<uint8_t> rgb;
    if (!GrabScreen(rect.x, rect.y, rect.width, rect.height, &rgb)) return false;
    wxImage image(rect.width, rect.height, false);
    std::copy(rgb.begin(), rgb.end(), image.GetData());
    std::string partial = path + ".part";
    if (!image.SaveFile(wxString::FromUTF8(partial), wxBITMAP_TYPE_PNG)) return false;
    return std::rename(partial.c_str(), path.c_str()) == 0;
  }

 private:
  // What the widget shows, so that only differences reach the toolkit.
  struct Mirror {
    wxWindow* widget = nullptr;
    wxWindow* parent = nullptr;  // null for a frame
    wxWindow* top = nullptr;     // the frame it is in
    std::wstring text;
    bool shown = false, enabled = true;
    int check = -1, position = 0, minimum = 0, maximum = -1;
    std::vector<std::wstring> items, tabs;
    size_t rows = 0, columns = 0;
    bool fresh = true;
  };

  // The widget of a control a person can reach: shown on the screen and enabled.
  wxWindow* Usable(HWND c) {
    auto it = mirrors_.find(c);
    if (it == mirrors_.end() || !it->second.widget->IsShownOnScreen() || !it->second.widget->IsEnabled()) {
      return nullptr;
    }
    return it->second.widget;
  }

  // A text on one line as the model's dump writes it: \n, \" and \\ escaped.
  static std::wstring Escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
      if (c == L'\n') {
        out += L"\\n";
        continue;
      }
      if (c == L'"' || c == L'\\') out += L'\\';
      out += c;
    }
    return out;
  }

  // The text a control's widget shows.
  static std::wstring ShownText(HWND c, wxWindow* w) {
    if (auto* entry = dynamic_cast<wxTextEntry*>(w)) return entry->GetValue().ToStdWstring();
    switch (c->kind) {
      case afx::Kind::StaticText:
      case afx::Kind::GroupBox:
      case afx::Kind::PushButton:
      case afx::Kind::CheckBox:
      case afx::Kind::RadioButton:
        return w->GetLabel().ToStdWstring();
      default:
        return c->text;
    }
  }

  wxFrame* TopFrame() {
    auto tops = afx::TopLevelWindows();
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      auto m = mirrors_.find(*it);
      if (m != mirrors_.end()) return static_cast<wxFrame*>(m->second.widget);
    }
    return nullptr;
  }

  void SyncTop(HWND top) {
    auto it = mirrors_.find(top);
    if (it == mirrors_.end()) it = MakeFrame(top);
    Mirror& m = it->second;
    auto* frame = static_cast<wxFrame*>(m.widget);
    if (m.text != top->text) {
      m.text = top->text;
      frame->SetTitle(Wx(m.text));
    }
    wxWindow* body = frame->GetChildren().GetFirst()->GetData();
    if (top->kind == afx::Kind::Sheet) {
      auto* notebook = static_cast<wxNotebook*>(body);
      while (notebook->GetPageCount() < top->tabs.size()) {
        notebook->AddPage(new wxPanel(notebook), Wx(top->tabs[notebook->GetPageCount()]));
      }
      if (top->activePage >= 0 && static_cast<size_t>(top->activePage) < notebook->GetPageCount() &&
          notebook->GetSelection() != top->activePage) {
        notebook->ChangeSelection(static_cast<size_t>(top->activePage));
      }
      int buttonX = 0;
      for (const auto& child : top->children) {
        if (child->kind == afx::Kind::Page) {
          if (child->tab >= 0 && static_cast<size_t>(child->tab) < notebook->GetPageCount()) {
            SyncChildren(child.get(), notebook->GetPage(static_cast<size_t>(child->tab)), frame);
          }
        } else {
          SyncControl(child.get(), frame, frame, &buttonX);
        }
      }
    } else {
      SyncChildren(top, body, frame);
    }
    if (m.fresh) {
      m.fresh = false;
      Layout(top, frame, body);
      frame->Show();
    }
  }

  std::map<HWND, Mirror>::iterator MakeFrame(HWND top) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, Wx(top->text), wxDefaultPosition, wxDefaultSize,
                              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX));
    frame->SetFont(FontOf(top->font, 80));
    // The window's icon, when the program names one.
    if (top->image) {
      wxIcon icon;
      icon.CopyFromBitmap(DrawImage(top->image, wxSize(32, 32), true));
      frame->SetIcon(icon);
    }
    if (top->kind == afx::Kind::Sheet) {
      new wxNotebook(frame, wxID_ANY);
    } else {
      new wxPanel(frame);
    }
    frame->Bind(wxEVT_CLOSE_WINDOW, [top](wxCloseEvent& event) {
      if (event.CanVeto()) event.Veto();
      afx::Close(top);
    });
    if (top->kind == afx::Kind::Sheet) {
      auto* notebook = static_cast<wxNotebook*>(frame->GetChildren().GetFirst()->GetData());
      notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this, top](wxBookCtrlEvent& event) {
        if (!syncing_) afx::SelectTab(top, event.GetSelection());
      });
    }
    Mirror m;
    m.widget = frame;
    m.top = frame;
    return mirrors_.emplace(top, m).first;
  }

  // The frame's size: the pages' (or the dialog's) size in dialog units.
  void Layout(HWND top, wxFrame* frame, wxWindow* body) {
    wxSize page(203, 70);
    if (top->kind == afx::Kind::Sheet) {
      for (const auto& child : top->children) {
        if (child->kind == afx::Kind::Page) page = wxSize(child->rect.cx, child->rect.cy);
      }
      // A sheet is as large as its largest page, as the system sizes one.
      if (top->rect.cx > 0 && top->rect.cy > 0) page = wxSize(top->rect.cx, top->rect.cy);
    } else {
      page = wxSize(top->rect.cx, top->rect.cy);
    }
    wxSize pixels = frame->ConvertDialogToPixels(page);
    wxSize client = top->kind == afx::Kind::Sheet ? static_cast<wxNotebook*>(body)->CalcSizeFromPage(pixels) : pixels;
    body->SetSize(client);
    int extra = 0;
    for (const auto& child : top->children) {
      if (child->kind == afx::Kind::PushButton && child->shown) extra = frame->ConvertDialogToPixels(wxSize(0, 20)).y;
    }
    frame->SetClientSize(client.x, client.y + extra);
  }

  void SyncChildren(HWND parent, wxWindow* panel, wxFrame* frame) {
    for (const auto& child : parent->children) SyncControl(child.get(), panel, frame, nullptr);
  }

  wxWindow* MakeControl(HWND c, wxWindow* panel, int* buttonX) {
    wxPoint pos = panel->ConvertDialogToPixels(wxPoint(c->rect.x, c->rect.y));
    wxSize size = panel->ConvertDialogToPixels(wxSize(c->rect.cx, c->rect.cy));
    if (buttonX) {
      // The sheet's own buttons: a row under the pages.
      wxSize button = panel->ConvertDialogToPixels(wxSize(50, 14));
      wxSize client = panel->GetChildren().GetFirst()->GetData()->GetSize();
      pos = wxPoint(*buttonX + 4, client.y + 4);
      size = button;
      *buttonX += button.x + 4;
    }
    switch (c->kind) {
      case afx::Kind::PushButton: {
        auto* w = new wxButton(panel, wxID_ANY, Wx(c->text), pos, size);
        w->Bind(wxEVT_BUTTON, [c](wxCommandEvent&) { afx::Click(c); });
        return w;
      }
      case afx::Kind::CheckBox: {
        auto* w = new wxCheckBox(panel, wxID_ANY, Wx(c->text), pos, size);
        // GTK draws no check mark in a box lower than the indicator needs.
        if (w->GetBestSize().y > size.y) w->SetSize(wxSize(size.x, w->GetBestSize().y));
        w->Bind(wxEVT_CHECKBOX, [c](wxCommandEvent&) { afx::Click(c); });
        return w;
      }
      case afx::Kind::RadioButton: {
        auto* w = new wxRadioButton(panel, wxID_ANY, Wx(c->text), pos, size, c->style & WS_GROUP ? wxRB_GROUP : 0);
        // Nor a radio button's, and it warns of the size.
        if (w->GetBestSize().y > size.y) w->SetSize(wxSize(size.x, w->GetBestSize().y));
        w->Bind(wxEVT_RADIOBUTTON, [c](wxCommandEvent&) { afx::Click(c); });
        return w;
      }
      case afx::Kind::GroupBox:
        return new wxStaticBox(panel, wxID_ANY, Wx(c->text), pos, size);
      case afx::Kind::Edit: {
        auto* w = new wxTextCtrl(panel, wxID_ANY, Wx(c->text), pos, size, EditStyle(c->style),
                                 EditValidator(c->style));
        w->Bind(wxEVT_TEXT, [this, c, w](wxCommandEvent&) {
          if (!syncing_) afx::TypeText(c, w->GetValue().ToStdWstring());
        });
        return w;
      }
      case afx::Kind::ComboBox: {
        // A combo box's height in the template includes its drop-down list.
        bool list = (c->style & CBS_DROPDOWNLIST) == CBS_DROPDOWNLIST;
        auto* w = new wxComboBox(panel, wxID_ANY, wxEmptyString, pos, wxSize(size.x, -1), 0, nullptr,
                                 list ? wxCB_READONLY : 0);
        w->Bind(wxEVT_COMBOBOX, [this, c, w](wxCommandEvent&) {
          if (!syncing_) afx::PickItem(c, w->GetSelection());
        });
        w->Bind(wxEVT_TEXT, [this, c, w](wxCommandEvent&) {
          if (!syncing_ && w->GetSelection() == wxNOT_FOUND) afx::TypeText(c, w->GetValue().ToStdWstring());
        });
        return w;
      }
      case afx::Kind::ListView: {
        // The lists hold hexadecimal numbers and counts: a fixed-pitch face of the
        // page's size lines them up and keeps a row of sixteen bytes in its box.
        auto* w = new wxListCtrl(panel, wxID_ANY, pos, size, wxLC_REPORT);
        int tenths = c->parent && c->parent->font.tenthsOfPoint > 0 ? c->parent->font.tenthsOfPoint : 80;
        w->SetFont(wxFont(wxFontInfo(tenths / 10.0).Family(wxFONTFAMILY_TELETYPE)));
        return w;
      }
      case afx::Kind::Slider: {
        auto* w = new wxSlider(panel, wxID_ANY, c->position, c->minimum, std::max(c->maximum, c->minimum + 1), pos, size);
        w->Bind(wxEVT_SLIDER, [this, c, w](wxCommandEvent&) {
          if (!syncing_) afx::MoveSlider(c, w->GetValue());
        });
        return w;
      }
      case afx::Kind::Progress:
        return new wxGauge(panel, wxID_ANY, std::max(c->maximum - c->minimum, 1), pos, size);
      case afx::Kind::Icon:
      case afx::Kind::Bitmap:
        return new wxStaticBitmap(panel, wxID_ANY, DrawImage(c->image, size, c->kind == afx::Kind::Icon), pos, size);
      default:
        return new wxStaticText(panel, wxID_ANY, Wx(c->text), pos, size, wxST_NO_AUTORESIZE);
    }
  }

  // The width a control needs to show its text whole, as the toolkit measures it: an
  // edit's text or a combo box's widest item with their frame (and button), a
  // button's, check box's, radio button's or group's label as a twin of its own
  // default size lays it out (the control itself is held at its template's size), a
  // static text's widest line; 0 for one that shows no text.
  static int TextWidth(HWND c, wxWindow* w) {
    const wxString text = Wx(c->text);
    // A hidden twin at its natural size, in the control's font.
    auto natural = [w](wxWindow* twin) {
      twin->Hide();
      twin->SetFont(w->GetFont());
      twin->InvalidateBestSize();
      const int need = twin->GetBestSize().x;
      twin->Destroy();
      return need;
    };
    wxWindow* parent = w->GetParent();
    // A combo box's items are its texts too.
    if (text.empty() && c->kind != afx::Kind::ComboBox) return 0;
    switch (c->kind) {
      case afx::Kind::Edit:
        return static_cast<wxTextCtrl*>(w)->GetSizeFromText(text).x;
      case afx::Kind::ComboBox: {
        int widest = text.empty() ? 0 : w->GetTextExtent(text).x;
        for (const auto& item : c->items) widest = std::max(widest, w->GetTextExtent(Wx(item)).x);
        return widest ? static_cast<wxComboBox*>(w)->GetSizeFromTextSize(widest).x : 0;
      }
      case afx::Kind::PushButton:
        return natural(new wxButton(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT));
      case afx::Kind::CheckBox:
        return natural(new wxCheckBox(parent, wxID_ANY, text));
      case afx::Kind::RadioButton:
        return natural(new wxRadioButton(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxRB_SINGLE));
      case afx::Kind::GroupBox:
        return natural(new wxStaticBox(parent, wxID_ANY, text));
      case afx::Kind::StaticText: {
        wxClientDC dc(w);
        dc.SetFont(w->GetFont());
        return dc.GetMultiLineTextExtent(text).x;
      }
      default:
        return 0;
    }
  }

  // An edit's ES_READONLY and ES_NUMBER styles.
  static long EditStyle(DWORD style) { return style & ES_READONLY ? wxTE_READONLY : 0; }
  static wxTextValidator EditValidator(DWORD style) {
    return wxTextValidator(style & ES_NUMBER ? wxFILTER_DIGITS : wxFILTER_NONE);
  }
  // Every column as wide as the program asks, or (LVSCW_AUTOSIZE...) as its widest
  // text, header or cell, and the margin a cell needs. The toolkit's own fitting pads
  // a header for a themed button, which would double the width of a column of short
  // numbers.
  static void SizeColumns(wxListCtrl* list, HWND c) {
    constexpr int kMargin = 8;  // the least a cell draws its text in without cutting it
    for (size_t k = 0; k < c->columns.size(); ++k) {
      if (k < c->columnWidths.size() && c->columnWidths[k] >= 0) {
        list->SetColumnWidth(static_cast<int>(k), c->columnWidths[k]);
        continue;
      }
      int width = list->GetTextExtent(Wx(c->columns[k])).x;
      for (const auto& row : c->rows) {
        if (k < row.size()) width = std::max(width, list->GetTextExtent(Wx(row[k])).x);
      }
      list->SetColumnWidth(static_cast<int>(k), width + kMargin);
    }
  }

  void SyncControl(HWND c, wxWindow* panel, wxFrame* frame, int* buttonX) {
    auto it = mirrors_.find(c);
    if (it == mirrors_.end()) {
      Mirror m;
      m.widget = MakeControl(c, panel, buttonX);
      m.parent = panel;
      m.top = frame;
      m.text = c->text;
      m.shown = true;
      it = mirrors_.emplace(c, m).first;
      if (c->kind == afx::Kind::StaticText) Repaint(c, it->second.widget);
    }
    Mirror& m = it->second;
    wxWindow* w = m.widget;
    if (m.shown != c->shown) {
      m.shown = c->shown;
      w->Show(c->shown);
    }
    if (m.enabled != c->enabled) {
      m.enabled = c->enabled;
      w->Enable(c->enabled);
    }
    switch (c->kind) {
      case afx::Kind::CheckBox:
      case afx::Kind::RadioButton:
        if (m.check != c->check) {
          m.check = c->check;
          if (auto* box = dynamic_cast<wxCheckBox*>(w)) box->SetValue(c->check == BST_CHECKED);
          if (auto* radio = dynamic_cast<wxRadioButton*>(w)) radio->SetValue(c->check == BST_CHECKED);
        }
        break;
      case afx::Kind::ComboBox: {
        auto* box = static_cast<wxComboBox*>(w);
        if (m.items != c->items) {
          m.items = c->items;
          box->Clear();
          for (const auto& item : c->items) box->Append(Wx(item));
        }
        // The toolkit tells of a choice only when it changes the item its list has
        // active, where the system's box tells of every one: its list is left with none
        // active and shows the model's selection as text, so that every choice, the
        // one already shown included, reaches the model.
        if (box->GetSelection() != wxNOT_FOUND) box->SetSelection(wxNOT_FOUND);
        if (box->GetValue().ToStdWstring() != c->text) box->ChangeValue(Wx(c->text));
        break;
      }
      case afx::Kind::Edit:
        if (m.text != c->text) static_cast<wxTextCtrl*>(w)->ChangeValue(Wx(c->text));
        break;
      case afx::Kind::ListView: {
        auto* list = static_cast<wxListCtrl*>(w);
        if (m.columns != c->columns.size() || m.rows != c->rows.size()) {
          list->ClearAll();
          for (size_t i = 0; i < c->columns.size(); ++i) {
            const int format = i < c->columnFormats.size() ? c->columnFormats[i] : LVCFMT_LEFT;
            list->InsertColumn(static_cast<long>(i), Wx(c->columns[i]),
                               format == LVCFMT_CENTER  ? wxLIST_FORMAT_CENTRE
                               : format == LVCFMT_RIGHT ? wxLIST_FORMAT_RIGHT
                                                        : wxLIST_FORMAT_LEFT);
          }
          m.columns = c->columns.size();
          m.rows = 0;
        }
        for (size_t r = 0; r < c->rows.size(); ++r) {
          if (r >= m.rows) list->InsertItem(static_cast<long>(r), wxEmptyString);
          for (size_t k = 0; k < c->rows[r].size() && k < std::max<size_t>(c->columns.size(), 1); ++k) {
            list->SetItem(static_cast<long>(r), static_cast<int>(k), Wx(c->rows[r][k]));
          }
        }
        m.rows = c->rows.size();
        SizeColumns(list, c);
        break;
      }
      case afx::Kind::Slider:
      case afx::Kind::Progress:
        if (m.minimum != c->minimum || m.maximum != c->maximum || m.position != c->position) {
          m.minimum = c->minimum;
          m.maximum = c->maximum;
          m.position = c->position;
          if (auto* slider = dynamic_cast<wxSlider*>(w)) {
            slider->SetRange(c->minimum, std::max(c->maximum, c->minimum + 1));
            slider->SetValue(c->position);
            afx::PaintControl(c);
          }
          if (auto* gauge = dynamic_cast<wxGauge*>(w)) {
            gauge->SetRange(std::max(c->maximum - c->minimum, 1));
            gauge->SetValue(c->position - c->minimum);
          }
        }
        break;
      case afx::Kind::StaticText:
      case afx::Kind::GroupBox:
      case afx::Kind::PushButton:
        if (m.text != c->text) {
          w->SetLabel(Wx(c->text));
          if (c->kind == afx::Kind::StaticText) Repaint(c, w);
        }
        break;
      default:
        break;
    }
    m.text = c->text;
  }

  // A static text's paint asks its parent for the font (WM_CTLCOLOR). This system's
  // faces run wider than the ones the dialogs were drawn with: a text that would be
  // cut is drawn a little smaller, so it stays readable.
  void Repaint(HWND c, wxWindow* w) {
    afx::FontSpec font = afx::PaintControl(c);
    if (font.tenthsOfPoint > 0) {
      wxFont face = FontOf(font, 80);
      w->SetFont(face);
      while (face.GetFractionalPointSize() > 8 && w->GetTextExtent(Wx(c->text)).x > w->GetSize().x) {
        face.SetFractionalPointSize(face.GetFractionalPointSize() - 0.5);
        w->SetFont(face);
      }
    }
    w->Refresh();
  }

  wxGUIEventLoop loop_;
  std::map<HWND, Mirror> mirrors_;
  std::atomic<bool> woken_{false};
  bool syncing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (int code = AfxCommandLine(argc, argv); code >= 0) return code;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return AfxWinMain();
  // Without a session bus the toolkit's settings store (dconf) warns on every write
  // (a file dialog writes several): the settings are then kept in memory, and the
  // accessibility bridge, which needs that bus too, stays off.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("NO_AT_BRIDGE", "1", 0);
  }
  wxApp::SetInstance(new ViewApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "no display: running headless\n");
    return AfxWinMain();
  }
  int code;
  {
    WxView view;
    afx::SetView(&view);
    code = AfxWinMain();
    afx::SetView(nullptr);
  }
  wxEntryCleanup();
  return code;
}
