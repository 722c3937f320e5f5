/*
 * Tests how the system's self-description becomes the OS version header. Control and non-ASCII
 * characters are dropped, surrounding white space is trimmed and the text is cut to a limit.
 * Empty, non-UTF-8 or absent input is replaced by "linux" plus the release architecture name.
 */
#include <gtest/gtest.h>

#include "platform/system_version.h"
#include "update/os_version_text.h"
#include "update/release_platform.h"

namespace quenlark {
namespace {

std::string fallback() { return "linux " + std::string(*release_arch_name()); }

TEST(OsVersionText, KeepsOnlyTheTrimmedPrintableText) {
  struct Case {
    std::optional<std::string> said;
    std::string header;
  };
  // In the second case the tab and the multi-byte characters vanish without leaving a space, so
  // "Linux\t6.1" becomes "Linux6.1". In the fourth, 200 characters are cut to 160.
  const Case cases[] = {
      {"\r\n\nLinux 6.1.0 #1 SMP x86_64\r\n\n", "Linux 6.1.0 #1 SMP x86_64"},
      {"Linux\t6.1 caf\xC3\xA9 \xE2\x80\x94 x86_64", "Linux6.1 caf  x86_64"},
      {"\xC2\xA0Linux 6.1\xE3\x80\x80", "Linux 6.1"},  // Unicode white space at both ends
      {std::string(200, 'a'), std::string(160, 'a')},
      {" \t\r\n ", fallback()},
      {"\x01\x02\x7F", fallback()},
      {"Linux \xFF\xFE", fallback()},  // not UTF-8
      {std::nullopt, fallback()},
  };
  for (const auto& [said, header] : cases) EXPECT_EQ(os_version_text(said), header) << said.value_or("<none>");
}

TEST(OsVersionText, TheSystemDescribesItself) {
  const auto said = platform::system_version_text();
  ASSERT_TRUE(said);
  const std::string text = os_version_text(said);
  EXPECT_EQ(text.rfind("Linux ", 0), 0u) << text;
  EXPECT_LE(text.size(), max_os_version_text);
}

}  // namespace
}  // namespace quenlark
