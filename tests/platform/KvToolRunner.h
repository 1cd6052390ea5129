#pragma once
// Runs outside tools (ssh-keygen, puttygen, openssl) for the peer tests, in
// a temporary folder that goes away with the object.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/KvTypes.h"

class TKvToolDir {
 public:
  TKvToolDir() {
    char tmpl[] = "/tmp/kvtoolsXXXXXX";
    FPath = mkdtemp(tmpl);
  }
  ~TKvToolDir() { std::filesystem::remove_all(FPath); }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

  // Runs a shell command in the folder; returns its standard output and
  // fails the test when it exits non-zero.
  std::string Run(const std::string& Command) const {
    std::string cmd = "cd '" + FPath.string() + "' && " + Command + " 2>" + File("stderr.txt");
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
      ADD_FAILURE() << "cannot run " << Command;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ADD_FAILURE() << "failed (" << status << "): " << Command << "\n" << Read("stderr.txt");
    return out;
  }

  // Runs a shell command in the folder and returns its exit status (-1 when
  // it could not run); the output is dropped. For commands that must fail.
  int Status(const std::string& Command) const {
    std::string cmd = "cd '" + FPath.string() + "' && " + Command + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Read(const std::string& Name) const {
    std::ifstream f(File(Name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& Name, const std::string& Text) const {
    std::ofstream f(File(Name), std::ios::binary | std::ios::trunc);
    f << Text;
  }
  void Write(const std::string& Name, const ByteArray& Data) const { Write(Name, StringOf(Data)); }

 private:
  std::filesystem::path FPath;
};

// The first two blank-separated fields of an OpenSSH line (type and Base64).
inline std::string KeyFields(const std::string& Line) {
  size_t a = Line.find(' ');
  if (a == std::string::npos) return Line;
  size_t b = Line.find_first_of(" \r\n", a + 1);
  return Line.substr(0, b);
}
