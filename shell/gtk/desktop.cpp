#include "desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>
#include <kel_utils/io_pool.hpp>
#include <nlohmann/json.hpp>

#include "movra_hub_gui_lib/app/capability.hpp"
#include "movra_hub_gui_lib/app/plugins.hpp"
#include "movra_hub_gui_lib/app/theme.hpp"
#include "movra_hub_gui_lib/commands.hpp"
#include "movra_hub_gui_lib/shell.hpp"
#include "movra_hub_gui_lib/tray.hpp"
#include "test_control.hpp"

namespace movra_hub_gui {
namespace {

namespace fs = std::filesystem;
namespace app = movra_hub_gui_lib::app;
using nlohmann::json;

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://main";
constexpr const char* kStartPage = "app://main/index.html";
// Shown in place of the page when the page itself fails to load; no script.
constexpr const char* kPageFailedDocument =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Movra Hub</title>"
    "<style>body{font:15px sans-serif;margin:3em;color:#222;background:#fff}"
    "@media (prefers-color-scheme:dark){body{color:#eee;background:#1a1a1a}a{color:#8ab4f8}}"
    "</style></head><body><h1>The page could not be loaded</h1>"
    "<p><a id=\"retry\" href=\"app://main/index.html\">Try again</a></p></body></html>";
constexpr const char* kEventName = "movra:event";

// The page's policy: its own scheme only, inline styles (the UI library sets them), images also
// from the web; no plugins, frames, base rewrites or form posts.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self' app:; style-src 'self' app: 'unsafe-inline'; "
    "img-src 'self' app: data: http: https:; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'; form-action 'none'";

// The script world of the bridge. Its message handler is registered in this world only, and the
// only script that runs in it is kBridgeScript, which WebKit injects only into the top frame of a
// document whose address is the application's own (the allow-list below). A page from anywhere
// else, a frame, or a document a redirect brought, has no handler to call and nothing to guess.
constexpr const char* kBridgeWorld = "movra-bridge";
constexpr const char* const kOwnPages[] = {"app://main/*", nullptr};

// The page's scripts reach the bridge through DOM events, whose details are texts (the worlds
// share the document, not their objects): a call is "<id>\n<JSON {cmd, args}>" on 'movra:call',
// taken by cancelling the event; its answer is "<id>\n<JSON {ok, value | error}>" on
// 'movra:reply', the JSON text as the program wrote it, parsed by the page. Links with target
// "_blank" and a web, mail or phone address are opened through the link plugin instead of
// navigating.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const bridge = window.webkit.messageHandlers.bridge;
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('movra:reply', { detail: id + '\n' + text }));
  document.addEventListener('movra:call', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    e.preventDefault();
    const cut = detail.indexOf('\n');
    if (cut < 1) return;
    const id = detail.slice(0, cut);
    const failed = (error) =>
      JSON.stringify({ ok: false, error: String((error && error.message) || error) });
    bridge.postMessage(detail.slice(cut + 1)).then(
      (reply) => answer(id, String(reply)),
      (error) => answer(id, failed(error)));
  });
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    bridge.postMessage(JSON.stringify({ cmd: 'plugin:shell|open', args: { path: href } }));
  }, true);
})();
)JS";

