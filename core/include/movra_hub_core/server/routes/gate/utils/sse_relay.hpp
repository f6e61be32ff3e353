#pragma once
// The relay of a streamed (text/event-stream) upstream answer. The client's answer is returned at
// once; behind it a reader task cuts the upstream body into events and hands each one to the
// client's body and, when the stream is charged by a fee script, to a fee task that runs the
// script on every event and charges the merged total (or stores a billing task) once the stream
// is over. A partner-billed provider's fee or job comes from the answer headers instead, taken
// at once.
//
// The tasks run on the executor of the state's HTTP client and own what they use, so they
// outlive the request. The fee task's queue is lossless and bounded (256 events): it may hold
// the reader back. The reader never waits for the client: a client that lets 16 MiB pile up is
// cut off (its answer ends without its last chunk), so a stalled client can neither hold the
// upstream back nor leave the stream uncharged. When the client leaves, the upstream is still
// read to its end for the fee task; without one it is dropped at its next event. An event that
// grows past 16 MiB without its blank line ends the stream as a read error does.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/server/http_server.hpp"

namespace movra_hub_core::server::routes::gate::utils {

// Everything a streamed answer is relayed and charged with, handed over by request execution.
struct StreamCharge {
  std::optional<entity::platform::FeeExecutor> executor;  // absent: relayed without a fee task
  std::shared_ptr<const std::string> provider_json;
  std::shared_ptr<const std::string> model_json;  // "null" without a route model
  std::optional<entity::platform::Model> model;   // the route's catalog model
  entity::ProxyState state;
  std::uint64_t ai_key_id = 0;
  std::uint64_t engine_id = 0;
  std::string api_secret;  // a secret, copied into billing tasks only
  std::optional<std::string> api_key;
  std::optional<nlohmann::json> extra;
  std::uint64_t provider_id = 0;
  std::uint8_t is_unified_billing = 0;
  std::string category;    // the route filter's, empty when none
  std::string model_code;  // the model named in the request body, empty when none
  std::string sub_path;
};

// The client's answer: the upstream status, "Content-Type: text/event-stream" and
// "Cache-Control: no-cache" only, and a streamed body of the events re-written by
// format_sse_line. Never waits for the stream.
OutgoingResponse build_sse_response(StreamCharge charge, http::ResponseStream answer);

}  // namespace movra_hub_core::server::routes::gate::utils
