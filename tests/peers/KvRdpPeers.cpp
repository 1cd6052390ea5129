/*
 * Runs the Remote Desktop pair for end-to-end tests and reads the screen back to check what they
 * drew. TKvXrdpPeer::Start makes a new certificate, then on each attempt picks a free port, writes
 * ConfigText for it and launches xrdp until its log shows it listening. TKvXfreerdpPeer runs the
 * client on an X display, and WaitForWindow asks xdotool for its window. KvScreenshot turns the
 * display's root window into raw RGB bytes, and KvShowsXrdpLoginScreen counts the colours that
 * ConfigText wrote into xrdp's login screen.
 */
#include "tests/peers/KvRdpPeers.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

namespace {

// Each attempt takes a new free port, so a port that was taken before xrdp could bind it costs one
// attempt, not the start.
constexpr int kStartAttempts = 5;

// Keeps the low 24 bits as six lowercase hex digits without a prefix: 0x009cb5 becomes "009cb5".
// Eight bytes hold the six digits and the terminator.
std::string HexColour(uint32_t C) {
  char B[8];
  std::snprintf(B, sizeof B, "%06x", C & 0xffffff);
  return B;
}

}  // namespace

// ---------------- xrdp ----------------

TKvXrdpPeer::TKvXrdpPeer() : TKvPeerServer("xrdp") {}

TKvXrdpPeer& TKvXrdpPeer::SetTitle(const std::string& Title) {
  FTitle = Title;
  return *this;
}

// Reads FPort, so Start must set the port before writing this text. The colours come from the
// class constants, which lets the screenshot checks look for exactly these values.
std::string TKvXrdpPeer::ConfigText() const {
  // TLS only, channels allowed (the client gives up on a server that joins
  // none of those it asks for), the session entry of the Xvnc back end.
  // xrdp's own log file (debug level) is the fixture's log: its console
  // output to a file is buffered until it ends.
  return "[Globals]\n"
         "ini_version=1\n"
         "fork=true\n"
         "port=tcp://127.0.0.1:" + std::to_string(FPort) + "\n"
         "use_vsock=false\n"
         "tcp_nodelay=true\n"
         "security_layer=tls\n"
         "crypt_level=high\n"
         "certificate=" + FDir.File("cert.pem") + "\n"
         "key_file=" + FDir.File("key.pem") + "\n"
         "ssl_protocols=TLSv1.2, TLSv1.3\n"
         "autorun=\n"
         "allow_channels=true\n"
         "allow_multimon=true\n"
         "bitmap_cache=true\n"
         "bitmap_compression=true\n"
         "bulk_compression=true\n"
         "max_bpp=32\n"
         "new_cursors=true\n"
         "use_fastpath=both\n"
         "blue=" + HexColour(TitleBarColour) + "\n"
         "ls_top_window_bg_color=" + HexColour(BackgroundColour) + "\n"
         "ls_bg_color=" + HexColour(WindowColour) + "\n"
         "ls_width=" + std::to_string(WindowWidth) + "\n"
         "ls_height=" + std::to_string(WindowHeight) + "\n"
         "ls_title=" + FTitle + "\n"
         "\n[Logging]\n"
         "LogFile=" + FLogFile + "\n"
         "LogLevel=DEBUG\n"
         "EnableSyslog=false\n"
         "EnableConsole=false\n"
         "\n[Channels]\n"
         "rdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\nrail=true\nxrdpvr=true\ntcutils=true\n"
         "\n[Xvnc]\n"
         "name=Xvnc\n"
         "lib=libvnc.so\n"
         "username=ask\n"
         "password=ask\n"
         "ip=127.0.0.1\n"
         "port=-1\n";
}

void TKvXrdpPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // A new key and certificate on every Start; -nodes leaves the key without a passphrase, so xrdp
  // can load it unattended.
  KvRunChecked({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", FDir.File("key.pem"),
                "-out", FDir.File("cert.pem"), "-days", "2", "-subj", "/CN=xrdp.tavoro.test"});
  // The config is written again on every attempt because the port is part of its text.
  for (int Attempt = 0; Attempt < kStartAttempts; ++Attempt) {
    FPort = KvFreePort();
    KvWriteFile(ConfigFile(), ConfigText(), 0600);
    // "listening to port" comes before a failed bind too; this line only after it.
    if (LaunchAndWait({"/usr/sbin/xrdp", "--nodaemon", "--config", ConfigFile()}, "xrdp_listen_pp done",
                      "trans_listen_address failed|xrdp_listen_get_port failed", TimeoutMs))
      return;
  }
  // Reached only when no attempt's launch reported the listening line.
  FailStart("no free port found");
}

// Each matching line of xrdp's log is one connection.
std::vector<std::string> TKvXrdpPeer::Connections() const { return GrepLog("connection received from"); }

bool TKvXrdpPeer::WaitForConnection(int TimeoutMs) { return WaitForLog("connection received from", TimeoutMs); }

bool TKvXrdpPeer::WaitForLoginScreen(int TimeoutMs) { return WaitForLog("draw login window", TimeoutMs); }

// ---------------- xfreerdp ----------------