// Runs `f` on the GTK main thread (from any thread), without waiting for it.
void on_main_thread(std::function<void()> f) {
  auto* boxed = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The product's icon drawn at `size` pixels: three translucent ellipses in blue, green and pink,
// turned by 120 degrees, clipped to a circle.
GdkPixbuf* draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double c = size / 2.0;
  cairo_arc(cr, c, c, c, 0, 2 * M_PI);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const double colours[3][3] = {{0x00 / 255.0, 0x71 / 255.0, 0xbc / 255.0},
                                {0x34 / 255.0, 0xce / 255.0, 0xaa / 255.0},
                                {0xed / 255.0, 0x1e / 255.0, 0x79 / 255.0}};
  for (int i = 0; i < 3; ++i) {
    cairo_save(cr);
    cairo_translate(cr, c, c);
    cairo_rotate(cr, i * 2 * M_PI / 3);
    cairo_scale(cr, size * 0.35, size * 0.45);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgba(cr, colours[i][0], colours[i][1], colours[i][2], 0.8);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

class Desktop;

// A tray menu item whose label the shell changes from a worker thread.
class GtkTrayItem : public movra_hub_gui_lib::TrayItem {
 public:
  explicit GtkTrayItem(GtkWidget* item) : item_(item) { g_object_ref(item_); }
  ~GtkTrayItem() override {
    GtkWidget* item = item_;
    on_main_thread([item] { g_object_unref(item); });
  }
  std::expected<void, std::string> set_text(std::string_view text) override {
    GtkWidget* item = item_;
    on_main_thread([item, label = std::string(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str());
    });
    return {};
  }

 private:
  GtkWidget* item_;
};

class Desktop : public movra_hub_gui_lib::ShellHost,
                public app::WindowPort,
                public std::enable_shared_from_this<Desktop> {
 public:
  Desktop(const AppContext& context, DesktopOptions options)
      : context_(context), options_(std::move(options)) {}

  int run();

  // ShellHost (any thread).
  void request_exit() override {
    on_main_thread([self = shared_from_this()] { self->exit_path(); });
  }
  void show_main_window() override {
    on_main_thread([self = shared_from_this()] { self->show_window(); });
  }

  // WindowPort (any thread; answers on the main thread).
  void state(std::function<void(app::WindowState)> done) override {
    on_main_thread([self = shared_from_this(), done] { done(self->window_state()); });
  }
  void theme(std::function<void(std::string)> done) override {
    on_main_thread([self = shared_from_this(), done] { done(self->window_theme()); });
  }
  void set_theme(std::optional<std::string> theme,
                 std::function<void(std::expected<void, std::string>)> done) override {
    on_main_thread([self = shared_from_this(), theme, done] {
      self->apply_window_theme(
          theme ? (*theme == "dark" ? app::WindowTheme::kDark : app::WindowTheme::kLight)
                : app::WindowTheme::kUnchanged,
          !theme.has_value());
      done({});
    });
  }
  void set_title(std::string title,
                 std::function<void(std::expected<void, std::string>)> done) override {
    on_main_thread([self = shared_from_this(), title, done] {
      gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
      done({});
    });
  }
  void save_dialog(json options, std::function<void(std::optional<fs::path>)> done) override {
    on_main_thread(
        [self = shared_from_this(), options, done] { self->run_save_dialog(options, done); });
  }
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open the link";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    return {};
  }

 private:
  void build_window();
  void build_tray();
  void exit_path();
  void show_window();
  std::string window_theme() const;
  app::WindowState window_state() const;
  void apply_window_theme(app::WindowTheme theme, bool follow_system);
  void send_event(const std::string& event, const json& payload);
  void run_save_dialog(const json& options, std::function<void(std::optional<fs::path>)> done);
  void handle_call(const std::string& cmd, const json& args, WebKitScriptMessageReply* reply,
                   JSCContext* js);

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  void show_own_page_if_foreign();

  const AppContext& context_;
  DesktopOptions options_;
  kel_utils::IoPool pool_;
  std::shared_ptr<movra_hub_gui_lib::Shell> shell_;
  std::unique_ptr<movra_hub_gui_lib::Dispatcher> dispatcher_;
  std::unique_ptr<app::Plugins> plugins_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  gboolean system_prefers_dark_ = FALSE;
  bool exiting_ = false;
};

std::string Desktop::window_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  for (char& c : theme_name) c = static_cast<char>(g_ascii_tolower(c));
  return dark || theme_name.find("dark") != std::string::npos ? "dark" : "light";
}

