#pragma once
// Private to the HTTP client: libcurl's easy handles, kept between transfers.
#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace movra_hub_core::http::detail {

// Easy handles of ended transfers, kept with their options for the next ones: making one anew
// and freeing it costs allocations (its buffers among them) on every request, and so does
// setting every option again. Any thread.
class EasyPool {
 public:
  EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();
  // `fresh`: the handle is new, without any option set.
  CURL* take(bool& fresh);
  // `easy` is outside any multi handle.
  void give(CURL* easy);
  // What the handles send to a proxy: no Proxy-Connection header. Lives as long as they do.
  curl_slist* proxy_headers() const { return proxy_headers_; }

 private:
  static constexpr std::size_t kKept = 32;
  curl_slist* const proxy_headers_;
  std::mutex mu_;
  std::vector<CURL*> free_;
};

}  // namespace movra_hub_core::http::detail
