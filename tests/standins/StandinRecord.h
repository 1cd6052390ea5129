#pragma once
// What a stand-in program writes about itself, one line per fact, appended
// to its record file: $KV_STANDIN_RECORD, else "<Name>.record" beside the
// program file. Shared by the stand-ins (plain C++, no project library).
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class TStandinRecord {
 public:
  TStandinRecord(const std::string& Name, int Argc, char** Argv) {
    char Buf[PATH_MAX];
    const ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf - 1);
    Exe = N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string(Argv[0]);
    Folder = Exe.substr(0, Exe.rfind('/') + 1);
    const char* Env = std::getenv("KV_STANDIN_RECORD");
    Path = Env && *Env ? std::string(Env) : Folder + Name + ".record";
    Line("start " + std::to_string(::getpid()));
    Line("exe " + Exe);
    if (::getcwd(Buf, sizeof Buf)) Line("cwd " + std::string(Buf));
    for (int I = 1; I < Argc; ++I) Line("arg " + std::string(Argv[I]));
  }
  // One line; line breaks inside the text are written as "\n".
  void Line(const std::string& Text) const {
    std::string L;
    for (char C : Text) L += C == '\n' ? std::string("\\n") : C == '\r' ? std::string("\\r") : std::string(1, C);
    L += '\n';
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0) return;
    ssize_t Ignored = ::write(Fd, L.data(), L.size());
    (void)Ignored;
    ::close(Fd);
  }
  [[noreturn]] void End(int Code) const {
    Line("end " + std::to_string(Code));
    std::exit(Code);
  }

  std::string Exe, Folder, Path;
};
