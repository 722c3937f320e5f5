#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace quenlark::fake {

// A small file system of its own (tmpfs) over a directory, which a test fills as a disk fills.
// It is mounted in a mount namespace private to this process, so programs the test starts from
// this thread see it and nothing else on the machine does, and it goes with the process.
class SmallDisk {
 public:
  // The reason when this machine lets the test mount nothing (mounting needs root).
  static Result<std::unique_ptr<SmallDisk>> mount_over(const std::filesystem::path& directory, std::size_t bytes) {
    std::filesystem::create_directories(directory);
    if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("no mount namespace: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail(std::string("mounts cannot be made private: ") + std::strerror(errno));
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return fail(std::string("tmpfs cannot be mounted: ") + std::strerror(errno));
    return std::unique_ptr<SmallDisk>(new SmallDisk(directory));
  }
  ~SmallDisk() { ::umount2(directory_.c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Writes a filler file until not one more byte fits.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(65536, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    ::close(fd);
  }
  void make_room() const { std::filesystem::remove(filler()); }
  // Fills the disk, then gives back about `bytes` of it.
  void leave_free(std::size_t bytes) const {
    fill();
    std::error_code error;
    const auto size = std::filesystem::file_size(filler(), error);
    if (!error) std::filesystem::resize_file(filler(), size > bytes ? size - bytes : 0, error);
  }

 private:
  explicit SmallDisk(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path filler() const { return directory_ / "filler"; }

  std::filesystem::path directory_;
};

}  // namespace quenlark::fake
