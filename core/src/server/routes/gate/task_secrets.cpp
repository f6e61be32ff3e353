/*
 * Encrypts short text values with AES-256-GCM under a 32-byte key that lives in its own file, and
 * opens them again. open() makes the key file when it is absent and then loads it through read(),
 * while ephemeral() makes a key that is held in memory only. protect() seals with the object's own
 * key; reveal() tries that key first and then the ones handed over by also_open_with(). Both sides
 * tie a value to its task id and field, so it opens only for the same pair. The remaining
 * functions work out the names of key files.
 */
#include "movra_hub_core/server/routes/gate/task_secrets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <kel_utils/base64.hpp>
#include <utility>

namespace movra_hub_core::server::routes::gate::task_secrets {

namespace {

// The nonce length EVP_aes_256_gcm expects by default, which is why no call here sets a length.
// Changing it would also make stored values unreadable.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Owns one descriptor and closes it on every way out of the scope; a failed open leaves -1, which
// is skipped. Keep it a local: a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so call it straight after the failed call, before anything else can change it.
std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// "<task id>\n<field>": what a protected value is bound to.
std::string context(std::string_view task_id, std::string_view field) {
  // The newline keeps neighbouring pairs apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same bytes. This relies on task ids without a newline.
  std::string out(task_id);
  out += '\n';
  out += field;
  return out;
}

Result<void> read_key(const std::filesystem::path& path, std::array<unsigned char, 32>& key) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return fail(os_error("cannot open task key file", path));
  std::size_t got = 0;
  unsigned char extra = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; the size check below turns either into a
    // failure.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The extra read must report end of file, so a file of 33 bytes is refused just like one of 31.
  if (got != key.size() || ::read(file.fd, &extra, 1) != 0) {
    return fail("task key file " + path.string() + " does not hold a 32-byte key");
  }
  return {};
}

Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("cannot write task key: ") + std::strerror(errno));
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates `path` holding a new random key, unless another process got there first (then its
// key is the one read by the caller).
Result<void> create_key(const std::filesystem::path& path) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 8> tag{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1) {
    return fail("no random bytes for the task key");
  }
  std::string suffix = ".tmp-";
  // One hex digit from each of the 8 random bytes, so processes creating the key at the same time
  // use different temporary names.
  for (unsigned char b : tag) suffix += "0123456789abcdef"[b & 15];
  std::filesystem::path temp = path;
  temp += suffix;

  // O_EXCL refuses a name that already exists, and mode 0600 limits the file to its owner from the
  // moment it appears.
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return fail(os_error("cannot create task key file", temp));
  Result<void> written = write_all(file.fd, key.data(), key.size());
  // The sync comes before the link, so the final name never points to a key whose bytes are not
  // yet on disk.
  if (written && ::fsync(file.fd) != 0) written = fail(os_error("cannot sync task key file", temp));
  // link() fails with EEXIST instead of replacing the target as rename() would. A key already in
  // place therefore survives, and losing that race counts as success.
  if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = fail(os_error("cannot create task key file", path));
  }
  ::unlink(temp.c_str());
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) return written;
  // The new name reaches the disk with the folder.
  Fd folder{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

}  // namespace

std::filesystem::path TaskSecrets::key_file_for(const std::filesystem::path& store_folder) {
  std::filesystem::path folder = store_folder.lexically_normal();
  // A trailing slash leaves an empty last part: "/data/tasks/" becomes "/data/tasks" here and
  // "/data/tasks.key" below. Without this step the key would land inside the folder as
  // "/data/tasks/.key".
  if (!folder.has_filename()) folder = folder.parent_path();
  folder += ".key";
  return folder;
}

