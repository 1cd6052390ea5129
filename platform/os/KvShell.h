#pragma once
// The shell's verbs: "open" a document or a program, and "runas" (start a
// program with administrator rights). Arguments always travel as an argument
// vector; nothing is ever handed to a command interpreter.
#include <string>
#include <vector>

enum class TKvShowMode { Normal, Hidden };

class TKvShell {
 public:
  virtual ~TKvShell() = default;
  // An executable file is started with Args; any other file is opened with
  // the desktop's handler for it (xdg-open). False when nothing could be
  // started (the caller decides whether that is reported).
  virtual bool ShellOpen(const std::string& File, const std::vector<std::string>& Args,
                         TKvShowMode Show = TKvShowMode::Normal) = 0;
  // Starts File with administrator rights and Windows-style Parameters
  // (split into arguments). Does not wait.
  virtual bool RunAs(const std::string& File, const std::string& Parameters) = 0;
};

// Linux: xdg-open for documents; for "runas" the program runs directly when
// this process is already root, else through pkexec.
class TKvLocalShell : public TKvShell {
 public:
  bool ShellOpen(const std::string& File, const std::vector<std::string>& Args,
                 TKvShowMode Show = TKvShowMode::Normal) override;
  bool RunAs(const std::string& File, const std::string& Parameters) override;

  // The argument vector each verb would run (exposed for tests).
  static std::vector<std::string> OpenCommand(const std::string& File, const std::vector<std::string>& Args);
  static std::vector<std::string> RunAsCommand(const std::string& File, const std::string& Parameters,
                                               bool IsRoot);
};

TKvShell& KvLocalShell();
