/*
 * Serves scripts sent over a Unix socket by running them in the web view and writing back one JSON
 * line. Each connection gets its own Call, which passes from on_incoming to on_line and, if the
 * line is valid, on to on_result. Each of these paths ends in answer, which closes the connection
 * and frees the Call. The steps are asynchronous callbacks on the main loop, so the page keeps
 * running while a script is pending.
 */
#include "test_control.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace movra_hub_gui {
namespace {

using nlohmann::json;

// The state of one connection. It owns a reference to the connection and to the input stream, both
// dropped in answer; the view is only borrowed.
struct Call {
  WebKitWebView* view;
  GSocketConnection* connection;
  GDataInputStream* input;
};

// Ends the exchange: the call is deleted here, so a caller must not touch it afterwards.
void answer(Call* call, const json& reply) {
  // Without indentation the dump stays on one line, since line breaks inside strings are escaped,
  // and the final newline marks its end. Invalid UTF-8 is replaced instead of throwing through
  // GLib's C code.
  const std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(call->connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(call->connection), nullptr, nullptr);
  g_object_unref(call->input);
  g_object_unref(call->connection);
  delete call;
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    answer(call, {{"ok", false}, {"error", error ? error->message : "the script failed"}});
    g_clear_error(&error);
    return;
  }
  json out = nullptr;
  // Undefined has no JSON form, so a script that returns nothing answers with a null value.
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    out = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  answer(call, {{"ok", true}, {"value", out}});
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  gsize length = 0;
  gchar* line =
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // Parsing without exceptions turns bad JSON, or a connection closed before sending a line, into
  // a discarded value, which the string check below rejects.
  const json body = json::parse(line ? line : "", nullptr, false);
  g_free(line);
  if (!body.is_string()) {
    answer(call, {{"ok", false}, {"error", "a line holds one JSON string"}});
    return;
  }
  const std::string source_text = body.get<std::string>();
  // For example, the line "return 1 + 1;" with its quotes is answered by {"ok":true,"value":2}.
  webkit_web_view_call_async_javascript_function(call->view, source_text.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_result, call);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer view) {
  // The extra reference keeps the connection open after this handler returns, while the read is
  // still pending.
  auto* call =
      new Call{WEBKIT_WEB_VIEW(view), G_SOCKET_CONNECTION(g_object_ref(connection)),
               g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
  g_data_input_stream_read_line_async(call->input, G_PRIORITY_DEFAULT, nullptr, on_line, call);
  return TRUE;
}

}  // namespace

void start_test_control(WebKitWebView* view, const std::string& path) {
  ::unlink(path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    spdlog::error("The test control cannot listen on {}: {}", path,
                  error ? error->message : "unknown error");
    g_clear_error(&error);
  } else {
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), view);
    g_socket_service_start(service);
  }
  g_object_unref(address);
  // The service lives as long as the program.
}

}  // namespace movra_hub_gui
