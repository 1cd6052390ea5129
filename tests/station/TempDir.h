/*
 * Makes a unique folder under /tmp for one test and deletes it, with everything in it, when the
 * object goes; every other call joins a name onto the stored path, which ends in a slash.
 */
#pragma once
// A fresh folder for one test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TTempDir {
 public:
  TTempDir() {
    char T[] = "/tmp/veltra-test-XXXXXX";
    FPath = ::mkdtemp(T);
    FPath += '/';
  }
  ~TTempDir() {
    std::error_code E;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(FPath, E);
  }
  // The folder with its trailing separator.
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + Name; }

  void Write(const std::string& Name, const std::string& Bytes) const {
    // The temporary stream is closed at the end of the statement.
    std::ofstream(FPath + Name, std::ios::binary) << Bytes;
  }
  std::string Read(const std::string& Name) const {
    std::ifstream F(FPath + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
  }
  bool Exists(const std::string& Name) const { return std::filesystem::exists(FPath + Name); }
  size_t Count() const {
    size_t N = 0;
    for (auto& E : std::filesystem::directory_iterator(FPath)) (void)E, ++N;
    return N;
  }

 private:
  std::string FPath;
};
