#pragma once
// A test-only control for the tests that drive the program as a user would: they have no
// WebDriver, so a Unix socket (only opened with MOVRA_GUI_TEST_HOOKS=1) takes one line per
// connection, a JSON string holding the body of an async JavaScript function, runs it in the
// page's main frame and answers one line: {"ok":true,"value":<result>} or
// {"ok":false,"error":"<text>"}.
#include <string>

#include <webkit2/webkit2.h>

namespace movra_hub_gui {

// Listens on `path` from the GTK main loop; the view must outlive the loop.
void start_test_control(WebKitWebView* view, const std::string& path);

}  // namespace movra_hub_gui
