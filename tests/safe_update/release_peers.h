// Real peers for the updater tests, each made at test time in a temporary
// folder: a minisign key pair (Debian's minisign), a TLS certificate for
// 127.0.0.1 (openssl), and a small HTTPS release server of our own
// (fixtures/release_server.py) that serves a folder and a few misbehaving
// routes. Every wait has a bound.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "offline_unlock/base64.h"
#include "process.h"
#include "testing/temp_dir.h"

namespace brevol::safe_update::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

enum class SignatureForm { prehashed, legacy };

// A key pair without a password, as a build's release key.
class MinisignKey {
 public:
  explicit MinisignKey(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const auto made = run({"minisign", "-G", "-W", "-p", public_file().string(), "-s", secret_file().string()});
    EXPECT_EQ(made.status, 0) << made.out;
  }

  // Base64 of the public-key file: the form the build's setting takes.
  std::string pubkey() const {
    const std::string file = brevol_testing::read_file(public_file());
    return pin::base64_encode({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  }

  // The signature file's text for `file`.
  std::string sign(const std::filesystem::path& file, SignatureForm form = SignatureForm::prehashed,
                   const std::string& trusted_comment = "timestamp:1 file:brevol.tar.gz") const {
    const auto signature = folder_ / (file.filename().string() + ".minisig");
    std::vector<std::string> argv{"minisign", "-S", "-s", secret_file().string(), "-m", file.string(),
                                  "-x", signature.string(), "-t", trusted_comment};
    if (form == SignatureForm::legacy) argv.push_back("-l");
    const auto signed_ = run(argv);
    EXPECT_EQ(signed_.status, 0) << signed_.out;
    return brevol_testing::read_file(signature);
  }

 private:
  std::filesystem::path public_file() const { return folder_ / "key.pub"; }
  std::filesystem::path secret_file() const { return folder_ / "key.sec"; }
  std::filesystem::path folder_;
};

// A self-signed certificate for 127.0.0.1, its key beside it.
struct TestCertificate {
  explicit TestCertificate(const std::filesystem::path& folder)
      : certificate(folder / "cert.pem"), key(folder / "key.pem") {
    std::filesystem::create_directories(folder);
    const auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", certificate.string()});
    EXPECT_EQ(made.status, 0) << made.out;
  }
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Serves `root` over HTTPS on a loopback port until it goes out of scope.
// Routes: /<name> (the file with its length), /truncated/<name> (half the
// file, its full length announced), /stall (headers and one byte, then
// nothing, told by wait_stalled), /redirect-http/<name> (a redirect to plain http).
class ReleaseServer {
 public:
  ReleaseServer(const TestCertificate& tls, const std::filesystem::path& root) {
    child_ = spawn({"/usr/bin/python3", BREVOL_SOURCE_DIR "/tests/safe_update/fixtures/release_server.py",
                    tls.certificate.string(), tls.key.string(), root.string()});
    const std::string line = read_until_end(child_.out, std::chrono::seconds(120), "\n");
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << line;
  }
  ~ReleaseServer() {
    ::close(child_.in);  // the server ends when its input does
    ::close(child_.out);
    wait_for(child_.pid);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Waits until a client hangs on /stall.
  void wait_stalled() {
    const std::string seen = read_until_end(child_.out, std::chrono::seconds(120), "stalled\n");
    EXPECT_NE(seen.find("stalled"), std::string::npos) << seen;
  }

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path); }

 private:
  Spawned child_;
  int port_ = 0;
};

}  // namespace brevol::safe_update::testing
