// The one error of the PIN verifier library: a plain text a person reads,
// passed on unchanged as the command's rejection. It comes from the secret
// store, the random source, the key derivation, the JSON writer, or the
// library's own checks. It never holds a PIN or a derived key.
#pragma once

#include <expected>
#include <string>

namespace brevol::pin {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brevol::pin