TKvXfreerdpPeer::TKvXfreerdpPeer() : TKvPeerServer("xfreerdp") {}

void TKvXfreerdpPeer::Start(const std::string& Display, const std::string& RdpFile,
                            const std::vector<std::string>& Extra) {
  if (Running()) FailStart("already running");
  FDisplay = Display;
  std::vector<std::string> Argv = {"/usr/bin/xfreerdp", RdpFile};
  Argv.insert(Argv.end(), Extra.begin(), Extra.end());
  // HOME and XDG_CONFIG_HOME inside the fixture folder keep the client's stored files apart from
  // the user's and from other fixtures.
  FProcess.Start(Argv, FLogFile,
                 {"DISPLAY=" + Display, "HOME=" + FDir.Path(), "XDG_CONFIG_HOME=" + FDir.File("config")});
}

// A non-zero exit, from the time limit or from finding no window, gives "". Otherwise the first
// output line made only of digits is the id, e.g. "4194312\n" gives "4194312".
std::string TKvXfreerdpPeer::WaitForWindow(int TimeoutMs) {
  // xdotool waits for the window itself; its own time limit ends the wait.
  const TKvCommandResult R =
      KvRunCommand({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(FProcess.Pid())},
                   TimeoutMs, {"DISPLAY=" + FDisplay});
  if (R.ExitCode != 0) return std::string();
  std::smatch M;
  return std::regex_search(R.Output, M, std::regex("(^|\n)([0-9]+)\n")) ? M[2].str() : std::string();
}

// ---------------- screenshots ----------------

size_t TKvScreenshot::Count(uint32_t Colour) const {
  // Packs each byte triple into 0xRRGGBB before comparing: bytes 00 9c b5 give 0x009cb5. The loop
  // stops at the last whole triple.
  size_t N = 0;
  for (size_t I = 0; I + 2 < Rgb.size(); I += 3)
    N += (uint32_t(Rgb[I]) << 16 | uint32_t(Rgb[I + 1]) << 8 | Rgb[I + 2]) == Colour;
  return N;
}

std::vector<int> TKvScreenshot::BoxOf(uint32_t Colour) const {
  // Relies on Rgb holding Width * Height * 3 bytes, as KvScreenshot ensures. Rows are scanned top
  // to bottom, so top is the first matching row and bottom the last. Left and right are the
  // extremes over all rows.
  std::vector<int> Box = {-1, -1, -1, -1};
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) {
      const size_t I = (size_t(Y) * Width + X) * 3;
      if ((uint32_t(Rgb[I]) << 16 | uint32_t(Rgb[I + 1]) << 8 | Rgb[I + 2]) != Colour) continue;
      if (Box[0] < 0 || X < Box[0]) Box[0] = X;
      if (Box[1] < 0) Box[1] = Y;
      if (X > Box[2]) Box[2] = X;
      Box[3] = Y;
    }
  return Box;
}

// Counts is filled before the test, so a caller can report the numbers when the answer is false.
// All three counts must pass their limits.
bool KvShowsXrdpLoginScreen(const TKvScreenshot& S, std::string* Counts) {
  const size_t Background = S.Count(TKvXrdpPeer::BackgroundColour), Bar = S.Count(TKvXrdpPeer::TitleBarColour),
               Window = S.Count(TKvXrdpPeer::WindowColour);
  if (Counts)
    *Counts = "background " + std::to_string(Background) + ", title bar " + std::to_string(Bar) + ", window " +
              std::to_string(Window);
  return Background > 200000 && Bar > 2000 && Window > 50000;
}

TKvScreenshot KvScreenshot(const std::string& Display, const std::string& PngPath) {
  // The PNG stays at PngPath; only the PPM made from it is removed after reading.
  KvRunChecked({"/usr/bin/import", "-display", Display, "-window", "root", "png:" + PngPath});
  // Read back through a binary PPM beside it: "P6 W H 255" then the pixels.
  const std::string Ppm = PngPath + ".ppm";
  KvRunChecked({"/usr/bin/convert", PngPath, "-depth", "8", "ppm:" + Ppm});
  const std::string Bytes = KvReadFile(Ppm);
  std::remove(Ppm.c_str());
  TKvScreenshot S;
  int Max = 0, Used = 0;
  // %n stores how many bytes the header took: "P6 1024 768 255" gives Used 15, so the pixels start
  // at byte 16. Max must be 255, one byte per sample.
  if (std::sscanf(Bytes.c_str(), "P6 %d %d %d%n", &S.Width, &S.Height, &Max, &Used) != 3 || Max != 255 ||
      S.Width <= 0 || S.Height <= 0)
    throw std::runtime_error("screenshot: not a PPM of 8-bit samples: " + Ppm);
  // For 1024 by 768 that is 2359296 bytes. A shorter file throws rather than leaving a partial
  // image.
  const size_t Size = size_t(S.Width) * S.Height * 3;
  const size_t At = size_t(Used) + 1;  // one white-space byte after the header
  if (Bytes.size() < At + Size) throw std::runtime_error("screenshot: short PPM " + Ppm);
  S.Rgb.assign(Bytes.begin() + At, Bytes.begin() + At + Size);
  return S;
}
