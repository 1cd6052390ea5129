/*
 * Finds and changes X11 top-level windows through libxcb. Xcb() opens the library with dlopen on
 * first use and keeps the resolved entry points in a function-local static. Each public method of
 * TKvX11WindowFinder opens its own TXcbSession on FDisplay and interns the atoms it needs. It then
 * issues requests through the helpers, each of which waits for its reply and frees it. Windows
 * come from the root's _NET_CLIENT_LIST and from the root's children and grandchildren, counted
 * once per id, and titles come from _NET_WM_NAME, then WM_NAME. Writing methods end with a round
 * trip, so the server has handled their requests before the session disconnects.
 */
#include "platform/os/KvWindowFinder.h"

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/os/KvWin1252.h"

bool TKvWindowFinder::FindTopLevelWindow(const std::string& Title) { return TopLevelWindow(Title).has_value(); }

// Takes a fresh listing on every call and returns the first entry whose UTF-8 title equals Title
// byte for byte.
std::optional<TKvWindowInfo> TKvWindowFinder::TopLevelWindow(const std::string& Title) {
  for (const auto& W : TopLevelWindows())
    if (W.Title == Title) return W;
  return std::nullopt;
}

namespace {

// The few libxcb entry points used, resolved once.
struct TXcbApi {
  // True only when the library opened and every symbol resolved. Otherwise TXcbSession never
  // connects, and every finder method returns its empty or false result.
  bool Loaded = false;
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_connection_has_error) has_error = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
  decltype(&xcb_get_setup) get_setup = nullptr;
  decltype(&xcb_setup_roots_iterator) roots_iterator = nullptr;
  decltype(&xcb_screen_next) screen_next = nullptr;
  decltype(&xcb_query_tree) query_tree = nullptr;
  decltype(&xcb_query_tree_reply) query_tree_reply = nullptr;
  decltype(&xcb_query_tree_children) query_tree_children = nullptr;
  decltype(&xcb_query_tree_children_length) query_tree_children_length = nullptr;
  decltype(&xcb_intern_atom) intern_atom = nullptr;
  decltype(&xcb_intern_atom_reply) intern_atom_reply = nullptr;
  decltype(&xcb_get_property) get_property = nullptr;
  decltype(&xcb_get_property_reply) get_property_reply = nullptr;
  decltype(&xcb_get_property_value) get_property_value = nullptr;
  decltype(&xcb_get_property_value_length) get_property_value_length = nullptr;
  decltype(&xcb_get_window_attributes) get_window_attributes = nullptr;
  decltype(&xcb_get_window_attributes_reply) get_window_attributes_reply = nullptr;
  decltype(&xcb_change_property) change_property = nullptr;
  decltype(&xcb_get_input_focus) get_input_focus = nullptr;
  decltype(&xcb_get_input_focus_reply) get_input_focus_reply = nullptr;
  decltype(&xcb_flush) flush = nullptr;
  decltype(&xcb_map_window) map_window = nullptr;
  decltype(&xcb_configure_window) configure_window = nullptr;
  decltype(&xcb_send_event) send_event = nullptr;
};

const TXcbApi& Xcb() {
  // The lambda runs once, on the first call, as local-static initialization. A failed dlopen or
  // dlsym is not retried, and H is never closed, so the pointers stay valid.
  static TXcbApi Api = [] {
    TXcbApi A;
    void* H = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!H) return A;
    bool Ok = true;
    auto Get = [&](auto& Fn, const char* Name) {
      // Casts dlsym's void* to the exact pointer type of the field, so each call keeps the
      // signature named in its decltype.
      Fn = reinterpret_cast<std::remove_reference_t<decltype(Fn)>>(::dlsym(H, Name));
      Ok = Ok && Fn;
    };
    Get(A.connect, "xcb_connect");
    Get(A.has_error, "xcb_connection_has_error");
    Get(A.disconnect, "xcb_disconnect");
    Get(A.get_setup, "xcb_get_setup");
    Get(A.roots_iterator, "xcb_setup_roots_iterator");
    Get(A.screen_next, "xcb_screen_next");
    Get(A.query_tree, "xcb_query_tree");
    Get(A.query_tree_reply, "xcb_query_tree_reply");
    Get(A.query_tree_children, "xcb_query_tree_children");
    Get(A.query_tree_children_length, "xcb_query_tree_children_length");
    Get(A.intern_atom, "xcb_intern_atom");
    Get(A.intern_atom_reply, "xcb_intern_atom_reply");
    Get(A.get_property, "xcb_get_property");
    Get(A.get_property_reply, "xcb_get_property_reply");
    Get(A.get_property_value, "xcb_get_property_value");
    Get(A.get_property_value_length, "xcb_get_property_value_length");
    Get(A.get_window_attributes, "xcb_get_window_attributes");
    Get(A.get_window_attributes_reply, "xcb_get_window_attributes_reply");
    Get(A.change_property, "xcb_change_property");
    Get(A.get_input_focus, "xcb_get_input_focus");
    Get(A.get_input_focus_reply, "xcb_get_input_focus_reply");
    Get(A.flush, "xcb_flush");
    Get(A.map_window, "xcb_map_window");
    Get(A.configure_window, "xcb_configure_window");
    Get(A.send_event, "xcb_send_event");
    A.Loaded = Ok;
    return A;
  }();
  return Api;
}

