#pragma once

// Two host processes of one user share the lease folder, each with its own lease lock and id.
// The first commits the track a player plays; a claim by the second once the lease has lapsed and
// its grace has passed asks the current player whether that track still plays, and follows only
// when it does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "media/lease_operations.h"
#include "media/playback_fingerprint.h"
#include "platform/media_session.h"

namespace quenlark::test {

// The track is the one a fake player process reports under `title`, as its page read it.
inline void expect_a_lapsed_claim_follows(platform::MediaSession& media, const std::string& app_id,
                                          const std::string& title, std::chrono::milliseconds within) {
  using namespace std::chrono_literals;
  fake::TemporaryTree tree;
  const auto directory = tree.directory("lease");
  ::chmod(directory.c_str(), 0700);
  fake::ManualClock clock;
  MusicRuntime first_process;
  MusicRuntime second_process;
  const auto context = [&](MusicRuntime& runtime, std::uint32_t process_id) {
    return LeaseContext{.runtime = runtime,
                        .store = {.directory = directory, .process_id = process_id},
                        .clock = clock,
                        .still_playing = [&media](const StoredLease& lease) {
                          return session_matches_lease_fingerprint(media, lease);
                        }};
  };

  const auto fingerprint = playback_fingerprint_text(MusicSession{.source_app_id = app_id,
                                                                  .provider = "system",
                                                                  .title = title,
                                                                  .artist = "The Testers",
                                                                  .duration_ms = 208'000});
  ASSERT_TRUE(fingerprint);
  const auto owned = claim_lease(context(first_process, 1001), "launcher-1", "thread-1", "run-1");
  ASSERT_TRUE(owned) << owned.error();
  const auto committed = commit_lease(context(first_process, 1001), "launcher-1", "run-1", owned->lease.lease_id,
                                      owned->lease.epoch, *fingerprint);
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_EQ(committed->lease.state, "playing");

  clock.advance(25s);
  const auto started = std::chrono::steady_clock::now();
  const auto claimed = claim_lease(context(second_process, 2002), "launcher-2", "thread-2", "run-2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, within);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->role, LeaseRole::follower);
  EXPECT_EQ(claimed->lease.owner_client_id, "launcher-1");
  EXPECT_EQ(claimed->lease.epoch, owned->lease.epoch);
}

}  // namespace quenlark::test