app::WindowState Desktop::window_state() const {
  GtkWindow* window = GTK_WINDOW(window_);
  app::WindowState state;
  state.visible = gtk_widget_get_visible(window_);
  state.focused = gtk_window_is_active(window);
  state.decorated = gtk_window_get_decorated(window);
  state.resizable = gtk_window_get_resizable(window);
  state.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  const int scale = gtk_widget_get_scale_factor(window_);
  state.scale = scale;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  state.inner_width = state.outer_width = width * scale;
  state.inner_height = state.outer_height = height * scale;
  if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && state.visible) {
    const GdkWindowState flags = gdk_window_get_state(gdk);
    state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    state.inner_x = x * scale;
    state.inner_y = y * scale;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    state.outer_x = frame.x * scale;
    state.outer_y = frame.y * scale;
    state.outer_width = frame.width * scale;
    state.outer_height = frame.height * scale;
  }
  return state;
}

void Desktop::apply_window_theme(app::WindowTheme theme, bool follow_system) {
  if (theme == app::WindowTheme::kUnchanged && !follow_system) return;
  const gboolean dark = follow_system ? system_prefers_dark_ : theme == app::WindowTheme::kDark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void Desktop::send_event(const std::string& event, const json& payload) {
  if (!view_) return;
  const std::string detail = json{{"event", event}, {"payload", payload}}.dump(
      -1, ' ', true, json::error_handler_t::replace);
  const std::string script = std::string("window.dispatchEvent(new CustomEvent('") + kEventName +
                             "',{detail:" + detail + "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Desktop::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const bool own = parsed && g_strcmp0(g_uri_get_host(parsed), "main") == 0;
  const std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  std::optional<app::ServedAsset> asset;
  const bool document = path == "/" || path == "/index.html";
  if (own && !(document && self->options_.test_failed_page_loads > 0 &&
               self->options_.test_failed_page_loads-- > 0)) {
    asset = app::serve_asset(self->context_.assets, path);
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  // Headers set here replace those the response had, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Desktop::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  JSCContext* js = jsc_value_get_context(value);
  auto answer_error = [&](const std::string& text) {
    const std::string answer = json{{"ok", false}, {"error", text}}.dump();
    JSCValue* v = jsc_value_new_string(js, answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  // The handler lives in the bridge's own world (kBridgeScript); the window's document is checked
  // as well, so nothing answers while it shows anything but the application's page.
  const gchar* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!page || !app::own_page_uri(page)) {
    answer_error("calls are accepted from the application's own page only");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer_error("a call is one JSON text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer_error("a call needs a command name");
    return TRUE;
  }
  json args = message.value("args", json::object());
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  self->handle_call(message["cmd"].get<std::string>(), args, reply, js);
  return TRUE;
}

// The main frame stays on the application's own page: every navigation elsewhere, in any frame,
// and every new window is refused. Web links reach the system's browser only through the link
// plugin and its pattern.
gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own decision
  if (self->options_.test_open_navigation) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && app::own_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  spdlog::info(
      "The window refused {} away from the application's page",
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "a new window" : "a navigation");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A failed load shows the application's page again instead of WebKit's error document; a
// refused or cancelled navigation leaves the page as it was.
gboolean Desktop::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  if (self->options_.test_open_navigation) return FALSE;
  const bool refused =
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  if (!refused && failing_uri && app::own_page_uri(failing_uri)) {
    // The page itself did not load. Loading it again at once would only fail again, and WebKit's
    // error document leaves no way back: a short one of ours, with a link to try again.
    spdlog::error("The application's page failed to load: {}", error ? error->message : "");
    webkit_web_view_load_alternate_html(self->view_, kPageFailedDocument, failing_uri, nullptr);
    return TRUE;
  }
  self->show_own_page_if_foreign();
  return TRUE;
}

// Any document other than the application's page that reaches the window is replaced by it.
void Desktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || self->options_.test_open_navigation) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!uri || !app::own_page_uri(uri)) self->show_own_page_if_foreign();
}

