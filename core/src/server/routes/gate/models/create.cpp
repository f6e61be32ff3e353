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
#include "movra_hub_core/server/routes/gate/handler.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"
#include "movra_hub_core/server/routes/gate/task_queue.hpp"
#include "movra_hub_core/server/routes/gate/utils/partner.hpp"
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

// What the plain path and the stream need of the routed request. Coroutine frames of more than
// about 1 KB miss Asio's per-thread frame cache (and push out the blocks it holds), so what
// is worked out without waiting is kept in plain functions and only this travels with them.
struct Routed {
  const entity::ProxyState& state;
  const EngineInfo* engine;
  const Model* model;
  const Provider* provider;
  std::string provider_json;
  std::string model_json;
  std::string category;
  std::string model_code;
  std::string sub_path;
  bool model_bearing;
};

asio::awaitable<void> enqueue_task(const Routed& r, output::FeeTask task, std::uint8_t kind,
                                   std::string_view failure) {
  BillingTask billing = BillingTask::create(r.engine->ai_key_id, r.engine->engine_id,
                                            r.provider->id, r.model ? r.model->id : 0, r.category,
                                            kind, r.model_code, r.engine->api_secret,
                                            r.engine->api_key, r.engine->extra, std::move(task));
  Result<void> stored = co_await r.state.task_queue->enqueue(std::move(billing));
  if (!stored) MOVRA_WARN("{}: {}", failure, stored.error());
}

// A billing task the answer's charge asks for, to be stored.
struct PendingTask {
  output::FeeTask task;
  std::uint8_t kind;
  std::string_view failure;
};

// The plain answer made ready: an empty error answer given a JSON body, a successful one charged
// (a fee added now, or the task to store).
std::optional<PendingTask> settle_plain(const Routed& r, std::uint16_t status, std::string& body,
                                        http::Headers& headers) {
  if (status < 200 || status > 299) {
    if (body.empty() && may_have_body(status)) {
      body = upstream_error_body(status);
      remove_headers(headers, {"content-length", "content-type"});
      headers.push_back({"content-type", "application/json"});
    }
  } else if (r.provider->is_unified_billing == entity::platform::provider::kUnifiedBilling) {
    utils::PartnerCharge charge = utils::read_partner_charge(headers);
    if (charge.task) {
      return PendingTask{std::move(*charge.task), entity::platform::provider::kUnifiedBilling,
                         "Failed to enqueue partner billing task"};
    }
    if (charge.fee) {
      MOVRA_DEBUG("partner fee received from header: fee={} ai_key={} engine={}",
                  charge.fee->to_string(), r.engine->ai_key_id, r.engine->engine_id);
      r.state.add_fee(entity::platform::provider::kUnifiedBilling, *charge.fee, r.engine->ai_key_id,
                      r.engine->engine_id);
    }
  } else if (r.model_bearing) {
    const auto executor = entity::platform::FeeConverter::get_executor(
        r.model ? r.model->fee_converter_id : std::nullopt);
    output::FeeOutput result =
        output::run_fee_script(executor, r.provider_json, r.model_json, body,
                               output::FeeFormat::json, r.sub_path, std::nullopt);
    if (result.task) {
      return PendingTask{std::move(*result.task), r.provider->is_unified_billing,
                         "Failed to enqueue async billing task"};
    }
    if (result.has_usage()) {
      const Decimal token = result.calculate_token(r.model);
      MOVRA_DEBUG("fee calculated: token={} unified=false ai_key={} engine={}", token.to_string(),
                  r.engine->ai_key_id, r.engine->engine_id);
      r.state.add_fee(r.provider->is_unified_billing, token, r.engine->ai_key_id,
                      r.engine->engine_id);
    }
  }
  return std::nullopt;
}

// The plain answer: read whole, settled, passed on.
asio::awaitable<Answer> plain_answer(const Routed& r, http::ResponseStream upstream,
                                     http::Headers headers) {
  OutgoingResponse out;
  out.status = upstream.status();
  if (Result<std::string> read = co_await upstream.read_all()) out.body = std::move(*read);
  MOVRA_DEBUG("resp body len={}", out.body.size());
  if (std::optional<PendingTask> pending = settle_plain(r, out.status, out.body, headers)) {
    co_await enqueue_task(r, std::move(pending->task), pending->kind, pending->failure);
  }
  out.headers = std::move(headers);
  co_return out;
}