xcb_atom_t Atom(xcb_connection_t* C, const char* Name) {
  const auto& X = Xcb();
  xcb_intern_atom_reply_t* R =
      X.intern_atom_reply(C, X.intern_atom(C, 1, static_cast<uint16_t>(std::strlen(Name)), Name), nullptr);
  if (!R) return XCB_ATOM_NONE;
  const xcb_atom_t A = R->atom;
  std::free(R);
  return A;
}

// A property's bytes (bounded: titles and client lists are small).
bool Property(xcb_connection_t* C, xcb_window_t W, xcb_atom_t Prop, xcb_atom_t Type, std::string& Out,
              xcb_atom_t* GotType = nullptr) {
  const auto& X = Xcb();
  if (Prop == XCB_ATOM_NONE) return false;
  // Asks for at most 16384 32-bit units from offset 0, without deleting the property. A property
  // of a type other than Type comes back with its real type and no bytes, so the call succeeds
  // with Out empty.
  xcb_get_property_reply_t* R = X.get_property_reply(C, X.get_property(C, 0, W, Prop, Type, 0, 16384), nullptr);
  if (!R) return false;
  const int Len = X.get_property_value_length(R);
  // R->type is XCB_ATOM_NONE when the window lacks the property; that is a failure, and Out keeps
  // its old contents.
  const bool Ok = R->type != XCB_ATOM_NONE && Len >= 0;
  if (Ok) Out.assign(static_cast<const char*>(X.get_property_value(R)), static_cast<size_t>(Len));
  // GotType is written even when the property is missing, then as XCB_ATOM_NONE.
  if (GotType) *GotType = R->type;
  std::free(R);
  return Ok;
}

struct TAtoms {
  xcb_atom_t NetWmName, Utf8String, NetClientList;
};

std::string TitleOf(xcb_connection_t* C, xcb_window_t W, const TAtoms& A) {
  std::string S;
  // _NET_WM_NAME wins only when it exists as UTF8_STRING and is non-empty. Otherwise WM_NAME of
  // any type is read, reusing S.
  if (Property(C, W, A.NetWmName, A.Utf8String, S) && !S.empty()) return S;
  xcb_atom_t Type = XCB_ATOM_NONE;
  if (Property(C, W, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, S, &Type)) {
    // A WM_NAME stored as UTF8_STRING is already UTF-8. Any other type is taken byte by byte as
    // Latin-1; for example, the byte 0xE9 becomes U+00E9, written as 0xC3 0xA9.
    if (Type == A.Utf8String) return S;
    // STRING is Latin-1; its code points are those of the same bytes.
    std::u32string Cp;
    for (unsigned char B : S) Cp += char32_t(B);
    return KvCodePointsToUtf8(Cp);
  }
  return std::string();
}

bool IsMapped(xcb_connection_t* C, xcb_window_t W) {
  const auto& X = Xcb();
  xcb_get_window_attributes_reply_t* R = X.get_window_attributes_reply(C, X.get_window_attributes(C, W), nullptr);
  if (!R) return false;
  // Only the viewable state counts, so a mapped window whose ancestor is unmapped reports false,
  // as does a failed request.
  const bool M = R->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(R);
  return M;
}

