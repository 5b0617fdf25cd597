// The fixed keys of the upgrade deliverables, in one place.
//
// Stored settings and the programs that write them depend on these values,
// so they stay the defaults; a machine may set its own in QPConfig.ini,
// section `system`. Neither a key nor what it protects is ever logged.
#pragma once

#include <string>

namespace qpupdate {

// The AES key of `ProxyPassword` in proxy.ini: `proxyPasswordKey`, default
// the 16-character text every proxy.ini writer uses.
std::string ProxyPasswordKey();

}  // namespace qpupdate
