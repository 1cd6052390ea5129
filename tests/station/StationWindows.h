#pragma once
// The station's three windows for one test, on Qt's offscreen platform,
// with the platform doubles: a program folder in a fresh temporary folder, a
// fixed clock, a shell that records what it is asked (or another one the
// test gives), scripted message boxes and SANE's own test backend as the
// scanners (two devices).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/KvOsDoubles.h"
#include "platform/sync/KvEvent.h"
#include "platform/ui/KvDialogs.h"
#include "station/VeltraApp.h"
#include "station/Veltra_Config.h"
#include "station/veltra_log.h"
#include "station/veltra_main.h"
#include "station/core/VeltraWorker.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/station/EventLoop.h"
#include "tests/station/OffscreenApp.h"
#include "tests/station/TempDir.h"

// SANE's configuration folder of the test program: the library finds its
// folder once per process, so every test of the program shares this one.
inline TTempDir& SaneTestConfig() {
  static TTempDir Dir;
  return Dir;
}

class TStationWindows : public ::testing::Test {
 protected:
  TTempDir Dir;
  TKvFaultyFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  TKvFixedClock Clock{TKvDateTime{2024, 5, 17, 8, 30, 5, 123, 5}};
  TKvRecordingShell Shell;
  TKvShell* UseShell = &Shell;  // the shell the windows get
  TKvScriptedDialogs Dialogs;
  TKvFakeWindowFinder Finder;
  TKvWindowFinder* UseFinder = &Finder;  // the window lookup the windows get
  std::vector<std::string> Args;
  std::unique_ptr<TVeltra_Services> Services;
  std::unique_ptr<TVeltra_Application> Station;
  TTempDir& SaneDir = SaneTestConfig();
  TKvScopedEnv Env;
  // Saves send the workstation report only where a test asks for it: the
  // others talk to no update host.
  bool SendReports = false;

  void SetUp() override {
    KvOffscreenApp();
    KvSetDialogs(&Dialogs);
    // The scanner library's own test backend, never the machine's slow discovery.
    SaneDir.Write("dll.conf", "test\n");
    SaneDir.Write("test.conf", "number_of_devices 2\n");
    Env.Set("SANE_CONFIG_DIR", SaneDir.Path());
  }
  void TearDown() override {
    Station.reset();
    KvSetDialogs(nullptr);
  }
  // The windows, before the message loop's first step.
  void Create() {
    Services = std::make_unique<TVeltra_Services>(
        TVeltra_Services{Folder, Clock, *UseShell, Dialogs, *UseFinder, [] { return std::string("marie"); }, Args});
    Station = std::make_unique<TVeltra_Application>(*Services);
    if (!SendReports) Config().OnAfterSave = nullptr;
  }
  void Start() {
    Create();
    Station->ShowMainForm();
    QCoreApplication::processEvents();
  }
  TVeltra_MainForm& Main() { return Station->Main(); }
  // The station's background work done and landed, the event loop running meanwhile.
  bool BackgroundDone(int LimitMs = 30000) {
    return ProcessUntil([this] { return Main().Worker().Idle(); }, LimitMs);
  }
  // For the file system's hooks: a share under Prefix that answers only once
  // Answer is set, two seconds at most.
  static std::function<void(const std::string&)> HangsUntil(TKvEvent& Answer, const std::string& Prefix) {
    return [&Answer, Prefix](const std::string& Path) {
      if (Path.rfind(Prefix, 0) == 0) Answer.WaitFor(2000);
    };
  }
  TVeltra_ConfigForm& Config() { return Station->Config(); }
  TVeltra_logForm& Log() { return Station->Log(); }
  TVeltra_Settings& Settings() { return Station->Settings(); }
  template <class T = QWidget>
  T* Find(QWidget& W, const char* Name) {
    return W.findChild<T*>(QString::fromLatin1(Name));
  }
  static std::string Text(const QLineEdit* E) { return E->text().toStdString(); }
  // A settings file of three accounts (passwords "abc"), and Extra lines.
  void WriteNormalSettings(const std::string& Extra = std::string()) {
    Dir.Write("Veltra.ini",
              "UrlServer=ssh.tavoro.example\r\nUrlMaj=maj.tavoro.example\r\nUrlPort=2222\r\n"
              "Compte_Windows_1=D\xE9" "faut\r\nCompte_Tavoro_1=DEF\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n"
              "Compte_Windows_2=marie\r\nCompte_Tavoro_2=M1\r\nPassword_Tavoro_2=\xC2\xC4\xC6\r\n"
              "Compte_Windows_3=paul\r\nCompte_Tavoro_3=P1\r\nPassword_Tavoro_3=\xC2\xC4\xC6\r\n" +
                  Extra);
  }
  // The texts of the activity log, oldest first.
  std::vector<std::string> LogTexts() {
    std::vector<std::string> Out;
    for (const auto& E : Main().ActivityLog().Entries()) Out.push_back(E.Event);
    return Out;
  }
  // The activity log, one entry a line, for a failure's message.
  std::string LogText() {
    std::string T;
    for (const auto& E : Main().ActivityLog().Entries()) T += E.Caption + " " + E.Event + "\n";
    return T;
  }
  bool Logged(const std::string& Text, bool IsError) {
    for (const auto& E : Main().ActivityLog().Entries())
      if (E.Event == Text && (E.Image == 1) == IsError) return true;
    return false;
  }
};
