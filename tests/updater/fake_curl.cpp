// Stands in for libcurl.so.4 where a test must see the HTTP client meet a library that is not
// libcurl: it exports none of libcurl's functions.
extern "C" {
extern const int vornix_fake_curl;
const int vornix_fake_curl = 1;
}
