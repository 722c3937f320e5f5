/*
 * Tests the music playback lease operations against a private temporary folder and a manual clock,
 * calling claim, commit, heartbeat, release and override directly through a LeaseContext. Each
 * call gets a fresh context from the fixture, so changes to the fixture's flags, the clock or the
 * folder take effect on the next call. The tests read the lease file back after each step to check
 * what was written. They also write raw or hand-built lease files to put the store into states a
 * claim would not make. The still_playing callback is a counter plus a switch that decides whether
 * an expired owner keeps its lease.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/files.h"
#include "fake/fifo.h"
#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "media/lease_operations.h"
#include "media/playback_fingerprint.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

class LeaseOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0700 keeps the folder private; AFolderOthersCanEnterIsRefused shows that a wider mode
    // is refused.
    directory_ = tree_.directory("lease");
    ::chmod(directory_.c_str(), 0700);
  }

  LeaseContext context() {
    // Process id 4242 becomes the tail of every new lease id, as in lease-<epoch>-4242.
    return LeaseContext{.runtime = runtime_,
                        .store = {.directory = directory_, .lock_wait = 1'000ms, .process_id = 4242},
                        .clock = clock_,
                        .still_playing = [this](const StoredLease&) {
                          // Counting calls lets a test show whether the still-playing check was
                          // consulted at all.
                          ++track_checks_;
                          return track_still_playing_;
                        }};
  }
  std::uint64_t now() const { return unix_ms(clock_.wall_now()); }
  std::filesystem::path lease_file() const { return directory_ / music_lease_file_name; }
  std::string file_text() const { return read_file(lease_file()).value_or("<none>"); }
  void write_lease_file(const std::string& text) const { std::ofstream(lease_file(), std::ios::binary) << text; }

  MusicLeaseResponse claim(const char* client, const char* thread, const char* run) {
    auto answer = claim_lease(context(), client, thread, run);
    // A failed claim fails the test but still returns a default response, so the test goes on and
    // reports further mismatches.
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(MusicLeaseResponse{});
  }

  fake::TemporaryTree tree_;
  std::filesystem::path directory_;
  fake::ManualClock clock_;
  MusicRuntime runtime_;
  bool track_still_playing_ = false;
  int track_checks_ = 0;
};

TEST_F(LeaseOperations, AFirstClaimMakesAReservedLeaseOwnedByTheCaller) {
  const auto answer = claim("client-a", "thread-1", "run-1");
  EXPECT_EQ(answer.role, LeaseRole::owner);
  const std::string now_text = std::to_string(now());
  // The first claim uses the current unix milliseconds as its epoch and inside its lease id, and
  // keys the run as soundtrack:run-1:1. It starts reserved with no fingerprint and expires 20 000
  // ms later.
  EXPECT_EQ(to_compact_json(to_json(answer)),
            R"({"contract":"quenlark.music-playback-lease.v1","role":"owner","lease_id":"lease-)" + now_text +
                R"(-4242","idempotency_key":"soundtrack:run-1:1","epoch":)" + now_text +
                R"(,"state":"reserved","playback_fingerprint":null,"owner_client_id":"client-a",)"
                R"("owner_thread_id":"thread-1","owner_run_id":"run-1","expires_unix_ms":)" +
                std::to_string(now() + 20'000) + "}");
  // What the claim returns is exactly what is stored, and the stored text begins with the contract
  // field.
  EXPECT_EQ(file_text(), write_stored_lease(answer.lease));
  EXPECT_EQ(file_text().rfind(R"({"contract":)", 0), 0u);
}

TEST_F(LeaseOperations, AManualRunIsKeyedByItsClient) {
  // Only the exact run id manual is keyed by client. The override clears the first lease, so
  // Manual, which differs in case, gets a fresh soundtrack key.
  EXPECT_EQ(claim("client-a", "thread-1", "manual").lease.idempotency_key, "manual:client-a");
  ASSERT_TRUE(override_lease(context()));
  EXPECT_EQ(claim("client-a", "thread-1", "Manual").lease.idempotency_key, "soundtrack:Manual:1");
}

TEST_F(LeaseOperations, TheSameOwnerRenewsWithoutANewEpoch) {
  const auto first = claim("client-a", "thread-1", "run-1");
  // Ten seconds in, the same client, thread and run keep the epoch and lease id, while the expiry
  // moves to the new now plus 20 s.
  clock_.advance(10s);
  const auto again = claim("client-a", "thread-1", "run-1");
  EXPECT_EQ(again.role, LeaseRole::owner);
  EXPECT_EQ(again.lease.epoch, first.lease.epoch);
  EXPECT_EQ(again.lease.lease_id, first.lease.lease_id);
  EXPECT_EQ(again.lease.expires_unix_ms, now() + 20'000);

  // Another thread of the same client and run is another owner.
  const auto other_thread = claim("client-a", "thread-2", "run-1");
  EXPECT_EQ(other_thread.role, LeaseRole::follower);
  EXPECT_EQ(other_thread.lease.owner_thread_id, "thread-1");
}

TEST_F(LeaseOperations, OthersFollowUntilTheGraceHasPassed) {
  const auto owned = claim("client-a", "thread-1", "run-1");
  const std::string stored = file_text();
  // At 19 s and then 24 s after the claim, the lease is first near and then past its 20 s expiry
  // but within the grace, so others only follow and the stored text is unchanged.
  for (const auto after : {19s, 5s}) {
    clock_.advance(after);
    const auto follower = claim("client-b", "thread-9", "run-9");
    EXPECT_EQ(follower.role, LeaseRole::follower);
    EXPECT_EQ(follower.lease, owned.lease);
    EXPECT_EQ(file_text(), stored);
  }
  clock_.advance(1s);  // exactly the expiry plus the grace
  // At 25 s, which is the 20 s expiry plus a 5 s grace, another client takes over, with an epoch
  // equal to the current time.
  const auto taken = claim("client-b", "thread-9", "run-9");
  EXPECT_EQ(taken.role, LeaseRole::owner);
  EXPECT_EQ(taken.lease.epoch, now());
  EXPECT_EQ(taken.lease.owner_client_id, "client-b");
  EXPECT_EQ(taken.lease.state, "reserved");
  // The lease was only reserved, never committed, so the takeover did not ask whether a track
  // still plays.
  EXPECT_EQ(track_checks_, 0);
}

TEST_F(LeaseOperations, ANewLeaseNeverTakesASmallerEpoch) {
  StoredLease future;
  future.lease_id = "lease-x";
  future.epoch = now() + 1'000'000;
  future.state = "reserved";
  future.owner_client_id = "client-a";
  future.owner_thread_id = "thread-1";
  future.owner_run_id = "run-1";
  // The stored epoch lies far in the future and the expiry passed 60 s ago, beyond the grace. The
  // new owner therefore gets that epoch plus one instead of the current time.
  future.expires_unix_ms = now() - 60'000;
  write_lease_file(write_stored_lease(future));
  EXPECT_EQ(claim("client-b", "thread-9", "run-9").lease.epoch, future.epoch + 1);
}

TEST_F(LeaseOperations, AStillPlayingTrackKeepsItsOwner) {
  const auto owned = claim("client-a", "thread-1", "run-1");
  // The commit binds the lease to a fingerprint text and moves it to playing.
  const auto committed = commit_lease(context(), "client-a", "run-1", owned.lease.lease_id, owned.lease.epoch,
                                      "system|player|night drive||42");
  ASSERT_TRUE(committed);
  // At 30 s the lease is past expiry and grace, but the callback says the track still plays. The
  // claimer therefore follows, and the owner's expiry is pushed to now plus 20 s and written back.
  clock_.advance(30s);
  track_still_playing_ = true;
  const auto follower = claim("client-b", "thread-9", "run-9");
  EXPECT_EQ(follower.role, LeaseRole::follower);
  EXPECT_EQ(follower.lease.owner_client_id, "client-a");
  EXPECT_EQ(follower.lease.expires_unix_ms, now() + 20'000);
  EXPECT_EQ(read_stored_lease(file_text())->expires_unix_ms, now() + 20'000);
  EXPECT_EQ(track_checks_, 1);

  // The original owner can still heartbeat, since its lease was extended rather than taken.
  const auto heartbeat = heartbeat_lease(context(), "client-a", "run-1", owned.lease.lease_id, owned.lease.epoch);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->role, LeaseRole::owner);

  // Once the track has stopped, a claim after the grace takes the lease over.
  clock_.advance(26s);
  track_still_playing_ = false;
  EXPECT_EQ(claim("client-b", "thread-9", "run-9").role, LeaseRole::owner);
}

TEST_F(LeaseOperations, TheLargestExpiryNeverLapses) {
  // The write and read round trip turns the claimed lease into a StoredLease that can be edited.
  StoredLease forever = read_stored_lease(write_stored_lease(claim("client-a", "thread-1", "run-1").lease)).value();
  // A year later others still follow, so the test would fail if expiry plus grace wrapped around
  // to a small value.
  forever.expires_unix_ms = UINT64_MAX;
  write_lease_file(write_stored_lease(forever));
  clock_.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(claim("client-b", "thread-9", "run-9").role, LeaseRole::follower);
}

TEST_F(LeaseOperations, ACommitBindsTheLeaseToTheTrackWhileItIsLive) {
  const auto owned = claim("client-a", "thread-1", "run-1").lease;
  const std::string fingerprint = "spotify|spotify|οδος||42";

  const std::string stored = file_text();
  // A wrong epoch gets a follower answer rather than an error, and the file stays as it was.
  const auto wrong_epoch = commit_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch - 1, fingerprint);
  ASSERT_TRUE(wrong_epoch);
  EXPECT_EQ(wrong_epoch->role, LeaseRole::follower);
  EXPECT_EQ(file_text(), stored);

  clock_.advance(5s);
  // The stored fingerprint is the hash of the text, not the text itself. The commit keeps the
  // epoch and renews the expiry to now plus 20 s.
  const auto committed = commit_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch, fingerprint);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->role, LeaseRole::owner);
  EXPECT_EQ(committed->lease.state, "playing");
  EXPECT_EQ(committed->lease.playback_fingerprint, hash_playback_fingerprint(fingerprint));
  EXPECT_EQ(committed->lease.expires_unix_ms, now() + 20'000);
  EXPECT_EQ(committed->lease.epoch, owned.epoch);

  clock_.advance(20s);  // exactly at the expiry
  // At exactly the expiry, neither commit nor heartbeat counts the caller as owner any more.
  const auto lapsed = commit_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch, fingerprint);
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->role, LeaseRole::follower);
  const auto late_heartbeat = heartbeat_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch);
  ASSERT_TRUE(late_heartbeat);
  EXPECT_EQ(late_heartbeat->role, LeaseRole::follower);
}

TEST_F(LeaseOperations, CommitAndHeartbeatWithoutALeaseHaveExpired) {
  // An empty string skips the write, so the first round has no file at all and the second an
  // unreadable one; both read as an expired lease.
  for (const char* file : {"", "not a lease"}) {
    if (*file != '\0') write_lease_file(file);
    EXPECT_EQ(commit_lease(context(), "client-a", "run-1", "lease-1", 1, "x").error(), music_lease_expired_text);
    EXPECT_EQ(heartbeat_lease(context(), "client-a", "run-1", "lease-1", 1).error(), music_lease_expired_text);
  }
}

TEST_F(LeaseOperations, OnlyTheOwnerReleasesEvenALapsedLease) {
  const auto owned = claim("client-a", "thread-1", "run-1").lease;
  clock_.advance(std::chrono::hours(1));
  // An hour after expiry, a different client with otherwise matching fields gets false and the
  // file stays. The owner's release succeeds, and a second release finds nothing and answers
  // false.
  EXPECT_EQ(release_lease(context(), "client-b", "run-1", owned.lease_id, owned.epoch), false);
  EXPECT_TRUE(std::filesystem::exists(lease_file()));
  EXPECT_EQ(release_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch), true);
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
  EXPECT_EQ(release_lease(context(), "client-a", "run-1", owned.lease_id, owned.epoch), false);
}

TEST_F(LeaseOperations, AnOverrideRemovesAnyLeaseFile) {
  EXPECT_EQ(override_lease(context()), false);
  // The override deletes a file of another contract version too, answering true only when a file
  // was there.
  write_lease_file(R"({"contract":"quenlark.music-playback-lease.v2"})");
  EXPECT_EQ(override_lease(context()), true);
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
}

TEST_F(LeaseOperations, RefusesMalformedIdentitiesBeforeTakingAnyLock) {
  // 160 characters is the longest accepted id. The table rejects empty ids, spaces, slashes and
  // bytes outside the accepted set, and accepts letters, digits, dots, colons, underscores and
  // dashes.
  const std::string longest(160, 'a');
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{longest, true},
               {longest + "a", false},
               {"", false},
               {"client a", false},
               {"client/a", false},
               {"cli\xC3\xA9nt", false},
               {"client-3f2c7a1e-9b4d-4e2a-8f7c-1d2e3f4a5b6c", true},
               {"A.b:c_d-0", true}};
  for (const auto& entry : cases) EXPECT_EQ(is_valid_playback_id(entry.id), entry.valid) << entry.id;

  // A poisoned lock would answer otherwise: validation comes first.
  try {
    // Throwing while the guard is held leaves the operations lock poisoned for every later call in
    // this test.
    auto section = runtime_.lease_operations.lock();
    throw 1;
  } catch (int) {
  }
  // Malformed identities and a fingerprint with a tab still get their own errors, not the lock
  // error.
  EXPECT_EQ(claim_lease(context(), "client a", "thread-1", "run-1").error(), music_identity_invalid_text);
  EXPECT_EQ(heartbeat_lease(context(), "client-a", "", "lease-1", 1).error(), music_identity_invalid_text);
  EXPECT_EQ(release_lease(context(), "client-a", "run-1", "lease/1", 1).error(), music_identity_invalid_text);
  EXPECT_EQ(commit_lease(context(), "client-a", "run-1", "lease-1", 1, "a\tb").error(), music_commitment_invalid_text);
  // Well-formed calls now reach the lock and report the lease as unavailable, and nothing is
  // written.
  EXPECT_EQ(claim_lease(context(), "client-a", "thread-1", "run-1").error(), music_lease_unavailable_text);
  EXPECT_EQ(override_lease(context()).error(), music_lease_unavailable_text);
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
}

TEST_F(LeaseOperations, AFingerprintIsAnyTextWithoutControlCharacters) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {{"spotify|spotify|οδος||42", true}, {std::string(512, 'x'), true}, {std::string(513, 'x'), false},
               {"", false},           {"a\tb", false},          {"a\nb", false},
               {"a\x7f", false},      {"a\xC2\x85", false},     {"a\xC2\xA0", true}};
  for (const auto& entry : cases) EXPECT_EQ(is_valid_playback_fingerprint(entry.text), entry.valid) << entry.text;
}

TEST_F(LeaseOperations, AFolderOthersCanEnterIsRefused) {
  ::chmod(directory_.c_str(), 0755);
  // A folder others can enter is refused before any lease file is written.
  EXPECT_EQ(claim_lease(context(), "client-a", "thread-1", "run-1").error(), music_lease_folder_refused_text);
  EXPECT_FALSE(std::filesystem::exists(lease_file()));
  ::chmod(directory_.c_str(), 0700);

  const auto linked = tree_ / "linked";
  // The same private folder reached through a symbolic link is refused as well.
  std::filesystem::create_directory_symlink(directory_, linked);
  auto through_link = context();
  through_link.store.directory = linked;
  EXPECT_EQ(claim_lease(through_link, "client-a", "thread-1", "run-1").error(), music_lease_folder_refused_text);
}

TEST_F(LeaseOperations, ALeaseFileThatIsALinkIsNoLease) {
  // A real lease is written outside the folder, the folder's own lease is cleared, and the lease
  // file is then made a link to that outside copy; reading through the link counts as no lease.
  const auto elsewhere = tree_.file("elsewhere.json", write_stored_lease(claim("client-a", "thread-1", "run-1").lease));
  ASSERT_TRUE(override_lease(context()));
  std::filesystem::create_symlink(elsewhere, lease_file());
  EXPECT_EQ(heartbeat_lease(context(), "client-a", "run-1", "lease-1", 1).error(), music_lease_expired_text);
  // A save replaces the link itself and leaves its target alone.
  claim("client-b", "thread-9", "run-9");
  EXPECT_FALSE(std::filesystem::is_symlink(lease_file()));
  // The outside copy still names client-a, so the claim by client-b did not write through the
  // link.
  EXPECT_EQ(read_stored_lease(read_file(elsewhere).value())->owner_client_id, "client-a");
}

TEST_F(LeaseOperations, AnythingButAFileAtTheTemporaryPathIsRefusedWithoutWaiting) {
  // Each shape is placed at the store's temporary path in turn and removed again before the next.
  const auto temporary = context().store.temporary_path();
  const auto elsewhere = tree_.file("elsewhere", "left alone");
  const struct {
    const char* name;
    std::function<bool()> make;
  } shapes[] = {
      {"FIFO", [&] { return fake::make_fifo(temporary); }},
      {"link", [&] { return ::symlink(elsewhere.c_str(), temporary.c_str()) == 0; }},
      {"directory", [&] { return std::filesystem::create_directory(temporary); }},
  };
  for (const auto& shape : shapes) {
    ASSERT_TRUE(shape.make()) << shape.name;
    Result<MusicLeaseResponse> claimed = fail("not run");
    // The claim must finish within the lock wait with nothing on the other end of a FIFO, so it
    // must not block opening the temporary path.
    EXPECT_TRUE(fake::finishes_without_fifo_peer(
        {temporary}, [&] { claimed = claim_lease(context(), "client-a", "thread-1", "run-1"); },
        context().store.lock_wait))
        << shape.name;
    // Every shape fails with the system's file-exists error, and no lease file appears.
    EXPECT_EQ(claimed.error(), "File exists (os error 17)") << shape.name;
    EXPECT_FALSE(std::filesystem::exists(lease_file())) << shape.name;
    std::filesystem::remove(temporary);
  }
  // The link's target still holds its text, so no save wrote through the link.
  EXPECT_EQ(read_file(elsewhere).value(), "left alone");

  // A file that a failed save of this process id left behind is replaced.
  tree_.file(temporary.lexically_relative(tree_.root()), "half a lease");
  // A plain leftover file at the temporary path does not stop a claim: the claim succeeds, its
  // lease is stored, and the temporary file is gone.
  const auto claimed = claim("client-a", "thread-1", "run-1");
  EXPECT_EQ(file_text(), write_stored_lease(claimed.lease));
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

}  // namespace
}  // namespace quenlark