std::vector<xcb_window_t> Children(xcb_connection_t* C, xcb_window_t W) {
  const auto& X = Xcb();
  std::vector<xcb_window_t> Out;
  xcb_query_tree_reply_t* R = X.query_tree_reply(C, X.query_tree(C, W), nullptr);
  if (!R) return Out;
  const xcb_window_t* Ch = X.query_tree_children(R);
  // The ids are copied before the reply is freed, because Ch points into it.
  Out.assign(Ch, Ch + X.query_tree_children_length(R));
  std::free(R);
  return Out;
}

void RoundTrip(xcb_connection_t* C) {
  const auto& X = Xcb();
  X.flush(C);
  // The reply to GetInputFocus arrives only after the server has processed every earlier request.
  // The reply itself is discarded.
  std::free(X.get_input_focus_reply(C, X.get_input_focus(C), nullptr));
}

// One connection for one question; ends with the server's answer to all requests sent.
class TXcbSession {
 public:
  // An empty Display passes null to xcb_connect, which then uses $DISPLAY.
  explicit TXcbSession(const std::string& Display) {
    const auto& X = Xcb();
    if (!X.Loaded) return;
    FC = X.connect(Display.empty() ? nullptr : Display.c_str(), nullptr);
    // xcb_connect returns a connection in an error state rather than null, and that connection
    // still has to be disconnected.
    if (FC && X.has_error(FC)) {
      X.disconnect(FC);
      FC = nullptr;
    }
  }
  ~TXcbSession() {
    if (FC) Xcb().disconnect(FC);
  }
  // Null when libxcb did not load or the connection failed. Every method of the finder checks it
  // before issuing requests.
  xcb_connection_t* Get() const { return FC; }
  // A round trip: the server has handled everything sent before.
  void Sync() { RoundTrip(FC); }

 private:
  xcb_connection_t* FC = nullptr;
};

}  // namespace

TKvX11WindowFinder::TKvX11WindowFinder(std::string Display) : FDisplay(std::move(Display)) {}

uint32_t TKvX11WindowFinder::ClientLeader(uint32_t Window) {
  TXcbSession S(FDisplay);
  if (!S.Get()) return 0;
  std::string V;
  // Fewer than four bytes means there is no window id. The leader is the first 32-bit value, as
  // xcb hands it over in host order.
  if (!Property(S.Get(), Window, Atom(S.Get(), "WM_CLIENT_LEADER"), XCB_ATOM_WINDOW, V) || V.size() < 4) return 0;
  uint32_t Leader;
  std::memcpy(&Leader, V.data(), 4);
  return Leader;
}

std::string TKvX11WindowFinder::Title(uint32_t Window) {
  TXcbSession S(FDisplay);
  if (!S.Get()) return std::string();
  const TAtoms A{Atom(S.Get(), "_NET_WM_NAME"), Atom(S.Get(), "UTF8_STRING"), Atom(S.Get(), "_NET_CLIENT_LIST")};
  return TitleOf(S.Get(), Window, A);
}

bool TKvX11WindowFinder::SetTitle(uint32_t Window, const std::string& Title) {
  TXcbSession S(FDisplay);
  if (!S.Get()) return false;
  const auto& X = Xcb();
  xcb_connection_t* C = S.Get();
  const xcb_atom_t NetName = Atom(C, "_NET_WM_NAME"), Utf8 = Atom(C, "UTF8_STRING");
  // Format 8 with Title.size() elements stores the UTF-8 bytes unchanged.
  X.change_property(C, XCB_PROP_MODE_REPLACE, Window, NetName, Utf8, 8, static_cast<uint32_t>(Title.size()),
                    Title.data());
  // WM_NAME is Latin-1 text when the title fits it, else UTF-8 as well.
  std::string Latin;
  bool Fits = true;
  // Malformed UTF-8 decodes to U+FFFD, which is above 0xFF, so such a title goes to WM_NAME as its
  // raw bytes typed UTF8_STRING. For "é", the single code point 0xE9 fits, and WM_NAME gets the
  // one byte 0xE9 typed STRING.
  for (char32_t Cp : KvUtf8ToCodePoints(Title)) {
    if (Cp > 0xFF) Fits = false;
    Latin += static_cast<char>(Cp);
  }
  const std::string& Name = Fits ? Latin : Title;
  X.change_property(C, XCB_PROP_MODE_REPLACE, Window, XCB_ATOM_WM_NAME, Fits ? static_cast<xcb_atom_t>(XCB_ATOM_STRING) : Utf8, 8,
                    static_cast<uint32_t>(Name.size()), Name.data());
  // Without this, the session could disconnect before the server handled the changes. The
  // requests' errors are not collected, so true means sent, not applied.
  S.Sync();
  return true;
}