// The streamed answer: relayed event by event, charged as it goes.
Answer stream_answer(Routed& r, http::ResponseStream upstream) {
  std::optional<entity::platform::FeeExecutor> executor;
  if (r.model_bearing) {
    executor = entity::platform::FeeConverter::get_executor(r.model ? r.model->fee_converter_id
                                                                    : std::nullopt);
  }
  utils::StreamCharge charge{
      .executor = std::move(executor),
      .provider_json = std::make_shared<const std::string>(std::move(r.provider_json)),
      .model_json = std::make_shared<const std::string>(std::move(r.model_json)),
      .model = r.model ? std::optional<Model>(*r.model) : std::nullopt,
      .state = r.state,
      .ai_key_id = r.engine->ai_key_id,
      .engine_id = r.engine->engine_id,
      .api_secret = r.engine->api_secret,
      .api_key = r.engine->api_key,
      .extra = r.engine->extra,
      .provider_id = r.provider->id,
      .is_unified_billing = r.provider->is_unified_billing,
      .category = std::move(r.category),
      .model_code = std::move(r.model_code),
      .sub_path = std::move(r.sub_path)};
  return utils::build_sse_response(std::move(charge), std::move(upstream));
}

// The request routed and made ready to go upstream.
struct Ready {
  std::shared_ptr<const entity::SnapshotPair> snapshots;  // what `routed` points into
  Routed routed;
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
  // header: such a header is not passed on.
  std::erase_if(headers, [](const http::Header& h) {
    if (!has_control_byte(h.value)) return false;
    MOVRA_DEBUG("relayed_headers: dropped header {} holding a control byte", h.name);
    return true;
  });
  return headers;
}

