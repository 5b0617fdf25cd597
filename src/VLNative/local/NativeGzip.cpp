// zlib only here: its headers declare a global name `intf`.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "VLNative/local/NativeArchives.h"

namespace vlnative {

TGunzipResult GunzipChecked(const std::string& data, std::string& out) {
  out.clear();
  if (data.size() < 10 || static_cast<unsigned char>(data[0]) != 0x1F ||
      static_cast<unsigned char>(data[1]) != 0x8B || data[2] != 8) {
    return TGunzipResult::BadHeader;
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 16 + MAX_WBITS: gzip framing, with its CRC-32 and length checked.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return TGunzipResult::BadData;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<char> buf(1 << 16);
  TGunzipResult result = TGunzipResult::Ok;
  bool first = true;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      first = false;
      if (zs.avail_in == 0) break;
      // A further member follows (concatenated gzip files).
      if (inflateReset(&zs) != Z_OK) {
        result = TGunzipResult::BadData;
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in != 0) continue;
    // Truncated data, a bad block, CRC or length: the data does not match.
    result = (first && zs.total_out == 0 && zs.msg != nullptr &&
              (std::strstr(zs.msg, "header") != nullptr || std::strstr(zs.msg, "method") != nullptr))
                 ? TGunzipResult::BadHeader
                 : TGunzipResult::BadData;
    break;
  }
  inflateEnd(&zs);
  if (result != TGunzipResult::Ok) out.clear();
  return result;
}

}  // namespace vlnative