bool TKvX11WindowFinder::ShowWindow(uint32_t Window) {
  TXcbSession S(FDisplay);
  xcb_connection_t* C = S.Get();
  if (!C) return false;
  const auto& X = Xcb();
  // Mapping and the stacking request come first, so they take effect without a window manager; the
  // activation message below is for one that is running.
  X.map_window(C, Window);
  const uint32_t Above[] = {XCB_STACK_MODE_ABOVE};
  X.configure_window(C, Window, XCB_CONFIG_WINDOW_STACK_MODE, Above);
  // A window manager moves focus and stacking on _NET_ACTIVE_WINDOW (source 2: a pager's request).
  const xcb_atom_t Active = Atom(C, "_NET_ACTIVE_WINDOW");
  // Sends one message to each screen's root, and none when the server does not know the atom. The
  // substructure masks are what route the message to a window manager listening on the root.
  for (auto It = X.roots_iterator(X.get_setup(C)); Active != XCB_ATOM_NONE && It.rem; X.screen_next(&It)) {
    xcb_client_message_event_t E{};
    E.response_type = XCB_CLIENT_MESSAGE;
    E.format = 32;
    E.window = Window;
    E.type = Active;
    E.data.data32[0] = 2;
    E.data.data32[1] = XCB_CURRENT_TIME;
    X.send_event(C, 0, It.data->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&E));
  }
  S.Sync();
  return true;
}

std::vector<TKvWindowInfo> TKvX11WindowFinder::TopLevelWindows() {
  std::vector<TKvWindowInfo> Out;
  TXcbSession S(FDisplay);
  xcb_connection_t* C = S.Get();
  if (!C) return Out;
  const auto& X = Xcb();
  const TAtoms A{Atom(C, "_NET_WM_NAME"), Atom(C, "UTF8_STRING"), Atom(C, "_NET_CLIENT_LIST")};
  // Ids already handled, so a client listed in _NET_CLIENT_LIST and met again under its frame is
  // added once, at its first position.
  std::set<xcb_window_t> Seen;
  // Returns true only when W is new and has a title. Shown is the window whose map state is
  // reported for W, which is the frame for a reparented client.
  auto Add = [&](xcb_window_t W, xcb_window_t Shown) {
    if (!Seen.insert(W).second) return false;
    std::string T = TitleOf(C, W, A);
    if (T.empty()) return false;
    Out.push_back(TKvWindowInfo{W, T, IsMapped(C, Shown)});
    return true;
  };
  for (auto It = X.roots_iterator(X.get_setup(C)); It.rem; X.screen_next(&It)) {
    const xcb_window_t Root = It.data->root;
    // Windows a window manager lists as its clients.
    std::string List;
    if (Property(C, Root, A.NetClientList, XCB_ATOM_WINDOW, List)) {
      // Each entry is one 32-bit window id; a trailing partial entry is ignored.
      for (size_t I = 0; I + 4 <= List.size(); I += 4) {
        xcb_window_t W;
        std::memcpy(&W, List.data() + I, 4);
        Add(W, W);
      }
    }
    // Children of the root; a reparenting manager's frame holds the client
    // one level down.
    for (xcb_window_t W : Children(C, Root)) {
      // When W was already seen or has no title, its children are tried one level down, with W's
      // map state standing for theirs.
      if (Add(W, W)) continue;
      for (xcb_window_t Inner : Children(C, W)) Add(Inner, W);
    }
  }
  return Out;
}

std::unique_ptr<TKvWindowFinder> KvCreateWindowFinder() {
  const char* D = std::getenv("DISPLAY");
  // Only a non-empty $DISPLAY selects X11. The finder gets an empty display name, so each session
  // resolves $DISPLAY again when it connects.
  if (D && *D) return std::make_unique<TKvX11WindowFinder>();
  return std::make_unique<TKvNullWindowFinder>();
}

void KvXcbRoundTrip(void* Connection) {
  // Does nothing for a null connection or when libxcb did not load. The caller keeps the
  // connection; it is not closed here.
  if (Connection && Xcb().Loaded) RoundTrip(static_cast<xcb_connection_t*>(Connection));
}
