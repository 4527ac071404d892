// Stands in for libcurl.so.4 where a test must see the HTTP client meet a libcurl that cannot
// restrict its protocols (one older than CURLOPT_PROTOCOLS_STR, or built without it): every
// function is there, the two protocol options are refused, and every transfer is counted so
// the test can tell that none was made.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

extern "C" {

extern int vornix_fake_curl_transfers;
int vornix_fake_curl_transfers = 0;

CURLcode curl_global_init(long) {
  return CURLE_OK;
}

CURL* curl_easy_init() {
  return static_cast<CURL*>(std::malloc(1));
}

void curl_easy_cleanup(CURL* handle) {
  std::free(handle);
}

CURLcode curl_easy_setopt(CURL*, CURLoption option, ...) {
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR)
    return CURLE_UNKNOWN_OPTION;
  return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) {
  return CURLE_UNKNOWN_OPTION;
}

CURLcode curl_easy_perform(CURL*) {
  ++vornix_fake_curl_transfers;
  return CURLE_OK;
}

const char* curl_easy_strerror(CURLcode) {
  return "stand-in library";
}

void curl_free(void* p) {
  std::free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* node = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
  node->data = strdup(text);
  node->next = nullptr;
  if (list == nullptr) return node;
  curl_slist* last = list;
  while (last->next) last = last->next;
  last->next = node;
  return list;
}

void curl_slist_free_all(curl_slist* list) {
  while (list) {
    curl_slist* next = list->next;
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

CURLU* curl_url() {
  return static_cast<CURLU*>(std::malloc(1));
}

void curl_url_cleanup(CURLU* handle) {
  std::free(handle);
}

CURLUcode curl_url_set(CURLU*, CURLUPart, const char*, unsigned int) {
  return CURLUE_OK;
}

CURLUcode curl_url_get(CURLU*, CURLUPart, char** part, unsigned int) {
  *part = strdup("https");
  return CURLUE_OK;
}
}
