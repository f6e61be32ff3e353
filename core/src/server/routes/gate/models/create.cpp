#include "movra_hub_core/server/routes/gate/models/create.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/entity/claim/params.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/charge.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"
#include "movra_hub_core/server/routes/gate/utils/route.hpp"
#include "movra_hub_core/server/routes/gate/utils/sse_relay.hpp"
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"
#include "movra_hub_core/server/routes/models/filter.hpp"

namespace movra_hub_core::server::routes::gate::models::create {

namespace {

namespace asio = boost::asio;
using entity::GateError;
using entity::ai_key::EngineInfo;
using entity::platform::Model;
using entity::platform::Provider;
using kel_utils::ascii_iequals;

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::models::create";
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
// An upstream that cannot be reached is given up on after this; a stream is not limited in
// total, only in how long it may stay silent.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::minutes kIdleTimeout{10};

using Answer = std::expected<OutgoingResponse, GateError>;

// The longest header name or value the listener's header fields hold.
constexpr std::size_t kMaxFieldBytes = 65533;

// Rust-style debug form of an optional text, as the log records show filters.
std::string debug_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::string_view path_of(std::string_view target) {
  // An absolute-form target names the authority first.
  if (const auto scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// The local month as YYYYMM.
std::uint64_t this_month() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<std::uint64_t>(tm.tm_year + 1900) * 100 +
         static_cast<std::uint64_t>(tm.tm_mon + 1);
}

bool is_model_bearing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The JSON body given to an error answer that came without one. A status without a standard
// reason reads "Error".
std::string upstream_error_body(std::uint16_t status) {
  std::string_view reason = http::reason_phrase(status);
  if (reason == "<unknown status code>") reason = "Error";
  const nlohmann::json body = {
      {"error",
       {{"code", status},
        {"message", fmt::format("{} {}", status, reason)},
        {"param", nullptr},
        {"type", "upstream_error"}}},
      {"message", fmt::format("Upstream returned error {}: {}", status, reason)},
      {"status", status}};
  return json::dump(body);
}

// 1xx, 204 and 304 answers carry no body, so none is made up for them.
bool may_have_body(std::uint16_t status) { return status >= 200 && status != 204 && status != 304; }

void remove_headers(http::Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const http::Header& h) {
    for (std::string_view name : names) {
      if (ascii_iequals(h.name, name)) return true;
    }
    return false;
  });
}

// A plain answer made ready: an error answer that came without a body is given one.
void give_error_body(std::uint16_t status, std::string& body, http::Headers& headers) {
  if (body.empty() && may_have_body(status)) {
    body = upstream_error_body(status);
    remove_headers(headers, {"content-length", "content-type"});
    headers.push_back({"content-type", "application/json"});
  }
}

// The plain answer: read whole, charged when successful, passed on.
asio::awaitable<Answer> plain_answer(const entity::ProxyState& state, const charge::Charge& c,
                                     http::ResponseStream upstream, http::Headers headers) {
  OutgoingResponse out;
  out.status = upstream.status();
  Result<std::string> read = co_await upstream.read_all();
  if (read) {
    out.body = std::move(*read);
  } else if (read.error() == http::kBodyTooLarge) {
    // Never held whole, so neither relayed nor charged.
    co_return std::unexpected(GateError::upstream(
        fmt::format("Upstream answer larger than {} MiB", http::kReadAllLimit >> 20)));
  }
  MOVRA_DEBUG("resp body len={}", out.body.size());
  if (out.status < 200 || out.status > 299) {
    give_error_body(out.status, out.body, headers);
  } else if (std::optional<charge::Pending> pending =
                 charge::charge_answer(state, c, headers, out.body)) {
    co_await charge::store(state.task_queue, std::move(*pending), charge::Path::plain);
  }
  out.headers = std::move(headers);
  co_return out;
}

// The request routed and made ready to go upstream.
struct Ready {
  charge::Charge charge;
  http::Request upstream;
};

// Bytes below 0x20 other than tab, and DEL.
bool has_control_byte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// The upstream answer's headers as passed on: the body goes decoded and framed by the
// listener, so its own length, coding and hop-by-hop headers do not apply any more.
http::Headers relayed_headers(const http::ResponseStream& answer) {
  http::Headers headers = answer.headers();
  remove_headers(headers, {"transfer-encoding", "connection", "content-encoding", "content-length",
                           "date", "server"});
  utils::remove_hop_by_hop(headers);
  // A control byte (a bare CR above all) could be read by a lenient client as the end of the
  // header: such a header is not passed on. Nor is one longer than the listener can write: the
  // client would get no answer at all, yet be charged for it.
  std::erase_if(headers, [](const http::Header& h) {
    if (h.name.size() > kMaxFieldBytes || h.value.size() > kMaxFieldBytes) {
      MOVRA_DEBUG("relayed_headers: dropped header {:.64} of {} bytes", h.name,
                  h.name.size() + h.value.size());
      return true;
    }
    if (!has_control_byte(h.value)) return false;
    MOVRA_DEBUG("relayed_headers: dropped header {} holding a control byte", h.name);
    return true;
  });
  return headers;
}

bool is_event_stream(const http::Headers& headers) {
  const auto content_type = http::find_header(headers, "content-type");
  return content_type && kel_utils::is_visible_ascii(*content_type) &&
         content_type->find("text/event-stream") != std::string_view::npos;
}

}  // namespace

