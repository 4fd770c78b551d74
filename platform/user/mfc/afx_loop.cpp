// The message loop: the windows it owns, posted messages (delivered before timers),
// timers on the layer's clock, modal loops, modal boxes, and the hook through which
// an end-to-end test reads the model ($KX_MFC_TEST_DIR).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/user/mfc/afx_internal.h"
#include "platform/user/mfc/afxtest.h"
#include "platform/user/text.h"

namespace afx {
namespace {

struct Posted {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

struct Timer {
  kx::Ticks period;
  kx::Ticks due;
  uint64_t order;  // equal due times fire in the order the timers were set
};

struct Modal {
  HWND window;
  bool ended = false;
  int result = 0;
};

// Windows and timers belong to the user-interface thread; the posted queue and the
// set of live windows are shared with the threads that post.
struct Loop {
  std::mutex mutex;
  std::condition_variable posted_cv;
  std::deque<Posted> posted;
  std::set<HWND> live;

  std::vector<std::unique_ptr<Window>> topLevel;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  uint64_t timerOrder = 0;
  std::vector<Modal*> modals;
  uint64_t changes = 0, shownChanges = 0;

  View* view = nullptr;
  std::vector<testing::MessageBoxRecord> boxes;
  std::vector<testing::MessageBoxRecord> openBoxes;  // shown now, newest last
  std::function<int(const testing::MessageBoxRecord&)> boxAnswer;
  std::function<std::wstring(bool)> fileAnswer;
  std::function<void(CWnd*)> modalHook;
};

Loop& L() {
  static Loop* loop = new Loop;  // outlives the statics that destroy windows at exit
  return *loop;
}

// ---- the end-to-end hook ----
// With $KX_MFC_TEST_DIR set, the model is written to DIR/model.txt after each change
// and the lines a test appends to DIR/commands are run: "click ID" (a control of the
// newest top-level window), "tab INDEX", "pick ID INDEX" (a combo box's item), "type
// ID TEXT", "screenshot PATH", "layout PATH" (where the view put the controls and what
// they show, View::SaveLayout), "close"; while a message box or file dialog is open
// (the model's dump ends with a "box" line for it) only "screenshot", "layout" and
// "answer ID" (IDOK...; a file dialog takes IDCANCEL). With a view the input goes through
// the toolkit as a person's would, and a picture shows the window as it stands.
struct TestHook {
  std::string dir;
  std::streamoff commandsRead = 0;
  uint64_t dumped = ~uint64_t{0};
};

TestHook* Hook() {
  static TestHook* hook = [] {
    const char* dir = std::getenv("KX_MFC_TEST_DIR");
    return dir && *dir ? new TestHook{dir} : nullptr;
  }();
  return hook;
}

HWND FindById(HWND window, UINT id) {
  for (const auto& child : window->children) {
    if (child->id == id) return child.get();
    if (HWND found = FindById(child.get(), id)) return found;
  }
  return nullptr;
}

// A control of `top` for the hook: on a sheet the active page's first, as the one a
// person sees (pages may use the same ids).
HWND FindForHook(HWND top, UINT id) {
  if (top->kind == Kind::Sheet) {
    for (const auto& child : top->children) {
      if (child->kind == Kind::Page && child->tab == top->activePage) {
        if (HWND found = FindById(child.get(), id)) return found;
      }
    }
  }
  return FindById(top, id);
}

void DumpModelIfChanged(TestHook* hook) {
  if (hook->dumped == L().changes) return;
  hook->dumped = L().changes;
  std::string path = hook->dir + "/model.txt";
  {
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << internal::Utf8(testing::DumpModel());
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The hook's next whole command line, or false.
bool NextHookCommand(TestHook* hook, std::string* verb, std::string* arg, std::string* rest) {
  std::ifstream in(hook->dir + "/commands");
  if (!in) return false;
  in.seekg(hook->commandsRead);
  std::string line;
  if (!std::getline(in, line) || in.eof()) return false;  // none, or a line still being written
  hook->commandsRead = in.tellg();
  std::istringstream words(line);
  verb->clear();
  arg->clear();
  words >> *verb >> *arg;
  std::getline(words >> std::ws, *rest);
  return true;
}

void RunHookCommands() {
  TestHook* hook = Hook();
  if (!hook) return;
  DumpModelIfChanged(hook);
  std::string verb, arg, rest;
  while (NextHookCommand(hook, &verb, &arg, &rest)) {
    HWND top = L().topLevel.empty() ? nullptr : L().topLevel.back().get();
    View* view = L().view;
    const UINT id = static_cast<UINT>(std::strtoul(arg.c_str(), nullptr, 10));
    const int index = static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
    if (verb == "click" && top) {
      HWND control = FindForHook(top, id);
      if (!view) Click(control);
      else if (control) view->Press(control);
    } else if (verb == "tab" && top) {
      if (!view) SelectTab(top, index);
      else view->ChooseTab(top, index);
    } else if (verb == "pick" && top) {
      HWND control = FindForHook(top, id);
      const int item = static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
      if (!view) PickItem(control, item);
      else if (control) view->ChooseItem(control, item);
    } else if (verb == "type" && top) {
      HWND control = FindForHook(top, id);
      std::wstring text(rest.begin(), rest.end());
      if (!view) TypeText(control, text);
      else if (control) view->Type(control, text);
    } else if (verb == "screenshot" && view) {
      view->SaveScreenshot(arg);
    } else if (verb == "layout" && view) {
      view->SaveLayout(arg);
    } else if (verb == "close" && top) {
      Close(top);
    }
  }
}

// The window mirrors the model: after every message, timer and input the view
// delivered, before the hook looks.
void AfterMessage() {
  Loop& loop = L();
  if (loop.view && loop.shownChanges != loop.changes) {
    loop.shownChanges = loop.changes;
    loop.view->Sync();
  }
  RunHookCommands();
}

bool TakePosted(Posted* out) {
  std::lock_guard<std::mutex> lock(L().mutex);
  if (L().posted.empty()) return false;
  *out = L().posted.front();
  L().posted.pop_front();
  return true;
}

// The earliest timer; false when there is none.
bool NextTimer(std::pair<HWND, UINT_PTR>* key, kx::Ticks* due) {
  const Timer* best = nullptr;
  for (const auto& [k, timer] : L().timers) {
    if (!best || timer.due < best->due || (timer.due == best->due && timer.order < best->order)) {
      best = &timer;
      *key = k;
    }
  }
  if (best) *due = best->due;
  return best != nullptr;
}

// One message: a posted one first, else a timer due now.
bool PumpOne() {
  Posted message;
  if (TakePosted(&message)) {
    internal::Dispatch(message.window, message.message, message.wParam, message.lParam);
    AfterMessage();
    return true;
  }
  std::pair<HWND, UINT_PTR> key;
  kx::Ticks due;
  if (NextTimer(&key, &due) && due <= kx::clock::Now()) {
    Timer& timer = L().timers[key];
    timer.due = kx::clock::Now() + timer.period;
    internal::Dispatch(key.first, WM_TIMER, key.second, 0);
    AfterMessage();
    return true;
  }
  return false;
}

// Nothing to deliver: waits in real time for a post, the next timer or `limit`.
void WaitReal(kx::Ticks limit) {
  std::pair<HWND, UINT_PTR> key;
  kx::Ticks due;
  kx::Ticks wait = limit;
  if (NextTimer(&key, &due)) wait = std::min(wait, std::max<kx::Ticks>(due - kx::clock::Now(), 0));
  // The hook's commands are looked at this often.
  if (Hook()) wait = std::min(wait, kx::ms(50));
  if (L().view) {
    L().view->Wait(wait);
  } else {
    std::unique_lock<std::mutex> lock(L().mutex);
    L().posted_cv.wait_for(lock, std::chrono::microseconds(wait / 10), [] { return !L().posted.empty(); });
  }
  // The clicks, typing and tab changes the view delivered are shown at once.
  AfterMessage();
}

std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\n') {
      out += L"\\n";
    } else {
      if (c == L'"' || c == L'\\') out += L'\\';
      out += c;
    }
  }
  return out;
}

void DumpWindow(const Window& w, int depth, std::wostringstream& out) {
  out << std::wstring(static_cast<size_t>(depth) * 2, L' ') << internal::KindName(w.kind) << L" id=" << w.id
      << L" shown=" << w.shown << L" enabled=" << w.enabled << L" text=\"" << Escape(w.text) << L"\"";
  auto list = [&](const wchar_t* name, const std::vector<std::wstring>& texts) {
    out << L" " << name << L"=[";
    for (size_t i = 0; i < texts.size(); ++i) out << (i ? L"," : L"") << L'"' << Escape(texts[i]) << L'"';
    out << L"]";
  };
  switch (w.kind) {
    case Kind::CheckBox:
    case Kind::RadioButton:
      out << L" check=" << w.check;
      break;
    case Kind::ComboBox:
      out << L" selection=" << w.selection;
      list(L"items", w.items);
      break;
    case Kind::Slider:
    case Kind::Progress:
      out << L" position=" << w.position << L" range=" << w.minimum << L".." << w.maximum;
      break;
    case Kind::ListView:
      out << L" rows=" << w.rows.size();
      break;
    case Kind::Icon:
    case Kind::Bitmap:
      out << L" image=" << w.image;
      break;
    case Kind::Sheet:
      list(L"tabs", w.tabs);
      out << L" active=" << w.activePage;
      break;
    default:
      break;
  }
  if (!w.paintedFont.face.empty()) {
    out << L" font=\"" << Escape(w.paintedFont.face) << L"\"," << w.paintedFont.tenthsOfPoint;
  }
  out << L"\n";
  for (const auto& child : w.children) DumpWindow(*child, depth + 1, out);
}

// The answer of a modal box: the view's, else the test's (IDOK by default). The
// window shows the model as it stands before the box opens over it.
int Answer(const testing::MessageBoxRecord& record, HWND owner) {
  if (!L().view) return L().boxAnswer ? L().boxAnswer(record) : IDOK;
  L().openBoxes.push_back(record);
  internal::Changed();
  if (L().shownChanges != L().changes) {
    L().shownChanges = L().changes;
    L().view->Sync();
  }
  int answer = L().view->ShowMessageBox(owner, record.text, record.caption, record.type);
  L().openBoxes.pop_back();
  internal::Changed();
  return answer;
}

}  // namespace

// ---- windows ----
namespace internal {

void Changed() { ++L().changes; }

HWND NewWindow(Kind kind, UINT id, HWND parent) {
  auto window = std::make_unique<Window>();
  window->kind = kind;
  window->id = id;
  window->parent = parent;
  switch (kind) {
    case Kind::PushButton:
    case Kind::CheckBox:
    case Kind::RadioButton:
      window->stand_in = std::make_unique<CButton>();
      break;
    case Kind::Edit:
      window->stand_in = std::make_unique<CEdit>();
      break;
    case Kind::ComboBox:
      window->stand_in = std::make_unique<CComboBox>();
      break;
    case Kind::ListView:
      window->stand_in = std::make_unique<CListCtrl>();
      break;
    case Kind::Slider:
      window->stand_in = std::make_unique<CSliderCtrl>();
      break;
    case Kind::Progress:
      window->stand_in = std::make_unique<CProgressCtrl>();
      break;
    case Kind::GroupBox:
    case Kind::StaticText:
    case Kind::Icon:
    case Kind::Bitmap:
      window->stand_in = std::make_unique<CStatic>();
      break;
    default:
      window->stand_in = std::make_unique<CWnd>();
      break;
  }
  HWND hwnd = window.get();
  window->stand_in->m_hWnd = hwnd;
  window->handler = window->stand_in.get();
  {
    std::lock_guard<std::mutex> lock(L().mutex);
    L().live.insert(hwnd);
  }
  if (parent) {
    parent->children.push_back(std::move(window));
  } else {
    L().topLevel.push_back(std::move(window));
  }
  Changed();
  return hwnd;
}

bool IsWindow(HWND window) {
  std::lock_guard<std::mutex> lock(L().mutex);
  return window && L().live.count(window) != 0;
}

namespace {
void Forget(HWND window) {
  for (const auto& child : window->children) Forget(child.get());
  if (L().view) L().view->Destroying(window);
  std::erase_if(L().timers, [&](const auto& entry) { return entry.first.first == window; });
  {
    std::lock_guard<std::mutex> lock(L().mutex);
    L().live.erase(window);
    std::erase_if(L().posted, [&](const Posted& p) { return p.window == window; });
  }
  if (window->handler && window->handler != window->stand_in.get()) window->handler->m_hWnd = nullptr;
  window->handler = nullptr;
  window->stand_in->m_hWnd = nullptr;
}
}  // namespace

void DestroyTree(HWND window) {
  if (!IsWindow(window)) return;
  Forget(window);
  for (Modal* modal : L().modals) {
    if (modal->window == window && !modal->ended) {
      modal->ended = true;
      modal->result = IDCANCEL;
    }
  }
  auto& owner = window->parent ? window->parent->children : L().topLevel;
  std::erase_if(owner, [&](const std::unique_ptr<Window>& w) { return w.get() == window; });
  Changed();
}

LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(window) || !window->handler) return 0;
  return window->handler->WindowProc(message, wParam, lParam);
}

bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> lock(L().mutex);
    if (!window || L().live.count(window) == 0) return false;
    L().posted.push_back({window, message, wParam, lParam});
  }
  L().posted_cv.notify_all();
  if (View* view = L().view) view->Wake();
  return true;
}

void SetTimer(HWND window, UINT_PTR id, UINT elapseMs) {
  // The system raises a zero period to its smallest.
  kx::Ticks period = kx::ms(std::max<UINT>(elapseMs, 10));
  L().timers[{window, id}] = {period, kx::clock::Now() + period, L().timerOrder++};
}

bool KillTimer(HWND window, UINT_PTR id) { return L().timers.erase({window, id}) != 0; }

int RunModal(HWND window, CWnd* dialog) {
  Modal modal{window};
  L().modals.push_back(&modal);
  AfterMessage();
  if (L().modalHook) L().modalHook(dialog);
  while (!modal.ended) {
    if (PumpOne()) continue;
    if (modal.ended) break;
    if (kx::clock::IsVirtual()) {
      std::pair<HWND, UINT_PTR> key;
      kx::Ticks due;
      if (!NextTimer(&key, &due)) {
        // Nothing can happen any more: a headless test forgot to end the dialog.
        modal.ended = true;
        modal.result = IDABORT;
        break;
      }
      kx::clock::Advance(std::max<kx::Ticks>(due - kx::clock::Now(), 0));
    } else {
      WaitReal(kx::ms(100));
    }
  }
  std::erase(L().modals, &modal);
  return modal.result;
}