void Desktop::show_own_page_if_foreign() {
  // From an idle callback: the view is in the middle of a signal here.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Desktop*>(data);
        const gchar* uri = webkit_web_view_get_uri(self->view_);
        if (!uri || !app::own_page_uri(uri)) {
          spdlog::warn("The window showed a document other than the application's page");
          webkit_web_view_load_uri(self->view_, kStartPage);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void Desktop::handle_call(const std::string& cmd, const json& args, WebKitScriptMessageReply* reply,
                          JSCContext* js) {
  // Answers on the main thread, from wherever the command finished.
  auto done = [reply, js, cmd](movra_hub_gui_lib::CommandResult result) {
    on_main_thread([reply, js, cmd, result = std::move(result)] {
      // The answer's JSON text as written, parsed by the page: its keys keep their order and its
      // numbers their digits.
      const std::string text = result ? "{\"ok\":true,\"value\":" + *result + "}"
                                      : json{{"ok", false}, {"error", result.error()}}.dump(
                                            -1, ' ', false, json::error_handler_t::replace);
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
      if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("bridge: {} answered{}", movra_hub_gui_lib::name_for_log(cmd),
                      result ? "" : " with an error");
      }
    });
  };
  if (movra_hub_gui_lib::Dispatcher::handles(cmd)) {
    dispatcher_->dispatch(cmd, args.dump(), std::move(done));
  } else if (cmd.starts_with("plugin:")) {
    plugins_->call(cmd, args, std::move(done));
  } else {
    done(std::unexpected(app::not_found_error(cmd)));
  }
}

void Desktop::run_save_dialog(const json& options,
                              std::function<void(std::optional<fs::path>)> done) {
  const std::string title = options.value("title", std::string("Save"));
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (const auto p = options.find("defaultPath"); p != options.end() && p->is_string()) {
    const fs::path suggested = p->get<std::string>();
    if (suggested.has_parent_path())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                          suggested.parent_path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.filename().c_str());
  }
  auto* boxed = new std::function<void(std::optional<fs::path>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* callback =
                         static_cast<std::function<void(std::optional<fs::path>)>*>(data);
                     std::optional<fs::path> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (name) chosen = fs::path(name);
                       g_free(name);
                     }
                     (*callback)(chosen);
                     delete callback;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   boxed);
  gtk_widget_show(dialog);
}

