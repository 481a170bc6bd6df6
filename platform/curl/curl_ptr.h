#pragma once

// Owners of libcurl's handles: an easy handle is cleaned up, a header list
// freed, whichever way the transfer ends.

#include <curl/curl.h>

#include "platform/base/scoped_ptr.h"

namespace vesk::platform {

using CurlEasyPtr = ScopedPtr<CURL, curl_easy_cleanup>;
using CurlSlistPtr = ScopedPtr<curl_slist, curl_slist_free_all>;

}  // namespace vesk::platform