void EndModal(HWND window, int result) {
  for (Modal* modal : L().modals) {
    if (modal->window == window) {
      modal->ended = true;
      modal->result = result;
    }
  }
}

int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  testing::MessageBoxRecord record{text ? text : L"", caption ? caption : L"", type};
  if (!caption) {
    std::string name = ProgramName();
    record.caption.assign(name.begin(), name.end());
  }
  L().boxes.push_back(record);
  return Answer(record, owner);
}

bool ShowFileDialog(const FileDialogRequest& request, std::wstring* path) {
  if (L().view) {
    L().openBoxes.push_back({L"", request.open ? L"Open" : L"Save As", 0});
    internal::Changed();
    if (L().shownChanges != L().changes) {
      L().shownChanges = L().changes;
      L().view->Sync();
    }
    bool chosen = L().view->ShowFileDialog(request, path);
    L().openBoxes.pop_back();
    internal::Changed();
    return chosen;
  }
  *path = L().fileAnswer ? L().fileAnswer(request.open) : std::wstring();
  return !path->empty();
}

bool HookActive() { return Hook() != nullptr; }

int RunBoxHookCommands() {
  TestHook* hook = Hook();
  if (!hook) return 0;
  DumpModelIfChanged(hook);
  std::string verb, arg, rest;
  while (NextHookCommand(hook, &verb, &arg, &rest)) {
    if (verb == "screenshot" && L().view) {
      L().view->SaveScreenshot(arg);
    } else if (verb == "layout" && L().view) {
      L().view->SaveLayout(arg);
    } else if (verb == "answer") {
      return static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
    }
  }
  return 0;
}

