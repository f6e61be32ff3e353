/*
 * Builds errors of two kinds, pairing each with its status number and leaving the optional field
 * empty.
 */
#include "kel_utils/app_error.hpp"

namespace kel_utils {

AppError AppError::bad_request(std::string message) {
  return AppError{std::move(message), 400, std::nullopt, ErrorKind::BadRequest};
}

AppError AppError::internal(std::string message) {
  return AppError{std::move(message), 500, std::nullopt, ErrorKind::Internal};
}

}  // namespace kel_utils
