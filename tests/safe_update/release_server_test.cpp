// The release updater against a real HTTPS server on loopback with a test
// certificate, serving a release record and an archive signed by Debian's
// minisign with a key made for the test: whole update passes through the
// host, from update_start to the state they end in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config.h"
#include "release_peers.h"
#include "safe_update/release_updater.h"
#include "update_pass.h"

namespace brevol::safe_update {
namespace {

using json::Json;
using testing::PassHost;

// A text member of a state, or "" when the state has none: a pass that ends
// in an unexpected state fails the comparison instead of the test.
std::string text_of(const Json& state, const char* key) {
  const auto found = state.find(key);
  // Also yields "" when the member exists but is not a string, so a wrong state type shows up as a
  // mismatch.
  return found != state.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// How a release is signed: the trusted comment names the version.
std::string signed_as(const char* version) { return std::string("timestamp:1 version:") + version; }

// Members are built in declaration order: the folder, then "served" inside it, then the keys, the
// certificate and the server that needs both. The server is destroyed first, so it stops before
// its folder is removed.
class ReleaseServerPass : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes;
    // Appends numbered lines until the text reaches at least 300,000 bytes, so the download spans
    // many percent steps.
    for (int i = 0; bytes.size() < 300'000; ++i) bytes += fmt::format("archive line {}\n", i);
    archive = bytes;
    testing::write_bytes(served / "brevol.tar.gz", archive);
    std::string flipped = archive;
    // The flip keeps the length, so only the signature check can tell this archive from the good
    // one.
    flipped[12'345] ^= 0x20;
    testing::write_bytes(served / "flipped.tar.gz", flipped);
  }

  // A release record for `version` naming the archive at `path`, served as
  // `name`; its address.
  std::string publish(const std::string& name, const std::string& version, const std::string& path,
                      const std::string& signature) {
    // The url goes through the server's routes, so a path such as "truncated/…" or "stall" picks
    // how the archive is served.
    const Json record = {{"version", version}, {"notes", "Faster receipts"}, {"date", "2026-12-01T10:00:00Z"},
                         {"url", server.url(path)}, {"signature", signature}};
    // Publishing under a name already used overwrites that record; the loop below relies on this
    // for "claimed.json".
    testing::write_bytes(served / name, record.dump());
    return server.url(name);
  }

  // A stalled peer is given up after `patience` without data.
  // A loaded machine may pause a healthy transfer for a few seconds.
  UpdaterSource updater_for(const std::string& endpoint, std::chrono::seconds patience = std::chrono::seconds(10)) {
    UpdaterSettings settings;
    settings.endpoint = endpoint;
    settings.pubkey = trusted.pubkey();
    settings.ca_file = tls.certificate.string();
    // Record and archive fetches get the same limits; the total is twenty times the patience, 200
    // s for the default 10 s and 20 s for 1 s.
    for (auto* limits : {&settings.record_limits, &settings.archive_limits}) {
      limits->low_speed_time = patience;
      limits->total_timeout = patience * 20;
    }
    auto made = ReleaseUpdater::make(std::move(settings));
    // make reports errors through std::expected; its message is passed on unchanged.
    if (!made) return std::unexpected(made.error());
    return *made;
  }

  brevol_testing::TempDir folder;
  // The lambda creates the folder while the member is initialised, so the server finds it when it
  // starts.
  std::filesystem::path served = [this] {
    std::filesystem::create_directories(folder / "served");
    return folder / "served";
  }();
  testing::MinisignKey trusted{folder / "trusted"};
  testing::MinisignKey other{folder / "other"};
  testing::TestCertificate tls{folder / "tls"};
  testing::ReleaseServer server{tls, served};
  std::string archive;
};

TEST_F(ReleaseServerPass, ASignedNewerReleaseReachesReadyWithItsProgress) {
  PassHost host;
  const std::string signature =
      trusted.sign(served / "brevol.tar.gz", testing::SignatureForm::prehashed, signed_as("0.5.0"));
  const auto pass = host.run_pass(updater_for(publish("update.json", "0.5.0", "brevol.tar.gz", signature)));
  // Five events is the lower bound a full pass produces here: at least checking, downloading and
  // ready.
  ASSERT_GE(pass.size(), 5u);
  EXPECT_EQ(pass.back()["state"], Json({{"kind", "ready"}, {"version", "0.5.0"}, {"notes", "Faster receipts"},
                                        {"needsConfirm", true}, {"blocked", nullptr}}));

  // One event per whole percent at most, rising to the whole archive.
  std::vector<Json> downloading;
  for (const auto& e : pass)
    if (e["state"]["kind"] == "downloading") downloading.push_back(e["state"]);
  ASSERT_FALSE(downloading.empty());
  // Strictly rising percent and byte counts mean no percent is reported twice.
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    EXPECT_GT(downloading[i]["pct"], downloading[i - 1]["pct"]);
    EXPECT_GT(downloading[i]["bytes"], downloading[i - 1]["bytes"]);
  }
  // The last progress event reports 100 with the bytes received equal to the announced total, both
  // the archive's full size.
  EXPECT_EQ(downloading.back(), Json({{"kind", "downloading"}, {"version", "0.5.0"}, {"pct", 100},
                                      {"bytes", archive.size()}, {"totalBytes", archive.size()}}));

  // The archive is kept by the host's holder; the bytes must match what was served exactly.
  const auto downloaded = host.holder().lock()->downloaded;
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(downloaded->archive.data()), downloaded->archive.size()),
            archive);
  EXPECT_EQ(downloaded->record.signature, signature);
  EXPECT_EQ(downloaded->record.date, "2026-12-01T10:00:00Z");
}