Result<TaskSecrets> TaskSecrets::open(const std::filesystem::path& key_file) {
  auto key = std::make_shared<Key>();
  struct stat info {};
  // lstat() looks at the link itself, so a dangling symbolic link counts as present: no key is
  // created, and read_key() then refuses it.
  if (::lstat(key_file.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(os_error("cannot read task key file", key_file));
    if (Result<void> created = create_key(key_file); !created)
      return fail(std::move(created.error()));
  }
  // Loads from the file even right after creating it, because the key in place may be the one
  // another process linked first.
  return read(key_file);
}

Result<TaskSecrets> TaskSecrets::read(const std::filesystem::path& key_file) {
  auto key = std::make_shared<Key>();
  if (Result<void> read = read_key(key_file, *key); !read) return fail(std::move(read.error()));
  return TaskSecrets(std::move(key), key_file, true);
}

// The key is never written out, so values sealed with it could not be opened by a later process.
// The path is only carried along, and the flag is false where read() passes true.
Result<TaskSecrets> TaskSecrets::ephemeral(std::filesystem::path unusable_key_file) {
  auto key = std::make_shared<Key>();
  if (RAND_bytes(key->data(), static_cast<int>(key->size())) != 1)
    return fail("no random bytes for the task key");
  return TaskSecrets(std::move(key), std::move(unusable_key_file), false);
}

std::vector<std::filesystem::path> TaskSecrets::numbered_key_files(
    const std::filesystem::path& key_file) {
  std::vector<std::pair<unsigned long, std::filesystem::path>> found;
  const std::string prefix = key_file.filename().string() + ".";
  std::error_code ec;
  const std::filesystem::path folder =
      key_file.parent_path().empty() ? std::filesystem::path(".") : key_file.parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Leaves one to six characters after the prefix, which keeps std::stoul in range. It also
    // skips create_key()'s temporary files, whose remainder "tmp-" plus 8 digits is 12 long.
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.size() > prefix.size() + 6)
      continue;
    const std::string digits = name.substr(prefix.size());
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Built from the parent as given, not from `folder`, so a bare file name does not gain a
    // leading "./".
    found.emplace_back(std::stoul(digits), key_file.parent_path() / name);
  }
  // Sorts by number before path, so ".9" comes ahead of ".10", which a sort by text would reverse.
  std::ranges::sort(found);
  std::vector<std::filesystem::path> files;
  for (auto& [n, path] : found) files.push_back(std::move(path));
  return files;
}

std::filesystem::path TaskSecrets::next_numbered_key_file(const std::filesystem::path& key_file) {
  // In the order of their numbers: the last has the highest.
  const std::vector<std::filesystem::path> files = numbered_key_files(key_file);
  const std::size_t prefix = key_file.filename().string().size() + 1;
  // One above the highest number, leaving gaps unfilled: files ".2" and ".10" give ".11", and no
  // files give ".1".
  const unsigned long last =
      files.empty() ? 0 : std::stoul(files.back().filename().string().substr(prefix));
  std::filesystem::path next = key_file;
  next += "." + std::to_string(last + 1);
  return next;
}

// Adds the other object's own key and then its extra ones, for reveal() only. The list is taken as
// it is now: keys added to `other` later do not show up here.
void TaskSecrets::also_open_with(const TaskSecrets& other) {
  also_.push_back(other.key_);
  also_.insert(also_.end(), other.also_.begin(), other.also_.end());
}

Result<std::string> TaskSecrets::protect(std::string_view clear, std::string_view task_id,
                                         std::string_view field) const {
  if (!may_protect()) {
    return fail("no key file can protect the engine credentials of task " + std::string(task_id));
  }
  const std::string aad = context(task_id, field);
  // Layout is nonce, ciphertext, tag. GCM does not pad, so 5 clear bytes make 12 + 5 + 16 = 33
  // before base64.
  std::string sealed(kNonce + clear.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // A fresh nonce for each call, as GCM must not repeat one under the same key. The update with a
  // null output feeds in the context, which is authenticated but not stored, so reveal_with() has
  // to rebuild it identically.
  if (RAND_bytes(out, static_cast<int>(kNonce)) != 1 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonce + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                          out + kNonce + clear.size()) != 1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return fail("the engine credentials of task " + std::string(task_id) +
                " could not be protected");
  }
  return std::string(kProtectedPrefix) + kel_utils::base64_encode(sealed);
}

Result<std::string> TaskSecrets::reveal(std::string_view stored, std::string_view task_id,
                                        std::string_view field) const {
  // Text without the prefix was not sealed by protect() and comes back unchanged.
  if (!stored.starts_with(kProtectedPrefix)) return std::string(stored);
  Result<std::string> clear = reveal_with(*key_, stored, task_id, field);
  for (const auto& key : also_) {
    if (clear) break;
    clear = reveal_with(*key, stored, task_id, field);
  }
  return clear;
}

Result<std::string> TaskSecrets::reveal_with(const Key& key, std::string_view stored,
                                             std::string_view task_id,
                                             std::string_view field) const {
  const std::string refused =
      "the engine credentials of task " + std::string(task_id) + " cannot be opened";
  auto sealed = kel_utils::base64_decode(stored.substr(kProtectedPrefix.size()));
  // An empty clear text still takes 28 bytes, nonce and tag; anything shorter would make
  // `cipher_len` wrap around.
  if (!sealed || sealed->size() < kNonce + kTag) return fail(refused);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t cipher_len = sealed->size() - kNonce - kTag;
  const std::string aad = context(task_id, field);
  std::string clear(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  std::array<unsigned char, kTag> tag{};
  // Copied because the control call takes a non-const pointer.
  std::memcpy(tag.data(), in + kNonce + cipher_len, kTag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonce, static_cast<int>(cipher_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
    // Decryption writes clear bytes before the final call checks the tag, so they are wiped when
    // that check fails.
    OPENSSL_cleanse(clear.data(), clear.size());
    return fail(refused);
  }
  return clear;
}

}  // namespace movra_hub_core::server::routes::gate::task_secrets
