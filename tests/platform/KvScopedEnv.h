#pragma once
// Environment variables set for one test and restored afterwards.
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

class TKvScopedEnv {
 public:
  TKvScopedEnv() = default;
  TKvScopedEnv(const TKvScopedEnv&) = delete;
  TKvScopedEnv& operator=(const TKvScopedEnv&) = delete;
  ~TKvScopedEnv() {
    for (const auto& [Name, Old] : FSaved) {
      if (Old) ::setenv(Name.c_str(), Old->c_str(), 1);
      else ::unsetenv(Name.c_str());
    }
  }
  // Value none: the variable is removed.
  void Set(const std::string& Name, const std::optional<std::string>& Value) {
    if (!FSaved.count(Name)) {
      const char* Old = ::getenv(Name.c_str());
      FSaved[Name] = Old ? std::optional<std::string>(Old) : std::nullopt;
    }
    if (Value) ::setenv(Name.c_str(), Value->c_str(), 1);
    else ::unsetenv(Name.c_str());
  }
  // The fake systemctl of the tests first on the PATH.
  void PutFakeSystemctlFirst() {
    const char* Path = ::getenv("PATH");
    Set("PATH", std::string(KV_SOURCE_DIR) + "/tests/fakes/bin:" + (Path ? Path : "/usr/bin:/bin"));
  }

 private:
  std::map<std::string, std::optional<std::string>> FSaved;
};
