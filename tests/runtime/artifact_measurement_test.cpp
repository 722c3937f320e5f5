/*
 * Checks how a runtime's support tree and its single files are measured: each support root is
 * walked, every file or link becomes a sorted entry of path, size and digits, and the entries are
 * hashed together under a domain text. Walks are refused by entry, byte, depth and visit limits,
 * by names that are not UTF-8 or hold a backslash, by links that leave the roots, and by file
 * types other than regular files and links. The last tests build a runtime on disk, take a policy
 * from a first measurement of it, change one thing, and check the sentence each difference is
 * refused with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/bytes.h"
#include "core/digest.h"
#include "runtime/artifact_measurement.h"
#include "fake/temporary_tree.h"

namespace quenlark {
namespace {

constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();

Result<SupportTreeMeasurement> measure(const std::filesystem::path& root,
                                       std::uint64_t entry_limit = kUnbounded,
                                       std::uint64_t byte_limit = kUnbounded) {
  // One root with an empty namespace, so the listed paths carry no prefix in front.
  return measure_support_tree({RuntimeSupportRoot{"", root}}, entry_limit, byte_limit);
}

std::string error_of(const Result<SupportTreeMeasurement>& result) {
  // Success becomes the text "(measured)", so one EXPECT_EQ compares a pass and a refusal sentence
  // alike.
  return result ? std::string("(measured)") : result.error();
}

// The tree digest written out by hand: domain, then path, size and digits of each entry.
std::string expected_tree_digest(const std::vector<std::array<std::string, 3>>& entries) {
  // The explicit length 25 keeps the trailing NUL: the domain text is 24 characters, and the plain
  // char* constructor would stop before the NUL.
  std::string input("quenlark.runtime-tree.v1\0", 25);
  for (const auto& [path, size, digits] : entries)
    input += path + std::string(1, '\0') + size + std::string(1, '\0') + digits + "\n";
  return sha256_digest_text(sha256(input));
}

// Bare hex of the content's SHA-256, with no "sha256:" prefix, as each entry line holds it; only
// the whole tree digest goes through sha256_digest_text.
std::string file_digits(std::string_view content) { return to_hex(sha256(content)); }

TEST(ArtifactMeasurementTest, EmptyTreeDigestsTheDomainAlone) {
  fake::TemporaryTree tree;
  // An empty directory gives no entries, so the digest input is the 25 bytes of the domain alone.
  auto measured = measure(tree.directory("lib"));
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->support_tree_sha256,
            "sha256:5f74fee3f0a67e5d4c5d1e2fd4c904a52e3e1847210bdedeeb26a3fcb5cbdb27");
  EXPECT_EQ(measured->entry_count, 0u);
}

TEST(ArtifactMeasurementTest, ListsPathsWithSlashesAndTheNamespaceInFront) {
  fake::TemporaryTree tree;
  // The namespace "x" is joined to each path with a slash, and the sizes 1 and 0 sum to the
  // byte_total of 1.
  tree.file("lib/bin/a.dll", "A");
  tree.file("lib/z", "");
  const auto expected = expected_tree_digest(
      {{"x/bin/a.dll", "1", file_digits("A")}, {"x/z", "0", file_digits("")}});
  auto measured = measure_support_tree({RuntimeSupportRoot{"x", tree / "lib"}}, kUnbounded, kUnbounded);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->support_tree_sha256, expected);
  EXPECT_EQ(measured->byte_total, 1u);
}

TEST(ArtifactMeasurementTest, ListingOrderHasNoEffect) {
  fake::TemporaryTree first;
  fake::TemporaryTree second;
  // Each file holds its own name, so the sizes below are the name lengths: 1, 1, 3, 3 and 2 bytes.
  for (const char* name : {"b", "a", "c/d", "c.e", "\xC3\xA9"}) first.file(std::string("lib/") + name, name);
  for (const char* name : {"\xC3\xA9", "c.e", "c/d", "a", "b"}) second.file(std::string("lib/") + name, name);
  auto one = measure(first / "lib");
  auto two = measure(second / "lib");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->support_tree_sha256, two->support_tree_sha256);
  // "c.e" sorts before "c/d" by bytes ('.' < '/').
  EXPECT_EQ(one->support_tree_sha256,
            expected_tree_digest({{"a", "1", file_digits("a")},
                                  {"b", "1", file_digits("b")},
                                  {"c.e", "3", file_digits("c.e")},
                                  {"c/d", "3", file_digits("c/d")},
                                  {"\xC3\xA9", "2", file_digits("\xC3\xA9")}}));
}

// Depth counts the components below the root; every listed directory counts as a visit.
TEST(ArtifactMeasurementTest, DepthAndVisitLimitsAtTheEdgeAndOneOver) {
  const struct {
    const char* name;
    std::function<void(const fake::TemporaryTree&, bool over)> make;
    std::uint64_t entry_limit;
    const char* error;
  } cases[] = {
      {"depth",
       [](auto& t, bool over) {
         std::string directories;
         // At the edge the path below the root has 12 components (11 directories and the file);
         // one over has 13.
         for (int level = 0; level < (over ? 12 : 11); ++level) directories += "d/";
         t.file("lib/" + directories + "f", "x");
       },
       kUnbounded, "The packaged runtime support tree exceeded its depth boundary."},
      {"visits",
       [](auto& t, bool over) {
         t.file("lib/only", "x");
         // Empty directories are not entries, since the edge passes with an entry limit of 1; with
         // the root also listed, the edge is 513 directory visits and one over is 514.
         for (int index = 0; index < (over ? 513 : 512); ++index)
           t.directory("lib/empty" + std::to_string(index));
       },
       1, "The packaged runtime support tree exceeded its boundary."},
  };
  for (const auto& test : cases) {
    for (const bool over : {false, true}) {
      fake::TemporaryTree tree;
      test.make(tree, over);
      // Each case and side gets a fresh tree, so the one-over build never adds to the edge build.
      EXPECT_EQ(error_of(measure(tree / "lib", test.entry_limit)), over ? test.error : "(measured)")
          << test.name << (over ? " one over" : " at the edge");
    }
  }
}

TEST(ArtifactMeasurementTest, EntryVisitAndByteLimitsAtTheEdgeAndOneOver) {
  fake::TemporaryTree tree;
  tree.file("lib/a", "12");
  tree.file("lib/b", "345");
  tree.file("lib/c", "6");
  // The three files hold 2 + 3 + 1 = 6 bytes, so the first row sits exactly at both limits and
  // passes.
  const struct {
    std::uint64_t entries, bytes;
    const char* error;
  } cases[] = {
      {3, 6, nullptr},
      {2, 6, "The packaged runtime support tree contains an extra entry."},
      {3, 5, "The packaged runtime support tree exceeded its byte boundary."},
  };
  for (const auto& test : cases) {
    auto measured = measure(tree / "lib", test.entries, test.bytes);
    if (test.error == nullptr) {
      ASSERT_TRUE(measured) << measured.error();
      EXPECT_EQ(measured->byte_total, 6u);
    } else {
      EXPECT_EQ(error_of(measured), test.error);
    }
  }
}

TEST(ArtifactMeasurementTest, RelativeLinkInsideTheTreeIsMeasuredByItsTargetText) {
  fake::TemporaryTree tree;
  tree.file("lib/sub/data", "D");
  // The link is not followed: it is listed as its own entry, sized 8 (the length of "sub/data"),
  // with link digits, while the target file is listed once under its own path.
  tree.link("lib/alias", "sub/data");
  auto measured = measure(tree / "lib");
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->support_tree_sha256,
            expected_tree_digest({{"alias", "8", support_link_digest("sub/data")},
                                  {"sub/data", "1", file_digits("D")}}));
  // Link digits hash a different domain text than file digits, with the same NUL separator and the
  // 33-byte explicit length (24 + 1 + 8).
  EXPECT_EQ(support_link_digest("sub/data"),
            to_hex(sha256(std::string("quenlark.runtime-link.v1\0sub/data", 33))));
}

TEST(ArtifactMeasurementTest, RefusesLinksThatLeaveOrBreakOrNameNothingValid) {
  const struct {
    const char* name;
    const char* target;
    const char* error;
  } cases[] = {
      {"to the root itself", ".", "A packaged runtime support link escaped its allowed roots."},
      {"to a sibling directory", "../sibling/file", "A packaged runtime support link escaped its allowed roots."},
      {"absolute", "/etc/hostname", "A packaged runtime support link is absolute."},
      {"to nothing", "missing", "A packaged runtime support link is broken."},
      {"target not UTF-8", "\xFF", "A packaged runtime support link is invalid."},
  };
  for (const auto& test : cases) {
    fake::TemporaryTree tree;
    // The sibling file exists in every case, so the sibling case fails on leaving the root and not
    // on a missing target.
    tree.file("sibling/file", "s");
    tree.file("lib/keep", "k");
    tree.link("lib/link", test.target);
    EXPECT_EQ(error_of(measure(tree / "lib")), test.error) << test.name;
  }
}

// Each case gets a fresh tree, so one bad name never hides the next; directory names are checked
// as well as file names.
TEST(ArtifactMeasurementTest, RefusesNamesAndItemsThatCannotBePinned) {
  const struct {
    const char* name;
    std::function<void(const fake::TemporaryTree&)> make;
    const char* error;
  } cases[] = {
      {"file name not UTF-8", [](auto& t) { t.file("lib/bad\xC0\xAF", "x"); },
       "The packaged runtime support path is invalid."},
      {"directory name not UTF-8", [](auto& t) { t.file("lib/\xED\xA0\x80/f", "x"); },
       "The packaged runtime support path is invalid."},
      {"backslash in a name", [](auto& t) { t.file("lib/a\\b", "x"); },
       "The packaged runtime support path is invalid."},
      {"FIFO", [](auto& t) { t.fifo("lib/pipe"); },
       "A packaged runtime artifact has an unsafe file type."},
  };
  for (const auto& test : cases) {
    fake::TemporaryTree tree;
    test.make(tree);
    EXPECT_EQ(error_of(measure(tree / "lib")), test.error) << test.name;
  }
}

// The "bad later root first" row puts a valid root ahead of an invalid one and still gets the
// namespace sentence, which shows that all roots are checked before any is walked.
TEST(ArtifactMeasurementTest, ChecksEveryRootBeforeWalkingAny) {
  fake::TemporaryTree tree;
  // "lib" stays empty, so the passing row measures nothing and only the root checks decide it.
  const auto lib = tree.directory("lib");
  tree.file("plain", "x");
  tree.link("linked", "lib");
  const struct {
    const char* name;
    std::vector<RuntimeSupportRoot> roots;
    const char* error;
  } cases[] = {
      {"no root", {}, "The packaged runtime support roots are missing."},
      {"missing root", {{"", tree / "absent"}}, "The packaged runtime support directory is missing."},
      {"file as root", {{"", tree / "plain"}}, "The packaged runtime support directory has an unsafe type."},
      {"link as root", {{"", tree / "linked"}}, "The packaged runtime support directory has an unsafe type."},
      {"repeated namespace", {{"", lib}, {"", lib}}, "The packaged runtime support namespace is invalid."},
      {"leading slash", {{"/x", lib}}, "The packaged runtime support namespace is invalid."},
      {"trailing slash", {{"x/", lib}}, "The packaged runtime support namespace is invalid."},
      {"backslash", {{"a\\b", lib}}, "The packaged runtime support namespace is invalid."},
      {"parent part", {{"a/../b", lib}}, "The packaged runtime support namespace is invalid."},
      {"bad later root first", {{"", lib}, {"..", lib}}, "The packaged runtime support namespace is invalid."},
      {"dot and empty parts pass", {{"a/./b", lib}, {"a//b", lib}}, nullptr},
  };
  for (const auto& test : cases) {
    auto measured = measure_support_tree(test.roots, kUnbounded, kUnbounded);
    if (test.error == nullptr) {
      EXPECT_TRUE(measured) << test.name;
    } else {
      EXPECT_EQ(error_of(measured), test.error) << test.name;
    }
  }
}

TEST(ArtifactHashTest, HashesOnlyRegularFiles) {
  fake::TemporaryTree tree;
  const auto file = tree.file("file", "abc");
  // A single artifact digest uses the same "sha256:" text form as the tree digest.
  auto digest = hash_runtime_artifact(file);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const struct {
    std::filesystem::path path;
    const char* error;
  } cases[] = {
      {tree / "absent", "A packaged runtime artifact is missing."},
      {tree.directory("dir"), "A packaged runtime artifact has an unsafe file type."},
      {tree.link("link", "file"), "A packaged runtime artifact has an unsafe file type."},
      {tree.fifo("pipe"), "A packaged runtime artifact has an unsafe file type."},
  };
  for (const auto& test : cases) {
    auto refused = hash_runtime_artifact(test.path);
    EXPECT_EQ(refused ? "(hashed)" : refused.error(), test.error) << test.path;
  }
}

TEST(ArtifactHashTest, ValidatesDigestText) {
  const std::string digits(64, 'e');
  EXPECT_TRUE(validate_sha256_digest("sha256:" + digits));
  EXPECT_TRUE(validate_sha256_digest("sha256:0123456789abcdef" + std::string(48, '0')));
  // Refused: 63 or 65 digits, upper-case digits, an upper-case or other algorithm prefix, a
  // non-hex digit, 71 bare characters (the same length as a prefixed digest) and the empty string.
  for (const std::string& refused :
       {"sha256:" + std::string(63, 'e'), "sha256:" + std::string(65, 'e'),
        "sha256:" + std::string(64, 'E'), "SHA256:" + digits, "sha512:" + digits,
        "sha256:" + std::string(63, 'e') + "g", std::string(71, 'e'), std::string()})
    EXPECT_FALSE(validate_sha256_digest(refused)) << refused;
}

// A runtime on disk with the policy made from a first measurement of its own files.
struct PackagedRuntime {
  // The executable text "#!runtime" is 9 bytes, which is why executable_bytes is set to 9 by hand.
  PackagedRuntime()
      : executable(tree.file("quenlark-runtime", "#!runtime")),
        manifest(tree.file("runtime/manifest.json", "{}")) {
    tree.file("lib/a", "abc");
    tree.file("lib/b/c", "de");
    // The support tree holds "abc" and "de", so the policy records 5 bytes and 2 entries; this
    // first measurement is used without a check.
    auto support = measure(tree / "lib");
    policy.executable_bytes = 9;
    policy.executable_sha256 = *hash_runtime_artifact(executable);
    policy.runtime_manifest_sha256 = *hash_runtime_artifact(manifest);
    policy.support_bytes = support->byte_total;
    policy.support_file_count = support->entry_count;
    policy.support_tree_sha256 = support->support_tree_sha256;
  }

  // Measures the files as they are now against the policy fixed at construction, so changes made
  // after construction show up as differences.
  Result<RuntimeMeasurement> measured() const {
    return measure_packaged_runtime(executable, {RuntimeSupportRoot{"", tree / "lib"}}, manifest, policy);
  }

  fake::TemporaryTree tree;
  std::filesystem::path executable, manifest;
  RuntimeSidecarPolicy policy;
};

TEST(PackagedRuntimeTest, MatchesThePolicyMadeFromItsOwnFiles) {
  PackagedRuntime runtime;
  auto measured = runtime.measured();
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->executable_sha256, runtime.policy.executable_sha256);
  EXPECT_EQ(measured->runtime_manifest_sha256, runtime.policy.runtime_manifest_sha256);
  EXPECT_EQ(measured->support_tree_sha256, runtime.policy.support_tree_sha256);
}

TEST(PackagedRuntimeTest, RefusesEveryDifferenceWithItsSentence) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::function<void(PackagedRuntime&)> change;
    const char* error;
  } cases[] = {
      {"executable gone", [](auto& r) { fs::remove(r.executable); },
       "The packaged runtime executable is missing."},
      {"executable grew", [](auto& r) { r.tree.file("quenlark-runtime", "#!runtime!"); },
       "The packaged runtime executable size did not match policy."},
      {"executable byte", [](auto& r) { r.tree.file("quenlark-runtime", "#!runtimf"); },
       "The packaged runtime measurement did not match policy."},
      {"manifest gone", [](auto& r) { fs::remove(r.manifest); },
       "A packaged runtime artifact is missing."},
      {"support byte", [](auto& r) { r.tree.file("lib/b/c", "dd"); },
       "The packaged runtime measurement did not match policy."},
      {"support renamed", [](auto& r) { fs::rename(r.tree / "lib/a", r.tree / "lib/A"); },
       "The packaged runtime measurement did not match policy."},
      {"support file added", [](auto& r) { r.tree.file("lib/new", ""); },
       "The packaged runtime support tree contains an extra entry."},
      {"support emptied", [](auto& r) { fs::remove_all(r.tree / "lib"); r.tree.directory("lib"); },
       "The packaged runtime measurement did not match policy."},
  };
  for (const auto& test : cases) {
    // Each change removes or rewrites files, so every case builds its own runtime from scratch.
    PackagedRuntime runtime;
    test.change(runtime);
    auto measured = runtime.measured();
    EXPECT_EQ(measured ? "(measured)" : measured.error(), test.error) << test.name;
  }
}

}  // namespace
}  // namespace quenlark
