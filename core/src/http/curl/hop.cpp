#include "http/curl/hop.hpp"

#include "http/curl/driver.hpp"
#include "http/request.hpp"
#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http::detail {

using kel_utils::ascii_iequals;

void configure_hop(CurlTransfer& t) {
  CURL* e = t.easy;
  const Request& r = t.request;
  t.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Back to a plain GET first, so nothing of the previous hop or transfer (a dropped body)
  // lingers.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  bool with_body = false;
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    with_body = !r.body.empty() || always_has_body(r.method);
    if (with_body) {
      // Not copied: the body lives in the transfer until it ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != (with_body ? "POST" : "GET")) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  }

  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  bool has_type = false;
  bool has_expect = false;
  std::string line;
  for (const auto& h : r.headers) {
    // Framing is ours: the body is sent with its own Content-Length.
    if (ascii_iequals(h.name, "Content-Length") || ascii_iequals(h.name, "Transfer-Encoding"))
      continue;
    has_type = has_type || ascii_iequals(h.name, "Content-Type");
    has_expect = has_expect || ascii_iequals(h.name, "Expect");
    line.assign(h.name);
    if (trim_ows(h.value).empty()) {
      line += ';';  // curl's spelling of a header with an empty value; a blank one it would drop
    } else {
      line += ": ";
      line += h.value;
    }
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // Switch off curl's defaults: a form Content-Type for a body and "Expect: 100-continue".
  if (with_body && !has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace movra_hub_core::http::detail
