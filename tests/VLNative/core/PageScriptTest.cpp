// The page script the plug-in answers, run under node with a recording Ajax.
#include <gtest/gtest.h>

#include "VLNative/host/VLNativeTestHost.h"
#include "support/TestSupport.h"

using namespace vltest;

namespace {

// Fetches the page script through the plug-in, puts recording page functions before it and the
// checks file after it, and runs the whole as one node program that must print exactly OK.
TEST(VLNativePageScript, MembersAndClientSideRules) {
  VLNativeHost host;
  const auto script = host.Require();
  ASSERT_EQ(script.status, 200);
  // The script body becomes the right side of an assignment, so it has to be one JavaScript
  // expression.
  const std::string prelude =
      "var requests = [], ajaxUrls = [], answer = true;\n"
      "var LIBRARY_URL = '" + VLNativeHost::LibraryUrl() + "';\n"
      "function Ajax(url) { ajaxUrls.push(url); return { requestSync: function (verb, body, headers) {\n"
      "  requests.push([verb, body, JSON.parse(JSON.stringify(headers))]); return answer; } }; }\n"
      "function ajaxWrapFunc(f) { return 'wrapped:' + (f && f.tag ? f.tag : typeof f); }\n"
      "var api = " + script.body + ";\n";
  const std::string checks = ReadFile(SourceDir() / "tests/VLNative/core/PageScriptChecks.js");
  EXPECT_EQ(RunNode(prelude + checks), "OK");
}

}  // namespace