TEST_F(ReleaseServerPass, EveryFaultOfTheServerOrTheArchiveEndsInItsFailure) {
  PassHost host;
  const std::string signature =
      trusted.sign(served / "brevol.tar.gz", testing::SignatureForm::prehashed, signed_as("0.5.0"));
  const std::string legacy = trusted.sign(served / "brevol.tar.gz", testing::SignatureForm::legacy, signed_as("0.5.0"));
  const struct {
    const char* name;
    std::string endpoint;
    std::string reason;
    std::string detail_part;
    // Stall cases lower this to 1 s, so "Operation too slow" arrives within the test's time.
    std::chrono::seconds patience = std::chrono::seconds(10);
  } cases[] = {
      {"flipped byte", publish("flipped.json", "0.5.0", "flipped.tar.gz", signature), "signature_invalid",
       "the signature does not match the downloaded file"},
      {"flipped byte, legacy form", publish("flipped-legacy.json", "0.5.0", "flipped.tar.gz", legacy),
       "signature_invalid", "the signature does not match the downloaded file"},
      {"another key", publish("other.json", "0.5.0", "brevol.tar.gz", other.sign(served / "brevol.tar.gz")),
       "signature_invalid", "another key"},
      {"archive missing", publish("missing.json", "0.5.0", "gone.tar.gz", signature), "download_failed", "404"},
      {"truncated archive", publish("truncated.json", "0.5.0", "truncated/brevol.tar.gz", signature),
       "download_failed", "could not download the update: transfer closed"},
      {"stalled archive", publish("stalled.json", "0.5.0", "stall", signature), "download_failed",
       "could not download the update: Operation too slow", std::chrono::seconds(1)},
      {"redirect to http", publish("redirect.json", "0.5.0", "redirect-http/brevol.tar.gz", signature),
       "download_failed", "could not download the update: Protocol \"http\" not supported"},
      {"record missing", server.url("nothing.json"), "check_failed", "404"},
      {"stalled record", server.url("stall"), "check_failed", "could not fetch the release record: Operation too slow",
       std::chrono::seconds(1)},
      {"record over the cap", publish("large.json", std::string(70'000, '1'), "brevol.tar.gz", signature),
       "check_failed", "could not fetch the release record: the answer is larger than the 65536 bytes allowed"},
  };
  // One host serves every case in turn; each pass ends in a failure, which leaves the host free
  // for the next one.
  for (const auto& c : cases) {
    const auto pass = host.run_pass(updater_for(c.endpoint, c.patience));
    const Json state = pass.back()["state"];
    EXPECT_EQ(text_of(state, "reason"), c.reason) << c.name << ": " << state.dump();
    EXPECT_NE(text_of(state, "detail").find(c.detail_part), std::string::npos) << c.name << ": " << state.dump();
  }
  // No failing pass leaves an archive behind.
  EXPECT_FALSE(host.holder().lock()->downloaded);
}

// The release record is not signed: only the signature's trusted comment
// can say which version an archive is, so an old archive validly signed
// cannot be offered under a newer version's number.
TEST_F(ReleaseServerPass, TheVersionOfferedMustBeTheOneTheSignatureNames) {
  const auto signed_with = [&](const std::string& comment) {
    return trusted.sign(served / "brevol.tar.gz", testing::SignatureForm::prehashed, comment);
  };
  const struct {
    const char* name;
    std::string comment;
    const char* detail;
  } cases[] = {
      {"an older release", signed_as("0.4.8"),
       "the update's signature is invalid: it was made for version 0.4.8, not 0.7.0"},
      {"another newer release", "version:0.6.0\tfile:brevol.tar.gz",
       "the update's signature is invalid: it was made for version 0.6.0, not 0.7.0"},
      {"no version", "timestamp:1 file:brevol.tar.gz",
       "the update's signature is invalid: its trusted comment names no version"},
      {"two versions", "version:0.7.0 version:0.4.8",
       "the update's signature is invalid: its trusted comment names more than one version"},
  };
  for (const auto& c : cases) {
    PassHost host;  // each from idle: a pass that wrongly ends ready would hold off the next
    const auto pass = host.run_pass(updater_for(publish("claimed.json", "0.7.0", "brevol.tar.gz", signed_with(c.comment))));
    ASSERT_FALSE(pass.empty()) << c.name;
    const Json state = pass.back()["state"];
    EXPECT_EQ(text_of(state, "reason"), "signature_invalid") << c.name << ": " << state.dump();
    EXPECT_EQ(text_of(state, "detail"), c.detail) << c.name;
    EXPECT_FALSE(host.holder().lock()->downloaded) << c.name;
  }
  // Control case: the same archive signed for 0.7.0 reaches ready, so the refusals above come from
  // the comment alone.
  PassHost host;
  const auto pass = host.run_pass(updater_for(publish("bound.json", "0.7.0", "brevol.tar.gz", signed_with(signed_as("0.7.0")))));
  ASSERT_FALSE(pass.empty());
  EXPECT_EQ(text_of(pass.back()["state"], "kind"), "ready") << pass.back().dump();
}

TEST_F(ReleaseServerPass, AReleaseThatIsNotNewerIsNoUpdate) {
  PassHost host;
  const std::string signature = trusted.sign(served / "brevol.tar.gz");
  // The default trusted comment names no version, yet the passes end idle without a download, so
  // the version comparison comes before any download or signature check.
  for (const char* version : {"0.4.9", "0.4.8", "0.4.9-beta"}) {
    const auto pass = host.run_pass(updater_for(publish("same.json", version, "brevol.tar.gz", signature)));
    EXPECT_EQ(PassHost::kinds(pass), (std::vector<std::string>{"checking", "idle"})) << version;
  }
}

TEST_F(ReleaseServerPass, TheTillEndsWithoutWaitingForAStalledTransfer) {
  // The host is held by a pointer so its destruction can be timed exactly.
  auto host = std::make_unique<PassHost>();
  host->holder().use_updater(updater_for(server.url("stall"), std::chrono::minutes(10)));
  // update_start returns null at once; the pass goes on in the background.
  EXPECT_EQ(host->host.call("main", "update_start", Json::object()).value, nullptr);
  // Waits until the transfer is actually hung before ending, so the shutdown really has a stalled
  // transfer to stop.
  server.wait_stalled();
  const auto ending = std::chrono::steady_clock::now();
  host.reset();
  // The transfer alone would hold the end for ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::minutes(2));
}

TEST(ReleaseUpdater, TheBuildsOwnSettingsMakeAUsableUpdater) {
  const auto context = config::build_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(context->updater.endpoint.ends_with("/pos/latest/update.json"));
  UpdaterSettings settings;
  settings.endpoint = context->updater.endpoint;
  settings.pubkey = context->updater.pubkey;
  // Only endpoint and pubkey are set, so the build's values must be usable with the default CA
  // file.
  const auto made = ReleaseUpdater::make(settings);
  EXPECT_TRUE(made) << made.error();
}

TEST(ReleaseUpdater, RefusesAnEndpointThatIsNotHttps) {
  UpdaterSettings settings;
  settings.endpoint = "http://127.0.0.1/pos/latest/update.json";
  const auto made = ReleaseUpdater::make(settings);
  ASSERT_FALSE(made);
  // The refusal names the endpoint it was given.
  EXPECT_EQ(made.error(), "the release endpoint http://127.0.0.1/pos/latest/update.json is not an https address");
}

}  // namespace
}  // namespace brevol::safe_update
