// Saves a picture of an X display (the whole screen, or one top-level window
// by its exact title) as PNG: how to look at the station when it runs under
// Xvfb, where nothing appears on a screen.
//   kvscreenshot [--display :N] [--window TITLE] FILE.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/KvWindowFinder.h"

int main(int argc, char** argv) {
  std::string Display, Window, File;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    if (A == "--display" && I + 1 < argc) Display = argv[++I];
    else if (A == "--window" && I + 1 < argc) Window = argv[++I];
    else if (File.empty() && A.rfind("--", 0) != 0) File = A;
    else {
      std::fprintf(stderr, "usage: kvscreenshot [--display :N] [--window TITLE] FILE.png\n");
      return 2;
    }
  }
  if (File.empty()) {
    std::fprintf(stderr, "usage: kvscreenshot [--display :N] [--window TITLE] FILE.png\n");
    return 2;
  }
  if (!Display.empty()) ::setenv("DISPLAY", Display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int Argc = 1;
  QGuiApplication App(Argc, argv);
  QScreen* Screen = QGuiApplication::primaryScreen();
  if (!Screen) {
    std::fprintf(stderr, "kvscreenshot: no screen on display %s\n", std::getenv("DISPLAY"));
    return 1;
  }
  WId Id = 0;
  if (!Window.empty()) {
    TKvX11WindowFinder Finder;
    for (const auto& W : Finder.TopLevelWindows())
      if (W.Title == Window && W.Mapped) Id = W.Id;
    if (!Id) {
      std::fprintf(stderr, "kvscreenshot: no shown window titled \"%s\"\n", Window.c_str());
      return 1;
    }
  }
  const QPixmap Shot = Screen->grabWindow(Id);
  if (Shot.isNull() || !Shot.save(QString::fromStdString(File), "PNG")) {
    std::fprintf(stderr, "kvscreenshot: could not save %s\n", File.c_str());
    return 1;
  }
  std::printf("%s: %dx%d\n", File.c_str(), Shot.width(), Shot.height());
  return 0;
}
