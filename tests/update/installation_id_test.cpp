/*
 * Tests load_installation_id against a temporary directory. It creates an id when none exists,
 * reads a stored id without the white space around it, moves damaged content to
 * installation-id.invalid, deletes oversized content, replaces a stale pending file, and refuses
 * to touch anything that is not a plain file. The fixture names the three paths involved, and
 * expect_new_id checks what every freshly created id must look like on disk.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/files.h"
#include "fake/temporary_tree.h"
#include "update/installation_id.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// Upper-case hex is accepted when read, though new ids are written in lower case.
constexpr const char* upper_id = "ins-0123456789ABCDEF0123456789ABCDEF";

class InstallationId : public ::testing::Test {
 protected:
  fs::path stored() const { return tree / "installation-id"; }
  fs::path rejected() const { return tree / "installation-id.invalid"; }
  fs::path pending() const { return tree / ".installation-id.pending"; }
  // A missing or unreadable file compares as "<unreadable>", so the failure message shows clearly
  // what went wrong.
  std::string content(const fs::path& path) const { return read_file(path).value_or("<unreadable>"); }

  // The id that was just created: lower-case, stored as its 36 bytes alone.
  void expect_new_id(const Result<std::string>& id) const {
    // ASSERT stops only this helper, not the calling test.
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_valid_installation_id(*id));
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos);
    // The file holds the 36 bytes alone, with no trailing newline.
    EXPECT_EQ(content(stored()), *id);
    EXPECT_FALSE(fs::exists(pending()));
  }

  fake::TemporaryTree tree;
};

// A valid id is "ins-" followed by exactly 32 hex digits in either case, 36 characters in all; the
// prefix must be lower-case.
TEST(InstallationIdForm, AcceptsOnlyThePrefixAnd32HexDigits) {
  EXPECT_TRUE(is_valid_installation_id("ins-0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_valid_installation_id(upper_id));
  EXPECT_FALSE(is_valid_installation_id("ins-0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(is_valid_installation_id("ins-0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_valid_installation_id("INS-0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_valid_installation_id("ins-0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(is_valid_installation_id(""));
}

TEST_F(InstallationId, AMissingIdIsCreatedOnceAndKept) {
  auto first = load_installation_id(tree.root());
  expect_new_id(first);
  // A second load reads the stored id back instead of making a new one.
  EXPECT_EQ(load_installation_id(tree.root()), first);
}

TEST_F(InstallationId, AStoredIdIsReadWithoutTheWhiteSpaceAroundIt) {
  tree.file("installation-id", std::string(upper_id) + "\r\n");
  EXPECT_EQ(load_installation_id(tree.root()), upper_id);
  EXPECT_EQ(content(stored()), std::string(upper_id) + "\r\n");  // never rewritten
}

TEST_F(InstallationId, ADamagedIdIsMovedAsideAndReplaced) {
  const std::string damaged[] = {
      "ins-0123456789abcdef0123456789abcdef0",  // 37 characters
      "ins-0123456789abcdef0123456789abcde",    // 31 digits
      "INS-0123456789abcdef0123456789abcdef",
      std::string(256, 'x'),
      "ins-\xFF\xFE",  // not UTF-8
      "",
  };
  // Each round resets installation-id.invalid so the check proves this round overwrote it with the
  // damaged text.
  for (const std::string& text : damaged) {
    tree.file("installation-id.invalid", "older rejected id");
    tree.file("installation-id", text);
    expect_new_id(load_installation_id(tree.root()));
    EXPECT_EQ(content(rejected()), text);
  }
}

// 256 bytes are moved aside but 300 are deleted, so the size limit lies between the two; the
// earlier rejected id stays as it was.
TEST_F(InstallationId, AnOversizedIdIsDeletedNotMovedAside) {
  tree.file("installation-id", std::string(300, 'x'));
  tree.file("installation-id.invalid", "older rejected id");
  expect_new_id(load_installation_id(tree.root()));
  EXPECT_EQ(content(rejected()), "older rejected id");
}

TEST_F(InstallationId, AStalePendingFileIsReplaced) {
  tree.file(".installation-id.pending", "left by a crash");
  expect_new_id(load_installation_id(tree.root()));
}

// Each case must make the load fail and leave the odd entry as it found it.
TEST(InstallationIdRepair, WhatIsNotAFileStopsTheLoadAndIsLeftAlone) {
  using Make = std::function<void(const fake::TemporaryTree&)>;
  struct Case {
    const char* what;
    Make make;
    const char* left;
  };
  const Case cases[] = {
      {"a directory named installation-id",
       [](const auto& tree) { tree.directory("installation-id/inside"); }, "installation-id"},
      {"a link named installation-id",
       [](const auto& tree) { tree.link("installation-id", tree / "elsewhere"); }, "installation-id"},
      {"a FIFO named installation-id", [](const auto& tree) { tree.fifo("installation-id"); }, "installation-id"},
      {"a directory where the rejected id goes",
       [](const auto& tree) {
         tree.file("installation-id", "damaged");
         tree.directory("installation-id.invalid");
       },
       "installation-id.invalid"},
      {"a directory where the pending id goes",
       [](const auto& tree) { tree.directory(".installation-id.pending"); }, ".installation-id.pending"},
  };
  for (const Case& item : cases) {
    // A fresh tree for each case keeps one case's leftovers out of the next.
    fake::TemporaryTree tree;
    item.make(tree);
    // symlink_status looks at a link itself rather than its target, so a replaced link would show
    // as a changed type.
    const auto before = fs::symlink_status(tree / item.left).type();
    EXPECT_FALSE(load_installation_id(tree.root())) << item.what;
    EXPECT_EQ(fs::symlink_status(tree / item.left).type(), before) << item.what;
  }
}

}  // namespace
}  // namespace quenlark
