// Stand-in for the scanning program Docara, for the station's tests: it
// records its arguments, working folder and job file ("Docara.ini" beside
// it), maps a top-level X window titled "Docara" (or, started hidden with
// KV_START_HIDDEN=1, creates it without mapping it) and keeps it until it is
// told to close:
//   - a file "Docara.close" appears beside it (consumed),
//   - the window manager asks (WM_DELETE_WINDOW) or the window is destroyed,
//   - SIGTERM, SIGINT or SIGHUP,
//   - KV_DOCARA_LIFETIME_MS milliseconds have passed (when set).
// Without a display it records "window none" and waits the same way.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>

#include "tests/standins/StandinRecord.h"

namespace {

const char* kTitle = "Docara";

xcb_atom_t Atom(xcb_connection_t* C, const char* Name) {
  xcb_intern_atom_reply_t* R =
      xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, static_cast<uint16_t>(std::strlen(Name)), Name), nullptr);
  const xcb_atom_t A = R ? R->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(R);
  return A;
}

struct TWindow {
  xcb_connection_t* C = nullptr;
  xcb_window_t W = 0;
  xcb_atom_t Delete = XCB_ATOM_NONE;
};

bool OpenWindow(TWindow& Win, bool Hidden) {
  const char* D = std::getenv("DISPLAY");
  if (!D || !*D) return false;
  Win.C = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(Win.C)) {
    xcb_disconnect(Win.C);
    Win.C = nullptr;
    return false;
  }
  xcb_screen_t* S = xcb_setup_roots_iterator(xcb_get_setup(Win.C)).data;
  Win.W = xcb_generate_id(Win.C);
  const uint32_t Values[] = {S->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(Win.C, XCB_COPY_FROM_PARENT, Win.W, S->root, 100, 100, 320, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, S->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, Values);
  const auto Len = static_cast<uint32_t>(std::strlen(kTitle));
  xcb_change_property(Win.C, XCB_PROP_MODE_REPLACE, Win.W, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, Len, kTitle);
  xcb_change_property(Win.C, XCB_PROP_MODE_REPLACE, Win.W, Atom(Win.C, "_NET_WM_NAME"), Atom(Win.C, "UTF8_STRING"), 8,
                      Len, kTitle);
  Win.Delete = Atom(Win.C, "WM_DELETE_WINDOW");
  const xcb_atom_t Protocols = Atom(Win.C, "WM_PROTOCOLS");
  xcb_change_property(Win.C, XCB_PROP_MODE_REPLACE, Win.W, Protocols, XCB_ATOM_ATOM, 32, 1, &Win.Delete);
  if (!Hidden) xcb_map_window(Win.C, Win.W);
  xcb_flush(Win.C);
  return true;
}

// The reason to close among the window's events, or "" to go on.
std::string WindowEvents(TWindow& Win) {
  while (xcb_generic_event_t* E = xcb_poll_for_event(Win.C)) {
    const uint8_t Type = E->response_type & 0x7f;
    std::string Why;
    if (Type == XCB_CLIENT_MESSAGE &&
        reinterpret_cast<xcb_client_message_event_t*>(E)->data.data32[0] == Win.Delete)
      Why = "wm-delete";
    if (Type == XCB_DESTROY_NOTIFY) {
      Why = "destroyed";
      Win.W = 0;
    }
    std::free(E);
    if (!Why.empty()) return Why;
  }
  return xcb_connection_has_error(Win.C) ? "display-lost" : "";
}

}  // namespace

int main(int Argc, char** Argv) {
  TStandinRecord Rec("Docara", Argc, Argv);
  {
    std::ifstream Job(Rec.Folder + "Docara.ini", std::ios::binary);
    if (!Job) Rec.Line("job-missing");
    for (std::string L; std::getline(Job, L);) {
      if (!L.empty() && L.back() == '\r') L.pop_back();
      Rec.Line("job " + L);
    }
  }

  sigset_t Signals;
  sigemptyset(&Signals);
  for (int S : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Signals, S);
  sigprocmask(SIG_BLOCK, &Signals, nullptr);
  const int SigFd = signalfd(-1, &Signals, SFD_CLOEXEC);
  const int Watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(Watch, Rec.Folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const std::string CloseFile = Rec.Folder + "Docara.close";
  int Timer = -1;
  if (const char* Ms = std::getenv("KV_DOCARA_LIFETIME_MS")) {
    Timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const long V = std::atol(Ms);
    itimerspec T{};
    T.it_value.tv_sec = V / 1000;
    T.it_value.tv_nsec = (V % 1000) * 1000000 + 1;
    timerfd_settime(Timer, 0, &T, nullptr);
  }

  const char* HiddenHint = std::getenv("KV_START_HIDDEN");
  const bool Hidden = HiddenHint && std::strcmp(HiddenHint, "1") == 0;
  Rec.Line(Hidden ? "show hidden" : "show normal");
  TWindow Win;
  if (OpenWindow(Win, Hidden)) Rec.Line("window " + std::to_string(Win.W));
  else Rec.Line("window none");

  std::string Why;
  while (Why.empty()) {
    // Events xcb has already queued while it waited for replies.
    if (Win.C && !(Why = WindowEvents(Win)).empty()) break;
    if (::access(CloseFile.c_str(), F_OK) == 0) {
      ::unlink(CloseFile.c_str());
      Why = "close-file";
      break;
    }
    pollfd P[4] = {{SigFd, POLLIN, 0}, {Watch, POLLIN, 0}, {Timer, POLLIN, 0},
                   {Win.C ? xcb_get_file_descriptor(Win.C) : -1, POLLIN, 0}};
    if (::poll(P, 4, -1) < 0) continue;
    if (P[0].revents) {
      signalfd_siginfo Info;
      Why = ::read(SigFd, &Info, sizeof Info) == sizeof Info ? "signal " + std::to_string(Info.ssi_signo) : "signal";
    } else if (P[2].revents) {
      Why = "lifetime";
    } else if (P[3].revents) {
      Why = WindowEvents(Win);
    }
    if (P[1].revents) {
      char Buf[4096];
      while (::read(Watch, Buf, sizeof Buf) > 0) {
      }
    }
  }
  if (Win.C) {
    if (Win.W) xcb_destroy_window(Win.C, Win.W);
    xcb_flush(Win.C);
    xcb_disconnect(Win.C);
  }
  Rec.Line("closed " + Why);
  Rec.End(0);
}
