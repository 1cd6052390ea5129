#pragma once
// Remote Desktop peers for the end-to-end tests, both real programs:
//   TKvXrdpPeer      xrdp as root on 127.0.0.1 (own config, a TLS certificate
//                    made at start, its log in its folder); a client that
//                    connects gets xrdp's own login window
//   TKvXfreerdpPeer  xfreerdp (FreeRDP's X client) started on a connection
//                    file, on an X display such as TKvXvfbPeer's
//   KvScreenshot     the root window of a display, saved as a PNG and read
//                    back as pixels
//
//   TKvXvfbPeer x;  x.Start();
//   TKvXrdpPeer rdp;  rdp.Start();
//   TKvXfreerdpPeer client;  client.Start(x.Display(), "ABC.rdp");
//   rdp.WaitForLoginScreen(30000);
//   TKvScreenshot shot = KvScreenshot(x.Display(), "login.png");
#include <cstdint>
#include <string>
#include <vector>

#include "tests/peers/KvPeerServer.h"

class TKvXrdpPeer : public TKvPeerServer {
 public:
  TKvXrdpPeer();
  // The title of the login window (set before Start).
  TKvXrdpPeer& SetTitle(const std::string& Title);
  void Start(int TimeoutMs = 15000);

  // The lines of the log that say a client connected ("... connection
  // received from 127.0.0.1 port N").
  std::vector<std::string> Connections() const;
  bool WaitForConnection(int TimeoutMs = 20000);
  // Until xrdp has drawn its login window for a client.
  bool WaitForLoginScreen(int TimeoutMs = 20000);
  std::string ConfigFile() const { return FDir.File("xrdp.ini"); }
  const std::string& Title() const { return FTitle; }

  // The login screen as this fixture sets it: colours (0xRRGGBB) and the
  // login window's size in pixels.
  static constexpr uint32_t BackgroundColour = 0x009cb5;  // behind the login window
  static constexpr uint32_t TitleBarColour = 0x2a5599;    // the login window's title bar
  static constexpr uint32_t WindowColour = 0xdedede;      // the login window itself
  static constexpr int WindowWidth = 350, WindowHeight = 430;

 private:
  std::string ConfigText() const;
  std::string FTitle = "Lumo";
};

class TKvXfreerdpPeer : public TKvPeerServer {
 public:
  TKvXfreerdpPeer();
  // Starts xfreerdp on RdpFile on Display ("/:N"), with its own home (its
  // certificate store) in this fixture's folder; Extra options follow the
  // file.
  void Start(const std::string& Display, const std::string& RdpFile, const std::vector<std::string>& Extra = {});
  // Waits until a window of the client is mapped; its X window id, or "".
  std::string WaitForWindow(int TimeoutMs = 20000);

 private:
  std::string FDisplay;
};

struct TKvScreenshot {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;  // Width * Height * 3 bytes, rows from the top
  // Pixels of exactly this colour (0xRRGGBB).
  size_t Count(uint32_t Colour) const;
  // The bounding box of the pixels of Colour: {left, top, right, bottom}
  // (inclusive), all -1 when there is none.
  std::vector<int> BoxOf(uint32_t Colour) const;
};

// Whether S shows xrdp's login screen as TKvXrdpPeer sets it: its
// background, its login window and the window's title bar. Counts, when
// given, receives what was counted.
bool KvShowsXrdpLoginScreen(const TKvScreenshot& S, std::string* Counts = nullptr);

// Saves the root window of Display as the PNG PngPath (ImageMagick's
// import) and reads its pixels back. Throws std::runtime_error on failure.
TKvScreenshot KvScreenshot(const std::string& Display, const std::string& PngPath);
