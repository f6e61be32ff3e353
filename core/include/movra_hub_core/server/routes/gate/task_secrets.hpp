#pragma once
// Protection of the engine credentials that stored billing tasks carry: AES-256-GCM under a
// random 32-byte key kept in a file beside the store folder, never inside it, so a copy of the
// store alone does not give the credentials away.
//
// A protected value is "mhs1:" followed by base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes); the task id and the field name are authenticated with it, so a value cannot be
// moved to another task or field. A stored text without the prefix is a clear value written
// before protection existed and is read as it is.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "movra_hub_core/result.hpp"

namespace movra_hub_core::server::routes::gate::task_secrets {

inline constexpr std::string_view kProtectedPrefix = "mhs1:";

class TaskSecrets {
 public:
  // The key file of a store folder: "<folder>.key" next to it.
  static std::filesystem::path key_file_for(const std::filesystem::path& store_folder);

  // Reads the key file, or creates it when missing: 32 random bytes, mode 0600, written to a
  // private temporary file and linked into place, so no reader ever sees a partial key and two
  // processes starting together agree on one key. A file that is not exactly 32 bytes is an
  // error (it is never replaced: records protected under it would become unreadable).
  static Result<TaskSecrets> open(const std::filesystem::path& key_file);
  // Reads an existing key file; a missing one is an error too (nothing is created).
  static Result<TaskSecrets> read(const std::filesystem::path& key_file);

  // A key that lives only in memory: values it protects are readable in this process only (a
  // temporary store's). `unusable_key_file` names the key file that could not be used instead;
  // such a key protects nothing (see may_protect), it only opens with the keys added to it.
  static Result<TaskSecrets> ephemeral(std::filesystem::path unusable_key_file = {});

  // Earlier key files beside `key_file` ("<key_file>.1", "<key_file>.2", ...), made when it could
  // not be used, in the order of their numbers.
  static std::vector<std::filesystem::path> numbered_key_files(
      const std::filesystem::path& key_file);
  // The next of those names.
  static std::filesystem::path next_numbered_key_file(const std::filesystem::path& key_file);

  // Values protected under `other`'s keys are opened too.
  void also_open_with(const TaskSecrets& other);

  // The key file this key was read from (or could not be read from, for a key in memory).
  const std::filesystem::path& key_file() const { return key_file_; }
  // The store's own key file, named in messages also while another one protects new records.
  void name_key_file(std::filesystem::path key_file) { named_ = std::move(key_file); }
  const std::filesystem::path& named_key_file() const {
    return named_.empty() ? key_file_ : named_;
  }
  // Whether values protected now stay readable after the process ends.
  bool lasting() const { return lasting_; }
  // Whether protect() may be used: a key in memory that stands in for a key file that could not
  // be used would make what it protects unreadable at the next start.
  bool may_protect() const { return lasting_ || key_file_.empty(); }

  // `clear` protected for field `field` of task `task_id`. Error texts never hold the value.
  Result<std::string> protect(std::string_view clear, std::string_view task_id,
                              std::string_view field) const;

  // The clear text of a stored value: a protected one opened, any other returned unchanged.
  // Fails when the value was protected under another key or altered.
  Result<std::string> reveal(std::string_view stored, std::string_view task_id,
                             std::string_view field) const;

 private:
  using Key = std::array<unsigned char, 32>;
  TaskSecrets(std::shared_ptr<const Key> key, std::filesystem::path key_file, bool lasting)
      : key_(std::move(key)), key_file_(std::move(key_file)), lasting_(lasting) {}
  Result<std::string> reveal_with(const Key& key, std::string_view stored, std::string_view task_id,
                                  std::string_view field) const;

  std::shared_ptr<const Key> key_;
  std::vector<std::shared_ptr<const Key>> also_;  // earlier keys, to open with only
  std::filesystem::path key_file_;
  std::filesystem::path named_;
  bool lasting_ = false;
};

}  // namespace movra_hub_core::server::routes::gate::task_secrets

namespace movra_hub_core::server::routes::gate {
using task_secrets::TaskSecrets;
}