std::string ProgramName() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Utf8(const std::wstring& text) { return kx::user::Utf8FromWide(text); }

const wchar_t* KindName(Kind kind) {
  static const wchar_t* const kNames[] = {L"sheet", L"page",   L"dialog", L"button",   L"check",
                                          L"radio", L"group",  L"edit",   L"combo",    L"list",
                                          L"slider", L"progress", L"static", L"icon",  L"bitmap"};
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace internal

void SetView(View* view) {
  L().view = view;
  L().shownChanges = L().changes - 1;
}
View* GetView() { return L().view; }

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> out;
  for (const auto& w : L().topLevel) out.push_back(w.get());
  return out;
}

// ---- test hooks ----
namespace testing {

int PumpMessages() {
  int n = 0;
  while (PumpOne()) ++n;
  return n;
}

void RunFor(kx::Ticks d) {
  const kx::Ticks end = kx::clock::Now() + d;
  for (;;) {
    PumpMessages();
    kx::Ticks now = kx::clock::Now();
    if (now >= end) break;
    std::pair<HWND, UINT_PTR> key;
    kx::Ticks due = end;
    if (NextTimer(&key, &due)) due = std::clamp(due, now, end);
    if (kx::clock::IsVirtual()) {
      kx::clock::Advance(due - now);
    } else {
      WaitReal(due - now);
    }
  }
}

std::vector<MessageBoxRecord> TakeMessageBoxes() { return std::exchange(L().boxes, {}); }
void SetMessageBoxAnswer(std::function<int(const MessageBoxRecord&)> answer) { L().boxAnswer = std::move(answer); }
void SetFileDialogAnswer(std::function<std::wstring(bool open)> answer) { L().fileAnswer = std::move(answer); }
void SetModalHook(std::function<void(CWnd* dialog)> hook) { L().modalHook = std::move(hook); }

std::wstring DumpModel() {
  std::wostringstream out;
  for (const auto& w : L().topLevel) DumpWindow(*w, 0, out);
  for (const auto& box : L().openBoxes) {
    out << L"box caption=\"" << Escape(box.caption) << L"\" text=\"" << Escape(box.text) << L"\"\n";
  }
  return out.str();
}

}  // namespace testing

}  // namespace afx