OutgoingResponse error_response(GateError error) {
  http::Response r = std::move(error).into_response();
  OutgoingResponse out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  return out;
}

std::string normalize_model_name(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    // U+2010..U+2014 are E2 80 90..94; U+2212 is E2 88 92.
    if (i + 2 < model.size() && model[i] == '\xE2') {
      const auto b1 = static_cast<unsigned char>(model[i + 1]);
      const auto b2 = static_cast<unsigned char>(model[i + 2]);
      if ((b1 == 0x80 && b2 >= 0x90 && b2 <= 0x94) || (b1 == 0x88 && b2 == 0x92)) {
        out.push_back('-');
        i += 2;
        continue;
      }
    }
    out.push_back(model[i]);
  }
  return out;
}

namespace {

using KeyEngines = std::unordered_map<std::string, std::vector<EngineInfo>>;

// A step's refusal: the error the request is answered with, or nothing when it passes.
using Refusal = std::optional<GateError>;

const KeyEngines* find_key(const entity::ai_key::AccountCache& account,
                           const std::string& real_key) {
  const auto key = account.engines_by_key.find(real_key);
  return key == account.engines_by_key.end() ? nullptr : &key->second;
}

// What key `ai_key_id` was charged and not reported yet.
Decimal unreported_of(const entity::ProxyState& state, std::uint64_t ai_key_id) {
  std::lock_guard lock(state.account_fee->mutex);
  const auto& fees = state.account_fee->value.keys;
  const auto it = fees.find(ai_key_id);
  if (it == fees.end()) return Decimal();
  return it->second.unify_token.checked_add(it->second.self_token).value_or(Decimal());
}

// What partner providers charged the account and is not reported yet.
Decimal unreported_unified(const entity::ProxyState& state) {
  std::lock_guard lock(state.account_fee->mutex);
  return state.account_fee->value.unify_token;
}

// The monthly limit counts what the platform reported this month and what is not reported yet.
Refusal check_ai_key_limit(const entity::ProxyState& state,
                           const entity::ai_key::AccountCache& account,
                           const std::string& real_key) {
  const auto info = account.key_infos.find(real_key);
  if (info == account.key_infos.end() || info->second.maximum == 0) return std::nullopt;
  const entity::ai_key::KeyInfo& k = info->second;
  const std::uint64_t month = this_month();
  const Decimal history = k.month_at >= month ? k.month_used : Decimal();
  const Decimal unreported = unreported_of(state, k.ai_key_id);
  const Result<Decimal> used = history.checked_add(unreported);
  if (used && *used < Decimal::from_u64(k.maximum)) return std::nullopt;
  MOVRA_DEBUG(
      "check_ai_key_limit: ai_key={} current_un_synced={} history={} month_at={} this_month={} maximum={}",
      k.ai_key_id, unreported.to_string(), history.to_string(), k.month_at, month, k.maximum);
  return GateError::upstream("ai_key limit exceeded");
}

bool is_model_list(std::string_view method, std::string_view sub_path) {
  return method == "GET" && (sub_path == "/v1/models" || sub_path == "/models");
}

// The key's engines of the filter's category, or of all its categories one after another.
std::vector<const EngineInfo*> engines_of(const KeyEngines& key,
                                          const std::optional<std::string>& category) {
  std::vector<const EngineInfo*> engines;
  if (category) {
    if (auto it = key.find(*category); it != key.end()) {
      for (const EngineInfo& e : it->second) engines.push_back(&e);
    }
  } else {
    for (const auto& [name, list] : key) {
      for (const EngineInfo& e : list) engines.push_back(&e);
    }
  }
  return engines;
}

void log_create_req(std::string_view method, std::string_view sub_path,
                    const entity::claim::FilterParams& filter) {
  MOVRA_DEBUG("create_req: method={} sub_path={} provider={} cat={} level={} format={}", method,
              sub_path,
              filter.provider ? fmt::format("Some({})", *filter.provider) : std::string("None"),
              debug_form(filter.category), debug_form(filter.level), debug_form(filter.format));
}

// The body of a model-bearing request and the model it names.
struct Body {
  std::optional<json::Value> doc;  // absent for requests without a body
  std::optional<std::string> model;
  std::string_view text;  // as read; empty when over the limit
};

// Fills `body` in place, so the parsed document is not moved again on its way out.
Refusal read_body(const IncomingRequest& request, bool model_bearing,
                  const entity::claim::FilterParams& filter, Body& body) {
  // A body over the limit was never read whole: it counts as empty.
  body.text = request.body_over_limit || request.body.size() > kMaxBody
                  ? std::string_view()
                  : std::string_view(request.body);
  if (!model_bearing) return std::nullopt;
  Result<json::Value> parsed = json::parse(body.text);
  if (!parsed) return GateError::bad_request("Invalid JSON body: " + parsed.error());
  if (parsed->kind() == json::Kind::object) {
    for (const json::Member& m : parsed->members()) {
      if (m.key == "model") {
        // The last "model" of the document counts, as in the tree below.
        body.model = m.value.kind() == json::Kind::string
                         ? std::optional(normalize_model_name(m.value.text()))
                         : std::nullopt;
      }
    }
  }
  body.doc = std::move(*parsed);
  if (!body.model && !filter.level) {
    return GateError::bad_request("Missing 'model' in request body (and no level in filter)");
  }
  return std::nullopt;
}

GateError no_route(const std::optional<std::string>& model, std::string_view sub_path) {
  return model ? GateError::not_found(fmt::format("Model '{}' not available", *model))
               : GateError::not_found(fmt::format("No route for sub_path '{}'", sub_path));
}

const Provider* find_provider(const entity::platform::PlatformData& catalog,
                              const EngineInfo& engine) {
  const auto it = catalog.providers.find(engine.provider_id);
  return it == catalog.providers.end() ? nullptr : &it->second;
}

// A partner provider is used only while the account's balance is above what it charged and
// is not reported yet; no balance refuses it.
Refusal check_balance(const entity::ProxyState& state, const entity::ai_key::AccountCache& account,
                      const Provider& provider) {
  if (provider.is_unified_billing != entity::platform::provider::kUnifiedBilling)
    return std::nullopt;
  const Decimal total = unreported_unified(state);
  const Decimal amount = account.balance ? account.balance->amount : Decimal();
  if (total < amount) return std::nullopt;
  MOVRA_WARN("check_balance: unified provider={} un_synced_unify={} >= balance_amount={}",
             provider.id, total.to_string(), amount.to_string());
  return GateError::auth("Balance is not enough to request");
}

// The body goes upstream re-written (keys in byte order, the last of repeated keys winning),
// with the route's model added when it named none.
std::string upstream_body(const Body& body, bool model_bearing, const Model* route_model) {
  if (!model_bearing) return {};
  if (!body.model && route_model != nullptr && route_model->code) {
    MOVRA_DEBUG("model injected from route: {}", *route_model->code);
    nlohmann::json value = json::to_nlohmann(*body.doc);
    if (value.is_null()) value = nlohmann::json::object();
    if (value.is_object()) value["model"] = *route_model->code;
    return json::dump(value);
  }
  return json::dump(*body.doc, body.text.size());
}

void log_routing(const entity::claim::FilterParams& filter, std::string_view sub_path,
                 const Provider& provider, const utils::RouteMatch& route, std::string_view method,
                 const http::Request& upstream, const EngineInfo& engine) {
  const std::optional<std::string> model_code =
      route.model && route.model->code ? std::optional(*route.model->code) : std::nullopt;
  MOVRA_INFO("Routing {}#{} -> provider={} model={} format={} via {}#{}",
             debug_form(filter.category), sub_path, debug_form(provider.name),
             debug_form(model_code), route.format, method,
             utils::mask_secret(upstream.url, engine.api_secret));
}

// Everything before the upstream call, in the order of its checks: the request ready to go, or
// the answer it gets without going there (an error, or the model list). Ready is held apart
// from the caller's frame, which it would take over the size Asio's frame cache keeps.
std::variant<std::unique_ptr<Ready>, Answer> prepare(CreateReq& req) {
  const entity::ProxyState& state = req.state;
  IncomingRequest& request = req.request;
  // One snapshot pair for the whole request: a refresh meanwhile is not seen, and not waited for.
  std::shared_ptr<const entity::SnapshotPair> snapshots = state.snapshots->read();
  const auto& catalog = *snapshots->platform_data;
  const auto& account = *snapshots->account_cache;

  const KeyEngines* key = find_key(account, req.real_key);
  if (!key) return std::unexpected(GateError::auth("Unauthorized: unknown API key"));
  if (Refusal limit = check_ai_key_limit(state, account, req.real_key))
    return std::unexpected(std::move(*limit));

  auto [filter, sub_path] = entity::claim::split_proxy_path(
      path_of(request.target), catalog.categories, catalog.data_formats);
  if (is_model_list(request.method, sub_path))
    return routes::models::filter::list_models(req.real_key, filter, *snapshots);
  const std::vector<const EngineInfo*> engines = engines_of(*key, filter.category);
  if (engines.empty())
    return std::unexpected(GateError::not_found("No engines available for this key"));

  http::Headers upstream_headers = std::move(request.headers);
  remove_headers(upstream_headers, {"host", "authorization", "content-length"});
  log_create_req(request.method, sub_path, filter);

  const bool model_bearing = is_model_bearing(request.method);
  Body body;
  if (Refusal bad = read_body(request, model_bearing, filter, body))
    return std::unexpected(std::move(*bad));

  auto route = utils::find_route(catalog, engines, body.model, filter.provider, filter.level,
                                 filter.format, sub_path, !model_bearing);
  if (!route) return std::unexpected(no_route(body.model, sub_path));
  const EngineInfo& engine = *route->engine;
  const Provider* provider = find_provider(catalog, engine);
  if (!provider) {
    return std::unexpected(
        GateError::upstream(fmt::format("Provider {} not found", engine.provider_id)));
  }
  if (Refusal balance = check_balance(state, account, *provider))
    return std::unexpected(std::move(*balance));
  // Requests without a body to partner providers are not counted.
  if (model_bearing || provider->is_unified_billing != entity::platform::provider::kUnifiedBilling)
    state.count_request();

  Result<http::Request> upstream = utils::build_upstream(
      upstream_headers, engine.api_secret, engine.api_key, engine.extra, *provider, request.method,
      route->sub_path, upstream_body(body, model_bearing, route->model), engine.ai_key_id,
      engine.engine_id);
  if (!upstream)
    return std::unexpected(
        GateError::upstream(utils::mask_secret(upstream.error(), engine.api_secret)));
  upstream->connect_timeout = kConnectTimeout;
  upstream->idle_timeout = kIdleTimeout;
  log_routing(filter, sub_path, *provider, *route, request.method, *upstream, engine);

  charge::Charge charge{
      .snapshots = std::move(snapshots),  // `catalog` and the pointers stay valid: it holds them
      .engine = &engine,
      .provider = provider,
      .model = route->model,
      .provider_json = catalog.provider_json_of(*provider),
      .model_json = route->model ? catalog.model_json_of(*route->model) : std::string("null"),
      .category = filter.category.value_or(""),
      .model_code = body.model.value_or(""),
      .sub_path = std::move(route->sub_path),
      .model_bearing = model_bearing,
      .polled_billing = std::nullopt};
  return std::make_unique<Ready>(std::move(charge), std::move(*upstream));
}

}  // namespace

asio::awaitable<Answer> CreateReq::execute() && {
  std::variant<std::unique_ptr<Ready>, Answer> prepared = prepare(*this);
  if (Answer* answer = std::get_if<Answer>(&prepared)) co_return std::move(*answer);
  Ready& ready = *std::get<std::unique_ptr<Ready>>(prepared);
  Result<http::ResponseStream> answer = co_await state.http_client.send(std::move(ready.upstream));
  // A transport error may quote the URL, which a template can fill with the secret.
  if (!answer)
    co_return std::unexpected(
        GateError::upstream(utils::mask_secret(answer.error(), ready.charge.engine->api_secret)));
  http::Headers headers = relayed_headers(*answer);
  if (is_event_stream(headers)) {
    // A request without a body is relayed without a fee task.
    std::optional<entity::platform::FeeExecutor> executor;
    if (ready.charge.model_bearing) executor = ready.charge.fee_script();
    co_return utils::build_sse_response(state, std::move(ready.charge), std::move(executor),
                                        std::move(*answer));
  }
  co_return co_await plain_answer(state, ready.charge, std::move(*answer), std::move(headers));
}

}  // namespace movra_hub_core::server::routes::gate::models::create
