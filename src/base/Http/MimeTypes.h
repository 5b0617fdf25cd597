// The machine's table of file types (/etc/mime.types): content types by
// file-name extension and back, read once.
#pragma once

#include <string>

namespace vlhttp {

// The content type of an extension (trimmed, without letter case, "." added
// in front when missing); empty when the table has none.
std::string ContentTypeOfExtension(const std::string& extension);
// The first extension (with its ".") listed for a content type; empty when
// none.
std::string ExtensionOfContentType(const std::string& contentType);

}  // namespace vlhttp
