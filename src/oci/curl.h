// The oci module's own small helpers around libcurl handles, shared by the reader and the writer.
#pragma once

#include <curl/curl.h>

#include <string>

namespace velmo::oci::detail {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL, or empty when it has none.
inline std::string urlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, flags) != CURLUE_OK || !p) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace velmo::oci::detail
