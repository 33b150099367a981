// Sets environment variables for one test and puts back what was there
// before when it goes.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace brevol_testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
  }

  // Absent (nullopt) unsets the variable.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* before = std::getenv(name);
      saved_[name] = before ? std::optional<std::string>{before} : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brevol_testing