bool is_event_stream(const http::Headers& headers) {
  const auto content_type = http::find_header(headers, "content-type");
  return content_type && handler::is_visible_ascii(*content_type) &&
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

// Everything before the upstream call: the request ready to go, or the answer it gets without
// going there (an error, or the model list). Ready is held apart from the caller's frame, which
// it would take over the size Asio's frame cache keeps.
std::variant<std::unique_ptr<Ready>, Answer> prepare(CreateReq& req) {
  const entity::ProxyState& state = req.state;
  IncomingRequest& request = req.request;
  const std::string& real_key = req.real_key;
  // One snapshot pair for the whole request: a refresh meanwhile is not seen, and not waited for.
  const std::shared_ptr<const entity::SnapshotPair> snapshots = state.snapshots->read();
  const auto& catalog = *snapshots->platform_data;
  const auto& account = *snapshots->account_cache;

  const auto key = account.engines_by_key.find(real_key);
  if (key == account.engines_by_key.end())
    return std::unexpected(GateError::auth("Unauthorized: unknown API key"));

  // The monthly limit counts what the platform reported this month and what is not reported yet.
  if (const auto info = account.key_infos.find(real_key);
      info != account.key_infos.end() && info->second.maximum != 0) {
    const entity::ai_key::KeyInfo& k = info->second;
    const std::uint64_t month = this_month();
    const Decimal history = k.month_at >= month ? k.month_used : Decimal();
    Decimal unreported;
    {
      std::lock_guard lock(state.account_fee->mutex);
      const auto& fees = state.account_fee->value.keys;
      if (const auto it = fees.find(k.ai_key_id); it != fees.end()) {
        unreported = it->second.unify_token.checked_add(it->second.self_token).value_or(Decimal());
      }
    }
    const Result<Decimal> used = history.checked_add(unreported);
    if (!used || *used >= Decimal::from_u64(k.maximum)) {
      MOVRA_DEBUG(
          "check_ai_key_limit: ai_key={} current_un_synced={} history={} month_at={} this_month={} maximum={}",
          k.ai_key_id, unreported.to_string(), history.to_string(), k.month_at, month, k.maximum);
      return std::unexpected(GateError::upstream("ai_key limit exceeded"));
    }
  }

  auto [filter, sub_path] = entity::claim::split_proxy_path(
      path_of(request.target), catalog.categories, catalog.data_formats);
  if (request.method == "GET" && (sub_path == "/v1/models" || sub_path == "/models")) {
    return routes::models::models::filter::list_models(real_key, filter, *snapshots);
  }

  std::vector<const EngineInfo*> engines;
  if (filter.category) {
    if (auto it = key->second.find(*filter.category); it != key->second.end()) {
      for (const EngineInfo& e : it->second) engines.push_back(&e);
    }
  } else {
    for (const auto& [category, list] : key->second) {
      for (const EngineInfo& e : list) engines.push_back(&e);
    }
  }
  if (engines.empty())
    return std::unexpected(GateError::not_found("No engines available for this key"));

  http::Headers upstream_headers = std::move(request.headers);
  remove_headers(upstream_headers, {"host", "authorization", "content-length"});
  MOVRA_DEBUG("create_req: method={} sub_path={} provider={} cat={} level={} format={}",
              request.method, sub_path,
              filter.provider ? fmt::format("Some({})", *filter.provider) : std::string("None"),
              debug_form(filter.category), debug_form(filter.level), debug_form(filter.format));

  const bool model_bearing = is_model_bearing(request.method);
  std::optional<json::Value> body_doc;  // the body of a model-bearing request
  std::optional<std::string> model;
  // A body over the limit was never read whole: it counts as empty.
  const std::string_view text = request.body_over_limit || request.body.size() > kMaxBody
                                    ? std::string_view()
                                    : std::string_view(request.body);
  if (model_bearing) {
    Result<json::Value> parsed = json::parse(text);
    if (!parsed)
      return std::unexpected(GateError::bad_request("Invalid JSON body: " + parsed.error()));
    if (parsed->kind() == json::Kind::object) {
      for (const json::Member& m : parsed->members()) {
        if (m.key == "model") {
          // The last "model" of the document counts, as in the tree below.
          model = m.value.kind() == json::Kind::string
                      ? std::optional(normalize_model_name(m.value.text()))
                      : std::nullopt;
        }
      }
    }
    body_doc = std::move(*parsed);
    if (!model && !filter.level) {
      return std::unexpected(
          GateError::bad_request("Missing 'model' in request body (and no level in filter)"));
    }
  }

  auto route = utils::find_route(catalog, engines, model, filter.provider, filter.level,
                                 filter.format, sub_path, !model_bearing);
  if (!route) {
    return std::unexpected(
        model ? GateError::not_found(fmt::format("Model '{}' not available", *model))
              : GateError::not_found(fmt::format("No route for sub_path '{}'", sub_path)));
  }
  const EngineInfo& engine = *route->engine;
  const auto provider_it = catalog.providers.find(engine.provider_id);
  if (provider_it == catalog.providers.end()) {
    return std::unexpected(
        GateError::upstream(fmt::format("Provider {} not found", engine.provider_id)));
  }
  const Provider& provider = provider_it->second;
  const bool unified = provider.is_unified_billing == entity::platform::provider::kUnifiedBilling;

  if (unified) {
    Decimal total;
    {
      std::lock_guard lock(state.account_fee->mutex);
      total = state.account_fee->value.unify_token;
    }
    const Decimal amount = account.balance ? account.balance->amount : Decimal();
    if (total >= amount) {
      MOVRA_WARN("check_balance: unified provider={} un_synced_unify={} >= balance_amount={}",
                 provider.id, total.to_string(), amount.to_string());
      return std::unexpected(GateError::auth("Balance is not enough to request"));
    }
  }
  if (model_bearing || !unified) state.count_request();

  // The body goes upstream re-written (keys in byte order, the last of repeated keys winning),
  // with the route's model added when it named none.
  std::string body_text;
  if (model_bearing && !model && route->model != nullptr && route->model->code) {
    MOVRA_DEBUG("model injected from route: {}", *route->model->code);
    nlohmann::json body_value = json::to_nlohmann(*body_doc);
    if (body_value.is_null()) body_value = nlohmann::json::object();
    if (body_value.is_object()) body_value["model"] = *route->model->code;
    body_text = json::dump(body_value);
  } else if (model_bearing) {
    body_text = json::dump(*body_doc, text.size());
  }

  Result<http::Request> upstream = utils::build_upstream(
      upstream_headers, engine.api_secret, engine.api_key, engine.extra, provider, request.method,
      route->sub_path, std::move(body_text), engine.ai_key_id, engine.engine_id);
  if (!upstream)
    return std::unexpected(
        GateError::upstream(utils::mask_secret(upstream.error(), engine.api_secret)));
  upstream->connect_timeout = kConnectTimeout;
  upstream->idle_timeout = kIdleTimeout;

  const std::optional<std::string> model_code =
      route->model && route->model->code ? std::optional(*route->model->code) : std::nullopt;
  MOVRA_INFO("Routing {}#{} -> provider={} model={} format={} via {}#{}",
             debug_form(filter.category), sub_path, debug_form(provider.name),
             debug_form(model_code), route->format, request.method,
             utils::mask_secret(upstream->url, engine.api_secret));

  return std::make_unique<Ready>(
      snapshots,
      Routed{state, &engine, route->model, &provider, catalog.provider_json_of(provider),
             route->model ? catalog.model_json_of(*route->model) : std::string("null"),
             filter.category.value_or(""), model.value_or(""), route->sub_path, model_bearing},
      std::move(*upstream));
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
        GateError::upstream(utils::mask_secret(answer.error(), ready.routed.engine->api_secret)));
  http::Headers headers = relayed_headers(*answer);
  if (is_event_stream(headers)) co_return stream_answer(ready.routed, std::move(*answer));
  co_return co_await plain_answer(ready.routed, std::move(*answer), std::move(headers));
}

}  // namespace movra_hub_core::server::routes::gate::models::create
