/*
 * Pads the text to whole 8-byte blocks and enciphers each one in place under a single key
 * schedule.
 */
#include "base/codecs/Des.h"

#include <algorithm>

#include "base/codecs/DesBlock.h"

namespace codecs {

std::string DesEncryptText(std::string_view plain, std::string_view key) {
  des::Key keyBytes{};  // zero-filled
  std::copy_n(key.begin(), std::min(key.size(), keyBytes.size()), keyBytes.begin());
  const des::KeySchedule schedule(keyBytes);

  // 5 bytes get three bytes of value 3, and 8 bytes get eight of value 8, so padding is never 0.
  const std::size_t padding = des::kBlockSize - plain.size() % des::kBlockSize;
  std::string data(plain);
  data.append(padding, static_cast<char>(padding));

  for (std::size_t offset = 0; offset < data.size(); offset += des::kBlockSize)
    des::StoreBlock(schedule.Encrypt(des::LoadBlock(data.data() + offset)), data.data() + offset);
  return data;
}

}  // namespace codecs
