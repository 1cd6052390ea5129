#pragma once
// Top-level windows by title: how a second start finds the running instance
// and how the station sees whether another program's window is open.
#include <cstdint>
#include <memory>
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
};

// X11 through libxcb (loaded when first needed, so the library carries no
// link dependency on it). With no display it finds nothing.
class TKvX11WindowFinder : public TKvWindowFinder {
 public:
  explicit TKvX11WindowFinder(std::string Display = std::string());  // "" = $DISPLAY
  std::vector<TKvWindowInfo> TopLevelWindows() override;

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
