// Plug-ins add libraries to an engine when a script is compiled. The
// page-script host adds them in a fixed order; each names itself so a
// failing import can be reported.
#pragma once

#include <memory>
#include <string>

namespace pascalscript {

class Engine;
class DialogService;

class TPSPlugin {
 public:
  virtual ~TPSPlugin() = default;
  virtual std::string ClassName() const = 0;
  // Registers what scripts may use.
  virtual void CompileImport(Engine& engine) = 0;
};

// The engine's standard libraries. Registry brings TRegistry over the
// platform's registry and needs Classes before it. Controls, DB, StdCtrls and
// Mask have no counterpart without a window toolkit and register nothing;
// ComObj and the outside-library plug-in register nothing either, because
// scripts must not reach COM objects or outside libraries (the compiler
// refuses them).
std::unique_ptr<TPSPlugin> TPSImport_Classes();
std::unique_ptr<TPSPlugin> TPSImport_ComObj();
std::unique_ptr<TPSPlugin> TPSImport_Controls();
std::unique_ptr<TPSPlugin> TPSImport_DateUtils();
std::unique_ptr<TPSPlugin> TPSImport_DB();
std::unique_ptr<TPSPlugin> TPSImport_StdCtrls();
std::unique_ptr<TPSPlugin> TPSImport_Forms();
std::unique_ptr<TPSPlugin> TPSImport_Dialogs(std::shared_ptr<DialogService> service);
std::unique_ptr<TPSPlugin> TPSImport_Mask();
std::unique_ptr<TPSPlugin> TPSImport_Registry();
std::unique_ptr<TPSPlugin> TPSDllPlugin();

}  // namespace pascalscript
