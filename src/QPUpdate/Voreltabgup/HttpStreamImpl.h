// Factories of the multipart form-data objects and the content type of a
// file name.
#pragma once

#include <string>

#include "QPUpdate/Voreltabgup/HttpStreamIntf.h"

namespace voreltabgup {

// A new encoder: its boundary is the local time as 17 digits
// ("yyyymmddhhnnsszzz"), its content type "multipart/form-data; boundary=...".
intf::IntfPtr<IMultiPartFormDataEncoder> NewMultiPartFormDataEncoder();
// A new, empty decoder of response header lines.
intf::IntfPtr<IMultiPartFormDataDecoder> NewMultiPartFormDataDecoder();
// The content type of a file name's extension (/etc/mime.types), or
// "application/octet-stream".
std::string ContentTypeOfFile(const std::string& fileName);

}  // namespace voreltabgup
