#include "Hostara/native/Gzip.h"

#include <zlib.h>

namespace hostara::native {

std::optional<std::string> GunzipBytes(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  int r = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (r == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
  } while (r != Z_STREAM_END);
  inflateEnd(&zs);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace hostara::native
