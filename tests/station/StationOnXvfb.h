#pragma once
// The station's windows (TStationWindows) on a real X server, Xvfb, for
// pictures taken with tools/kvscreenshot as a person would take them; they
// are kept in build/tests/screenshots/.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <iostream>

#include "platform/os/KvProcess.h"
#include "tests/station/StationWindows.h"
#include "tests/station/XvfbDisplay.h"

class TStationOnXvfb : public TStationWindows {
 protected:
  TTempDir XDir;
  std::unique_ptr<TXvfbDisplay> Xvfb;
  std::string Tool = std::string(KV_BINARY_DIR) + "/tools/kvscreenshot";
  std::string Out = std::string(KV_BINARY_DIR) + "/tests/screenshots";

  void SetUp() override {
    ASSERT_TRUE(KvFindExecutable("Xvfb")) << "Xvfb is not installed (scripts/deps.sh installs it)";
    Xvfb = std::make_unique<TXvfbDisplay>(XDir / "xvfb-output.log");
    ASSERT_FALSE(Xvfb->Display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", Xvfb->Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);  // before the application object exists
    TStationWindows::SetUp();
    ASSERT_TRUE(std::filesystem::exists(Tool)) << Tool;
    std::filesystem::create_directories(Out);
  }
  // A picture of the shown top-level window of that title, saved as
  // <Out>/<Name>.png and read back.
  QImage Picture(const std::string& Title, const std::string& Name) {
    const std::string File = Out + "/" + Name + ".png";
    std::filesystem::remove(File);
    TKvStartOptions O;
    O.DeadlineMs = 20000;
    O.CaptureOutput = true;
    const TKvProcessResult R = KvRunProgram({Tool, {"--display", Xvfb->Display(), "--window", Title, File}}, O);
    EXPECT_TRUE(R.Succeeded()) << R.Output << R.Error;
    std::cout << "screenshot: " << File << "\n";
    return QImage(QString::fromStdString(File));
  }
};
