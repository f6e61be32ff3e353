#pragma once
#include <expected>
#include <string>

namespace kel_kvdb {

// Store operations give a value or the human-readable text of what failed (the database's, the
// JSON reader's or writer's, or the remote client's).
template <class T>
using KvResult = std::expected<T, std::string>;

}  // namespace kel_kvdb
