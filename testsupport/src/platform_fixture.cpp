/*
 * Reads a named file from the test data folder whole, as bytes; one that cannot be opened gives an
 * empty string.
 */
#include "movra_test/platform_fixture.hpp"

#include <fstream>
#include <sstream>

namespace movra_test::fixture {

std::string read(std::string_view name) {
  std::ifstream in(std::string(MOVRA_TEST_SUPPORT_DATA_DIR) + "/" + std::string(name),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace movra_test::fixture
