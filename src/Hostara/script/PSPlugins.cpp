/*
 * Wraps the engine's library registration functions as plug-in objects. Each factory hands a name
 * and an optional import function to Make, which builds a SimplePlugin; nothing reaches an engine
 * until CompileImport is called on the result.
 */
#include "Hostara/script/PSPlugins.h"

#include <functional>

#include "Hostara/script/Dialogs.h"
#include "Hostara/script/Engine.h"
#include "Hostara/script/Forms.h"
#include "Hostara/script/Libraries.h"
#include "Hostara/script/Registry.h"

namespace pascalscript {
namespace {

// One class serves every factory here, so plug-ins differ only in the name and function they hold.
class SimplePlugin : public TPSPlugin {
 public:
  SimplePlugin(std::string name, std::function<void(Engine&)> import)
      : name_(std::move(name)), import_(std::move(import)) {}
  std::string ClassName() const override { return name_; }
  void CompileImport(Engine& engine) override {
    // The factories that pass no function leave this empty, and calling an empty std::function
    // would throw std::bad_function_call.
    if (import_) import_(engine);
  }

 private:
  std::string name_;
  std::function<void(Engine&)> import_;
};

std::unique_ptr<TPSPlugin> Make(const char* name, std::function<void(Engine&)> import = nullptr) {
  return std::make_unique<SimplePlugin>(name, std::move(import));
}

}  // namespace

std::unique_ptr<TPSPlugin> TPSImport_Classes() { return Make("TPSImport_Classes", AddClasses); }
std::unique_ptr<TPSPlugin> TPSImport_ComObj() { return Make("TPSImport_ComObj"); }
std::unique_ptr<TPSPlugin> TPSImport_Controls() { return Make("TPSImport_Controls"); }
std::unique_ptr<TPSPlugin> TPSImport_DateUtils() { return Make("TPSImport_DateUtils", AddDateUtils); }
std::unique_ptr<TPSPlugin> TPSImport_DB() { return Make("TPSImport_DB"); }
std::unique_ptr<TPSPlugin> TPSImport_StdCtrls() { return Make("TPSImport_StdCtrls"); }
std::unique_ptr<TPSPlugin> TPSImport_Forms() { return Make("TPSImport_Forms", AddForms); }
std::unique_ptr<TPSPlugin> TPSImport_Dialogs(std::shared_ptr<DialogService> service) {
  // The lambda holds its own shared_ptr, so the service lives at least as long as the plug-in.
  return Make("TPSImport_Dialogs", [service](Engine& e) { AddDialogs(e, service); });
}
std::unique_ptr<TPSPlugin> TPSImport_Mask() { return Make("TPSImport_Mask"); }
std::unique_ptr<TPSPlugin> TPSImport_Registry() {
  return Make("TPSImport_Registry", AddRegistry);
}
std::unique_ptr<TPSPlugin> TPSDllPlugin() { return Make("TPSDllPlugin"); }

}  // namespace pascalscript
