// A SecretStore in memory whose calls can be made to fail, and that counts
// its writes, for tests of the verifier rules.
#pragma once

#include <optional>
#include <string>

#include "offline_unlock/secret_store.h"

namespace brevol::testing {

struct MemoryStore final : pin::SecretStore {
  pin::Result<std::optional<std::string>> get() override {
    if (fail_get) return std::unexpected(pin::Error("get refused"));
    return text;
  }
  pin::Result<void> set(const std::string& value) override {
    if (fail_set || writes == writes_allowed) return std::unexpected(pin::Error("set refused"));
    ++writes;
    text = value;
    return {};
  }
  pin::Result<void> remove() override {
    if (fail_remove) return std::unexpected(pin::Error("remove refused"));
    text.reset();
    return {};
  }

  std::optional<std::string> text;
  int writes = 0;
  bool fail_get = false;
  bool fail_set = false;
  int writes_allowed = -1;  // the writes that succeed before the rest fail; -1: all
  bool fail_remove = false;
};

}  // namespace brevol::testing
