#include "movra_hub_gui_lib/app/scoped_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace movra_hub_gui_lib::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<ScopeError> outside() { return std::unexpected(ScopeError{ScopeError::kOutside}); }
std::unexpected<ScopeError> system_error(int code) {
  if (code == ELOOP || code == EXDEV) return outside();  // a link, or a way out of the folder
  return std::unexpected(ScopeError{ScopeError::kSystem, code});
}

// Where a path lies: the folder's descriptor, the parts below it and the folder's real path.
struct Located {
  Fd base;
  std::vector<std::string> parts;
  fs::path real_base;
};

fs::path without_trailing_separator(fs::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::expected<Located, ScopeError> locate(const fs::path& path, std::span<const fs::path> roots) {
  std::error_code ec;
  const fs::path target = without_trailing_separator(fs::absolute(path, ec).lexically_normal());
  if (ec || target.empty()) return outside();
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    const fs::path spelled = without_trailing_separator(fs::absolute(root, ec).lexically_normal());
    if (ec) continue;
    std::vector<fs::path> spellings{spelled};
    if (fs::path real = fs::canonical(root, ec); !ec && real != spelled) spellings.push_back(real);
    for (const fs::path& base : spellings) {
      const fs::path inside = target.lexically_relative(base);
      if (inside.empty() || *inside.begin() == "..") continue;
      std::vector<std::string> parts;
      for (const fs::path& part : inside)
        if (part != "." && !part.empty()) parts.push_back(part.string());

      // The folder is opened following links: it is configuration, not the page's choice.
      Located found;
      const int fd = ::open(base.c_str(), O_PATH | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        found.base = Fd(fd);
        found.real_base = fs::canonical(base, ec);
        if (ec) return system_error(ec.value());
      } else {
        // A file handed out by the save dialog (existing or not): only itself, opened in its
        // folder.
        if (fd >= 0) ::close(fd);
        if (!parts.empty()) return system_error(ENOTDIR);
        const int parent = ::open(base.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return system_error(errno);
        found.base = Fd(parent);
        found.real_base = fs::canonical(base.parent_path(), ec);
        if (ec) return system_error(ec.value());
        parts.push_back(base.filename().string());
      }
      found.parts = std::move(parts);
      return found;
    }
  }
  return outside();
}

// The errno of a walk step that failed: ENOTDIR from O_DIRECTORY|O_NOFOLLOW on a link is told
// apart as ELOOP.
int step_error(int dir, const std::string& name, int code) {
  struct stat st {};
  if (code == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return code;
}

// Opens the next folder of a walk; never a link.
std::expected<Fd, int> step(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_error(dir, name, errno));
  return Fd(fd);
}

std::atomic<bool> kernel_has_openat2{true};

std::expected<Fd, int> open_beneath(int base, const std::vector<std::string>& parts, int flags,
                                    mode_t mode, Resolver resolver) {
  if (resolver == Resolver::kAuto && kernel_has_openat2.load(std::memory_order_relaxed)) {
    std::string relative;
    for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
    if (relative.empty()) relative = ".";
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(errno);
    kernel_has_openat2.store(false, std::memory_order_relaxed);
  }
  // The walk: every folder below the base opened as O_PATH without following a link, then the
  // last part with O_NOFOLLOW.
  Fd held;
  int dir = base;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = step(dir, parts[i]);
    if (!next) return std::unexpected(next.error());
    held = std::move(*next);
    dir = held.get();
  }
  const std::string last = parts.empty() ? "." : parts.back();
  const int fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  Fd opened(fd);
  if (flags & O_PATH) {  // O_PATH|O_NOFOLLOW opens a link itself
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return opened;
}

// The opened descriptor's real path must still lie in the folder: a folder moved out of it
// while the path was resolved shows here.
bool still_inside(int fd, const fs::path& real_base) {
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return false;
  const std::string base = real_base.string();
  const std::string text = real.string();
  if (text == base) return true;
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  return text.starts_with(prefix);
}

}  // namespace

bool path_text_allowed(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080..U+009F (C2 80..C2 9F in UTF-8), among them the 8-bit escape a terminal reads as
    // the start of a control sequence.
    if (byte == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Fd, ScopeError> open_in_scope(const fs::path& path, std::span<const fs::path> roots,
                                            int flags, mode_t mode, Resolver resolver) {
  if (!path_text_allowed(path.native())) return outside();
  auto located = locate(path, roots);
  if (!located) return std::unexpected(located.error());
  auto opened = open_beneath(located->base.get(), located->parts, flags, mode, resolver);
  if (!opened) return system_error(opened.error());
  if (!still_inside(opened->get(), located->real_base)) return outside();
  return std::move(*opened);
}

std::expected<void, ScopeError> make_directory_in_scope(const fs::path& path,
                                                        std::span<const fs::path> roots,
                                                        bool recursive) {
  if (!path_text_allowed(path.native())) return outside();
  auto located = locate(path, roots);
  if (!located) return std::unexpected(located.error());
  if (located->parts.empty()) {  // the folder itself
    if (recursive) return {};
    return system_error(EEXIST);
  }
  // The whole path is judged before anything is made: one the system cannot name would be
  // refused only after every folder up to that point had been created.
  std::size_t length = located->real_base.native().size();
  for (const std::string& part : located->parts) {
    if (part.size() > NAME_MAX) return system_error(ENAMETOOLONG);
    length += 1 + part.size();
  }
  if (length >= PATH_MAX) return system_error(ENAMETOOLONG);
  Fd held;
  int dir = located->base.get();
  for (std::size_t i = 0; i < located->parts.size(); ++i) {
    const std::string& part = located->parts[i];
    const bool last = i + 1 == located->parts.size();
    if (last || recursive) {
      // mkdirat never follows a link in its last part: an existing link is EEXIST, and the
      // step below then refuses it.
      if (::mkdirat(dir, part.c_str(), 0777) != 0 && (errno != EEXIST || (last && !recursive)))
        return system_error(errno);
    }
    auto next = step(dir, part);
    if (!next) return system_error(next.error());
    held = std::move(*next);
    dir = held.get();
  }
  if (!still_inside(dir, located->real_base)) return outside();
  return {};
}

}  // namespace movra_hub_gui_lib::app
