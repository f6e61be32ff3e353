#include "http/curl/easy_pool.hpp"

namespace movra_hub_core::http::detail {

EasyPool::EasyPool() : proxy_headers_(curl_slist_append(nullptr, "Proxy-Connection:")) {}

EasyPool::~EasyPool() {
  for (CURL* e : free_) curl_easy_cleanup(e);
  curl_slist_free_all(proxy_headers_);
}

CURL* EasyPool::take(bool& fresh) {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      CURL* e = free_.back();
      free_.pop_back();
      fresh = false;
      return e;
    }
  }
  fresh = true;
  return curl_easy_init();
}

void EasyPool::give(CURL* easy) {
  // Options stay for the next transfer, which sets every one that differs between requests;
  // only pointers into the ended transfer are let go.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) {
      free_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace movra_hub_core::http::detail
