#pragma once
// Top-level windows by title: how a second start finds the running instance
// and how the station sees whether another program's window is open.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TKvWindowInfo {
  uint32_t Id = 0;
  std::string Title;   // UTF-8
  bool Mapped = false; // shown on the screen
};

class TKvWindowFinder {
 public:
  virtual ~TKvWindowFinder() = default;
  virtual std::vector<TKvWindowInfo> TopLevelWindows() = 0;
  // A top-level window whose title is exactly Title, shown or not.
  bool FindTopLevelWindow(const std::string& Title);
  std::optional<TKvWindowInfo> TopLevelWindow(const std::string& Title);
  // Shows another program's window and brings it to the front; false when
  // the window system could not be asked.
  virtual bool ShowWindow(uint32_t Id) { return false; }
};

// X11 through libxcb (loaded when first needed, so the library carries no
// link dependency on it). With no display it finds nothing.
class TKvX11WindowFinder : public TKvWindowFinder {
 public:
  explicit TKvX11WindowFinder(std::string Display = std::string());  // "" = $DISPLAY
  std::vector<TKvWindowInfo> TopLevelWindows() override;
  // Maps it, raises it and asks the window manager to activate it.
  bool ShowWindow(uint32_t Id) override;

  // A window's title (_NET_WM_NAME, else WM_NAME); "" when it has none.
  std::string Title(uint32_t Window);
  // Sets both title properties of any window of the display.
  bool SetTitle(uint32_t Window, const std::string& Title);
  // The client leader that a window names (WM_CLIENT_LEADER), 0 when none:
  // the hidden group window that toolkits such as Qt create per program.
  uint32_t ClientLeader(uint32_t Window);

 private:
  std::string FDisplay;
};

// Finds nothing: where there is no window system.
class TKvNullWindowFinder : public TKvWindowFinder {
 public:
  std::vector<TKvWindowInfo> TopLevelWindows() override { return {}; }
};

// X11 when $DISPLAY is set, else the null finder.
std::unique_ptr<TKvWindowFinder> KvCreateWindowFinder();

// Flushes an xcb connection of this process (a toolkit's) and waits until
// the server has handled what it sent.
void KvXcbRoundTrip(void* Connection);
