// A header list for the HTTP client: "name:value" lines in order, names
// without letter case, values trimmed.
#pragma once

#include <string>
#include <string_view>

#include "base/intf/HttpClientIntf.h"

namespace vlhttp {

intf::IntfPtr<intf::IHttpHeader> NewHttpHeader();

// `text` without the blanks, tabs and line ends at either end, as names and
// values of header lines are read.
std::string Trim(std::string_view text);

}  // namespace vlhttp
