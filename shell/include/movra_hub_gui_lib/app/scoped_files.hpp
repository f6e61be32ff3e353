#pragma once
// Files of the page's file commands, opened so that what was checked is what is used: the path
// is matched against its folders as text, then opened beneath the folder's own descriptor by the
// kernel without following any link below the folder (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or a walk of O_PATH descriptors with O_NOFOLLOW where the kernel lacks
// it), and the opened descriptor's real path is checked once more. A link swapped in after the
// check, or a dangling link that would create its target elsewhere, is refused, not followed.
//
// The folders themselves (the resource and download folders, a file the save dialog handed out)
// are the program's configuration and the user's choice: links up to them are followed.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace movra_hub_gui_lib::app {

// A path text the file commands accept: not empty, and holding no NUL or other control
// character, C0 or C1 (a NUL would cut the path short where the system reads it; the others
// reach logs and terminals).
bool path_text_allowed(std::string_view path);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct ScopeError {
  // kOutside: no folder holds the path, or a link stands in the way (the command answers
  // "forbidden path: {}"). kSystem: the system refused the open; `code` is its errno.
  enum Kind { kOutside, kSystem } kind = kOutside;
  int code = 0;
};

// How a path is resolved beneath its folder: openat2 when the kernel has it (kAuto), or always
// the O_PATH walk (tests hold both to the same results).
enum class Resolver { kAuto, kWalk };

// Opens `path` with `flags` (and `mode` when creating) beneath the folder of `roots` that holds
// it. A root that is a file (handed out by the save dialog) holds only itself.
std::expected<Fd, ScopeError> open_in_scope(const std::filesystem::path& path,
                                            std::span<const std::filesystem::path> roots, int flags,
                                            mode_t mode = 0, Resolver resolver = Resolver::kAuto);

// Creates the folder `path` (and its missing parents when `recursive`) beneath the folder of
// `roots` that holds it, one step at a time without following links. An existing folder is an
// error (EEXIST) only when not `recursive`.
std::expected<void, ScopeError> make_directory_in_scope(
    const std::filesystem::path& path, std::span<const std::filesystem::path> roots,
    bool recursive);

}  // namespace movra_hub_gui_lib::app
