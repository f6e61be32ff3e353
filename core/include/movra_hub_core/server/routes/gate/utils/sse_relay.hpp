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
#include <optional>

#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/state.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/server/http_server.hpp"
#include "movra_hub_core/server/routes/gate/charge.hpp"

namespace movra_hub_core::server::routes::gate::utils {

// The client's answer: the upstream status, "Content-Type: text/event-stream" and
// "Cache-Control: no-cache" only, and a streamed body of the events re-written by
// format_sse_line. Never waits for the stream. `charge` is the request's; `executor` runs the
// fee script on every event of a provider that is not partner-billed (none: the stream is
// relayed without a fee task).
OutgoingResponse build_sse_response(const entity::ProxyState& state, charge::Charge charge,
                                    std::optional<entity::platform::FeeExecutor> executor,
                                    http::ResponseStream answer);

}  // namespace movra_hub_core::server::routes::gate::utils
