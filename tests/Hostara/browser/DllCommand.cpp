// A library that `vorelta://DLL/` commands of the browser tests call: each
// function answers script for the page from the command's items.
#include <cstdint>

#include "base/intf/WebNativeCall.h"

using intf::WebStr;

#define COMMAND_EXPORT extern "C" __attribute__((visibility("default")))

// Sets the page's heading to the items joined by ",".
COMMAND_EXPORT bool Hello(const WebStr* items, int32_t highIndex, WebStr& result) {
  WebStr joined;
  for (int32_t i = 0; i <= highIndex; ++i) joined += (i ? u"," : u"") + items[i];
  result = u"document.getElementById('h').textContent = '" + joined + u"';";
  return true;
}

// True without script.
COMMAND_EXPORT bool Empty(const WebStr*, int32_t, WebStr& result) {
  result.clear();
  return true;
}

// Script, but false: nothing runs.
COMMAND_EXPORT bool No(const WebStr*, int32_t, WebStr& result) {
  result = u"document.getElementById('h').textContent = 'no';";
  return false;
}
