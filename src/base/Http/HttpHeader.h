// A header list for the HTTP client: "name:value" lines in order, names
// without letter case, values trimmed.
#pragma once

#include <string>
#include <string_view>

#include "base/intf/HttpClientIntf.h"

namespace vlhttp {

intf::IntfPtr<intf::IHttpHeader> NewHttpHeader();

}  // namespace vlhttp
