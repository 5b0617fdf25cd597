#include "Hostara/native/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace hostara::native {

std::optional<std::string> GunzipBytes(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  size_t offset = 0;  // input handed to zlib so far
  char buf[65536];
  bool complete = false;
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      const size_t chunk = std::min<size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (r == Z_STREAM_END) {
      // A gzip file may hold several members, one after the other (as
      // `cat a.gz b.gz` makes): every member is part of the text. Bytes
      // after the last member that do not begin another one are ignored.
      const size_t next = offset - zs.avail_in;
      if (next + 1 < data.size() && static_cast<unsigned char>(data[next]) == 0x1f &&
          static_cast<unsigned char>(data[next + 1]) == 0x8b) {
        if (inflateReset(&zs) != Z_OK) break;
        continue;
      }
      complete = true;
      break;
    }
    // All input used and room left in the output: the data ends inside a member.
    if (zs.avail_in == 0 && offset == data.size() && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace hostara::native
