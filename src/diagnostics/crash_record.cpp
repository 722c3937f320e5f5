/*
 * Builds and stores a panic record without allocating. format_crash_record writes a JSON object,
 * with keys in alphabetical order at every level, into the caller's buffer through FixedText.
 * write_crash_record puts those bytes in a pending file, flushes it and renames it over the record
 * path. Every function is noexcept, and failures end the write silently.
 */
#include "diagnostics/crash_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "diagnostics/build_info.h"
#include "diagnostics/diagnostics_store.h"

namespace quenlark {
namespace {

constexpr std::string_view unknown_file = "unknown";

bool is_separator(char byte) { return byte == '/' || byte == '\\'; }

// Bytes of a UTF-8 sequence starting with `lead`, or 0 when no sequence starts with it.
std::size_t utf8_sequence_length(unsigned char lead) noexcept {
  // Leads follow UTF-8: C0, C1 and F5 to FF start only overlong or out-of-range sequences, and 80
  // to BF are continuation bytes, so all give 0.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_utf8(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t next = 1; next < length; ++next)
      if ((static_cast<unsigned char>(text[at + next]) & 0xC0) != 0x80) return false;
    // Continuation bytes alone allow some invalid forms, so the second byte is checked: after E0
    // it must be A0 or more and after F0 it must be 90 or more (not overlong), after ED it must be
    // below A0 (no surrogates), and after F4 it must be below 90 (at most U+10FFFF).
    if (length >= 3) {
      const auto second = static_cast<unsigned char>(text[at + 1]);
      const bool overlong = (lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90);
      const bool surrogate = lead == 0xED && second >= 0xA0;
      const bool too_large = lead == 0xF4 && second >= 0x90;
      if (overlong || surrogate || too_large) return false;
    }
    at += length;
  }
  return true;
}

// Appends to a fixed buffer and remembers whether anything did not fit.
class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) noexcept : buffer_(buffer) {}

  void append(std::string_view text) noexcept {
    // A piece that does not fit is dropped whole; later smaller pieces may still be written, but
    // size() then reports 0, so a partial record is never used.
    if (text.size() > buffer_.size() - size_) {
      overflowed_ = true;
      return;
    }
    for (const char byte : text) buffer_[size_++] = byte;
  }

  void append_number(std::uint64_t number) noexcept {
    // Twenty digits hold the largest uint64, so to_chars always succeeds here.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  void append_json_string(std::string_view text) noexcept {
    append("\"");
    for (const char byte : text) {
      if (byte == '"' || byte == '\\') {
        const char escaped[2] = {'\\', byte};
        append(std::string_view(escaped, 2));
      } else if (static_cast<unsigned char>(byte) < 0x20) {
        constexpr std::string_view hex = "0123456789abcdef";
        const auto code = static_cast<unsigned char>(byte);
        const char escaped[6] = {'\\', 'u', '0', '0', hex[code >> 4], hex[code & 0xF]};
        append(std::string_view(escaped, 6));
      } else {
        append(std::string_view(&byte, 1));
      }
    }
    append("\"");
  }

  std::size_t size() const noexcept { return overflowed_ ? 0 : size_; }

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

bool write_whole(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal is retried; a zero-byte write counts as failure, so the loop
    // cannot spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A FIFO or device left at the pending path is refused rather than waited on: the hook runs on a
// panicking thread that must still reach its line on standard error.
bool write_pending_file(const char* pending_path, std::string_view record) noexcept {
  const int fd = ::open(pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return false;
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // Only a regular file is written, and fsync runs before close so the bytes are on disk before
  // the rename makes them the record.
  const bool written = regular && write_whole(fd, record) && ::fsync(fd) == 0;
  ::close(fd);
  return written;
}

}  // namespace

std::string_view crash_source_file(std::string_view path) noexcept {
  while (!path.empty()) {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) --start;
    const std::string_view name = path.substr(start);
    path = path.substr(0, start);
    // A "." names the directory before it; a ".." names no file at all.
    if (name == ".") continue;
    if (name.empty() || name == "..") return unknown_file;
    return is_utf8(name) ? name : unknown_file;
  }
  return unknown_file;
}

std::size_t format_crash_record(std::span<char> buffer, const CrashTimes& times,
                                const PanicInfo& info) noexcept {
  FixedText record(buffer);
  record.append("{\"build\":{\"commit\":");
  record.append_json_string(source_revision());
  record.append(",\"version\":");
  record.append_json_string(host_version);
  record.append("},\"contract\":");
  record.append_json_string(diagnostics_contract);
  record.append(",\"kind\":\"panic\",\"platform\":{\"arch\":");
  record.append_json_string(build_architecture());
  record.append(",\"os\":");
  record.append_json_string(platform_os);
  record.append(",\"webview\":");
  record.append_json_string(platform_webview);
  record.append("},\"recorded_unix_ms\":");
  record.append_number(times.recorded_unix_ms);
  record.append(",\"source\":{\"column\":");
  record.append_number(info.column);
  record.append(",\"file\":");
  // A null file pointer is passed as an empty path, which gives unknown.
  record.append_json_string(crash_source_file(info.file != nullptr ? info.file : ""));
  record.append(",\"line\":");
  record.append_number(info.line);
  record.append("},\"stage\":\"native_host\",\"status\":\"failed\",\"uptime_ms\":");
  record.append_number(times.uptime_ms);
  record.append("}");
  return record.size();
}

void write_crash_record(const char* record_path, const char* pending_path,
                        std::string_view record) noexcept {
  if (!write_pending_file(pending_path, record)) return;
  // If the rename is refused for permission or because a record exists, the old record is removed
  // and the rename is tried once more; any other error leaves the pending file where it is.
  if (::rename(pending_path, record_path) == 0) return;
  const int refusal = errno;
  if (refusal != EACCES && refusal != EPERM && refusal != EEXIST) return;
  if (::unlink(record_path) != 0) return;
  (void)::rename(pending_path, record_path);
}

}  // namespace quenlark