// ---- worker threads ----
CWinThread* CWinThread::Start(AFX_THREADPROC proc, LPVOID param) {
  auto* thread = new CWinThread;
  std::thread([thread, proc, param] {
    proc(param);
    if (thread->m_bAutoDelete) delete thread;
  }).detach();
  return thread;
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int) {
  return proc ? CWinThread::Start(proc, param) : nullptr;
}

// ---- debugger output and sleeping ----

namespace {
// What an attached debugger would have shown, the latest lines only.
constexpr size_t kDebugOutputKept = 4096;
std::mutex& DebugMutex() {
  static std::mutex mutex;
  return mutex;
}
std::deque<std::wstring>& DebugOutput() {
  static std::deque<std::wstring> output;
  return output;
}
}  // namespace

void OutputDebugString(LPCWSTR text) {
  std::lock_guard<std::mutex> lock(DebugMutex());
  auto& output = DebugOutput();
  output.emplace_back(text ? text : L"");
  if (output.size() > kDebugOutputKept) output.pop_front();
}

void Sleep(DWORD milliseconds) {
  if (kx::clock::IsVirtual()) {
    kx::clock::Advance(kx::ms(milliseconds));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

namespace afx::testing {
std::vector<std::wstring> TakeDebugOutput() {
  std::lock_guard<std::mutex> lock(DebugMutex());
  std::vector<std::wstring> taken(DebugOutput().begin(), DebugOutput().end());
  DebugOutput().clear();
  return taken;
}
}  // namespace afx::testing