void Desktop::show_window() {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
  GdkPixbuf* icon = draw_icon(256);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// The tray's quit, exit_app, SIGINT and SIGTERM: the usage not yet reported goes to the platform
// (bounded by the report's time-out), then the loop ends.
void Desktop::exit_path() {
  if (exiting_) return;
  exiting_ = true;
  spdlog::info("Exit requested: reporting usage before the exit");
  shell_->report_usage_at_exit();
  gtk_main_quit();
}

void Desktop::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Movra Hub");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 768);
  GdkGeometry limits{};
  limits.min_width = 1024;
  limits.min_height = 768;
  limits.max_width = 1280;
  limits.max_height = 800;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  GdkPixbuf* icon = draw_icon(32);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);

  // Close hides: the gateway keeps running and the tray brings the window back.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  // Never full screen or maximized: both are left at once.
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer) -> gboolean {
                     if (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN)
                       gtk_window_unfullscreen(GTK_WINDOW(w));
                     if (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)
                       gtk_window_unmaximize(GTK_WINDOW(w));
                     return FALSE;
                   }),
                   nullptr);

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                         kBridgeWorld);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // New windows are never opened; target="_blank" links go to the browser (kBridgeScript).
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void Desktop::build_tray() {
  const auto store = shell_->open_store();
  const auto labels = movra_hub_gui_lib::tray_labels_from_store(store ? store->get() : nullptr);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label(std::string(labels.show).c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(std::string(labels.quit).c_str());
  struct Item {
    Desktop* desktop;
    const char* id;
  };
  for (auto [widget, id] : {std::pair{show, "show"}, std::pair{quit, "quit"}}) {
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* item = static_cast<Item*>(data);
          movra_hub_gui_lib::on_tray_menu_item(item->id, *item->desktop);
        }),
        new Item{this, id}, [](gpointer data, GClosure*) { delete static_cast<Item*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  // The indicator reads its icon from a file: the drawn icon is written to the cache folder.
  const fs::path icons = fs::path(g_get_user_cache_dir()) / context_.identifier / "icons";
  std::error_code ec;
  fs::create_directories(icons, ec);
  GdkPixbuf* icon = draw_icon(128);
  gdk_pixbuf_save(icon, (icons / "movra-hub-tray.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  // The icon by its file's absolute path, not a theme folder: the library's handling of an added
  // theme folder reads past the icon theme's search path when no tray host answers.
  const std::string icon_file = (icons / "movra-hub-tray.png").string();
  // The session bus is connected before the indicator exists: the library asks for the bus and
  // for the tray watcher's name at once, and when the name's answer comes first (a loaded
  // machine) it builds its watcher proxy on no connection and never registers the tray item.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ =
      app_indicator_new("movra-hub", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Movra Hub");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));

  shell_->set_tray({std::make_shared<GtkTrayItem>(show), std::make_shared<GtkTrayItem>(quit)});
}

int Desktop::run() {
  {
    GtkSettings* settings = gtk_settings_get_default();
    g_object_get(settings, "gtk-application-prefer-dark-theme", &system_prefers_dark_, nullptr);
  }
  movra_hub_gui_lib::ShellOptions shell_options;
  shell_options.data_dir = options_.data_dir;
  shell_ = movra_hub_gui_lib::Shell::create(pool_.executor(), shared_from_this(), shell_options);
  dispatcher_ = std::make_unique<movra_hub_gui_lib::Dispatcher>(shell_);
  app::PluginOptions plugin_options;
  plugin_options.resource_dir = options_.resource_dir;
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    plugin_options.download_dir = downloads;
  else
    plugin_options.download_dir = fs::path(g_get_home_dir()) / "Downloads";
  plugin_options.app_data_dir = options_.data_dir;
  plugin_options.identifier = context_.identifier;
  if (const gchar* const* names = g_get_language_names(); names && names[0]) {
    std::string locale = names[0];  // "en_US.UTF-8" -> "en-US"
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : locale)
      if (c == '_') c = '-';
    if (locale != "C" && locale != "POSIX") plugin_options.locale = locale;
  }
  plugins_ = std::make_unique<app::Plugins>(shell_, shared_from_this(), plugin_options);

  // Set-up order: window, theme, script, show, tray, then the service in the background.
  build_window();
  const auto store = shell_->open_store();
  if (!store) {
    spdlog::error("The settings store cannot be opened: {}", store.error());
    return 1;
  }
  const app::StartTheme theme = app::start_theme((*store)->get("theme").value_or(json()));
  apply_window_theme(theme.window, false);
  const std::string effective =
      app::effective_theme(theme, theme.window == app::WindowTheme::kUnchanged
                                      ? std::optional<bool>(window_theme() == "dark")
                                      : std::nullopt);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  std::vector<std::string> scripts{app::theme_script(effective)};
  if (options_.test_hooks && !options_.test_api_url.empty())
    scripts.push_back("globalThis.movraTestApiUrl = " + json(options_.test_api_url).dump() + ";");
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The page follows the window's theme when it changes.
  auto on_theme = +[](GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    self->send_event("window-theme-changed", self->window_theme());
  };
  GtkSettings* gtk_settings = gtk_settings_get_default();
  g_signal_connect(gtk_settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                   this);
  g_signal_connect(gtk_settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);

  webkit_web_view_load_uri(view_, kStartPage);
  show_window();
  build_tray();
  shell_->start_service_in_background();

  // SIGINT and SIGTERM take the exit path, so unreported usage is not lost at a session's end.
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          static_cast<Desktop*>(data)->exit_path();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  if (options_.test_hooks) {
    if (!options_.test_control_socket.empty())
      start_test_control(view_, options_.test_control_socket);
    g_unix_signal_add(
        SIGUSR2,
        +[](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(static_cast<Desktop*>(data)->window_));
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  gtk_main();
  if (indicator_) g_object_unref(indicator_);
  if (session_bus_) g_object_unref(session_bus_);
  gtk_widget_destroy(window_);
  pool_.stop();
  return 0;
}

}  // namespace

int run_desktop(const AppContext& context, const DesktopOptions& options) {
  gtk_init(nullptr, nullptr);
  auto desktop = std::make_shared<Desktop>(context, options);
  return desktop->run();
}

}  // namespace movra_hub_gui
