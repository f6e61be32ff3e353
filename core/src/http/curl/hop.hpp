#pragma once
// Private to the HTTP client: what a curl easy handle is told anew for each hop of a transfer.

namespace movra_hub_core::http::detail {

struct CurlTransfer;

// URL, method, headers and body of `t`'s current hop. The easy handle is outside the multi.
void configure_hop(CurlTransfer& t);

}  // namespace movra_hub_core::http::detail
