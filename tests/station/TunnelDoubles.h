#pragma once
// A record of what the tunnel showed on the windows and wrote to the log.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraTunnel.h"
#include "tests/station/TempDir.h"

class TRecordingTunnelView : public TVeltra_TunnelView {
 public:
  std::vector<std::string> StatusLines, ErrorLines;
  std::vector<int> TrayIcons;
  // The rows shown now, and every content a row was given, in order.
  std::map<const TKvSSHForwardedConnection*, TVeltra_ConnectionRow> Rows;
  std::vector<std::pair<const TKvSSHForwardedConnection*, TVeltra_ConnectionRow>> History;
  int Added = 0, Removed = 0;
  bool RefreshOfUnknownRow = false;

  void SetStatusLine(const std::string& Text) override { StatusLines.push_back(Text); }
  void SetErrorLine(const std::string& Text) override { ErrorLines.push_back(Text); }
  void SetTrayIcon(int Index) override { TrayIcons.push_back(Index); }
  void AddConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) override {
    ++Added;
    Rows[Conn] = Row;
    History.emplace_back(Conn, Row);
  }
  void RefreshConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) override {
    if (!Rows.count(Conn)) RefreshOfUnknownRow = true;
    Rows[Conn] = Row;
    History.emplace_back(Conn, Row);
  }
  void RemoveConnection(const TKvSSHForwardedConnection* Conn) override {
    ++Removed;
    Rows.erase(Conn);
  }
  std::string ErrorLine() const { return ErrorLines.empty() ? std::string() : ErrorLines.back(); }
};

struct TLogRow {
  std::string Text;
  bool IsError = false;
  bool operator==(const TLogRow&) const = default;
};

class TRecordingLog {
 public:
  std::vector<TLogRow> Rows;
  void Add(const std::string& Text, bool IsError) { Rows.push_back({Text, IsError}); }
  bool Has(const std::string& Text) const { return Index(Text) >= 0; }
  bool HasError(const std::string& Text) const {
    for (const auto& R : Rows)
      if (R.Text == Text && R.IsError) return true;
    return false;
  }
  bool HasPart(const std::string& Part) const {
    for (const auto& R : Rows)
      if (R.Text.find(Part) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string& Text) const {
    size_t N = 0;
    for (const auto& R : Rows) N += R.Text == Text;
    return N;
  }
  int Index(const std::string& Text, int From = 0) const {
    for (int I = From; I < static_cast<int>(Rows.size()); ++I)
      if (Rows[I].Text == Text) return I;
    return -1;
  }
  std::string Text() const {
    std::string T;
    for (const auto& R : Rows) T += (R.IsError ? "[E] " : "") + R.Text + "\n";
    return T;
  }
};

// What a tunnel has around it in a test: a program folder, the settings, a
// recording shell, the windows and the log; the test's thread is the
// user-interface thread of the dispatcher.
struct TTunnelBench {
  TTempDir Dir;
  TKvProgramFolder Folder{KvLocalFileSystem(), Dir / "Veltra.exe"};
  TVeltra_Settings Settings;
  TKvRecordingShell Shell;
  TRecordingTunnelView View;
  TRecordingLog Log;
  TKvManualDispatcher Ui;
  std::unique_ptr<TVeltra_Tunnel> T;

  // A new tunnel with the host keys of the folder.
  void MakeTunnel() {
    T = std::make_unique<TVeltra_Tunnel>(TVeltra_TunnelServices{
        Folder, Settings, Shell, View, [this](const std::string& Text, bool E) { Log.Add(Text, E); }, &Ui});
    T->LoadHostKeys();
  }
  void SetSlot(int N, const std::string& W, const std::string& O, const std::string& P) {
    Settings.SetText(VeltraSlotField('w', N), W);
    Settings.SetText(VeltraSlotField('o', N), O);
    Settings.SetText(VeltraSlotField('p', N), P);
  }
};
