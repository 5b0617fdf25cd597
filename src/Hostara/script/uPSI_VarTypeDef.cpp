/*
 * Gives scripts a handful of Windows type names by registering each as an alias of another type
 * name when the plug-in is imported into an engine.
 */
#include "Hostara/script/uPSI_VarTypeDef.h"

#include "Hostara/script/Engine.h"

namespace pascalscript {

std::unique_ptr<TPSPlugin> TPSImport_VarTypeDef() {
  class Plugin : public TPSPlugin {
   public:
    std::string ClassName() const override { return "TPSImport_VarTypeDef"; }
    void CompileImport(Engine& engine) override {
      engine.AddType("HINST", "Cardinal");
      engine.AddType("HWND", "Cardinal");
      engine.AddType("PAnsiChar", "PChar");
      // Names the alias added just above, so keep PAnsiChar ahead of these three.
      engine.AddType("MakeIntAtomA", "PAnsiChar");
      engine.AddType("MakeIntAtomW", "PAnsiChar");
      engine.AddType("MakeIntAtom", "PAnsiChar");
    }
  };
  return std::make_unique<Plugin>();
}

}  // namespace pascalscript
