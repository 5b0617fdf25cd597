// A program that uses the device interface as the shell and the chooser do,
// copied by the tests into the folder whose surroundings they want searched.
//   OXBExtProbe <output file> <operation>...
// writes one line per operation:
//   loaded       the loaded environment library's file, or "-"
//   mirror       the local mirror, or "-"
//   up4t5        1 when the device holds Up4t5.ini, else 0
//   old          the former codes, "<OldZoneCode>|<OldMainAppCpbm>"
//   launcher     the launcher that would start, or "-"
//   all          "<method>=<result>" for every method, on one line
//   varparams    GetOXBSetAppRun with "in-params": "<result> <buffer>"
//   free         frees the instance (its next use creates it anew)
#include <fstream>
#include <string>
#include <vector>

#include "base/OXBExt/f_OXBAppsafeExtInterface.h"

namespace {

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

std::string AllMethods(oxbext::TOXBExtInterface& x) {
  std::vector<char> buffer(oxbext::kFuncParamsBufferSize, 0);
  char* p = buffer.data();
  std::string out;
  auto add = [&](const char* name, int result) { out += std::string(name) + "=" + std::to_string(result) + " "; };
#define PROBE(method, exportName) add(#method, x.method(&p));
  OXB_EXPORTS_VARPARAMS(PROBE)
#undef PROBE
#define PROBE(method, exportName) add(#method, x.method(0, &p));
  OXB_EXPORTS_WND_VARPARAMS(PROBE)
#undef PROBE
#define PROBE(method, exportName) add(#method, x.method(0, nullptr, &p));
  OXB_EXPORTS_WND_CALLBACK_VARPARAMS(PROBE)
#undef PROBE
#define PROBE(method, exportName) add(#method, x.method("x"));
  OXB_EXPORTS_TEXT(PROBE)
#undef PROBE
#define PROBE(method, exportName) add(#method, x.method("c", &p));
  OXB_EXPORTS_TEXT_VARPARAMS(PROBE)
#undef PROBE
#define PROBE(method, exportName) add(#method, x.method());
  OXB_EXPORTS_NONE(PROBE)
#undef PROBE
  add("GetOXBControlShow", x.GetOXBControlShow(0, nullptr, &p));
  add("GetOXBUDiskMonit", x.GetOXBUDiskMonit(0, nullptr, &p));
  add("GetOXBSpecBaseSynLoaclMirror", x.GetOXBSpecBaseSynLoaclMirror(&p, nullptr));
  add("GetOXBDataSyncToPub", x.GetOXBDataSyncToPub(nullptr, &p));
  add("GetOXBIsInsert", x.GetOXBIsInsert());
  add("GetOXBExistApp", x.GetOXBExistApp("a", "b", "c"));
  add("GetOXBAddApp", x.GetOXBAddApp(0, 1, nullptr, "x"));
  add("GetOXBInstallApp", x.GetOXBInstallApp(0, "a", 0, nullptr, "x"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    if (op == "loaded") {
      out << OrDash(oxbext::GetOXBExtInterface()->LoadedLibraryPath().string()) << '\n';
    } else if (op == "mirror") {
      out << OrDash(oxbext::FindLocalMirror().string()) << '\n';
    } else if (op == "up4t5") {
      out << (oxbext::Up4t5Exists() ? 1 : 0) << '\n';
    } else if (op == "old") {
      const std::string zone = oxbext::ReadOldZoneCode();
      out << zone << '|' << oxbext::ReadOldMainAppCpbm() << '\n';
    } else if (op == "launcher") {
      out << OrDash(oxbext::FindLauncher().string()) << '\n';
    } else if (op == "all") {
      out << AllMethods(*oxbext::GetOXBExtInterface()) << '\n';
    } else if (op == "varparams") {
      std::vector<char> buffer(oxbext::kFuncParamsBufferSize, 0);
      const std::string in = "in-params";
      in.copy(buffer.data(), in.size());
      char* p = buffer.data();
      const int result = oxbext::GetOXBExtInterface()->GetOXBSetAppRun(&p);
      out << result << ' ' << p << '\n';
    } else if (op == "free") {
      oxbext::FreeOXBExtInterface();
      out << "freed\n";
    } else {
      out << "unknown " << op << '\n';
      return 3;
    }
    out.flush();
  }
  return 0;
}
