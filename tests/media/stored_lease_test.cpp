/*
 * Tests the text form of a stored playback lease. Writing produces compact JSON with the keys in a
 * fixed order, and reading accepts that object or a ten-element array in the same order. Reading
 * rejects the whole text on any malformed or out-of-range piece, yet keeps unvalidated values such
 * as an unknown state.
 */
#include <gtest/gtest.h>

#include "media/stored_lease.h"

namespace quenlark {
namespace {

// This is the exact byte sequence the writer must produce: no spaces, keys in field order, and a
// null fingerprint.
const std::string written =
    R"({"contract":"quenlark.music-playback-lease.v1","lease_id":"lease-1765000000000-42",)"
    R"("idempotency_key":"soundtrack:run-1:1","epoch":1765000000000,"state":"reserved",)"
    R"("playback_fingerprint":null,"owner_client_id":"client-a","owner_thread_id":"thread-1",)"
    R"("owner_run_id":"run-1","expires_unix_ms":1765000020000})";

// The fingerprint is left unset so that it equals the null in `written`.
StoredLease expected_lease() {
  StoredLease lease;
  lease.lease_id = "lease-1765000000000-42";
  lease.idempotency_key = "soundtrack:run-1:1";
  lease.epoch = 1'765'000'000'000;
  lease.state = "reserved";
  lease.owner_client_id = "client-a";
  lease.owner_thread_id = "thread-1";
  lease.owner_run_id = "run-1";
  lease.expires_unix_ms = 1'765'000'020'000;
  return lease;
}

// `written` with one piece replaced.
std::string with(const std::string& from, const std::string& to) {
  std::string text = written;
  // Only the first occurrence is replaced. For example, "1765000000000," first appears after
  // "epoch", because in the lease id the same digits are followed by "-" rather than a comma.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(StoredLease, WritesCompactTextInFieldOrder) {
  EXPECT_EQ(write_stored_lease(expected_lease()), written);
  EXPECT_EQ(read_stored_lease(written), expected_lease());
}

// The epoch must be a plain unsigned 64-bit integer, so 18446744073709551615 loads while one more,
// a sign, a fraction, an exponent or a quoted number fails. Unknown keys may repeat, but a known
// key may not. Keys are matched case-sensitively, and only trailing white space may follow the
// value.
TEST(StoredLease, ReadsOnlyAWholeWellFormedLease) {
  const std::string array_form =
      R"(["quenlark.music-playback-lease.v1","lease-1765000000000-42","soundtrack:run-1:1",1765000000000,)"
      R"("reserved",null,"client-a","thread-1","run-1",1765000020000])";
  const struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"as written", written, true},
      {"ending with a line break", written + "\r\n\t ", true},
      {"array form", array_form, true},
      {"array of nine values",
       R"(["quenlark.music-playback-lease.v1","lease-1","k",1,"reserved",null,"client-a","thread-1","run-1"])", false},
      {"extra key", with(R"("epoch")", R"("note":{"nested":[1,2]},"epoch")"), true},
      {"extra key twice", with(R"("epoch")", R"("note":1,"note":2,"epoch")"), true},
      {"no fingerprint", with(R"("playback_fingerprint":null,)", ""), true},
      {"fingerprint text", with("null", R"("sha256:00")"), true},
      {"fingerprint a number", with("null", "7"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + written, false},
      {"trailing text", written + "x", false},
      {"second value", written + "{}", false},
      {"empty", "", false},
      {"epoch twice", with(R"("epoch":1765000000000,)", R"("epoch":1,"epoch":1765000000000,)"), false},
      {"epoch negative", with("1765000000000,", "-1,"), false},
      {"epoch fraction", with("1765000000000,", "1.5,"), false},
      {"epoch exponent", with("1765000000000,", "1e3,"), false},
      {"epoch largest", with("1765000000000,", "18446744073709551615,"), true},
      {"epoch past largest", with("1765000000000,", "18446744073709551616,"), false},
      {"epoch as text", with("1765000000000,", R"("1765000000000",)"), false},
      {"owner missing", with(R"("owner_run_id":"run-1",)", ""), false},
      {"key of other case", with(R"("state")", R"("State")"), false},
      {"other contract", with("lease.v1", "lease.v2"), false},
      {"not an object", "42", false},
  };
  for (const auto& entry : cases) EXPECT_EQ(read_stored_lease(entry.text).has_value(), entry.loads) << entry.name;
}

// The array form places the fingerprint sixth and the expiry last. An expiry of UINT64_MAX must
// read back unchanged, and the state is not checked against known values.
TEST(StoredLease, KeepsAnUnvalidatedLeaseAsItWasStored) {
  const auto lease = read_stored_lease(with(R"("state":"reserved")", R"("state":"unheard-of")"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->state, "unheard-of");
  const auto array = read_stored_lease(
      R"(["quenlark.music-playback-lease.v1","l","k",0,"playing","sha256:ab","c","t","r",18446744073709551615])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->playback_fingerprint, "sha256:ab");
  EXPECT_EQ(array->expires_unix_ms, UINT64_MAX);
}

}  // namespace
}  // namespace quenlark
